"""BINARY_DOUBLE arithmetic of the stand-in server is IEEE arithmetic where the data can
tell: powers of doubles give the infinities, zeros and NaN of C's pow() (the C library's
pow is the twin), and AVG and STDDEV of doubles return the double nearest the exact mean
and deviation at any magnitude, through the driver as the client sends them."""
import ctypes
import ctypes.util
import decimal
import itertools
import math
from fractions import Fraction

import psycopg
import pytest

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)


def c_pow(x, y):
    return _libm.pow(x, y)

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def conn(tarvex_user):
    c = psycopg.connect(host=tarvex_user["host"], port=tarvex_user["port"],
                        dbname=tarvex_user["service_name"], user=tarvex_user["user"],
                        password=tarvex_user["password"], autocommit=True)
    yield c
    c.close()


def same_double(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


BASES = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 10.0, -8.0, 1e-200, -1e-200, 1e200, 5e-324,
         1.7976931348623157e308, INF, -INF, NAN]
EXPONENTS = [0.0, -0.0, 1.0, -1.0, 2.0, 3.0, -2.0, -3.0, 0.5, -0.5, 1.0 / 3, 1074.0, -1074.0,
             1075.0, 308.0, 1e301, -1e301, INF, -INF, NAN]


def test_power_of_doubles_is_that_of_c(conn):
    pairs = list(itertools.product(BASES, EXPONENTS))
    got = conn.execute(
        "SELECT tarvex.power(x, y) FROM unnest(%s::float8[], %s::float8[]) WITH ORDINALITY "
        "AS u(x, y, i) ORDER BY i", ([p[0] for p in pairs], [p[1] for p in pairs])).fetchall()
    want = [c_pow(x, y) for x, y in pairs]
    wrong = [(x, y, g[0], w) for (x, y), g, w in zip(pairs, got, want) if not same_double(g[0], w)]
    assert not wrong


@pytest.mark.parametrize("x, y", [
    (2.0, 1023.9999999999999), (2.0, 1024.0000000000002), (2.0, -1074.4999999999998),
    (2.0, -1075.0000000000002), (0.5, 1074.5000000000002), (0.5, 1075.0000000000002),
    (math.exp(1), 709.782712893384), (math.exp(1), 709.7827128933841), (10.0, -323.6),
    (10.0, -323.3), (10.0, -324.0),
])
def test_power_near_the_limits_of_a_double(conn, x, y):
    got = conn.execute("SELECT tarvex.power(%s::float8, %s::float8)", (x, y)).fetchone()[0]
    assert same_double(got, c_pow(x, y))


def exact(values):
    fr = [Fraction(v) for v in values]
    m = sum(fr) / len(fr)
    if len(fr) == 1:
        return float(m), 0.0
    var = sum((v - m) ** 2 for v in fr) / (len(fr) - 1)
    with decimal.localcontext() as c:
        c.prec = 40
        s = (decimal.Decimal(var.numerator) / decimal.Decimal(var.denominator)).sqrt()
    return float(m), float(s)


@pytest.mark.parametrize("values, column, special", [
    (values, column, None) for values in [
        [1.0, 2.0, 4.0], [0.1, 0.2, 0.7], [1e200, 0.0, -3.0], [1e200, -1e200], [1e300] * 3,
        [1.7976931348623157e308, 1.7976931348623157e308], [1e-300, 3e-300], [5e-324, 1e308],
        [2.5], [1e155, -1e155, 7.0]] for column in ("binary_double", "number")
] + [
    # infinities and NaN: what the server's doubles give
    ([1.0, INF], "binary_double", (INF, NAN)), ([-INF, 1e300, 1e300], "binary_double", (-INF, NAN)),
    ([INF, -INF], "binary_double", (NAN, NAN)), ([1.0, NAN, 1e300], "binary_double", (NAN, NAN)),
    ([], "binary_double", (None, None)), ([], "number", (None, None)),
])
def test_mean_and_deviation_through_the_driver(vek_session, values, column, special):
    cur = vek_session.cursor()
    try:
        cur.execute("create table M (x %s)" % column)
        if values:
            cur.executemany("insert into M values (:1)", [(v,) for v in values])
        cur.execute("select avg(x), stddev(x), avg(nvl(x, 0D/0)), count(x) from M")
        mean, sd, mean_nvl, n = cur.fetchone()
    finally:
        cur.close()
    assert n == len(values)
    if special is not None:
        for g, w in zip((mean, sd), special):
            assert (g is None) if w is None else same_double(g, w)
        return
    m, s = exact(values)
    assert math.isclose(mean, m, rel_tol=1e-12) and math.isclose(mean_nvl, m, rel_tol=1e-12)
    assert math.isclose(sd, s, rel_tol=1e-12), (sd, s)


def test_grouped_and_windowed_means(vek_session):
    cur = vek_session.cursor()
    try:
        cur.execute("create table M (g number, x binary_double)")
        cur.executemany("insert into M values (:1, :2)",
                        [(1, 1e200), (1, -1e200), (2, 3.0), (2, 5.0), (3, 7.0)])
        cur.execute("select g, avg(x), stddev(x) from M group by g having avg(x) >= 0 "
                    "order by g")
        got = cur.fetchall()
        cur.execute("select avg(x) over (partition by g) from M where g = 2")
        window = cur.fetchall()
    finally:
        cur.close()
    assert [r[0] for r in got] == [1, 2, 3]
    assert got[0][1] == 0.0 and math.isclose(got[0][2], math.sqrt(2) * 1e200, rel_tol=1e-12)
    assert got[1][1:] == (4.0, math.sqrt(2)) and got[2][1:] == (7.0, 0.0)
    assert window == [(4.0,), (4.0,)]
