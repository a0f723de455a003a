"""The data proxies against pandas, over generated input.

Generated frames (NULL, NaN, infinities, -0.0, the least subnormal, 1e300, unicode and
quoted text, empty text, dates with NaT, repeated rows, 0 to 15 rows) are pushed with the
default column types and with ``qzrnumber=False``; a generated chain of the proxies'
operations runs on the proxy and, side by side, on the same local frame. The reference is
pandas, with the differences the package means written once, as the rules of ``Server``:

- what the table holds: the numbers of a frame are NUMBER by default and BINARY_DOUBLE with
  ``qzrnumber=False``; NUMBER holds no NaN (a pushed NaN is NULL), no infinity (the push is
  refused) and no -0.0; an object column's NaN is NULL; BINARY_DOUBLE keeps NaN;
- missing values are NULL and, in a BINARY_DOUBLE column, NaN;
- comparisons follow the server: one that meets NULL is unknown, kept by no filter, and
  ``~`` keeps it out too; ``&`` and ``|`` are NULL where either column is NULL, else the
  conditions joined in three-valued logic; NaN is greater than every number and equal to
  itself;
- ``dropna(thresh=k)`` keeps the rows with fewer than k missing values;
- sorting places NaN with NULL; ``cumsum`` runs in the column's sorted order;
- ``drop_duplicates`` by a subset keeps the row least in the order of all columns;
- the statistics of no value are NULL (a sum of no value too: NaN, where pandas gives 0),
  the deviation of one value is 0, skewness and kurtosis are population measures (0 where
  the values do not vary);
- ``isnull`` and ``describe`` ask for NULL alone (NaN is a value there); ``nunique`` without
  dropping counts NaN and NULL apart;
- ``merge`` matches NaN keys and never NULL keys; ``crosstab`` puts NaN keys with NULL and
  leaves NaN out of its sums, and a share of a total of 0 is NULL.

The examples are fixed (``derandomize``) and bounded; ``VEK_PROPERTY_EXAMPLES`` runs more.
A shrunk failure is kept as an ``@example`` of its property."""
import ctypes
import ctypes.util
import decimal
import math
import os
from collections import Counter, namedtuple
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from _column_tables import mt  # noqa: F401  (a fixture)

NAN = float("nan")
INF = float("inf")
EPS = 2.0 ** -52

EXAMPLES = int(os.environ.get("VEK_PROPERTY_EXAMPLES", "0")) or None

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = (ctypes.c_double, ctypes.c_double)


def bounded(n):
    return settings(max_examples=EXAMPLES or n, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow, HealthCheck.data_too_large])


# ------------------------------------------------------------------ generated frames

T0 = pd.Timestamp("2020-01-01")
# (infinities rarer than the others: NUMBER refuses them, and the push with them)
X_VALUES = ([0.0, -0.0, 7.25, -2.5, 0.25, 1e77, 5e-324, 1e-300, 1e300, -1e300]
            + [NAN] * 6 + [float(k) for k in range(-3, 4)] * 3 + [INF, -INF])
Y_VALUES = [None, None, 1.0, -1.0, 2.5, 0.0, 1e300]
S_VALUES = [None, "", "a", "b", "a", "ä", "日本", "O'Brien", 'say "hi"', "50%", "x_y", "a b"]
T_VALUES = [pd.NaT, T0, T0, pd.Timestamp("2020-07-01 12:30:00"),
            pd.Timestamp("2021-03-04 05:06:07.250000"), pd.Timestamp("1999-12-31 23:59:59")]
VALUES = {"X": X_VALUES, "Y": Y_VALUES, "S": S_VALUES, "T": T_VALUES}
COLUMNS = ["ID", "X", "Y", "S", "T"]

Case = namedtuple("Case", "rows qzrnumber ops last")


def local_frame(rows):
    """The local frame of generated rows (X, Y, S, T), an ID column first."""
    return pd.DataFrame({
        "ID": pd.Series(range(len(rows)), dtype="int64"),
        "X": pd.Series([r[0] for r in rows], dtype="float64"),
        "Y": pd.Series([r[1] for r in rows], dtype=object),
        "S": pd.Series([r[2] for r in rows], dtype=object),
        "T": pd.Series([r[3] for r in rows], dtype="datetime64[ns]"),
    })


row = st.tuples(*(st.sampled_from(VALUES[c]) for c in "XYST"))


@st.composite
def frames(draw):
    """0 to 15 rows, some of them repeated."""
    rows = draw(st.lists(row, min_size=0, max_size=12))
    if rows:
        rows += draw(st.lists(st.sampled_from(rows), max_size=3))
    return rows


def push(mt, local, qzrnumber):
    """The local frame pushed with the default column types (an object column without a
    text has none: it is given)."""
    dbtypes = {"Y": "BINARY_DOUBLE"}
    if not any(isinstance(v, str) for v in local["S"]):
        dbtypes["S"] = "VARCHAR2(4000)"
    return mt.push(local, qzrnumber=qzrnumber, dbtypes=dbtypes)

OPS = ["<", "<=", ">", ">=", "==", "!="]
constants = {
    "ID": st.integers(-1, 16),
    "X": st.sampled_from([0.0, -0.0, 1.0, 3.0, -2.5, 1e300, 5e-324, NAN, INF, -INF]),
    "Y": st.sampled_from([None, 0.0, 1.0, 2.5]),
    "S": st.sampled_from([None, "", "a", "b", "ä", "O'Brien", "50%"]),
    "T": st.sampled_from([T0, T0.to_pydatetime(), T0.date(), np.datetime64("2020-07-01T12:30"),
                          pd.Timestamp("2020-06-01"), pd.NaT]),
}
condition = st.sampled_from(COLUMNS).flatmap(
    lambda c: st.tuples(st.just(c), st.sampled_from(OPS), constants[c]))
some_columns = st.lists(st.sampled_from(COLUMNS[1:]), min_size=1, max_size=4, unique=True)

def one_of(*choices):
    """One of the strategies, each as likely as the others (``st.one_of`` favours the first)."""
    return st.sampled_from(choices).flatmap(lambda choice: choice)


frame_op = one_of(
    st.tuples(st.just("head"), st.integers(0, 6)),
    st.tuples(st.just("tail"), st.integers(0, 6)),
    st.tuples(st.just("filter"), condition, st.booleans()),
    st.tuples(st.just("filter2"), condition, condition, st.sampled_from(["&", "|"])),
    st.tuples(st.just("dropna"), st.sampled_from(["any", "all"]), st.one_of(st.none(), st.integers(0, 5)),
              st.one_of(st.none(), some_columns)),
    st.tuples(st.just("sort"), st.sampled_from(COLUMNS), st.booleans(), st.sampled_from(["first", "last"])),
    st.tuples(st.just("select"), some_columns),
    st.tuples(st.just("concat"), st.sampled_from(COLUMNS[1:]), st.sampled_from(COLUMNS[1:])),
    st.tuples(st.just("append"),),
)
NUMERIC = ["X", "Y"]
last_op = one_of(
    st.tuples(st.just("pull"),),
    st.tuples(st.just("len"),),
    st.tuples(st.just("stat"), st.sampled_from(NUMERIC + ["ID"]),
              st.sampled_from(["count", "sum", "mean", "std", "min", "max", "median"]), st.booleans()),
    st.tuples(st.just("stat"), st.just("T"), st.sampled_from(["count", "min", "max"]), st.booleans()),
    st.tuples(st.just("stat"), st.just("S"), st.sampled_from(["count", "min", "max"]), st.just(True)),
    st.tuples(st.just("moment"), st.sampled_from(NUMERIC), st.sampled_from(["skew", "kurtosis"])),
    st.tuples(st.just("frame_moment"), st.sampled_from(["mean", "std", "skew", "kurtosis"])),
    st.tuples(st.just("nunique"), st.sampled_from(COLUMNS + [None]), st.booleans()),
    st.tuples(st.just("describe"), st.sampled_from(COLUMNS)),
    st.tuples(st.just("isnull"), st.sampled_from(COLUMNS)),
    st.tuples(st.just("reduce"), condition, st.sampled_from(["any", "all"])),
    st.tuples(st.just("cumsum"), st.sampled_from(NUMERIC + ["ID"])),
    st.tuples(st.just("drop_duplicates"), st.one_of(st.none(), st.sampled_from(COLUMNS[1:]))),
    st.tuples(st.just("merge"), st.sampled_from(COLUMNS)),
    st.tuples(st.just("crosstab"), st.sampled_from(COLUMNS[1:]),
              st.sampled_from([None, "X", "Y", "ID"]), st.booleans()),
    st.tuples(st.just("power"), st.sampled_from(NUMERIC + ["ID"]), st.integers(-3, 3)),
)
# a case: rows, the type choice, a chain of operations, then one or more final operations
cases = st.builds(Case, frames(), st.booleans(), st.lists(frame_op, max_size=3).map(tuple),
                  st.lists(last_op, min_size=1, max_size=4).map(tuple))


# ------------------------------------------------------------------ the reference: the server's rules

class Refused(Exception):
    """The operation is refused, by rule, on both sides."""


class Server:
    """The rows a proxy stands for, as the server holds them (NULL as None, NaN of
    BINARY_DOUBLE as NaN), in the order the proxy's query promises, and the operations of
    the chains with the server's rules."""

    def __init__(self, local, qzrnumber):
        number = "NUMBER" if qzrnumber else "BINARY_DOUBLE"
        self.types = {"ID": number, "X": number, "Y": "BINARY_DOUBLE", "S": "VARCHAR2",
                      "T": "TIMESTAMP"}
        self.columns = list(local.columns)
        rows = []
        for r in local.itertuples(index=False):
            x = float(r.X)
            if qzrnumber:
                if math.isinf(x):
                    raise Refused("NUMBER holds no infinity")
                x = None if math.isnan(x) else x + 0.0       # no NaN, no -0.0
            y = None if r.Y is None or r.Y != r.Y else float(r.Y)
            t = None if pd.isna(r.T) else pd.Timestamp(r.T)
            rows.append((int(r.ID), x, y, r.S, t))
        self.rows = rows

    def derived(self, columns, rows):
        other = object.__new__(Server)
        other.types = {c: self.types[c] for c in columns}
        other.columns = list(columns)
        other.rows = rows
        return other

    def at(self, name):
        return self.columns.index(name)

    # --- values
    def floating(self, name):
        return self.types[name] == "BINARY_DOUBLE"

    def missing(self, name, v):
        return v is None or (self.floating(name) and v != v)

    @staticmethod
    def order_key(v):
        # the server's order of present values: NaN above every number
        if isinstance(v, float):
            return (1, 0.0) if v != v else (0, v)
        return (0, v)

    def compare(self, name, v, op, c):
        """The value of ``v op c``: True, False or None (unknown)."""
        if v is None or c is None or (not isinstance(c, (str, float, int)) and pd.isna(c)):
            return None
        if name == "T":
            c = pd.Timestamp(c)
        a, b = self.order_key(v), self.order_key(c)
        return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b, "==": a == b, "!=": a != b}[op]

    def truth(self, cond, r):
        """A comparison on a row as the Boolean proxy holds it: its condition in three-valued
        logic (None: unknown) and its null condition (the column is NULL)."""
        name, op, c = cond
        v = r[self.at(name)]
        return self.compare(name, v, op, c), v is None

    @staticmethod
    def value(a, null):
        """The value of a Boolean: NULL where its null condition holds, else 1 where its
        condition holds, else 0."""
        return None if null else a is True

    @staticmethod
    def both(a, b, how):
        if how == "&":
            return False if a is False or b is False else None if a is None or b is None else True
        return True if a is True or b is True else None if a is None or b is None else False

    # --- frame operations
    def head(self, n):
        return self.derived(self.columns, self.rows[:n])

    def tail(self, n):
        return self.derived(self.columns, self.rows[max(len(self.rows) - n, 0):] if n else [])

    def filter(self, cond, negate):
        keep = []
        for r in self.rows:
            a, null = self.truth(cond, r)
            if negate:
                a = None if a is None else not a
            if self.value(a, null) is True:
                keep.append(r)
        return self.derived(self.columns, keep)

    def filter2(self, c1, c2, how):
        keep = []
        for r in self.rows:
            (a, n1), (b, n2) = self.truth(c1, r), self.truth(c2, r)
            if self.value(self.both(a, b, how), n1 or n2) is True:
                keep.append(r)
        return self.derived(self.columns, keep)

    def dropna(self, how, thresh, subset):
        names = [c for c in self.columns if subset is None or c in subset]
        keep = []
        for r in self.rows:
            gone = sum(self.missing(c, r[self.at(c)]) for c in names)
            if thresh is not None:
                ok = gone < thresh
            elif how == "any":
                ok = gone == 0
            else:
                ok = gone < len(names) or not names
            if ok:
                keep.append(r)
        return self.derived(self.columns, keep)

    def sort(self, name, ascending, na_position):
        i, j = self.at(name), self.at("ID")
        present = [r for r in self.rows if not self.missing(name, r[i])]
        absent = [r for r in self.rows if self.missing(name, r[i])]
        present.sort(key=lambda r: (r[i], r[j]), reverse=not ascending)
        absent.sort(key=lambda r: r[j], reverse=not ascending)
        rows = absent + present if na_position == "first" else present + absent
        return self.derived(self.columns, rows)

    def select(self, names):
        cols = ["ID"] + [n for n in names if n in self.columns]
        idx = [self.at(c) for c in cols]
        return self.derived(cols, [tuple(r[k] for k in idx) for r in self.rows])

    def concat(self, a, b):
        if a == b or a not in self.columns or b not in self.columns:
            raise Refused("Duplicated column names")
        return self.select([a, b])

    def append(self):
        return self.derived(self.columns, self.rows + self.rows)

    # --- what comes out
    def values(self, name):
        return [r[self.at(name)] for r in self.rows]

    def present(self, name):
        return [v for v in self.values(name) if not self.missing(name, v)]


# ------------------------------------------------------------------ running a case

def on_proxy(f, op):
    kind = op[0]
    if kind == "head":
        return f.head(op[1])
    if kind == "tail":
        return f.tail(op[1])
    if kind == "filter":
        cond = condition_of(f, op[1])
        return f[~cond if op[2] else cond, :]
    if kind == "filter2":
        a, b = condition_of(f, op[1]), condition_of(f, op[2])
        return f[(a & b) if op[3] == "&" else (a | b), :]
    if kind == "dropna":
        subset = [c for c in op[3] if c in f.columns] if op[3] is not None else None
        return f.dropna(how=op[1], thresh=op[2], subset=subset)
    if kind == "sort":
        return f.sort_values(by=[op[1], "ID"], ascending=op[2], na_position=op[3])
    if kind == "select":
        return f[["ID"] + [c for c in op[1] if c in f.columns]]
    if kind == "concat":
        return f[["ID", op[1]]].concat(f[op[2]])
    if kind == "append":
        return f.append(f)
    raise AssertionError(op)


def on_server(s, op):
    kind = op[0]
    if kind in ("filter", "filter2", "sort", "concat") and not all(
            c in s.columns for c in names_of(op)):
        raise Refused("no such column")
    if kind == "filter":
        return s.filter(op[1], op[2])
    if kind == "filter2":
        return s.filter2(op[1], op[2], op[3])
    if kind == "dropna":
        return s.dropna(op[1], op[2], None if op[3] is None else [c for c in op[3] if c in s.columns])
    if kind == "select":
        return s.select(op[1])
    if kind == "sort":
        return s.sort(op[1], op[2], op[3])
    return getattr(s, kind)(*op[1:])


def names_of(op):
    if op[0] == "filter":
        return [op[1][0]]
    if op[0] == "filter2":
        return [op[1][0], op[2][0]]
    if op[0] in ("sort",):
        return [op[1]]
    if op[0] == "concat":
        return [op[1], op[2]]
    return []


def condition_of(f, cond):
    name, op, c = cond
    col = f[name]
    return {"<": col < c, "<=": col <= c, ">": col > c, ">=": col >= c, "==": col == c,
            "!=": col != c}[op]


# ------------------------------------------------------------------ comparing results

def canonical(v):
    """A pulled value or a reference value, as comparable: missing as None, numbers as
    floats, date-times as Timestamps."""
    if v is None:
        return None
    if isinstance(v, (float, np.floating)):
        return None if v != v else float(v) + 0.0
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return float(v)
    if isinstance(v, (pd.Timestamp, np.datetime64)) or v is pd.NaT:
        return None if pd.isna(v) else pd.Timestamp(v)
    return v


def pulled_rows(frame):
    got = frame.pull()
    return [tuple(canonical(v) for v in r) for r in got.itertuples(index=False)]


def sort_key(r):
    return tuple((0, "") if v is None else (1, str(type(v)), v) for v in r)


def close(got, want, scale=0.0):
    """``got`` equals ``want``: both missing, both the same infinity, or equal within the
    rounding of the computation (``scale``: the magnitude it rounds at)."""
    g, w = canonical(got), canonical(want)
    if g is None or w is None:
        return g is None and w is None
    if isinstance(w, float) and math.isinf(w):
        return g == w
    if isinstance(w, float):
        return isinstance(g, float) and math.isclose(g, w, rel_tol=1e-9, abs_tol=scale * 1e-9)
    return g == w


def exact_sum(values):
    if any(math.isinf(v) or v != v for v in values):
        return math.fsum(values) if not any(v != v for v in values) and not (
            INF in values and -INF in values) else NAN
    return Fraction(sum(Fraction(v) for v in values))


def as_float(q):
    try:
        return float(q)
    except OverflowError:
        return INF if q > 0 else -INF


def reference_stat(s, name, fn, skipna):
    vals = s.values(name)
    pres = s.present(name)
    if fn == "count":
        return len(pres)
    if not skipna and len(pres) < len(vals):
        return None
    if not pres:
        return None                      # the aggregate of no value is NULL
    if name in ("S", "T"):
        return min(pres) if fn == "min" else max(pres)
    if fn in ("min", "max"):
        return min(pres, key=s.order_key) if fn == "min" else max(pres, key=s.order_key)
    total = exact_sum(pres)
    if fn == "sum":
        return as_float(total)
    if fn == "mean":
        return as_float(total / len(pres)) if isinstance(total, Fraction) else total
    if fn == "std":
        if not isinstance(total, Fraction):
            return NAN
        if len(pres) == 1:
            return 0.0                   # the server's deviation of one value
        m = total / len(pres)
        var = sum((Fraction(v) - m) ** 2 for v in pres) / (len(pres) - 1)
        with decimal.localcontext() as c:
            c.prec = 40
            return float((decimal.Decimal(var.numerator) / decimal.Decimal(var.denominator)).sqrt())
    if fn == "median":
        ordered = sorted(pres)
        h = 1 + (len(ordered) - 1) * 0.5
        lo, hi = math.floor(h), math.ceil(h)
        if lo == hi:
            return ordered[lo - 1]
        w = h - lo
        return ordered[lo - 1] * (1 - w) + ordered[hi - 1] * w
    raise AssertionError(fn)


def reference_moment(pres, fn):
    """Population skewness or excess kurtosis of the values: 0 where they do not vary."""
    if not pres:
        return None
    if any(math.isinf(v) for v in pres):
        return NAN
    if len(set(pres)) == 1:
        return 0.0
    x = np.asarray(pres, dtype=float)
    x = x / np.abs(x).max()
    z = (x - x.mean()) / x.std()
    return float((z ** 3).mean()) if fn == "skew" else float((z ** 4).mean() - 3)


# the operations on one column that a case checks on every column it applies to (the
# column it names first): each example checks them all
EVERY_COLUMN = {"isnull": COLUMNS, "describe": COLUMNS, "moment": NUMERIC, "cumsum": NUMERIC + ["ID"],
                "power": NUMERIC + ["ID"]}


def check_last(f, s, last, alone=False):
    kind = last[0]
    if kind in EVERY_COLUMN and not alone:
        names = [last[1]] + [c for c in EVERY_COLUMN[kind] if c != last[1]]
        checked = 0
        for name in names:
            try:
                check_last(f, s, (kind, name) + tuple(last[2:]), alone=True)
                checked += 1
            except Refused:
                pass
        if not checked:
            raise Refused("no such column")
        return
    if kind == "pull":
        assert pulled_rows(f) == [tuple(canonical(v) for v in r) for r in s.rows]
    elif kind == "len":
        assert len(f) == len(s.rows)
    elif kind == "stat":
        _, name, fn, skipna = last
        if name not in s.columns:
            raise Refused("no such column")
        col = f[name]
        got = col.count() if fn == "count" else getattr(col, fn)(skipna=skipna) \
            if fn != "median" else col.median(skipna=skipna)
        want = reference_stat(s, name, fn, skipna)
        pres = s.present(name) if name in NUMERIC + ["ID"] else []
        scale = len(pres) * EPS * sum(abs(v) for v in pres if not math.isinf(v)) * 1e9
        assert close(got, want, scale), (got, want)
    elif kind == "moment":
        _, name, fn = last
        if name not in s.columns:
            raise Refused("no such column")
        got = getattr(f[name], fn)()
        assert close(got, reference_moment(s.present(name), fn), 1.0), got
    elif kind == "frame_moment":
        names = [c for c in s.columns if c in NUMERIC + ["ID"]]
        got = getattr(f, last[1])()
        assert list(got.index) == names
        for c, g in zip(names, got):
            pres = s.present(c)
            if last[1] in ("skew", "kurtosis"):
                want, scale = reference_moment(pres, last[1]), 1.0
            else:
                want = reference_stat(s, c, last[1], True)
                scale = len(pres) * EPS * sum(abs(v) for v in pres if not math.isinf(v)) * 1e9
            assert close(g, want, scale), (c, g, want)
    elif kind == "nunique":
        _, name, dropna = last
        names = s.columns if name is None else [name]
        if name is not None and name not in s.columns:
            raise Refused("no such column")
        got = f.nunique(dropna=dropna) if name is None else f[name].nunique(dropna=dropna)
        want = []
        for c in names:
            vals = s.values(c)
            if dropna:
                kept = [v for v in vals if not s.missing(c, v)]
                want.append(len({s.order_key(v) for v in kept}))
            else:
                # NaN is one value, NULL one more
                kept = [v for v in vals if v is not None]
                want.append(len({s.order_key(v) for v in kept}) + (None in vals))
        got = [int(g) for g in np.atleast_1d(got).tolist()]
        assert got == want
    elif kind == "describe":
        name = last[1]
        if name not in s.columns:
            raise Refused("no such column")
        d = f[name].describe()
        vals = [v for v in s.values(name) if v is not None]   # NaN is a value here
        if not vals:
            assert d.to_dict() == {"count": 0, "unique": 0}
            return
        counts = Counter(s.order_key(v) for v in vals)
        freq = max(counts.values())
        top = max(k for k, n in counts.items() if n == freq)
        top_value = NAN if top == (1, 0.0) else top[1]
        assert int(d["count"]) == len(vals) and int(d["unique"]) == len(counts)
        assert int(d["freq"]) == freq
        assert close(d["top"], top_value) or (top_value != top_value and pd.isna(d["top"])), d
    elif kind == "isnull":
        name = last[1]
        if name not in s.columns:
            raise Refused("no such column")
        assert f[name].isnull().pull() == [v is None for v in s.values(name)]
    elif kind == "reduce":
        cond, how = last[1], last[2]
        if cond[0] not in s.columns:
            raise Refused("no such column")
        truths = [s.value(*s.truth(cond, r)) for r in s.rows]
        got = getattr(condition_of(f, cond), how)()
        want = any(t is True for t in truths) if how == "any" else all(t is True for t in truths)
        assert got is want
    elif kind == "cumsum":
        name = last[1]
        if name not in s.columns:
            raise Refused("no such column")
        pres = sorted(s.present(name))
        running, want = 0.0, []
        for v in pres:
            running = running + v
            want.append(running)
        want += [None] * (len(s.rows) - len(pres))
        got = f[name].cumsum().pull()
        scale = len(pres) * EPS * sum(abs(v) for v in pres if not math.isinf(v)) * 1e9
        g = sorted((canonical(v) for v in got), key=lambda v: (v is None, v if v == v else 0))
        w = sorted((canonical(v) for v in want), key=lambda v: (v is None, v if v == v else 0))
        assert len(g) == len(w) and all(close(a, b, scale) for a, b in zip(g, w)), (g, w)
    elif kind == "drop_duplicates":
        subset = last[1]
        if subset is not None and subset not in s.columns:
            raise Refused("no such column")
        got = sorted(pulled_rows(f.drop_duplicates(subset=subset) if subset else f.drop_duplicates()),
                     key=sort_key)
        groups = {}
        for r in s.rows:
            key = tuple(s.order_key(v) if v is not None else None for v in r) if subset is None \
                else (lambda v: s.order_key(v) if v is not None else None)(r[s.at(subset)])
            groups.setdefault(key, []).append(r)
        kept = []
        for rs in groups.values():
            # the row least in the order of all columns (ascending, NULL last)
            kept.append(min(rs, key=lambda r: tuple((v is None, s.order_key(v) if v is not None else (0, 0))
                                                     for v in r)))
        want = sorted((tuple(canonical(v) for v in r) for r in kept), key=sort_key)
        assert got == want
    elif kind == "merge":
        name = last[1]
        if name not in s.columns:
            raise Refused("no such column")
        got = sorted(pulled_rows(f.merge(f, left_on=name, right_on=name)), key=sort_key)
        i = s.at(name)
        pairs = [a + b for a in s.rows for b in s.rows
                 if a[i] is not None and b[i] is not None and s.order_key(a[i]) == s.order_key(b[i])]
        assert got == sorted((tuple(canonical(v) for v in r) for r in pairs), key=sort_key)
    elif kind == "crosstab":
        _, name, values, normalize = last
        if name not in s.columns or (values is not None and values not in s.columns) or values == name:
            raise Refused("no such column")
        from vek.core.frame import DataFrame
        table = DataFrame(f).crosstab(name, values=values, aggfunc=sum if values else None,
                                      normalize=normalize)
        got = sorted(pulled_rows(table), key=sort_key)
        groups = {}
        for r in s.rows:
            k = r[s.at(name)]
            k = None if s.missing(name, k) else k       # NaN keys join the missing group
            groups.setdefault(None if k is None else s.order_key(k), []).append(r)
        cells = {}
        for k, rs in groups.items():
            if values is None:
                cells[k] = len(rs)
            else:
                pres = [r[s.at(values)] for r in rs if not s.missing(values, r[s.at(values)])]
                total = exact_sum(pres)
                cells[k] = None if not pres else as_float(total) if isinstance(total, Fraction) else total
        if normalize:
            present = [v for v in cells.values() if v is not None]
            total = as_float(exact_sum([float(v) for v in present])) if present else None
            cells = {k: None if v is None or total is None or total == 0 else v / total
                     for k, v in cells.items()}
        want = sorted(((None if k is None else canonical(k[1]), canonical(v))
                       for k, v in cells.items()), key=sort_key)
        column = [abs(v) for v in (s.present(values) if values else [1.0] * len(s.rows))
                  if not math.isinf(v)]
        scale = 1e9 * (len(column) + 1) * EPS * (sum(column) + 1)
        assert len(got) == len(want) and [g[0] for g in got] == [w[0] for w in want], (got, want)
        assert all(close(g[1], w[1], scale) for g, w in zip(got, want)), (got, want)
    elif kind == "power":
        _, name, k = last
        if name not in s.columns:
            raise Refused("no such column")
        values = s.values(name)
        if not s.floating(name) and k < 0 and 0.0 in values:
            # NUMBER arithmetic is exact: 0 to a negative power has no value
            import cx_Tarvex
            with pytest.raises(cx_Tarvex.DatabaseError, match="zero raised to a negative power"):
                (f[name] ** k).pull()
            return
        got = (f[name] ** k).pull()
        want = [None if v is None else c_pow(float(v), float(k)) for v in values]
        assert len(got) == len(want) and all(
            close(g, w) and (w != 0 or g is None or not s.floating(name)
                             or math.copysign(1, g) == math.copysign(1, w))
            for g, w in zip(got, want)), (got, want)
    else:
        raise AssertionError(last)


def c_pow(x, y):
    """C's pow(), IEEE arithmetic of doubles."""
    return _libm.pow(x, y)


def run(mt, case):
    local = local_frame(case.rows)
    try:
        server = Server(local, case.qzrnumber)
    except Refused:
        # the push itself is refused: NUMBER holds no infinity
        import cx_Tarvex
        with pytest.raises(cx_Tarvex.DataError, match="cannot be stored in a NUMBER column"):
            push(mt, local, case.qzrnumber)
        return
    f = push(mt, local, case.qzrnumber)
    for op in case.ops:
        try:
            s2 = on_server(server, op)
        except Refused:
            event("refused: " + op[0])
            continue
        f, server = on_proxy(f, op), s2
    # (an explicit example may name one final operation alone)
    lasts = (case.last,) if isinstance(case.last[0], str) else case.last
    for last in lasts:
        try:
            check_last(f, server, last)
            event("checked: " + last[0])
        except Refused:
            event("refused: " + last[0])


# ------------------------------------------------------------------ the properties

NaT = pd.NaT
T1 = pd.Timestamp("2020-01-01")


@given(case=cases)
# row limits in a row, then an aggregate
@example(case=Case([], False, (("head", 0), ("head", 0)), ("stat", "S", "count", True)))
# a date-time constant in a filter; the extremes of date-times with NaT
@example(case=Case([], False, (("filter", ("T", "<", T1), False),), ("pull",)))
@example(case=Case([(0.0, None, None, T1), (1e77, None, None, NaT)], False, (),
                   ("stat", "T", "min", False)))
# the statistics of no row
@example(case=Case([], False, (), ("nunique", "ID", False)))
@example(case=Case([], False, (), ("describe", "ID")))
@example(case=Case([], False, (), ("reduce", ("ID", ">", 0), "all")))
# results near the limits of a double
@example(case=Case([(0.0, None, None, NaT), (1e300, None, None, NaT)], False, (("head", 2),),
                   ("frame_moment", "mean")))
@example(case=Case([(0.0, None, None, NaT), (0.0, None, None, NaT), (1e300, None, None, NaT)],
                   True, (), ("moment", "X", "skew")))
@example(case=Case([(0.0, 1.0, None, NaT), (0.0, 1e300, None, NaT)], False, (),
                   ("moment", "Y", "skew")))
@example(case=Case([(5e-324, 1e300, None, NaT)], False, (), ("power", "X", -1)))
@example(case=Case([(0.0, 1e300, None, NaT)], False, (), ("power", "X", -1)))
# NaN in a crosstab's sums
@example(case=Case([(0.0, None, None, NaT), (NAN, None, None, NaT)], False, (),
                   ("crosstab", "Y", "X", False)))
@bounded(400)
def test_chains_of_operations_agree_with_pandas(mt, case):
    run(mt, case)


def ids_of(p):
    return sorted(int(v) for v in p["ID"].pull())


@given(rows=frames(), qzrnumber=st.booleans(), key=st.sampled_from(["X", "Y", "S", "T", None]),
       strata=st.sampled_from([None, "S", "Y"]), n=st.integers(2, 4),
       ratio=st.sampled_from([(0.7, 0.3), (0.5, 0.3, 0.2), (0.25,) * 4]))
# a row whose key and strata are missing
@example(rows=[(0.0, None, None, NaT)], qzrnumber=False, key="X", strata="S", n=2,
         ratio=(0.7, 0.3))
@bounded(60)
def test_splits_and_folds_keep_every_row(mt, rows, qzrnumber, key, strata, n, ratio):
    local = local_frame(rows)
    local["X"] = local["X"].where(~np.isinf(local["X"]), NAN)
    f = push(mt, local, qzrnumber)
    kwargs = {"hash_cols": [key] if key else None}
    if strata and strata != key:
        kwargs["strata_cols"] = strata
    everything = list(range(len(local)))
    parts = f.split(ratio=ratio, **kwargs)
    assert sorted(i for p in parts for i in ids_of(p)) == everything
    folds = f.KFold(n_splits=n, **kwargs)
    tests = [ids_of(t) for _, t in folds]
    assert sorted(i for t in tests for i in t) == everything
    for (train, _), t in zip(folds, tests):
        assert sorted(ids_of(train) + t) == everything
