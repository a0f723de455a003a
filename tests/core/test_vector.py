"""The data proxy base: derivation and shape, head and tail, item access, tables and views
with their references, appending, sorting with NULL and NaN, aggregates, missing values
and duplicates, concatenation, hash and random columns, splits and folds, and value
replacement, against the stand-in server."""
import gc
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from _column_tables import mt, table  # noqa: F401  (mt is a fixture)

N = None
NAN = float("nan")


# ------------------------------------------------------------------ fixtures and helpers

def query(mt, sql, binds=()):
    cur = mt.cursor()
    try:
        cur.execute(sql, binds) if binds else cur.execute(sql)
        return cur.fetchall()
    finally:
        cur.close()


def user_objects(mt):
    """Names of the tables and views of the test user."""
    rows = query(mt, "select table_name from user_tables union all select view_name from user_views")
    return {r[0] for r in rows}


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def values(proxy):
    """The pulled values: a list of row tuples for a frame, a list for a column."""
    got = proxy.pull()
    if isinstance(got, pd.DataFrame):
        return [tuple(row) for row in got.itertuples(index=False)]
    return list(got)


def ids(proxy):
    """The ID column of a frame proxy, pulled, as a sorted list of ints."""
    return sorted(int(v) for v in proxy["ID"].pull())


@pytest.fixture
def vec():
    pytest.importorskip("vek.core.methods")
    from vek.core import vector
    return vector


@pytest.fixture
def fetches(monkeypatch):
    """Counts the statements run through the utility module's fetch."""
    from vek.core import util
    calls = []
    real = util._fetch

    def counting(proxy, **kwargs):
        calls.append(proxy)
        return real(proxy, **kwargs)
    monkeypatch.setattr(util, "_fetch", counting)
    return calls


@pytest.fixture
def seven(mt):
    """ID 1..7 with a number A and a text S."""
    return table(mt, "SEVEN", "ID number, A number, S varchar2(10)",
                 [(i, i * 10, "s%d" % i) for i in range(1, 8)])


# ------------------------------------------------------------------ fields and derivation

def test_fresh_proxy_fields(vec):
    x = vec._Vector()
    assert x.__dict__ == {
        "_desc": {"name": [None], "type": [None]}, "_dataObj": "", "_sqlName": "",
        "_sqlValue": "", "_sqlTable": "", "_sqlExtra": "", "_sqlPred": "", "_sqlGrpby": "",
        "_sqlOrdby": [], "_sarnow": [], "_Vector__shape": (None, None),
        "_Vector__constants": {"max_bucket": 4294967296, "min_bucket": -2147483648}}
    assert not hasattr(x, "_dataQry")


def test_level_template_clauses(mt, seven):
    from vek.core import util as ut
    from vek.core.frame import DataFrame
    a, s = seven._sqlValue[1], seven._sqlValue[2]
    g = seven._new(DataFrame, desc={"name": ["A", "N"], "type": ["NUMBER", "NUMBER"]},
                   sqlValue=[a, "count(1)"], sqlGrpby=[a, s])
    g = g._new(DataFrame, sqlOrdby=[(a, "ASC", "NULLS LAST"), ("2", "DESC", "NULLS FIRST")])
    f = g._new(DataFrame, sqlPred="1 = 1")
    key, (template, arg) = g._dataQry[-1]
    assert key.startswith("OBJ") and arg == ut._qryTable(g._sqlTable)
    assert template == ('select %s from "%%s"."%%s" group by %s, %s order by %s ASC NULLS LAST, '
                        '2 DESC NULLS FIRST' % (ut._genAlias([a, "count(1)"]), a, s, a))
    assert f._dataQry[-1][1][0] == "select %s from %%s where 1 = 1" % ut._genAlias(f._sqlValue)
    # every composition takes a new key
    again = g._new(DataFrame, sqlOrdby=g._sqlOrdby)
    assert again._dataQry[-1][0] != g._dataQry[-1][0]
    assert again._dataQry[-1][1] == g._dataQry[-1][1]
    assert sorted(values(f)) == [(10 * i, 1) for i in range(1, 8)]


def test_level_template_doubles_every_percent_sign(seven):
    from vek.core.frame import DataFrame
    s = seven._sqlValue[2]
    label = "%s || '%%ü'" % s
    x = seven._new(DataFrame, desc={"name": ["L", "N"], "type": ["VARCHAR2", "NUMBER"]},
                   sqlValue=[label, "count(1)"], sqlGrpby=[label])
    x = x._new(DataFrame, sqlOrdby=[(label, "DESC", "NULLS LAST")])
    f = x._new(DataFrame, sqlPred="\"VAL001\" like 's_%'")
    template = x._dataQry[-1][1][0]
    doubled = "%s || '%%%%ü'" % s
    assert template.endswith(" group by %s order by %s DESC NULLS LAST" % (doubled, doubled))
    assert template.startswith("select %s \"VAL001\", count(1) \"VAL002\" from " % doubled)
    assert f._dataQry[-1][1][0].endswith(" where \"VAL001\" like 's_%%'")
    assert values(f) == [("s%d%%ü" % i, 1) for i in range(7, 0, -1)]


def test_derivation_runs_the_class_constructor_and_keeps_the_field_order(seven):
    from vek.core.frame import DataFrame
    from vek.core.float import Float

    class Tagged(DataFrame):
        def __init__(self):
            DataFrame.__init__(self)
            self.tag = "constructed"

    fields = ["_desc", "_dataObj", "_sqlName", "_sqlValue", "_sqlTable", "_sqlExtra", "_sqlPred",
              "_sqlGrpby", "_sqlOrdby", "_sarnow", "_Vector__shape", "_Vector__constants"]
    t = seven._new(Tagged, subQry=True)
    assert type(t) is Tagged and t.tag == "constructed"
    assert list(t.__dict__) == fields + ["tag", "_dataQry"]
    assert sorted(values(t)) == sorted(values(seven))
    a = seven["A"]
    cond = a > 30
    for proxy, extra in [(seven[["A", "S"]], []), (a, []), (seven[cond], []),
                         (cond, ["_logTrue", "_logNull"]), (seven.sort_values("A"), [])]:
        assert list(proxy.__dict__) == fields + ["_dataQry"] + extra
    assert type(a) is Float and sorted(values(seven[cond]["ID"])) == [4, 5, 6, 7]


@pytest.fixture
def grouped(seven):
    """A proxy grouped by A and ordered, over SEVEN."""
    from vek.core.frame import DataFrame
    a = seven._sqlValue[1]
    g = seven._new(DataFrame, desc={"name": ["A", "N"], "type": ["NUMBER", "NUMBER"]},
                   sqlValue=[a, "count(1)"], sqlGrpby=[a])
    return g._new(DataFrame, sqlOrdby=[(a, "DESC", "NULLS LAST")])


ORDER = [("X", "ASC", "NULLS FIRST")]


@pytest.mark.parametrize("case, kwargs", [
    ("filter", {"sqlPred": "1 = 1"}),
    ("filter", {"sqlPred": ""}),
    ("filter", {"sqlPred": "1 = 1", "sqlOrdby": ORDER}),
    ("subquery", {"subQry": True}),
    ("subquery", {"subQry": 1, "sqlOrdby": ORDER}),
    ("reorder", {"sqlOrdby": ORDER}),
    ("reselect", {"sqlValue": ["1"], "desc": {"name": ["ONE"], "type": ["NUMBER"]}}),
    ("reselect", {"sqlValue": ["1"], "sqlOrdby": [], "sqlTable": "ignored"}),
])
def test_new_cases_on_a_grouped_ordered_proxy(vec, grouped, case, kwargs):
    from vek.core import util as ut
    from vek.core.frame import DataFrame
    p = grouped
    before = dict(p.__dict__)
    x = p._new(DataFrame, **kwargs)
    order = kwargs.get("sqlOrdby", [])
    if case in ("filter", "subquery"):
        assert x._sqlTable is p._dataQry
        assert x._sqlValue == ut._genValue(p._sqlValue)
        assert (x._sqlPred, x._sqlGrpby, x._sqlOrdby) == (kwargs.get("sqlPred", ""), "", order)
    elif case == "reorder":
        assert x._sqlTable is p._sqlTable
        assert (x._sqlValue, x._sqlGrpby, x._sqlOrdby) == (p._sqlValue, p._sqlGrpby, ORDER)
    else:
        assert x._sqlTable is p._sqlTable
        assert (x._sqlValue, x._sqlGrpby, x._sqlOrdby) == (["1"], p._sqlGrpby, p._sqlOrdby)
    assert x._sarnow == p._sarnow and x._sarnow is not p._sarnow
    assert x._Vector__shape == (None, len(x._desc["name"]))
    assert p.__dict__ == before


def test_regroup_needs_an_ungrouped_origin(seven, grouped):
    from vek.core.frame import DataFrame
    a = seven._sqlValue[1]
    x = seven._new(DataFrame, sqlValue=[a], sqlGrpby=[a], desc={"name": ["A"], "type": ["NUMBER"]})
    assert x._sqlTable is seven._sqlTable and x._sqlGrpby == [a]
    assert sorted(values(x)) == [(10 * i,) for i in range(1, 8)]
    with pytest.raises(AssertionError, match="^shall create sub query$"):
        grouped._new(DataFrame, sqlValue=["1"], sqlGrpby=["1"])


@pytest.mark.parametrize("kwargs, message", [
    ({}, "sqlValue shall be set"),
    ({"sqlOrdby": []}, "sqlValue shall be set"),
    ({"sqlGrpby": ["1"]}, "sqlValue shall be set"),
    ({"subQry": True, "sqlValue": ["1"]}, "sqlValue shall not be set"),
    ({"sqlPred": "", "sqlGrpby": ["1"]}, "sqlGrpby shall not be set"),
    ({"sqlOrdby": ORDER, "sqlValue": ["1"]}, "sqlValue shall not be set"),
])
def test_new_preconditions(seven, kwargs, message):
    from vek.core.frame import DataFrame
    with pytest.raises(AssertionError) as e:
        seven._new(DataFrame, **kwargs)
    assert str(e.value) == message


def test_new_refuses_a_class_that_is_not_a_proxy_class(seven):
    with pytest.raises(TypeError) as e:
        seven._new(int, sqlValue=["1"])
    assert str(e.value) == "Type <class 'int'> not supported"
    with pytest.raises(TypeError):
        seven._new(5, sqlValue=["1"])


def test_new_goes_through_a_class_own_create_and_setprop(seven):
    from vek.core.frame import DataFrame
    from vek.core.series import _Series
    from vek.core.vector import _Vector
    calls = []

    class OwnCreate(DataFrame):
        @classmethod
        def _create(cls, **fields):
            calls.append(("create", sorted(fields)))
            obj = cls()
            obj._setProp(**fields)
            return obj

    class OwnSetProp(DataFrame):
        def _setProp(self, **fields):
            calls.append(("setProp", fields["sqlPred"]))
            DataFrame._setProp(self, **fields)

    a = seven._new(OwnCreate, subQry=True)
    b = seven._new(OwnSetProp, sqlPred="1 = 1")
    assert type(a) is OwnCreate and type(b) is OwnSetProp
    assert calls == [("create", ["desc", "sarnow", "sqlExtra", "sqlGrpby", "sqlName", "sqlOrdby",
                                 "sqlPred", "sqlTable", "sqlValue"]), ("setProp", "1 = 1")]
    # the abstract bases make no proxies of their own
    for base in (_Vector, _Series):
        with pytest.raises(AttributeError):
            seven._new(base, subQry=True)


def test_derivation_copies_description_and_shares_references(seven):
    from vek.core.frame import DataFrame
    desc = {"name": ["ONE"], "type": ["NUMBER"]}
    extra = {"seed": 1}
    x = seven._new(DataFrame, desc=desc, sqlValue=["1"], sqlExtra=extra, sarnow=[])
    desc["name"][0] = "TWO"
    extra["seed"] = 2
    assert x._desc["name"] == ["ONE"] and x._sqlExtra == {"seed": 1}


def test_shape_counts_once_and_is_settable(seven, fetches):
    assert seven.shape == (7, 3)
    assert seven.shape == (7, 3)
    assert len(seven) == 7
    assert len(fetches) == 1
    seven.shape = "anything"
    assert seven.shape == "anything"
    assert len(fetches) == 1


def test_failed_count_leaves_the_row_count_unknown(seven):
    import cx_Tarvex
    from vek.core.frame import DataFrame
    bad = seven._new(dtype=DataFrame, sqlPred="NO_SUCH_COLUMN = 1")
    with pytest.raises(cx_Tarvex.DatabaseError):
        bad.shape
    assert bad._Vector__shape == (None, 3)


def test_truth_goes_through_the_row_count(seven):
    assert bool(seven)
    assert not seven.head(0)


def test_iteration_and_membership_see_nothing(seven, fetches):
    col = seven["A"]
    assert [v for v in col] == []
    assert 10 not in col
    assert fetches == []


def test_proxies_pickle_by_their_fields(seven):
    import pickle
    again = pickle.loads(pickle.dumps(seven))
    assert type(again) is type(seven) and again.__dict__.keys() == seven.__dict__.keys()
    assert values(again) == values(seven)


def test_repr_is_that_of_the_pulled_data(seven):
    assert repr(seven["ID"].head(2)) == repr(seven["ID"].head(2).pull())


def test_base_pull_records_the_row_count(vec, seven):
    from vek.core.frame import DataFrame
    x = seven._new(DataFrame, sqlPred="1 = 0")
    assert vec._Vector.pull(x) == [] and x._Vector__shape == (0, 1)
    y = seven["A"]
    y.shape = (99, 1)
    assert vec._Vector.pull(y) == [10 * i for i in range(1, 8)]
    assert y.shape == (99, 1)


# ------------------------------------------------------------------ head, tail, item access

@pytest.mark.parametrize("method, n, expected", [
    ("head", 0, []), ("head", 5, [1, 2, 3, 4, 5]), ("head", 2.9, [1, 2]), ("head", "3", [1, 2, 3]),
    ("tail", 0, []), ("tail", 3, [5, 6, 7]), ("tail", 7, list(range(1, 8))),
    ("tail", 100, list(range(1, 8))), ("tail", 2.9, [6, 7]),
])
def test_head_and_tail(seven, method, n, expected):
    s = seven.sort_values(by="ID", ascending=True, na_position="last")
    got = getattr(s, method)(n)
    assert type(got).__name__ == "DataFrame"
    assert [int(v) for v in got["ID"].pull()] == expected
    assert got.columns == ["ID", "A", "S"]


def test_head_defaults_to_five_rows(seven):
    assert len(seven.head().pull()) == 5
    assert len(seven.tail().pull()) == 5


@pytest.mark.parametrize("method", ["head", "tail"])
def test_negative_row_counts_are_refused_before_counting(seven, fetches, method):
    with pytest.raises(ValueError, match="^argument n must be a non-negative number$"):
        getattr(seven, method)(-1)
    assert fetches == []


def test_head_keeps_the_order_inside(seven):
    s = seven.sort_values(by="A", ascending=False, na_position="last")
    assert [int(v) for v in s.head(2)["ID"].pull()] == [7, 6]


def test_tail_result_classes_and_single_count(seven, fetches):
    from vek.core.frame import DataFrame
    one = DataFrame(seven["A"])
    t = one.tail(2)
    assert type(t).__name__ == "DataFrame" and t.columns == ["A"]
    col = seven["A"]
    assert type(col.tail(2)) is type(col)
    col.tail(1)
    counts = len(fetches)
    col.tail(3)
    assert len(fetches) == counts
    assert sorted(col.tail(3).pull()) == [50, 60, 70]


@pytest.mark.parametrize("key, message", [
    ([0], "Indexing by list is not supported"),
    (slice(0, 2), "Indexing rows by slice is not supported yet"),
    (0, "Indexing type <class 'int'> not supported yet"),
    ("A", "Indexing type <class 'str'> not supported yet"),
    ((0, 1), "Indexing type <class 'tuple'> not supported yet"),
    (None, "Indexing type <class 'NoneType'> not supported yet"),
])
def test_item_access_refusals(seven, key, message):
    with pytest.raises(IndexError) as e:
        seven["A"][key]
    assert str(e.value) == message


def test_item_access_by_a_condition(seven):
    a = seven["A"]
    got = a[a > 35]
    assert sorted(got.pull()) == [40, 50, 60, 70]


# ------------------------------------------------------------------ tables, views, references

def test_materialize_and_views_hold_references(mt, seven):
    temp = seven.materialize()
    assert type(temp).__name__ == "DataFrame" and temp.columns == ["ID", "A", "S"]
    assert len(temp._sarnow) == 1
    name = temp._sarnow[0]._sqlname
    assert name in user_objects(mt)
    assert sorted(values(temp)) == sorted(values(seven))

    col = seven["A"].materialize()
    assert type(col) is type(seven["A"]) and len(col._sarnow) == 1
    assert sorted(col.pull()) == [10 * i for i in range(1, 8)]

    view = temp[temp["A"] > 25, :].create_view()
    assert type(view).__name__ == "DataFrame"
    assert view._sarnow[:-1] == temp._sarnow and len(view._sarnow) == 2
    assert ids(view) == [3, 4, 5, 6, 7]

    # the table outlives its own proxy while the view's proxy holds its reference
    del temp
    gc.collect()
    assert name in user_objects(mt)
    assert ids(view) == [3, 4, 5, 6, 7]
    del view
    gc.collect()
    assert name not in user_objects(mt)


def test_materialize_named_and_permanent_view(mt, seven):
    temp = seven.materialize()
    named = temp.materialize("KEEP_T")
    assert named._sarnow == [] and "KEEP_T" in user_objects(mt)
    with pytest.raises(TypeError, match="^Permanent views cannot be created from temporary tables or views$"):
        temp.create_view("BAD_V")
    with pytest.raises(TypeError, match="^Permanent views cannot be created from temporary tables or views$"):
        temp.create_view(5)  # refused before the name is checked
    assert "BAD_V" not in user_objects(mt)
    v = seven[seven["A"] < 25, :].create_view("GOOD_V")
    assert v._sarnow == [] and ids(v) == [1, 2]
    assert query(mt, "select count(*) from user_views where view_name = 'GOOD_V'")[0][0] == 1


def test_view_with_column_names(mt, seven):
    v = seven[["ID", "S"]].create_view(use_colname=True)
    cols = query(mt, "select column_name from user_tab_columns where table_name = :1 "
                     "order by column_id", (v._sarnow[-1]._sqlname,))
    assert [c[0] for c in cols] == ["ID", "S"]


@pytest.mark.parametrize("how", ["materialize", "create_view"])
def test_object_already_temporary(seven, how):
    temp = seven.materialize() if how == "materialize" else seven.create_view()
    with pytest.warns(UserWarning, match="^Object is already based upon a temporary %s$"
                      % ("table" if how == "materialize" else "view")):
        again = getattr(temp, how)()
    assert again is temp
    fewer = temp[["ID", "A"]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made = getattr(fewer, how)()
    assert made is not fewer and made._sarnow[-1] is not temp._sarnow[-1]


def test_unnamed_column_is_named_col1(mt, seven):
    from vek.core.float import Float
    x = seven._new(Float, desc={"name": [None], "type": ["NUMBER"]}, sqlValue=["1"])
    t = x.create_view()
    assert t.columns == ["COL1"]
    assert t["COL1"].pull() == [1] * 7


def test_append(mt, seven):
    other = table(mt, "OTHER", "ID number, A number, S varchar2(10)", [(1, 10, "s1"), (8, 80, "s8")])
    both = seven.append(other)
    assert type(both) is type(seven) and both.columns == seven.columns
    assert ids(both) == [1, 1] + list(range(2, 9))
    assert ids(seven.append(other, all=False)) == list(range(1, 9))

    # references: two on the left, one on the right
    left = seven.materialize().append(seven.materialize())
    right = other.materialize()
    assert len(left._sarnow) == 2
    joined = left.append(right)
    assert joined._sarnow == left._sarnow + right._sarnow
    assert ids(joined) == sorted(list(range(1, 8)) * 2 + [1, 8])
    # no references on the left: the right chain is used unchanged
    assert ids(seven.append(right)) == sorted(list(range(1, 8)) + [1, 8])


def test_append_refusals(mt, seven):
    from vek.core.frame import DataFrame

    class Sub(DataFrame):
        pass
    sub = seven._new(Sub, subQry=True)
    swapped = table(mt, "SWAP", "S varchar2(10), ID number, A number", [("x", 1, 2)])
    lob = table(mt, "LOBS", "ID number, A number, S clob", [(1, 2, "x")])
    with pytest.raises(TypeError, match="^VEK objects are in different types$"):
        seven.append(seven["A"])
    with pytest.raises(TypeError, match="^VEK objects are in different types$"):
        seven.append(sub)
    with pytest.raises(TypeError, match="^VEK objects have inconsistent column types$"):
        seven.append(swapped)
    with pytest.raises(TypeError, match="^Operation cannot be performed on a data set containing a LOB column.$"):
        lob.append(lob, all=False)
    assert "union all " in lob.append(lob)._sqlTable[-1][1][0]


def test_append_runs_nothing_until_pulled(mt, seven, fetches):
    lob = table(mt, "NUMS", "ID number, A number, S number", [(1, 2, 3)])
    x = seven.append(lob._new(type(lob), sqlValue=lob._sqlValue, desc=seven._desc))
    assert fetches == []
    with pytest.raises(Exception):
        x.pull()


# ------------------------------------------------------------------ sorting, NaN and NULL

@pytest.fixture
def mixed(mt):
    """ID with a BINARY_DOUBLE column X holding NaN and NULL, and a number B."""
    return table(mt, "MIXED", "ID number, X binary_double, B number",
                 [(1, 2.0, 1), (2, NAN, 1), (3, 1.0, 2), (4, N, 2), (5, 3.0, N)])


@pytest.mark.parametrize("ascending, na_position, present, missing_first", [
    (True, "last", [3, 1, 5], False),
    (False, "last", [5, 1, 3], False),
    (True, "first", [3, 1, 5], True),
    (False, "first", [5, 1, 3], True),
])
def test_sort_values_places_nan_with_null(mixed, ascending, na_position, present, missing_first):
    s = mixed.sort_values(by="X", ascending=ascending, na_position=na_position)
    got = [int(i) for i in s["ID"].pull()]
    missing, rest = (got[:2], got[2:]) if missing_first else (got[3:], got[:3])
    assert sorted(missing) == [2, 4] and rest == present


def test_sort_keys(mixed):
    from vek.core import util as ut
    x, b = ut._genValue(mixed._sqlValue)[1:]
    s = mixed.sort_values(by=["B", "X"], ascending=[True, False], na_position="first")
    inner = s._sqlTable[-1][1][0]
    assert inner.endswith(" order by %s ASC NULLS FIRST, nanvl(%s, null) DESC NULLS FIRST"
                          % (b, x))
    col = mixed["B"].sort_values(ascending=True, na_position="last")
    assert col._sqlTable[-1][1][0].endswith(" order by %s ASC NULLS LAST" % mixed._sqlValue[2])
    assert [int(v) for v in mixed.sort_values(by=["B", "ID"], ascending=[False, True],
                                              na_position="first")["ID"].pull()] == [5, 3, 4, 1, 2]


@pytest.mark.parametrize("on, kwargs, error, message", [
    ("frame", {"by": "X", "ascending": True, "na_position": "LAST"}, ValueError,
     "invalid na_position: 'LAST'"),
    ("frame", {"by": "X", "ascending": True, "na_position": "50%"}, ValueError,
     "invalid na_position: '50%'"),
    ("column", {"ascending": [True], "na_position": "last"}, ValueError, "ascending must be boolean"),
    ("frame", {"by": ["X", "B"], "ascending": [True], "na_position": "last"}, ValueError,
     "Length of ascending (1) != length of by (2)"),
    ("frame", {"by": ["X", "B"], "ascending": 1, "na_position": "last"}, TypeError,
     "ascending must be either a boolean or a list of booleans"),
    ("frame", {"by": ["X", "B"], "ascending": (True, False), "na_position": "last"}, TypeError,
     "ascending must be either a boolean or a list of booleans"),
])
def test_sort_values_refusals(mixed, on, kwargs, error, message):
    target = mixed if on == "frame" else mixed["X"]
    with pytest.raises(error) as e:
        target.sort_values(**kwargs)
    assert str(e.value) == message


def test_nan_to_null(vec, mt):
    from vek.core.frame import DataFrame
    t = table(mt, "T3", "E1 number, E2 binary_double, E3 varchar2(3)", [])
    e1, e2, e3 = t._sqlValue
    assert t._nan_to_null() == [e1, "nanvl(%s, null)" % e2, e3]
    assert t._nan_to_null(reverse=True) == ["nvl(%s, 0D/0)" % e1, "nvl(%s, 0D/0)" % e2, e3]
    s = t[["E3"]]
    assert s._nan_to_null(True) == s._sqlValue and s._nan_to_null() is not s._sqlValue


# ------------------------------------------------------------------ aggregates and counts

def test_aggregates_worked_example(mixed, mt):
    t = table(mt, "AGG", "A binary_double, S varchar2(5)",
              [(1.0, "a"), (3.0, "b"), (NAN, "b"), (N, N)])
    got = t._agg(["mean", "max", "unique"])
    assert list(got.index) == ["mean", "mean", "max", "max", "unique", "unique"]
    assert got.tolist()[3] == "b"
    nums = [NAN if g is None else float(g) for i, g in enumerate(got.tolist()) if i != 3]
    assert all(same_value(g, w) for g, w in zip(nums, [2.0, NAN, 3.0, NAN, 2.0])), nums
    keep = t._agg(["mean"], skipna=False)
    assert math.isnan(keep["A"])


@pytest.mark.parametrize("fn, kwargs, expected", [
    ("count", {}, 3),                       # NULL and NaN not counted
    ("count", {"skipna": False}, 5),        # both counted
    ("min", {}, 1.0),
    ("min", {"skipna": False}, NAN),
    ("max", {}, 3.0),
    ("sum", {}, 6.0),
    ("mean", {"limit_stats_to_float": True}, 2.0),
    ("unique", {}, NAN),                    # not a statistic of a float column
    ("top", {}, NAN),
])
def test_aggregates_of_a_float_column(mixed, fn, kwargs, expected):
    got = mixed["X"]._agg(fn, **kwargs)
    assert np.isscalar(got) or got is None or isinstance(got, float)
    assert same_value(float(got), expected)


def test_aggregates_of_other_columns(mt):
    t = table(mt, "OTH", "S varchar2(5), F binary_double", [("a", 1.0), ("b", N), ("b", 2.0)])
    s = t["S"]
    assert math.isnan(s._agg("mean"))
    assert s._agg("top") == "b" and int(s._agg("unique")) == 2
    two = s._agg(["min", "max"])
    assert list(two.index) == ["min", "max"] and two.tolist() == ["a", "b"]
    per_col = t._agg(["count", "max"])
    assert list(per_col.index) == ["count", "count", "max", "max"]
    assert [float(per_col.iloc[i]) for i in (0, 1, 3)] == [3.0, 2.0, 2.0]
    assert per_col.iloc[2] == "b"
    empty = t[t["F"] > 100, :]["F"]
    assert math.isnan(empty._agg("max"))


@pytest.mark.parametrize("name", ["count(1)) from dual --", "max(%s)", "a b", "", "1x"])
def test_aggregate_names_must_be_plain_function_names(mixed, fetches, name):
    with pytest.raises(ValueError):
        mixed["X"]._agg(name)
    assert fetches == []


def test_aggregate_name_that_is_not_text(mixed):
    with pytest.raises(TypeError):
        mixed["X"]._agg(5)


def test_cumsum(mixed):
    from vek.core.float import Float
    x = mixed["X"]._cumsum(True, "last", True)
    e = "nanvl(%s, null)" % mixed._sqlValue[1]
    assert type(x) is Float and x._desc == {"name": ["X"], "type": ["NUMBER"]}
    assert ("(case when %s is null then null else sum(%s) over (order by %s ASC NULLS LAST "
            "rows between unbounded preceding and current row) end)" % (e, e, e)
            ) in x._sqlTable[-1][1][0]
    b = mixed["B"]._cumsum(True, "last", True)
    assert sorted(v for v in b.pull() if v is not None) == [1, 2, 4, 6]
    nan = mixed["B"]._cumsum(True, "first", False)
    assert nan._desc["type"] == ["BINARY_DOUBLE"]
    assert all(v is None or math.isnan(v) for v in nan.pull())
    on_bool = (mixed["B"] > 1)._cumsum(True, "last", True)
    assert type(on_bool) is Float


def test_aggregate_description_types(mixed, mt, monkeypatch):
    from vek.core.frame import DataFrame
    t = table(mt, "AGT", "A binary_double, S varchar2(5)", [(1.0, "a")])
    seen = []
    real = DataFrame.pull
    monkeypatch.setattr(DataFrame, "pull", lambda self: seen.append(self._desc) or real(self))
    t._agg(["mean", "max", "unique"])
    assert seen[-1]["type"] == ["NUMBER", "NUMBER", "BINARY_DOUBLE", "VARCHAR2", "NUMBER", "NUMBER"]
    t._agg(["mean", "max", "unique"], skipna=False)
    assert seen[-1]["type"] == ["BINARY_DOUBLE", "BINARY_DOUBLE", "BINARY_DOUBLE", "VARCHAR2",
                                "BINARY_DOUBLE", "BINARY_DOUBLE"]


def test_nunique(mt):
    t = table(mt, "NU", "N number, D binary_double, S varchar2(3)",
              [(1, 1.0, "a"), (1, NAN, "a"), (2, N, "a"), (N, 1.0, "a")])
    assert int(t["N"].nunique()) == 2 and int(t["N"].nunique(dropna=False)) == 3
    assert int(t["D"].nunique()) == 1 and int(t["D"].nunique(dropna=False)) == 3
    assert int(t["S"].nunique()) == int(t["S"].nunique(dropna=False)) == 1
    both = t[["N", "S"]].nunique()
    assert isinstance(both, pd.Series) and list(both.index) == ["N", "S"]
    assert [int(v) for v in both] == [2, 1]


def test_nunique_leaves_out_lob_columns(mt):
    t = table(mt, "NL", "N number, C clob", [(1, "x"), (2, "y")])
    with pytest.warns(UserWarning, match='^Ignoring LOB type column\\(s\\) {"C"}$'):
        got = t.nunique()
    assert int(got) == 2


# ------------------------------------------------------------------ large objects

@pytest.mark.parametrize("ddl, argname, all_, error, message", [
    ("B blob", None, True, TypeError, "Operation cannot be performed on a LOB type column."),
    ("B blob", "x", True, ValueError, "'x' cannot be a LOB type column."),
    ("B blob", "", True, TypeError, "Operation cannot be performed on a LOB type column."),
    ("B clob, C clob", None, True, TypeError,
     "Operation cannot be performed because all columns are of a LOB type."),
    ("B clob, C clob", "by", True, ValueError,
     "Operation cannot be performed because all columns in 'by' are of a LOB type."),
    ("N number, C clob", None, False, TypeError,
     "Operation cannot be performed on a data set containing a LOB column."),
])
def test_exclude_lob_refusals(mt, ddl, argname, all_, error, message):
    t = table(mt, "L", ddl)
    target = t[t.columns[0]] if len(t.columns) == 1 else t
    with pytest.raises(error) as e:
        target._exclude_lob(argname, all_)
    assert str(e.value) == message


def test_exclude_lob_results(mt):
    t = table(mt, "L", "N number, IMG blob, DOC clob, M number", [])
    n = t["N"]
    assert n._exclude_lob() is n
    with pytest.warns(UserWarning) as w:
        kept = t._exclude_lob()
    assert [str(x.message) for x in w] == ['Ignoring LOB type column(s) {"DOC", "IMG"}']
    assert kept.columns == ["N", "M"]
    with pytest.warns(UserWarning):
        one = t[["N", "IMG"]]._exclude_lob()
    assert type(one).__name__ == "DataFrame" and one.columns == ["N"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        same = t[["N", "M"]]._exclude_lob()
    assert same.columns == ["N", "M"] and same is not t


# ------------------------------------------------------------------ missing values, duplicates

@pytest.fixture
def gaps(mt):
    return table(mt, "GAPS", "ID number, X binary_double, B number",
                 [(1, 1.0, 1), (2, NAN, 1), (3, N, 1), (4, 1.0, N), (5, NAN, N), (6, N, N)])


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [1]),
    ({"how": "ANY"}, [1]),
    ({"how": "all"}, [1, 2, 3, 4, 5, 6]),    # ID is never missing
    ({"how": "all", "subset": ["X", "B"]}, [1, 2, 3, 4]),
    ({"how": None, "subset": ["B", "X"]}, [1, 2, 3, 4]),
    ({"subset": ["X"]}, [1, 4]),
    ({"subset": "B"}, [1, 2, 3]),
    ({"subset": ["B", "NOPE"]}, [1, 2, 3]),
    ({"subset": ["NOPE"]}, [1, 2, 3, 4, 5, 6]),
    ({"thresh": 1}, [1]),
    ({"thresh": 2}, [1, 2, 3, 4]),
    ({"thresh": 2.9}, [1, 2, 3, 4]),
    ({"thresh": 3, "subset": ["X", "B"]}, [1, 2, 3, 4, 5, 6]),
    ({"thresh": 0}, []),
    ({"thresh": 1, "subset": ["NOPE"]}, [1, 2, 3, 4, 5, 6]),
])
def test_dropna(gaps, kwargs, expected):
    got = gaps.dropna(**kwargs)
    assert type(got) is type(gaps) and got._desc == gaps._desc
    assert ids(got) == expected


def test_dropna_single_column_tests_nan(gaps):
    from vek.core.vector import _Vector
    got = _Vector.dropna(gaps["X"], subset=["NOPE"])
    assert got.pull() == [1.0, 1.0]
    assert "is not NaN" in got._sqlPred


@pytest.fixture
def dups(mt):
    return table(mt, "DUPS", "K number, S varchar2(3), V number",
                 [(1, "b", 5), (1, "a", 9), (2, "c", 1), (2, "c", 1), (3, N, 4)])


def test_drop_duplicates_whole_rows(dups):
    got = dups.drop_duplicates()
    assert sorted(values(got), key=str) == sorted(
        [(1, "b", 5), (1, "a", 9), (2, "c", 1), (3, None, 4)], key=str)
    assert got._sqlTable[-1][1][0].startswith("select distinct ")
    assert sorted(dups["K"].drop_duplicates().pull()) == [1, 2, 3]


def test_drop_duplicates_by_subset_returns_rows_of_the_data(dups):
    rows = set(map(str, values(dups)))
    got = values(dups.drop_duplicates(subset="K"))
    assert sorted(int(r[0]) for r in got) == [1, 2, 3]
    assert all(str(r) in rows for r in got), got
    two = values(dups.drop_duplicates(subset=["K", "S"]))
    assert len(two) == 4 and all(str(r) in rows for r in two)


def test_drop_duplicates_refusals(mt, grouped):
    with pytest.raises(NotImplementedError, match="^drop_duplicates on grouped VEK object$"):
        grouped.drop_duplicates()
    lob = table(mt, "DL", "N number, C clob", [])
    with pytest.raises(TypeError, match="^Operation cannot be performed on a data set containing a LOB column.$"):
        lob.drop_duplicates()


# ------------------------------------------------------------------ concatenation

def frame(column):
    from vek.core.frame import DataFrame
    return DataFrame(column)


@pytest.fixture
def abc(mt):
    return table(mt, "ABC", "A number, B number, A3 number, COL2 number", [(1, 2, 3, 4)])


@pytest.mark.parametrize("pick, other, expected", [
    (["A"], lambda t: t["B"], ["A", "B"]),
    (["A", "B"], lambda t: t["A"], ["A", "B", "A3"]),
    (["A", "A3"], lambda t: t["A"], ["A", "A3", "A3_2"]),
    (["A"], lambda t: [t["A"], t["A"]], ["A", "A2", "A3"]),
    (["A"], lambda t: [t["A3"], t["A"], t["A"]], ["A", "A3", "A3_2", "A4"]),
    (["A"], lambda t: {"x": t["B"], "p_": t[["A", "B"]], "": frame(t["A3"])},
     ["A", "x", "p_A", "p_B", "A3"]),
    (["A"], lambda t: {"": t["A3"]}, ["A", "COL2"]),
    (["A"], lambda t: t._new(type(t["A"]), desc={"name": [None], "type": ["NUMBER"]},
                             sqlValue=["7"]), ["A", "COL2"]),
    (["COL2"], lambda t: t._new(type(t["A"]), desc={"name": [None], "type": ["NUMBER"]},
                                sqlValue=["7"]), ["COL2", "COL22"]),
])
def test_concat_names_are_unique(abc, pick, other, expected):
    left = abc[pick] if len(pick) > 1 else abc[pick[0]]
    got = left.concat(other(abc), auto_name=True)
    assert type(got).__name__ == "DataFrame"
    assert got.columns == expected
    assert len(set(got.columns)) == len(got.columns)
    assert len(got.pull().columns) == len(expected)


@pytest.mark.parametrize("other, message", [
    (lambda t: (t["A"],), "The argument 'other' must be an VEK object, dict or list"),
    (lambda t: 5, "The argument 'other' must be an VEK object, dict or list"),
    (lambda t: [], "The argument 'other' cannot be empty"),
    (lambda t: {}, "The argument 'other' cannot be empty"),
    (lambda t: [t["A"], 5], "The argument 'other' must contain only VEK objects"),
    (lambda t: [t["B"], t["A"]], "Duplicated column names: 'A'"),
    (lambda t: [t[["B", "A"]], t["B"]], "Duplicated column names: 'A','B'"),
])
def test_concat_refusals(abc, other, message):
    with pytest.raises(ValueError) as e:
        abc["A"].concat(other(abc))
    assert str(e.value) == message


def test_concat_of_another_source_is_refused(mt, abc):
    other = table(mt, "OTHERSRC", "Z number", [(1,)])
    with pytest.raises(ValueError):
        abc["A"].concat(other["Z"])
    with pytest.raises(ValueError):
        abc["A"].concat(abc[abc["A"] > 0, :]["B"])


# ------------------------------------------------------------------ hash and random columns

@pytest.fixture
def hundred(mt):
    return table(mt, "HUNDRED", "ID number, G number, S varchar2(5)",
                 [(i, i % 3, "r%d" % (i % 7)) for i in range(100)])


def bucket_expr(frame):
    return frame._sqlTable[-1][1][0]


@pytest.mark.parametrize("kwargs, tail", [
    ({"key_cols": ["ID"], "max_bucket": 9}, "qzr_hash({ID}, 9)"),
    ({"key_cols": ["ID", "S"], "max_bucket": 9, "seed": 5}, "qzr_hash({ID} || {S}, 9, 5)"),
    ({"key_cols": ["ID"], "max_bucket": 9, "nvl": 0}, "qzr_hash(NVL({ID}, 0), 9)"),
    ({"key_cols": ["S"], "max_bucket": 9, "nvl": "it's"}, "qzr_hash(NVL({S}, 'it''s'), 9)"),
    ({"key_cols": ["ID"], "max_bucket": 9, "seed": 1, "strata": "G"},
     "qzr_hash({ID}, 9, nvl(qzr_hash({G}, 9, 1), qzr_hash('QEN$NULL', 9, 1)))"),
])
def test_hash_column_expressions(hundred, kwargs, tail):
    cols = dict(zip(hundred.columns, hundred._sqlValue))
    frame = hundred._Vector__add_hash(**kwargs)
    assert frame.columns == ["ID", "G", "S", "COL4"]
    expr = tail.format(**cols)
    sub = frame._sqlTable[-1][1][0]
    assert expr in sub, sub
    h = [int(v) for v in frame["COL4"].pull()]
    assert len(h) == 100 and all(0 <= v <= 9 for v in h)


def test_hash_defaults_and_checks(mt, hundred):
    wide = table(mt, "WIDE", ", ".join("C%d number" % i for i in range(12)), [tuple(range(12))])
    frame = wide._Vector__add_hash()
    key = " || ".join(wide._sqlValue[:10])
    assert "qzr_hash(%s, 4294967295)" % key in frame._sqlTable[-1][1][0]
    one = hundred["ID"]._Vector__add_hash(key_cols=["S"], max_bucket=3)
    assert "qzr_hash(%s, 3)" % hundred._sqlValue[0] in one._sqlTable[-1][1][0]
    with pytest.raises(ValueError, match="^Cannot set strata column on single-column VEK object.$"):
        hundred["ID"]._Vector__add_hash(strata="G")
    with pytest.warns(UserWarning, match="^hash columns are set same as strata columns G$"):
        hundred._Vector__add_hash(key_cols=["G"], strata="G")


@pytest.mark.parametrize("arg, bad", [
    ("seed", "1) || (select 1"), ("seed", 1.5), ("seed", True), ("max_bucket", "9, 1"),
    ("max_bucket", 9.0),
])
def test_hash_numbers_must_be_integers(hundred, arg, bad):
    with pytest.raises(TypeError):
        hundred._Vector__add_hash(**{arg: bad})
    frame = hundred._Vector__add_hash(key_cols=["ID"], **{arg: np.int64(3)})
    assert ", 3" in frame._sqlTable[-1][1][0]


def test_hash_over_a_condition_uses_a_view(hundred):
    cond = hundred[hundred["ID"] < 10, :]
    frame = cond._Vector__add_hash(key_cols=["ID"], max_bucket=4)
    assert len(frame._sarnow) == 1 and frame._sarnow[0]._sqltype == "view"
    assert sorted(int(v) for v in frame["ID"].pull()) == list(range(10))


def test_random_column(hundred):
    frame = hundred._Vector__add_random(7)
    assert frame.columns == ["ID", "G", "S", "COL4"] and frame._sqlExtra == {"seed": 7}
    assert "DBMS_RANDOM.RANDOM" in frame._sqlTable[-1][1][0]
    r = [int(v) for v in frame["COL4"].pull()]
    assert all(-2147483648 <= v <= 2147483647 for v in r)
    assert r == [int(v) for v in frame["COL4"].pull()]   # the seed repeats the draw
    cond = hundred[hundred["ID"] < 10, :]._Vector__add_random(1)
    assert len(cond._sarnow) == 1 and cond._sqlExtra == {"seed": 1}
    with pytest.raises(TypeError):
        hundred._Vector__add_random("1; drop table HUNDRED")


# ------------------------------------------------------------------ splits and folds

def all_ids(parts):
    return sorted(i for p in parts for i in ids(p))


@pytest.mark.parametrize("ratio", [(0.7, 0.3), (0.7, 0.2, 0.1), (0.1, 0.2, 0.3, 0.4), (0.25,) * 4,
                                   (1 / 3,) * 3])
@pytest.mark.parametrize("use_hash", [True, False])
def test_split_puts_every_row_in_one_part(hundred, ratio, use_hash):
    parts = hundred.split(ratio=ratio, use_hash=use_hash)
    assert len(parts) == len(ratio)
    assert all(type(p) is type(hundred) and p.columns == hundred.columns for p in parts)
    assert all_ids(parts) == list(range(100))


def test_split_hash_is_repeatable_and_leaves_the_remainder_out(hundred):
    a = [ids(p) for p in hundred.split(ratio=(0.5, 0.3))]
    b = [ids(p) for p in hundred.split(ratio=(0.5, 0.3))]
    assert a == b and len(a) == 2
    assert 0 < len(a[0] + a[1]) < 100 and not set(a[0]) & set(a[1])
    c = [ids(p) for p in hundred.split(ratio=(0.5, 0.5), seed=99)]
    assert c != [ids(p) for p in hundred.split(ratio=(0.5, 0.5))]


def test_split_strata(hundred):
    parts = hundred.split(ratio=(0.5, 0.5), strata_cols="G", hash_cols=["ID"])
    assert all_ids(parts) == list(range(100))


@pytest.mark.parametrize("kwargs, message", [
    ({"ratio": (0.5, 0.5), "use_hash": False, "strata_cols": ["G"]},
     "Cannot set strata_cols when use_hash is False"),
    ({"ratio": (0.5, 0.0)}, "ratio must contain positive number only"),
    ({"ratio": (1.2, -0.2)}, "ratio must contain positive number only"),
    ({"ratio": (0.6, 0.6)}, "ratio summation cannot exceed 1"),
])
def test_split_refusals(hundred, kwargs, message):
    ratio = list(kwargs["ratio"])
    with pytest.raises(ValueError) as e:
        hundred.split(**kwargs)
    assert str(e.value) == message
    assert ratio == list(kwargs["ratio"])


def test_split_accepts_empty_strata_without_hash(hundred):
    assert all_ids(hundred.split(use_hash=False, strata_cols=[])) == list(range(100))


@pytest.mark.parametrize("n_splits", [2, 3, 7, 2.7])
@pytest.mark.parametrize("use_hash", [True, False])
def test_kfold_every_row_in_exactly_one_test_part(hundred, n_splits, use_hash):
    folds = hundred.KFold(n_splits=n_splits, use_hash=use_hash)
    assert len(folds) == int(n_splits)
    tests = [ids(test) for _, test in folds]
    assert sorted(i for t in tests for i in t) == list(range(100))
    for (train, test), t in zip(folds, tests):
        assert train.columns == test.columns == hundred.columns
        assert sorted(ids(train) + t) == list(range(100))


def test_kfold_puts_the_top_hash_bucket_in_a_test_part(mt):
    ten = table(mt, "TEN", "ID number", [(i,) for i in range(10)])
    # a seed under which some row hashes to the top bucket value, 10 (the row count)
    seed = next(sd for sd in range(1, 200) if query(
        mt, "select count(*) from TEN where qzr_hash(ID, 10, %d) = 10" % sd)[0][0] > 0)
    folds = ten.KFold(n_splits=3, seed=seed)
    tests = [ids(t) for _, t in folds]
    assert sorted(i for t in tests for i in t) == list(range(10))
    for (train, _), t in zip(folds, tests):
        assert sorted(ids(train) + t) == list(range(10))


def test_kfold_column_and_strata(hundred):
    folds = hundred["ID"].KFold(n_splits=4)
    assert sorted(int(v) for _, t in folds for v in t.pull()) == list(range(100))
    strat = hundred.KFold(n_splits=2, strata_cols="G", hash_cols=["ID"])
    assert sorted(i for _, t in strat for i in ids(t)) == list(range(100))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"n_splits": 1}, ValueError, "n_splits cannot be less than 2"),
    ({"n_splits": "x"}, ValueError, None),
    ({"use_hash": False, "strata_cols": ["G"]}, ValueError, "Cannot set strata_cols when use_hash is False"),
    ({"seed": "1) or (1=1"}, TypeError, None),
])
def test_kfold_refusals(hundred, kwargs, error, message):
    with pytest.raises(error) as e:
        hundred.KFold(**kwargs)
    if message:
        assert str(e.value) == message


# ------------------------------------------------------------------ value replacement

@pytest.mark.parametrize("old, new, default, expected", [
    ([1.0, None], [2.0, 0.0], None, "case when v =1.0 then 2.0 when v is NULL then 0.0 else v end"),
    ([NAN], [NAN], None, "case when v is Nan then to_binary_double('NaN') else v end"),
    (["it's"], ["x"], "d", "case when v ='it''s' then 'x' else 'd' end"),
    ([1e-05, 2.0], [3.0], None, "case when v =1e-05 then 3.0 else v end"),
    ([], [], None, "case  else v end"),
])
def test_case_query(vec, old, new, default, expected):
    x = vec._Vector()
    assert x._Vector__case_query(old, new, "v", default) == expected


@pytest.fixture
def rep(mt):
    return table(mt, "REP", "ID number, X binary_double, S varchar2(5)",
                 [(1, 1.0, "a"), (2, NAN, "b"), (3, N, "it's"), (4, 2.0, N)])


def test_replace_values(rep):
    x = rep["X"]._replace([1.0, NAN, None], [10.0, 20.0, 30.0])
    assert x._desc == {"name": ["X"], "type": ["BINARY_DOUBLE"]}
    assert sorted(x.pull()) == [2.0, 10.0, 20.0, 30.0]
    s = rep["S"]._replace(["it's"], ["q"], default="z")
    assert sorted(s.pull()) == ["q", "z", "z", "z"]
    f = rep._replace(["a", "b"], ["A", None], columns=["S", "NOPE"])
    assert f._desc["type"] == ["NUMBER", "BINARY_DOUBLE", "VARCHAR2(4000)"]
    assert sorted(values(f), key=lambda r: r[0])[0][2] == "A"
    nones = rep["S"]._replace(["a"], [None])
    assert nones._desc["type"] == rep["S"]._desc["type"]


@pytest.mark.parametrize("args, message", [
    (([1], [2.0]), "Argument 'old' can only contain float, str or None"),
    (([True], [2.0]), "Argument 'old' can only contain float, str or None"),
    (([1.0], [2]), "Argument 'new' can only contain float, str or None"),
    (([1.0], [2.0], 3), "Argument 'default' can only be a float, str or None"),
    (([1.0, "a"], [2.0, 3.0]), "Inconsistent data types found in argument 'old'"),
    (([1.0, 2.0], ["a", 3.0]), "Inconsistent data types found in argument 'new'"),
    ((["a"], ["x", None], 0.0), "Argument 'default' must have the same data type as values in 'new', "
                                "if specified with value other than None"),
    ((["a"], [1.0]), "Either 'old' contains values with datatypes inconsistent with original values, "
                     "or argument `default` not specified when `old` and `new` contain values of "
                     "different data types"),
])
def test_replace_refusals(rep, args, message):
    with pytest.raises(ValueError) as e:
        rep["S"]._replace(*args)
    assert str(e.value) == message


def test_replace_accepts_mixed_with_none(rep):
    rep["S"]._replace([None, "a"], ["x", "y"])
    rep["X"]._replace([None, 2.0], [1.0, 3.0])
    rep["S"]._replace(["a"], [None], default=0.0)


# ------------------------------------------------------------------ measuring

def test_get_desc(seven):
    d = seven._get_desc()
    assert d["name"] is seven._desc["name"] and d["type"] is seven._desc["type"]
    assert len(d["display_size"]) == 3


# ------------------------------------------------------------------ percent signs, edge inputs

def test_a_percent_sign_in_any_text_of_a_level_is_kept(mt, rep):
    """Conditions, groupings and orders that hold '%' (as literals the replacement writes)
    reach the server as they are written."""
    s = rep["S"]._replace(["a"], ["50%"])
    assert s.sort_values().pull()[0] == "50%"
    f = rep._replace(["a"], ["5%"], columns=["S"])
    assert sorted(v for v in f.drop_duplicates(subset=["S"]).pull()["S"] if v) == \
        ["5%", "b", "it's"]
    flagged = f[f["S"] == "5%", :]
    assert [int(i) for i in flagged["ID"].pull()] == [1]


def test_materializing_a_column_that_reads_a_temporary_table(mt):
    col = mt.push([1, 2, 3])
    with pytest.warns(UserWarning, match="^Object is already based upon a temporary table$"):
        again = col.materialize()
    assert again is col and sorted(again.pull()) == [1, 2, 3]


@pytest.mark.parametrize("old, new, default, message", [
    ([], [], None, "Arguments 'old' and 'new' must each hold at least one value"),
    ([1.0], [], None, "Arguments 'old' and 'new' must each hold at least one value"),
])
def test_replace_needs_values_before_sending(rep, fetches, old, new, default, message):
    with pytest.raises(ValueError) as e:
        rep["X"]._replace(old, new, default)
    assert str(e.value) == message and fetches == []


def test_replace_with_infinities(rep):
    inf = float("inf")
    x = rep["X"]._replace([1.0, 2.0], [inf, -inf])
    assert sorted(v for v in x.pull() if v is not None and not math.isnan(v)) == [-inf, inf]
    back = x._replace([inf], [0.0])
    assert 0.0 in back.pull()


def test_aggregate_without_a_name_is_named(mixed, fetches):
    with pytest.raises(TypeError, match="^Argument 'functions' must hold aggregate function "
                                        "names \\(str\\), not NoneType$"):
        mixed["X"]._agg(None)
    assert fetches == []
