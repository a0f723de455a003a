"""The frame's statistics of its numeric columns, computed by the server."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats


@pytest.fixture
def frame(vek_session):
    mt = vek_session
    df = pd.DataFrame({"N": [1.5, 2.0, 0.0, 4.25, 10.0, 3.0],
                       "S": list("abcdef"),
                       "D": [1e6 + 0.5, 1e6 + 1.5, float("nan"), 1e6 + 4.0, 1e6, 1e6 + 2.0],
                       "K": [7.0] * 6})
    mt.create(df, table="FS", dbtypes={"D": "BINARY_DOUBLE"})
    cur = mt.cursor()
    cur.execute("update FS set N = null where S = 'c'")      # a null NUMBER
    mt.commit()
    cur.close()
    df.loc[2, "N"] = np.nan
    return mt.sync(table="FS"), df


def test_statistics_of_the_numeric_columns(frame):
    f, df = frame
    num = df[["N", "D", "K"]]
    cols = [num[c].dropna().to_numpy() for c in num]
    assert f.mean().index.tolist() == ["N", "D", "K"]
    assert np.allclose(f.mean(), [c.mean() for c in cols], rtol=1e-12)
    assert np.allclose(f.std(), [c.std(ddof=1) for c in cols], rtol=1e-12)
    assert np.allclose(f.skew(), [stats.skew(c) for c in cols[:2]] + [0.0], rtol=1e-9)
    assert np.allclose(f.kurtosis(), [stats.kurtosis(c) for c in cols[:2]] + [0.0], rtol=1e-9)


def test_statistics_are_kept_on_the_frame(frame, monkeypatch):
    f, _ = frame
    first = f.skew()
    import vek.core.util as ut
    monkeypatch.setattr(ut, "_methods", None)       # no statement may run now
    assert f.skew().equals(first)
    f.kurtosis(), f.mean(), f.std()


def test_a_list_of_one_column_is_a_frame(frame):
    f, _ = frame
    from vek.core.frame import DataFrame
    one = f[:, ["N"]]
    assert type(one) is DataFrame and one._desc["name"] == ["N"]
    assert type(f[:, "N"]) is not DataFrame and type(f[["N"]]) is DataFrame
    assert f[["S"]].mean().empty
