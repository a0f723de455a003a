"""Numeric columns: mean, deviation and sums on the server; skewness, kurtosis,
percentiles and the median assembled from server results."""
import math

import numpy as np
import pytest

from _column_tables import column, mt  # noqa: F401  (mt is a fixture)

N = None
NAN = float("nan")


def number_class():
    from vek.core.number import _Number
    return _Number


def test_number_is_the_series_base_of_float():
    from vek.core.float import Float
    from vek.core.series import _Series
    _Number = number_class()
    assert _Number.__bases__ == (_Series,)
    assert issubclass(Float, _Number)
    assert "_create" not in vars(_Number) and "__init__" not in vars(_Number)


@pytest.mark.parametrize("ddl, values, mean, std, total", [
    ("number", [1, 2, 3, 4], 2.5, 1.2909944487358056, 10),
    ("binary_double", [1.5, N, 2.5], 2.0, 0.7071067811865476, 4.0),
])
def test_mean_std_sum(mt, ddl, values, mean, std, total):
    a = column(mt, "T", ddl, values)
    assert math.isclose(a.mean(), mean)
    assert math.isclose(a.std(), std)
    assert math.isclose(a.sum(), total)


def test_nan_values_are_skipped_or_propagate(mt):
    a = column(mt, "T", "binary_double", [1.0, NAN, 3.0])
    assert (a.mean(), a.sum()) == (2.0, 4.0)
    assert math.isnan(a.mean(skipna=False)) and math.isnan(a.sum(False))


def test_statistics_of_no_value_are_nan(mt):
    a = column(mt, "T", "number", [N, N])
    for stat in (a.mean, a.std, a.sum, a.median):
        assert math.isnan(stat())


@pytest.mark.parametrize("values, skew, kurtosis", [
    ([1, 2, 3, 4], 0.0, -1.36),
    ([1, 2, 3, 10], 1.0182337649086284, -0.7696),
    ([4, 2, N, 3, 1], 0.0, -1.36),          # NULL is not counted
])
def test_skew_and_kurtosis_are_population_moments(mt, values, skew, kurtosis):
    a = column(mt, "T", "number", values)
    assert math.isclose(a.skew(), skew, abs_tol=1e-12)
    assert math.isclose(a.kurtosis(), kurtosis, rel_tol=1e-4)
    finite = np.array([v for v in values if v is not None], dtype=float)
    d = finite - finite.mean()
    assert math.isclose(a.skew(), (d ** 3).mean() / (d ** 2).mean() ** 1.5, abs_tol=1e-12)


@pytest.mark.parametrize("values", [[7, 7, 7], [5]])
def test_no_deviation_gives_integer_zero(mt, values):
    a = column(mt, "T", "number", values)
    for m in (a.skew(), a.kurtosis()):
        assert m == 0 and type(m) is int


def test_moments_of_no_value_are_nan(mt):
    a = column(mt, "T", "number", [N])
    assert math.isnan(a.skew()) and math.isnan(a.kurtosis())


def test_cumsum_runs_over_the_sorted_column(mt):
    a = column(mt, "T", "number", [3, 1, 2])
    assert a.cumsum().pull() == [1, 3, 6]
    assert a.cumsum(ascending=False).pull() == [3, 5, 6]
    assert type(a.cumsum()) is type(a)


# ------------------------------------------------------------------ percentiles

@pytest.mark.parametrize("p, label", [
    (0.25, "25%"), (0.5, "50%"), (0.75, "75%"), (0, "0%"), (1, "100%"),
    (0.025, "2.5%"), (0.975, "97.5%"), (0.001, "0.1%"), (0.999, "99.9%"),
    (0.0015, "0.2%"), (0.0005, "0%"), (0.12345, "12.3%"), (0.333, "33.3%"),
    (0.9999, "100%"),
])
def test_percentile_labels(mt, p, label):
    a = column(mt, "T", "number", [1])
    r = a._percentile_query([p], 0)           # count 0: no query, labels only
    assert label in list(r.index)
    assert r.isna().all()


@pytest.mark.parametrize("percentiles, labels, caller_after", [
    (None, ["25%", "50%", "75%"], None),
    ([0.1], ["10%", "50%"], [0.1, 0.5]),
    ([], ["50%"], [0.5]),
    ([0.75, 0.25], ["25%", "50%", "75%"], [0.25, 0.5, 0.75]),
    ([1, 0.5, 0], ["0%", "50%", "100%"], [0, 0.5, 1]),
])
def test_percentiles_always_hold_the_median_sorted(mt, percentiles, labels, caller_after):
    a = column(mt, "T", "number", [10, 20, 30, 40])
    r = a._percentile_query(percentiles, 4)
    assert list(r.index) == labels
    assert percentiles == caller_after


@pytest.mark.parametrize("count, percentiles, expected", [
    (4, None, [17.5, 25.0, 32.5]),            # ranks 1 to 4 fetched
    (4, [0, 1], [10.0, 25.0, 40.0]),
    (4, [0.1, 0.9], [13.0, 25.0, 37.0]),
])
def test_percentiles_interpolate_between_ranks(mt, count, percentiles, expected):
    a = column(mt, "T", "number", [40, 10, 30, 20])
    r = a._percentile_query(percentiles, count)
    assert np.allclose(r.to_numpy(dtype=float), expected)
    assert np.allclose(r.to_numpy(dtype=float),
                       np.percentile([10, 20, 30, 40], [float(x[:-1]) for x in r.index]))


def test_percentiles_on_exact_ranks_and_a_single_value(mt):
    five = column(mt, "T", "number", [5, 1, 4, 2, 3])
    assert five._percentile_query(None, 5).tolist() == [2, 3, 4]
    one = column(mt, "U", "number", [7, N])
    r = one._percentile_query(None, 1)
    assert list(r.index) == ["25%", "50%", "75%"] and r.tolist() == [7, 7, 7]


def test_percentiles_come_in_rank_order_from_the_server(mt, monkeypatch):
    # the pulled rows are matched to the ranks by position: the ranked level asks the
    # server for rank order instead of relying on the plan
    import cx_Tarvex
    seen = []
    real = cx_Tarvex.Cursor.execute

    def execute(self, statement, *args, **kwargs):
        seen.append(statement)
        return real(self, statement, *args, **kwargs)

    a = column(mt, "T", "number", [40, 10, 30, 20, 50, 60, 70])
    monkeypatch.setattr(cx_Tarvex.Cursor, "execute", execute)
    r = a._percentile_query([0.1, 0.9], 7)
    assert np.allclose(r.to_numpy(dtype=float), np.percentile([10, 20, 30, 40, 50, 60, 70], [10, 50, 90]))
    (query,) = [s for s in seen if "row_number()" in s]
    assert "where rnk in ( 1, 2, 4, 6, 7 ) order by rnk)" in query


@pytest.mark.parametrize("percentiles, message", [
    ([0.5, 0.5], "percentiles cannot contain duplicates"),
    ([0.2, 0.2, 0.4], "percentiles cannot contain duplicates"),
    ([1.5], r"percentiles should all be in the interval \[0, 1\]"),
    ([0.75, -0.1], r"percentiles should all be in the interval \[0, 1\]"),
])
def test_refused_percentiles_leave_the_callers_list_alone(mt, percentiles, message):
    a = column(mt, "T", "number", [1, 2])
    before = list(percentiles)
    with pytest.raises(ValueError, match="^" + message + "$"):
        a._percentile_query(percentiles, 2)
    assert percentiles == before


def test_failed_query_leaves_the_callers_list_alone(mt):
    a = column(mt, "T", "number", [1, 2])
    broken = a._new(dtype=type(a), desc=a._desc, sqlValue=["no_such_function(1)"])
    p = [0.9, 0.1]
    with pytest.raises(Exception):
        broken._percentile_query(p, 2)
    assert p == [0.9, 0.1]


def test_percentiles_need_a_list(mt):
    a = column(mt, "T", "number", [1, 2])
    with pytest.raises(AttributeError):
        a._percentile_query((0.25,), 2)


def test_count_zero_and_missing_values(mt):
    a = column(mt, "T", "binary_double", [1.0, NAN, 3.0, N])
    assert a._percentile_query(None, 0).isna().all()
    assert a._percentile_query([0.5], a.count(), skipna=False).isna().all()
    r = a._percentile_query([0, 1], a.count())
    assert r.tolist() == [1.0, 2.0, 3.0]


def test_count_101_interpolates_without_tolerance(mt):
    a = column(mt, "T", "number", list(range(101)))
    r = a._percentile_query([0.29], 101)
    assert math.isclose(r["29%"], 28.999999999999996)


@pytest.mark.parametrize("values, median", [
    ([1, 2, 3, 4], 2.5),
    ([3, N, 1, 2], 2.0),
    ([5], 5.0),
])
def test_median(mt, values, median):
    assert column(mt, "T", "number", values).median() == median
