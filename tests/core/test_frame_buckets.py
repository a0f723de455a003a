"""Bucketing and counting by group in the frame and float proxies: `Float.cut`, `+ 1`,
`DataFrame.crosstab`, `DataFrame.sort_values` and the numeric-columns check."""
import math

import numpy as np
import pytest

from _column_tables import mt, table  # noqa: F401  (mt is a fixture)


@pytest.fixture
def frame(mt):
    return table(mt, "T", "V number, W number, S varchar2(5)",
                 [(0, 1, "a"), (0.5, 2, "b"), (1, 3, None), (2.5, None, "d"), (3, 5, "e"),
                  (None, 6, "f"), (-1, 7, "g")])


def rows(df):
    return [tuple(None if isinstance(v, float) and math.isnan(v) else v for v in r)
            for r in df.pull().itertuples(index=False)]


@pytest.mark.parametrize("right, expected", [
    (False, [0, 0, 1, 2, None, None, None]),     # [0,1) [1,2.5) [2.5,3): 3 and -1 outside
    (True, [None, 0, 0, 1, 2, None, None]),      # (0,1] (1,2.5] (2.5,3]
])
def test_cut_numbers_intervals_and_leaves_the_rest_null(frame, right, expected):
    breaks, edges = frame["V"].cut([0, 1, 2.5, 3], labels=False, right=right, retbins=True)
    assert breaks._desc["name"] == ["Bin(V)"]
    assert list(edges) == [0.0, 1.0, 2.5, 3.0] and edges.dtype == np.float64
    assert breaks.pull() == expected
    shifted = breaks + 1
    assert shifted._desc["name"] == ["Bin(V)"]
    assert shifted.pull() == [None if v is None else v + 1 for v in expected]


@pytest.mark.parametrize("edges, error", [
    ([0, "1"], TypeError), ([0, None], TypeError), ([1, 0], ValueError), ([1], ValueError),
])
def test_cut_refuses_bad_edges(frame, edges, error):
    with pytest.raises(error):
        frame["V"].cut(edges)


def test_crosstab_counts_sums_and_shares_per_group_null_last(frame):
    from vek.core.frame import DataFrame
    breaks = frame["V"].cut([0, 1, 2.5, 3])[0] + 1
    counts = DataFrame(breaks).crosstab("Bin(V)").sort_values("Bin(V)")
    assert rows(counts) == [(1, 2), (2, 1), (3, 1), (None, 3)]
    shares = DataFrame(breaks).crosstab("Bin(V)", normalize=True).sort_values("Bin(V)")
    assert [v for _, v in rows(shares)] == pytest.approx([2 / 7, 1 / 7, 1 / 7, 3 / 7])
    both = breaks.concat(frame["W"], auto_name=True)
    sums = both.crosstab("Bin(V)", values="W", aggfunc=sum).sort_values("Bin(V)")
    assert rows(sums) == [(1, 3), (2, 3), (3, None), (None, 18)]
    with pytest.raises(NotImplementedError):
        both.crosstab("Bin(V)", values="W", aggfunc=max)


def test_sort_values_by_column_and_numeric_check(frame):
    assert frame.sort_values("V").pull()["V"].tolist()[:3] == [-1, 0, 0.5]
    assert math.isnan(frame.sort_values("V").pull()["V"].tolist()[-1])
    frame[:, ["V", "W"]]._check_all_float()
    with pytest.raises(TypeError):
        frame._check_all_float()
