"""Frame joins with suffixes for shared names and null-matching keys."""
import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def frames(vek_session):
    vek_session.create(pd.DataFrame({"K": [1.0, 2.0, np.nan, 4.0], "V": [10, 20, 30, 40]}), table="L")
    vek_session.create(pd.DataFrame({"K": [2.0, np.nan, 1.0, 5.0], "V": [200, 300, 100, 500]}), table="R")
    return vek_session.sync(table="L"), vek_session.sync(table="R")


@pytest.mark.parametrize("kw, names, pairs", [
    ({}, ["K", "V", "K", "V"], [(10, 100), (20, 200)]),
    ({"suffixes": ("", "")}, ["K", "V", "K", "V"], [(10, 100), (20, 200)]),
    ({"suffixes": ("_l", "_r")}, ["K_l", "V_l", "K_r", "V_r"], [(10, 100), (20, 200)]),
    ({"nvl": True}, ["K", "V", "K", "V"], [(10, 100), (20, 200), (30, 300)]),
    ({"nvl": False}, ["K", "V", "K", "V"], [(10, 100), (20, 200)]),
])
def test_merge_suffixes_and_null_keys(frames, kw, names, pairs):
    left, right = frames
    res = left.merge(right, left_on="K", right_on="K", **kw)
    assert res.columns == names
    got = res.pull().values
    assert sorted((int(r[1]), int(r[3])) for r in got) == pairs


def test_merge_refuses_bad_suffixes(frames):
    left, right = frames
    with pytest.raises(ValueError, match="suffixes"):
        left.merge(right, left_on="K", right_on="K", suffixes=("_a",))
