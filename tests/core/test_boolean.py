"""Boolean predicates: the two ways of making one, truth values pulled, and, or, not with
NULL, and the any/all reductions on the server."""
import pytest

from _column_tables import column, mt, table  # noqa: F401  (mt is a fixture)

N = None
ROOT = [([("S", "T")], "table")]   # a source chain: one table


def boolean():
    from vek.core.boolean import Boolean
    return Boolean


def test_created_from_conditions_forms_the_case_value():
    b = boolean()._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT,
                          logTrue="A > 1", logNull="A is null")
    assert b._sqlValue == ["(case when A is null then null when A > 1 then 1 else 0 end)"]
    assert (b._logTrue, b._logNull) == ("A > 1", "A is null")


@pytest.mark.parametrize("values, expected", [
    (["V1", "V2"], ["V1", "V2"]),      # conditions come from the first value alone
    (["V1"], ["V1"]),
])
def test_created_from_values_derives_its_conditions(values, expected):
    b = boolean()._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT,
                          sqlValue=values)
    assert b._sqlValue == expected
    assert (b._logTrue, b._logNull) == ("V1=1", "V1 is null")


def test_an_empty_value_list_counts_as_not_given():
    b = boolean()._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT,
                          logTrue="T", logNull="N", sqlValue=[])
    assert b._sqlValue == ["(case when N then null when T then 1 else 0 end)"]


def test_values_and_conditions_together_are_refused():
    with pytest.raises(AssertionError, match="^logTrue and logNull must be empty$"):
        boolean()._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT,
                          logTrue="T", sqlValue=["V"])


def test_default_lists_are_never_shared():
    B = boolean()
    a = B._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT, logTrue="T", logNull="N")
    b = B._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=ROOT, logTrue="T", logNull="N")
    a._sqlOrdby.append("x")
    a._sarnow.append("y")
    assert b._sqlOrdby == [] and b._sarnow == []


def test_plain_constructor_gives_an_empty_proxy_without_conditions():
    b = boolean()()
    assert b._desc == {"name": [None], "type": [None]}
    assert not hasattr(b, "_logTrue") and not hasattr(b, "_logNull")
    with pytest.raises(AttributeError):
        ~b


def test_is_a_series_and_unhashable():
    from vek.core.series import _Series
    B = boolean()
    assert B.__mro__[1] is _Series
    with pytest.raises(TypeError):
        hash(B())


def test_pull_gives_truth_values_and_none(mt):
    v = column(mt, "T", "number", [1, N, 0, 2])
    b = boolean()._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=v._sqlTable,
                          sqlValue=v._sqlValue)
    assert b.pull() == [True, None, False, True]
    assert all(type(x) is bool for x in b.pull() if x is not None)
    empty = column(mt, "E", "number", [])
    assert (empty > 0).pull() == []


# Two operands per row: 1, 0 or NULL each. NULL on either side makes & and | NULL.
PAIRS = [(1, 1), (1, 0), (0, 1), (0, 0), (N, 1), (N, 0), (1, N), (0, N), (N, N)]
AND = [1, 0, 0, 0, N, N, N, N, N]
OR = [1, 1, 1, 0, N, N, N, N, N]


def truth(values):
    return [None if v is None else bool(v) for v in values]


def test_and_or_not_truth_tables_on_the_server(mt):
    df = table(mt, "T", "P number, Q number", PAIRS)
    p, q = df["P"] == 1, df["Q"] == 1
    assert (p & q).pull() == truth(AND)
    assert (p | q).pull() == truth(OR)
    assert (~p).pull() == truth([None if a is None else 1 - a for a, _ in PAIRS])
    assert (~~p).pull() == truth([a for a, _ in PAIRS])


@pytest.mark.parametrize("op, true", [
    ("__and__", "(A) and (B)"),
    ("__or__", "(A) or (B)"),
])
def test_combined_condition_texts(mt, op, true):
    df = table(mt, "T", "X number", [(1,)])
    x = df["X"]
    B = boolean()
    a = B._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=x._sqlTable,
                  logTrue="A", logNull="N")
    b = B._create(desc={"name": [None], "type": ["BOOLEAN"]}, sqlTable=x._sqlTable,
                  logTrue="B", logNull="M")
    r = getattr(a, op)(b)
    assert (r._logTrue, r._logNull) == (true, "(N) or (M)")
    inv = ~~a
    assert (inv._logTrue, inv._logNull) == ("not (not (A))", "N")
    assert r._desc == {"name": [None], "type": ["BOOLEAN"]}


@pytest.mark.parametrize("other", [1, None, "x", 2.5])
def test_and_or_refuse_what_is_not_a_boolean(mt, other):
    b = column(mt, "T", "number", [1]) > 0
    for op in ("__and__", "__or__"):
        with pytest.raises(TypeError) as e:
            getattr(b, op)(other)
        assert str(e.value) == str(type(other)) + "is not of VEK Boolean type"
    with pytest.raises(TypeError):
        1 & b                       # no reflected form


def test_and_refuses_a_boolean_of_another_source(mt):
    a = column(mt, "A", "number", [1]) > 0
    b = column(mt, "B", "number", [1]) > 0
    with pytest.raises(Exception):
        a & b


def test_result_takes_the_left_operand_and_drops_its_order(mt):
    df = table(mt, "T", "P number, Q number", [(1, 0), (0, 1)])
    p = df["P"] == 1
    left = p._new(dtype=type(p), sqlOrdby=[(p._sqlValue[0], "DESC", "NULLS LAST")])
    assert left.pull() == [True, False]
    r = left & (df["Q"] == 1)
    assert r._sqlOrdby == []
    assert r._sqlTable is left._sqlTable or r._sqlTable == left._sqlTable
    assert r._sarnow == left._sarnow


@pytest.mark.parametrize("values, any_, all_", [
    ([1, N], True, False),
    ([0, N], False, False),
    ([1, 1], True, True),
    ([1, 0, 1], True, False),
    ([0, 0], False, False),
    ([N, N], False, False),
])
def test_any_and_all(mt, values, any_, all_):
    b = column(mt, "T", "number", values) == 1
    assert b.any() is any_
    assert b.all() is all_


def test_any_and_all_of_no_rows(mt):
    # no row at all: none is 1 (any is false) and none is other than 1 (all holds)
    b = column(mt, "T", "number", []) == 1
    assert b.any() is False
    assert b.all() is True



@pytest.mark.parametrize("combine, expected", [
    (lambda a: (a > 1) & (a < 3), [False, None, True, False]),
    (lambda a: (a > 1) | (a < 0), [True, None, True, False]),
    (lambda a: ~(a == float("nan")), [False, None, True, True]),
    (lambda a: ~a.isnull() & (a >= 0), [True, None, True, True]),  # NULL wins over 0
])
def test_predicates_over_nan_and_null(mt, combine, expected):
    # NaN is a value: greater than every number and equal to itself; NULL is missing
    a = column(mt, "T", "binary_double", [float("nan"), N, 2.0, 0.5])
    assert combine(a).pull() == expected
