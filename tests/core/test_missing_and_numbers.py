"""Missing values and numbers as the package sees them through the server: a NaN pushed
from pandas is a missing value, NUMBER keeps every digit, statistics agree with numpy and
SciPy at any magnitude, pulled NUMBER columns have one dtype, and drops commit."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from _column_tables import mt  # noqa: F401  (a fixture)

NAN = float("nan")


@pytest.mark.parametrize("qzrnumber", [True, False])
def test_pushed_nan_is_a_missing_value(mt, qzrnumber):
    frame = mt.push(pd.DataFrame({"N": [1.5, NAN, 2.5], "K": [1, 2, 3]}),
                    qzrnumber=qzrnumber)
    n = frame["N"]
    assert n.count() == 2 and n.mean() == 2.0 and n.sum() == 4.0
    assert sorted(frame.dropna().pull()["K"].tolist()) == [1, 3]
    assert math.isnan(n.mean(skipna=False)) and math.isnan(n.std(skipna=False))
    assert math.isnan(n._agg("std", skipna=False))
    # NUMBER reads the missing value back as NULL, BINARY_DOUBLE as NaN: both NaN in pandas
    assert frame.pull().sort_values("K")["N"].isna().tolist() == [False, True, False]


def test_floats_and_whole_numbers_read_back_as_written(mt):
    values = [0.1 + 0.2, 1e-300, 1e300, 1 / 3, -2.5e-7]
    got = mt.push(pd.DataFrame({"K": range(5), "N": values})).pull().sort_values("K")
    assert got["N"].tolist() == values
    whole = mt.push(pd.DataFrame({"N": [2 ** 53 + 1, 7, -3]})).pull()
    assert str(whole["N"].dtype) == "int64" and sorted(whole["N"]) == [-3, 7, 2 ** 53 + 1]
    mixed = mt.push(pd.DataFrame({"N": [1.5, 1e20, 3.0]}, dtype=object)).pull()
    assert str(mixed["N"].dtype) == "float64"
    assert np.isclose(mixed["N"].to_numpy(), [1.5, 1e20, 3.0]).all()


def test_missing_dates_are_null(mt):
    dates = pd.to_datetime(["2020-01-02 00:00:00", None, "2021-03-04 05:06:07"])
    frame = mt.push(pd.DataFrame({"D": dates, "K": [1, 2, 3]}), dbtypes={"D": "DATE"})
    got = frame.pull().sort_values("K")
    assert got["D"].isna().tolist() == [False, True, False]
    assert frame["D"].count() == 2


@pytest.mark.parametrize("scale", [1e-9, 1.0, 1e15])
def test_statistics_agree_with_numpy_at_any_magnitude(mt, scale):
    base = np.array([1.0, 2.0, 4.0, 1.5, 9.0, 3.25, 0.5])
    x = 1.0 + base * scale if scale == 1e15 else base * scale
    n = mt.push(pd.DataFrame({"X": x}))["X"]
    assert math.isclose(n.mean(), x.mean(), rel_tol=1e-12)
    assert math.isclose(n.std(), x.std(ddof=1), rel_tol=1e-12)
    assert math.isclose(n.skew(), stats.skew(x), rel_tol=1e-9)
    assert math.isclose(n.kurtosis(), stats.kurtosis(x), rel_tol=1e-9)


def test_drop_of_a_table_with_a_view_succeeds(mt):
    mt.create(pd.DataFrame({"A": [1, 2]}), table="T")
    cur = mt.cursor()
    cur.execute('create view "V" as select * from "T"')
    mt.drop(table="T")
    with pytest.raises(Exception, match='view ".*"."V" has errors'):
        cur.execute('select * from "V"')
    mt.drop(view="V")


def test_drop_of_a_model_is_committed(mt, tarvex_user):
    import cx_Tarvex as cx
    mt.create(pd.DataFrame({"ID": range(40), "X": [i % 5 for i in range(40)],
                            "Y": ["a" if i % 5 < 2 else "b" for i in range(40)]}),
              table="D")
    cur = mt.cursor()
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'DTM', "
                "mining_function => 'CLASSIFICATION', data_query => 'select * from \"D\"', "
                "set_list => '{\"ALGO_NAME\": \"ALGO_DECISION_TREE\"}', "
                "case_id_column_name => 'ID', target_column_name => 'Y'); end;")
    mt.drop(model="dtm")
    u = tarvex_user
    other = cx.connect(u["user"], u["password"],
                       "%s:%s/%s" % (u["host"], u["port"], u["service_name"]))
    try:
        ocur = other.cursor()
        ocur.execute("select count(*) from user_mining_models")
        assert ocur.fetchall() == [(0,)]
    finally:
        other.close()
