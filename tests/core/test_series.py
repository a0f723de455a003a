"""Column proxies: load order, comparisons and the null test (with NULL and NaN), the
description, membership, and the operations narrowed to one column."""
import math
import os
import subprocess
import sys

import pytest

from _column_tables import column, mt, table  # noqa: F401  (mt is a fixture)

N = None
NAN = float("nan")


def run_fresh(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


def test_boolean_module_loads_first_and_completes_the_cycle():
    r = run_fresh(
        "import sys\n"
        "import vek.core.boolean as b\n"
        "import vek.core.series as s, vek.core.vector as v\n"
        "assert s.bl is b and b._Series is s._Series\n"
        "assert s._Series.__bases__ == (v._Vector,)\n"
        "assert s._Series.__module__ == 'vek.core.series'\n"
        "assert '__init__' not in vars(s._Series) and '_create' not in vars(s._Series)\n"
        "print('ok')\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_private_methods_are_stored_under_their_class_prefix():
    from vek.core.series import _Series
    assert {"_Series__rhs", "_Series__comp"} <= set(vars(_Series))
    assert _Series.__hash__ is None


@pytest.mark.parametrize("use", [hash, lambda c: {c}, lambda c: {c: 1}])
def test_column_proxies_are_unhashable(mt, use):
    df = table(mt, "T", "A number, S varchar2(5), R raw(4)", [(1, "a", b"\x01")])
    for col in (df["A"], df["S"], df["R"], df["A"] > 0):
        with pytest.raises(TypeError):
            use(col)


# ------------------------------------------------------------------ comparisons

OPS = [("__lt__", "<"), ("__gt__", ">"), ("__le__", "<="), ("__ge__", ">="),
       ("__eq__", "="), ("__ne__", "!=")]


@pytest.mark.parametrize("method, sql", OPS)
def test_comparison_texts(mt, method, sql):
    df = table(mt, "T", "A number, B number", [(1, 2)])
    a, b = df["A"], df["B"]
    x, y = a._sqlValue[0], b._sqlValue[0]
    with_value = getattr(a, method)(3)
    assert (with_value._logTrue, with_value._logNull) == (x + " " + sql + " 3", x + " is null")
    with_column = getattr(a, method)(b)
    assert with_column._logTrue == x + " " + sql + " " + y
    assert with_column._logNull == x + " is null or " + y + " is null"
    for r in (with_value, with_column):
        assert type(r).__name__ == "Boolean"
        assert r._desc == {"name": [None], "type": ["BOOLEAN"]}


def test_plain_value_on_the_left_uses_the_reflected_operator(mt):
    a = column(mt, "T", "number", [1, 5, N])
    for left, right in [(3 < a, a > 3), (3 >= a, a <= 3), (3 == a, a == 3), (3 != a, a != 3),
                        (None == a, a == None)]:  # noqa: E711
        assert (left._logTrue, left._logNull) == (right._logTrue, right._logNull)
    assert (3 < a).pull() == [False, True, None]


# Two BINARY_DOUBLE columns; NULL on either side gives NULL, NaN is equal to itself and
# greater than every number, as the server orders it.
ROWS = [(1, 2), (2, 2), (3, 2), (N, 2), (NAN, 2), (2, N), (NAN, NAN)]
TRUTH = {
    "__lt__": [1, 0, 0, N, 0, N, 0],
    "__gt__": [0, 0, 1, N, 1, N, 0],
    "__le__": [1, 1, 0, N, 0, N, 1],
    "__ge__": [0, 1, 1, N, 1, N, 1],
    "__eq__": [0, 1, 0, N, 0, N, 1],
    "__ne__": [1, 0, 1, N, 1, N, 0],
}


def truth(values):
    return [None if v is None else bool(v) for v in values]


@pytest.mark.parametrize("method", sorted(TRUTH))
def test_comparison_truth_tables_with_null_and_nan(mt, method):
    df = table(mt, "T", "A binary_double, B binary_double", ROWS)
    a, b = df["A"], df["B"]
    assert getattr(a, method)(b).pull() == truth(TRUTH[method])
    # the first five rows compare A with 2: so does the plain value 2.0
    assert getattr(a, method)(2.0).pull()[:5] == truth(TRUTH[method][:5])


@pytest.mark.parametrize("value, expected", [
    (NAN, [0, 0, 0, N, 1, 0, 1]),     # NaN literal: equal to NaN only
    (None, [0, 0, 0, N, 0, 0, 0]),    # composed like any value: never true, NULL on NULL
    (2, [0, 1, 0, N, 0, 1, 0]),
])
def test_equality_with_special_values(mt, value, expected):
    a = table(mt, "T", "A binary_double, B binary_double", ROWS)["A"]
    assert (a == value).pull() == truth(expected)


def test_text_values_are_quoted_literals(mt):
    s = column(mt, "T", "varchar2(20)", ["it's", "x", N, "' or 1=1 --"])
    assert (s == "it's").pull() == [True, False, None, False]
    assert (s == "' or 1=1 --").pull() == [False, False, None, True]
    assert (s != "x").pull() == [True, False, None, True]


@pytest.fixture
def kinds(mt):
    df = table(mt, "T", "A number, S varchar2(10), R raw(8), L blob",
               [(1, "a", b"\x01", b"blob")])
    num, text, raw, lob = df["A"], df["S"], df["R"], df["L"]
    return {"frame": df, "num": num, "text": text, "raw": raw, "lob": lob, "bool": num > 0}


SAME_TYPE = "both series should be of same type"
LOB = "Operation cannot be performed on a LOB type column."


@pytest.mark.parametrize("left, right, message", [
    ("num", "frame", "DataFrame not supported"),
    ("lob", "frame", "DataFrame not supported"),      # before the large-object check
    ("num", "bool", SAME_TYPE),
    ("num", "text", SAME_TYPE),
    ("text", "num", SAME_TYPE),
    ("raw", "num", SAME_TYPE),
    ("text", "bool", SAME_TYPE),
    ("num", "lob", LOB),
    ("lob", "num", LOB),
    ("lob", 1, LOB),
    ("raw", "lob", LOB),
])
def test_comparisons_refused(kinds, left, right, message):
    rhs = kinds[right] if isinstance(right, str) else right
    with pytest.raises(TypeError, match="^" + message + "$"):
        kinds[left] > rhs


@pytest.mark.parametrize("left, right", [
    ("bool", "num"), ("bool", "text"), ("text", "raw"), ("raw", "text"), ("raw", "raw"),
    ("num", "num"), ("text", "text"),
])
def test_comparisons_accepted(kinds, left, right):
    r = kinds[left] == kinds[right]
    assert type(r).__name__ == "Boolean"
    assert r._logTrue == kinds[left]._sqlValue[0] + " = " + kinds[right]._sqlValue[0]


def test_comparing_columns_of_different_sources_is_refused(mt):
    a = column(mt, "T1", "number", [1])
    b = column(mt, "T2", "number", [1])
    with pytest.raises(Exception) as e:
        a < b
    assert not isinstance(e.value, AssertionError)


def test_comparison_drops_the_order_and_isnull_keeps_it(mt):
    v = column(mt, "T", "number", [3, N, 1])
    a = v._new(dtype=type(v), sqlOrdby=[(v._sqlValue[0], "ASC", "NULLS LAST")])
    assert (a > 1)._sqlOrdby == []
    n = a.isnull()
    assert n._sqlOrdby == a._sqlOrdby
    assert n.pull() == [False, False, True]


def test_isnull_is_never_null(mt):
    a = column(mt, "T", "binary_double", [1.5, N, NAN, 0])
    n = a.isnull()
    assert type(n).__name__ == "Boolean"
    assert n._desc == {"name": [None], "type": ["BOOLEAN"]}
    assert n._sqlValue == ["nvl2(" + a._sqlValue[0] + ", 0, 1)"]
    assert n.pull() == [False, True, False, False]
    assert (~n).pull() == [True, False, True, True]


# ------------------------------------------------------------------ description

@pytest.mark.parametrize("ddl, values, expected", [
    ("number", [3, 3, 5, N], {"count": 3, "unique": 2, "top": 3, "freq": 2}),
    ("varchar2(5)", ["a", "b", "b", "a"], {"count": 4, "unique": 2, "top": "b", "freq": 2}),
    ("raw(4)", [b"\x02", b"\x01", b"\x02"], {"count": 3, "unique": 2, "top": b"\x02", "freq": 2}),
])
def test_describe(mt, ddl, values, expected):
    d = column(mt, "T", ddl, values).describe()
    assert list(d.index) == ["count", "unique", "top", "freq"]
    assert d.name == "V"
    assert d.to_dict() == expected


def test_describe_of_only_nulls_gives_two_integers(mt):
    d = column(mt, "T", "number", [N, N]).describe()
    assert list(d.index) == ["count", "unique"]
    assert d.to_dict() == {"count": 0, "unique": 0}
    assert all(isinstance(v, int) for v in d.tolist())
    assert d.name == "V"


@pytest.mark.parametrize("ddl", ["number", "varchar2(5)", "binary_double"])
def test_describe_of_no_rows_counts_zero(mt, ddl):
    # no rows hold no value: a count of 0, as for a column of NULLs
    d = column(mt, "T", ddl, []).describe()
    assert list(d.index) == ["count", "unique"]
    assert d.to_dict() == {"count": 0, "unique": 0}
    assert all(isinstance(v, int) for v in d.tolist())
    assert d.name == "V"


def test_describe_refuses_a_large_object(mt):
    with pytest.raises(TypeError, match="^" + LOB + "$"):
        column(mt, "T", "blob", [b"x"]).describe()


# ------------------------------------------------------------------ membership

NUMERIC = ((int, float), "numeric")


@pytest.mark.parametrize("item, expected", [
    (3, True),
    (4, False),
    (2.5, True),
    ([3, 3, 1], True),        # repeats, all present, column holds duplicates
    ((1, 2.5), True),
    ([1, 4], False),
    ([1, None], False),       # a NULL item matches nothing
])
def test_contains_values(mt, item, expected):
    a = column(mt, "T", "number", [1, 3, 3, 2.5, N])
    assert a._contains(item, *NUMERIC) is expected


@pytest.mark.parametrize("values, expected", [([1, N], True), ([1, 2], False)])
def test_contains_none_asks_for_nulls_without_a_table(mt, values, expected):
    a = column(mt, "T", "number", values)
    before = tables_of(mt)
    assert a._contains(None, *NUMERIC) is expected
    assert tables_of(mt) == before


def tables_of(mt):
    cur = mt.cursor()
    cur.execute("select table_name from user_tables")
    names = sorted(r[0] for r in cur.fetchall())
    cur.close()
    return names


@pytest.mark.parametrize("item", [[1, "a"], ("a",), "a", {"a": 1}, b"x"])
def test_contains_refuses_other_types_before_any_table(mt, item):
    a = column(mt, "T", "number", [1])
    before = tables_of(mt)
    with pytest.raises(TypeError, match="^Left operand must contain only numeric values or None$"):
        a._contains(item, *NUMERIC)
    assert tables_of(mt) == before


def test_contains_a_column_of_the_same_class(mt):
    df = table(mt, "T", "A number, B number, C number",
               [(1, 1, 9), (2, 1, 2), (3, 3, 3), (3, 2, 1)])
    a = df["A"]
    assert a._contains(df["B"], *NUMERIC) is True
    assert a._contains(df["C"], *NUMERIC) is False
    other = table(mt, "U", "X number", [(2,), (3,)])["X"]
    assert a._contains(other, *NUMERIC) is True


def test_contains_refuses_proxies_of_other_classes(mt):
    df = table(mt, "T", "A number, S varchar2(5)", [(1, "1")])
    for item in (df["S"], df, df["A"] > 0):
        with pytest.raises(TypeError, match="^Left operand must contain only numeric values"):
            df["A"]._contains(item, *NUMERIC)


def test_contains_on_a_large_object_column(mt):
    lob = column(mt, "T", "blob", [b"x", N])
    assert lob._contains(None, (bytes,), "bytes") is True
    with pytest.raises(TypeError, match="^" + LOB + "$"):
        lob._contains([b"x"], (bytes,), "bytes")


def test_contains_text(mt):
    s = column(mt, "T", "varchar2(10)", ["a", "it's", N])
    assert s._contains("it's", (str,), "str") is True
    assert s._contains(["a", "b"], (str,), "str") is False


# ------------------------------------------------------------------ narrowed operations

def test_count_min_max_and_distinct_count(mt):
    a = column(mt, "T", "binary_double", [2.0, N, NAN, 5.0, 2.0])
    assert a.count() == 3
    assert (a.min(), a.max()) == (2.0, 5.0)
    assert math.isnan(a.max(skipna=False)) and math.isnan(a.min(False))
    assert a.nunique() == 2


def test_sort_values_and_drop_operations(mt):
    a = column(mt, "T", "number", [3, N, 1, 3])
    assert a.sort_values().pull() == [1, 3, 3, None]
    assert a.sort_values(False, "first").pull() == [None, 3, 3, 1]
    assert sorted(a.dropna().pull()) == [1, 3, 3]
    assert sorted(a.drop_duplicates().pull(), key=lambda v: (v is None, v)) == [1, 3, None]
    assert type(a.dropna()) is type(a)


def test_sort_values_refuses_a_large_object(mt):
    with pytest.raises(TypeError, match="^" + LOB + "$"):
        column(mt, "T", "blob", [b"x"]).sort_values()


@pytest.mark.parametrize("call", [
    lambda a: a.dropna(how="all"),
    lambda a: a.split(strata_cols=["V"]),
    lambda a: a.KFold(hash_cols=["V"]),
    lambda a: a.nunique(True, 1),
    lambda a: a.count(True),
])
def test_column_operations_take_no_column_arguments(mt, call):
    a = column(mt, "T", "number", [1, 2])
    with pytest.raises(TypeError):
        call(a)


def test_split_and_kfold_of_a_column_cover_every_row(mt):
    a = column(mt, "T", "number", list(range(40)))
    parts = a.split()
    assert len(parts) == 2
    assert sorted(v for p in parts for v in p.pull()) == list(range(40))
    folds = a.KFold()
    assert len(folds) == 3
    tests = sorted(v for _, test in folds for v in test.pull())
    assert tests == list(range(40))
    for train, test in folds:
        assert sorted(train.pull() + test.pull()) == list(range(40))
