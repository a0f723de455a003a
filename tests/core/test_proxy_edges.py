"""The data proxies at their edges, as a user meets them: chains of row limits followed by
any operation, splits and folds of rows whose keys are missing, date-time constants,
statistics of no row and of one row, results near the limits of a double, and NaN of
BINARY_DOUBLE columns in every operation."""
import datetime
import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from _column_tables import mt  # noqa: F401  (a fixture)

NAN = float("nan")
INF = float("inf")


def rows(proxy):
    got = proxy.pull()
    if isinstance(got, pd.DataFrame):
        return [tuple(None if pd.isna(v) else v for v in r) for r in got.itertuples(index=False)]
    return [None if v is None or (isinstance(v, float) and math.isnan(v)) else v for v in got]


# ------------------------------------------------------------------ chains of row limits

LOCAL = pd.DataFrame({"ID": range(8), "A": [3.5, NAN, 1.0, 7.0, 2.0, NAN, 5.0, 4.0],
                      "B": list("xyzxyzxw")})

CHAINS = {
    "head.head": (lambda f: f.head(6).head(3), lambda d: d.head(6).head(3)),
    "tail.head": (lambda f: f.tail(6).head(3), lambda d: d.tail(6).head(3)),
    "head.tail": (lambda f: f.head(6).tail(3), lambda d: d.head(6).tail(3)),
    "tail.tail": (lambda f: f.tail(6).tail(4), lambda d: d.tail(6).tail(4)),
    "head.head.tail": (lambda f: f.head(7).head(5).tail(2), lambda d: d.head(7).head(5).tail(2)),
    "column head.head": (lambda f: f[["ID", "A", "B"]].head(5).head(4),
                         lambda d: d.head(5).head(4)),
}

LATER = {
    "count": (lambda p: p["A"].count(), lambda d: d["A"].count()),
    "sum": (lambda p: p["A"].sum(), lambda d: d["A"].sum()),
    "nunique": (lambda p: p[["A", "B"]].nunique().tolist(), lambda d: d[["A", "B"]].nunique().tolist()),
    "sorted": (lambda p: rows(p["A"].sort_values()),
               lambda d: [None if pd.isna(v) else v for v in d["A"].sort_values()]),
    "len": (lambda p: len(p), len),
    "describe": (lambda p: int(p["B"].describe()["count"]), lambda d: int(d["B"].describe()["count"])),
    "dropna": (lambda p: sorted(rows(p.dropna()["ID"])), lambda d: sorted(d.dropna()["ID"].tolist())),
    "median": (lambda p: p["A"].median(), lambda d: d["A"].median()),
    "filter": (lambda p: sorted(rows(p[p["A"] > 2.0, :]["ID"])),
               lambda d: sorted(d[d["A"] > 2.0]["ID"].tolist())),
    "column of a column": (lambda p: p["A"].head(2).count(), lambda d: d["A"].head(2).count()),
    "tail after": (lambda p: rows(p.tail(2)["ID"]), lambda d: d.tail(2)["ID"].tolist()),
}


@pytest.fixture
def local_frame(mt):
    return mt.push(LOCAL)


@pytest.mark.parametrize("chain", CHAINS)
def test_chains_of_row_limits_compose_with_every_later_operation(local_frame, chain):
    on_proxy, on_local = CHAINS[chain]
    p, d = on_proxy(local_frame), on_local(LOCAL)
    for name, (got, want) in LATER.items():
        g, w = got(p), want(d)
        if isinstance(w, float) and math.isnan(w):
            assert math.isnan(g), (chain, name)
        else:
            assert g == w, (chain, name, g, w)


# ------------------------------------------------------------------ splits and folds

@pytest.mark.parametrize("frame, kwargs", [
    (pd.DataFrame({"X": [1.0, NAN, NAN, 4.0]}), {}),
    (pd.DataFrame({"X": [NAN] * 5}), {}),
    (pd.DataFrame({"X": [1.0, NAN, NAN, 4.0], "S": ["a", None, None, None]}), {}),
    (pd.DataFrame({"X": [1.0, NAN, 3.0, 4.0], "G": [None, "g", None, "h"]}),
     {"strata_cols": "G", "hash_cols": ["X"]}),
    (pd.DataFrame({"X": [1.0, NAN, NAN, 4.0]}), {"nvl": 0}),
])
@pytest.mark.parametrize("qzrnumber", [True, False])
def test_every_row_lands_in_exactly_one_part(mt, frame, kwargs, qzrnumber):
    f = mt.push(frame.assign(ID=range(len(frame))), qzrnumber=qzrnumber)
    key = dict(kwargs)
    key.setdefault("hash_cols", [c for c in frame.columns])
    everything = list(range(len(frame)))

    def ids(p):
        return sorted(int(v) for v in p["ID"].pull())
    parts = f.split(**key)
    assert sorted(i for p in parts for i in ids(p)) == everything
    for n in (2, 3):
        folds = f.KFold(n_splits=n, **key)
        tests = [ids(t) for _, t in folds]
        assert sorted(i for t in tests for i in t) == everything
        for (train, _), t in zip(folds, tests):
            assert sorted(ids(train) + t) == everything


def test_a_column_of_missing_values_splits_and_folds_whole(mt):
    x = mt.push(pd.DataFrame({"X": [1.0, NAN, NAN, 4.0]}))["X"]
    assert sum(len(p) for p in x.split()) == 4
    assert sum(len(t) for _, t in x.KFold(2)) == 4


# ------------------------------------------------------------------ date-time constants

@pytest.fixture
def dated(mt):
    local = pd.DataFrame({"T": pd.to_datetime(["2020-01-01", "2020-07-01 12:30:00", None,
                                              "2021-03-04 05:06:07.250000"], format="ISO8601"),
                          "V": [1, 2, 3, 4]})
    return mt.push(local), local


@pytest.mark.parametrize("constant", [
    pd.Timestamp("2020-06-01"), datetime.datetime(2020, 6, 1), datetime.date(2020, 6, 1),
    np.datetime64("2020-06-01"), np.datetime64("2020-06-01T00:00:00.000000"),
    pd.Timestamp("2020-07-01 12:30:00"), pd.Timestamp("2021-03-04 05:06:07.25"),
])
@pytest.mark.parametrize("op", ["<", "<=", ">", ">=", "==", "!="])
def test_date_time_constants_filter_as_numbers_do(dated, constant, op):
    f, local = dated
    compare = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
               ">=": lambda a, b: a >= b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}[op]
    got = sorted(int(v) for v in f[compare(f["T"], constant), :]["V"].pull())
    # a comparison with a missing date is unknown: that row is kept by none of them
    known = local[local["T"].notna()]
    want = sorted(known[compare(known["T"], pd.Timestamp(constant))]["V"].tolist())
    assert got == want


@pytest.mark.parametrize("nat", [pd.NaT, np.datetime64("NaT")])
def test_nat_is_a_null_constant(dated, nat):
    f, _ = dated
    assert len(f[f["T"] == nat, :]) == 0
    assert len(f[f["T"] != nat, :]) == 0           # unknown either way, as with NULL
    from vek.core import util
    assert util._to_query_string(nat) == "NULL"


def test_time_zone_aware_constants_are_refused(dated):
    f, _ = dated
    with pytest.raises(TypeError, match="time-zone-aware"):
        f["T"] > pd.Timestamp("2020-06-01", tz="UTC")


def test_date_time_values_bind(mt):
    cur = mt.cursor()
    try:
        for v, want in [(np.datetime64("2020-01-02T03:04:05"), datetime.datetime(2020, 1, 2, 3, 4, 5)),
                        (pd.Timestamp("2020-01-02 03:04:05"), datetime.datetime(2020, 1, 2, 3, 4, 5)),
                        (np.datetime64("NaT"), None), (pd.NaT, None)]:
            cur.execute("select :1 from dual", [v])
            assert cur.fetchall() == [(want,)]
    finally:
        cur.close()


def test_extremes_of_date_times_follow_skipna(dated):
    f, local = dated
    t = f["T"]
    assert t.min() == local["T"].min() and t.max() == local["T"].max()
    assert pd.isna(t.min(skipna=False)) and pd.isna(t.max(skipna=False))
    whole = f[~f["T"].isnull(), :]["T"]
    assert whole.min(skipna=False) == local["T"].min()
    assert whole.max(skipna=False) == local["T"].max()


# ------------------------------------------------------------------ no row and one row

@pytest.mark.parametrize("qzrnumber", [True, False])
def test_statistics_of_no_row_and_of_one_row(mt, qzrnumber):
    f = mt.push(pd.DataFrame({"X": [2.5], "S": ["a"]}), qzrnumber=qzrnumber)
    none, one = f.head(0), f["X"]
    assert none["X"].nunique(dropna=False) == pd.Series([], dtype=float).nunique(dropna=False) == 0
    assert none.nunique(dropna=False).tolist() == [0, 0]
    assert none["X"].count() == 0 and none["X"].nunique() == 0
    assert none["S"].describe().to_dict() == {"count": 0, "unique": 0}
    assert (none["X"] > 0).all() is True and (none["X"] > 0).any() is False
    # what the server's aggregates give over no value: NULL, read as NaN (pandas: 0)
    assert math.isnan(none["X"].sum())
    assert all(math.isnan(s) for s in (none["X"].mean(), none["X"].std(), none["X"].median()))
    # the server's deviation of one value is 0 (pandas: NaN), and so are the moments
    assert one.std() == 0 and one.std(skipna=False) == 0
    assert one.skew() == 0 and one.kurtosis() == 0
    assert (one.mean(), one.median(), one.sum(), one.count()) == (2.5, 2.5, 2.5, 1)


# ------------------------------------------------------------------ near the limits of a double

def exact_mean_std(values):
    """The mean and the sample deviation of the values, computed exactly and rounded once
    (beyond the range of a double: an infinity)."""
    import decimal
    fr = [Fraction(v) for v in values]
    m = sum(fr) / len(fr)
    var = sum((v - m) ** 2 for v in fr) / (len(fr) - 1)
    with decimal.localcontext() as c:
        c.prec = 40
        s = (decimal.Decimal(var.numerator) / decimal.Decimal(var.denominator)).sqrt()
    return float(m), float(s)


def moments(values):
    """Population skewness and excess kurtosis from the deviations in units of the
    deviation (as scipy's, without its overflow beyond 1e77)."""
    x = np.asarray(values, dtype=float)
    x = x / np.abs(x).max()
    z = (x - x.mean()) / x.std()
    return (z ** 3).mean(), (z ** 4).mean() - 3


@pytest.mark.parametrize("values", [
    [1e200, 0.0, -3.0], [1e200, 1e200], [1.7e308, 1.7e308, -1.7e308, 1.0],
    [1e300, -1e300, 5e-324], [1e160, 1e-160, 2e160], [3.0, 4.0, 1e155],
])
@pytest.mark.parametrize("qzrnumber", [True, False])
def test_mean_and_deviation_at_any_magnitude(mt, values, qzrnumber):
    x = mt.push(pd.DataFrame({"X": values}), qzrnumber=qzrnumber)["X"]
    m, s = exact_mean_std(values)
    assert math.isclose(x.mean(), m, rel_tol=1e-12)
    assert math.isclose(x.mean(skipna=False), m, rel_tol=1e-12)
    want = s if s < 1.7976931348623157e308 else INF
    assert math.isclose(x.std(), want, rel_tol=1e-12)


def test_frame_moments_keep_every_column(mt):
    local = pd.DataFrame({"BIG": [1e77, 2e77, -5e76, 3e77], "HUGE": [1e200, 0.0, -3.0, 7.0],
                          "SMALL": [1.0, 2.0, 3.0, 10.0]})
    for qzrnumber in (True, False):
        f = mt.push(local, qzrnumber=qzrnumber)
        want = [moments(local[c]) for c in local]
        assert np.allclose(f.skew(), [w[0] for w in want], rtol=1e-9)
        assert np.allclose(f.kurtosis(), [w[1] for w in want], rtol=1e-9)
        for c, (skew, kurtosis) in zip(local, want):
            assert math.isclose(f[c].skew(), skew, rel_tol=1e-9)
            assert math.isclose(f[c].kurtosis(), kurtosis, rel_tol=1e-9)


@pytest.mark.parametrize("values, power, want", [
    ([1e-200, 3.0], 2, [0.0, 9.0]),
    ([0.0, 2.0], -1, [INF, 0.5]),
    ([-0.0, 4.0], -1, [-INF, 0.25]),
    ([-0.0, 4.0], -2, [INF, 0.0625]),
    ([1e200, -1e200], 3, [INF, -INF]),
    ([1e-200, -1e-200], 3, [0.0, -0.0]),
    ([NAN, 1.0], 0, [1.0, 1.0]),
])
def test_binary_double_powers_are_ieee(mt, values, power, want):
    x = mt.push(pd.DataFrame({"K": range(len(values)), "X": values}), qzrnumber=False)
    got = x.sort_values("K")["X"] ** power
    pulled = got.pull()
    assert [math.copysign(1, g) == math.copysign(1, w) and g == w for g, w in zip(pulled, want)] \
        == [True] * len(want), pulled


def test_shares_of_a_zero_total_are_missing(mt):
    from vek.core.frame import DataFrame
    f = mt.push(pd.DataFrame({"G": ["a", "b", "b"], "V": [1.0, -2.0, 1.0]}))
    got = DataFrame(f).crosstab("G", values="V", aggfunc=sum, normalize=True).pull()
    assert got["V"].isna().all() and sorted(got["G"]) == ["a", "b"]


# ------------------------------------------------------------------ NaN of BINARY_DOUBLE columns

@pytest.fixture
def nan_frame(mt):
    local = pd.DataFrame({"ID": range(5), "X": [1.0, NAN, 7.0, NAN, 3.0], "G": list("aabab")})
    return mt.push(local, qzrnumber=False), local


def test_nan_is_missing_where_missing_values_are_skipped(nan_frame):
    f, local = nan_frame
    x = f["X"]
    assert x.count() == 3 and x.sum() == 11.0 and x.mean() == 11.0 / 3
    assert x.min() == 1.0 and x.max() == 7.0 and x.median() == 3.0
    assert sorted(int(v) for v in f.dropna()["ID"].pull()) == [0, 2, 4]
    assert rows(x.sort_values())[:3] == [1.0, 3.0, 7.0]
    assert x.nunique() == 3
    from vek.core.frame import DataFrame
    sums = DataFrame(f).crosstab("G", values="X", aggfunc=sum).pull().sort_values("G")
    assert sums["X"].tolist() == [1.0, 10.0]         # NaN left out of each group's sum
    counts = DataFrame(f).crosstab("X").pull()
    # NaN keys form the missing group (with NULL), not a group of their own
    assert sorted(counts["count"].tolist()) == [1, 1, 1, 2]
    assert counts["X"].isna().sum() == 1


def test_nan_where_the_server_compares_values(nan_frame):
    f, _ = nan_frame
    x = f["X"]
    # the server orders NaN above every number and finds it equal to itself
    assert sorted(int(v) for v in f[x > 5, :]["ID"].pull()) == [1, 2, 3]
    assert sorted(int(v) for v in f[x == x, :]["ID"].pull()) == list(range(5))
    # the null test asks for NULL alone
    assert x.isnull().pull() == [False] * 5
    # describe counts values other than NULL
    d = x.describe()
    assert d["count"] == 5 and d["unique"] == 4
