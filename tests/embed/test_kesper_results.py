"""Results of the client runner: combining per-call results into one frame, the return value
of each kind of run, plot capture, and the push of results into chunk tables on the server
(names, slices, hostile names and texts, references, the round trip through pull)."""
import logging
import pickle

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from _cloud import cloud, fn, k, mt, query, user_tables  # noqa: F401  (cloud is a fixture)

comb = fn("__comb_into_df")
get_func_ret = fn("__get_func_ret")
get_comb_res = fn("__get_comb_res")
serialize = fn("__serialize_ret")
list_write = fn("__listWrite")

REFUSAL = ("The Python function must return a pandas.DataFrame, a numpy.ndarray, a tuple, "
           "or a list of tuples")
SHAPE = "Function output does not match func_value specification"
SUFFIX = " when func_value is specified."


# ------------------------------------------------------------------ combining

def f1(a, b):
    return pd.DataFrame({"A": [a], "B": [b]})


@pytest.mark.parametrize("res, colnms, expected", [
    ([f1(1, 2), f1(3, 4), f1(5, 6)], ["X", "Y"],
     pd.DataFrame({"A": [1, 3, 5], "B": [2, 4, 6]})),
    ([pd.DataFrame({"A": [1], "B": [2]}), pd.DataFrame({"A": [3], "C": [4]})], None,
     pd.DataFrame({"A": [1, 3], "B": [2.0, np.nan], "C": [np.nan, 4.0]})),
    ([np.ones((2, 3)), np.zeros((2, 3))], ["X", "Y", "Z"],
     pd.DataFrame([[1.0] * 3] * 2 + [[0.0] * 3] * 2, columns=["X", "Y", "Z"])),
    ([(1, 2), (3, 4)], None, pd.DataFrame([[1, 2], [3, 4]])),
    ([[(1, "a"), (2, "b")], [], [(3, "c"), (4, "d"), (5, "e")]], ["N", "S"],
     pd.DataFrame({"N": [1, 2, 3, 4, 5], "S": list("abcde")})),
])
def test_combined_shapes(res, colnms, expected):
    pd.testing.assert_frame_equal(comb(res, colnms), expected)


@pytest.mark.parametrize("res, exc, msg", [
    ([f1(1, 2), pd.DataFrame({"A": [1], "B": [2], "C": [3]})], AssertionError, SHAPE),
    ([np.ones((2, 3)), np.ones((2, 4))], AssertionError, SHAPE),
    ([np.ones(3), np.ones(3)], AssertionError, SHAPE),
    ([(1, 2), (3, 4, 5)], AssertionError, SHAPE),
    ([(1, (2, 3)), (4, (5,))], AssertionError, SHAPE),
    ([(1, 2), [(3, 4)]], ValueError, REFUSAL),
    ([f1(1, 2), np.ones((1, 2))], ValueError, REFUSAL),
    ([None, None], ValueError, REFUSAL),
    ([{"a": 1}], ValueError, REFUSAL),
    ([3, 4], ValueError, REFUSAL),
])
def test_combination_refused(res, exc, msg):
    with pytest.raises(exc) as e:
        comb(res)
    assert str(e.value) == msg


def test_refusal_suffix_and_empty_list():
    with pytest.raises(ValueError) as e:
        comb([1], ["A"], SUFFIX)
    assert str(e.value) == REFUSAL + SUFFIX
    with pytest.raises(ValueError):
        comb([])
    with pytest.raises(AssertionError):
        comb((f1(1, 2),))


# ------------------------------------------------------------------ return values, local

def test_local_return_values(cloud):
    x = mt.push(pd.DataFrame({"A": [1, 2]}))
    assert get_func_ret(None, "zeq$Eval", None, False) is None
    pd.testing.assert_frame_equal(get_func_ret(x, "zeq$TableEval", None, False),
                                  pd.DataFrame({"A": [1, 2]}))
    # a proxy inside a list stays a proxy
    out = get_func_ret([x], "zeq$Eval", None, False)
    assert out[0] is x
    assert get_func_ret([None, None], "zeq$IdxEval", None, False) == [None, None]
    assert get_func_ret({"a": x["A"], "b": None}, "zeq$GrpEval", None, False) == {"a": [1, 2], "b": None}
    same = [x, 1]
    assert get_func_ret(same, "zeq$IdxEval", None, True) is same
    assert get_func_ret(same, "zeq$RowEval", None, True) is same
    with pytest.raises(ValueError) as e:
        get_func_ret([None, None], "zeq$RowEval", None, False)
    assert str(e.value) == REFUSAL
    with pytest.raises(AssertionError):
        get_func_ret(1, "zeq$Other", None, False)
    with pytest.raises(AssertionError):
        get_func_ret([1], "zeq$GrpEval", None, False)


SHAPE2 = {"colnames": ["X", "Y"], "coltypes": ["NUMBER", "VARCHAR2(4000)"]}


@pytest.mark.parametrize("res, expected", [
    (pd.DataFrame({"p": [1, 2], "q": ["a", "b"]}), [(1, "a"), (2, "b")]),
    (np.array([[1, "a"]], dtype=object), [(1, "a")]),
])
def test_plain_results_under_a_declared_frame(cloud, res, expected):
    px = get_func_ret(res, "zeq$Eval", SHAPE2, False)
    assert px.columns == ["X", "Y"]
    got = px.pull()
    assert [(int(a), b) for a, b in got.itertuples(index=False, name=None)] == expected


def test_tuples_under_a_declared_frame_go_through_one_array(cloud):
    shape = {"colnames": ["X", "Y"], "coltypes": ["NUMBER", "NUMBER"]}
    px = get_func_ret([(1, 5), (2, 6)], "zeq$Eval", shape, False)
    assert px.pull().values.tolist() == [[1, 5], [2, 6]]
    # one flat tuple is one column
    one = {"colnames": ["X"], "coltypes": ["NUMBER"]}
    assert get_func_ret((1, 2, 3), "zeq$Eval", one, False).pull()["X"].tolist() == [1, 2, 3]
    with pytest.raises(ValueError, match="Shape of passed values"):
        get_func_ret((1, 2), "zeq$Eval", shape, False)
    # mixed texts and numbers share one element type: text
    with pytest.raises(TypeError):
        get_func_ret([(1, "a")], "zeq$Eval", SHAPE2, False)


@pytest.mark.parametrize("res", [None, {"a": 1}, pd.DataFrame({"a": [1]}), [1, (1, 2)]])
def test_plain_results_refused_under_a_declared_frame(cloud, res):
    with pytest.raises(ValueError) as e:
        get_func_ret(res, "zeq$Eval", SHAPE2, False)
    assert str(e.value) == REFUSAL + SUFFIX


def test_group_results_stacked_under_a_declared_frame(cloud):
    res = [pd.DataFrame({"X": [1], "Y": ["g1"]}), pd.DataFrame({"X": [2, 3], "Y": ["g2", "g2"]})]
    px = get_func_ret(res, "zeq$GrpEval", SHAPE2, False)
    got = px.pull()
    assert got["X"].tolist() == [1, 2, 3] and got["Y"].tolist() == ["g1", "g2", "g2"]


# ------------------------------------------------------------------ plots

def test_plot_capture():
    plt.close("all")
    assert get_comb_res(5, True) == 5
    fig1 = plt.figure()
    fig1.add_subplot(1, 2, 1).set_title("a")
    fig1.add_subplot(1, 2, 2).set_title("b")
    fig2 = plt.figure()
    for i in range(3):
        fig2.add_subplot(1, 3, i + 1)
    out = get_comb_res("v", True)
    assert type(out).__name__ == "_DataImage" and out.dat == "v"
    assert out.title == ["a,b", ",,"]
    assert len(out.img) == 2 and all(i.startswith(b"\x89PNG") for i in out.img)
    # without the plotting lock the figures stay open
    assert len(plt.get_fignums()) == 2
    assert get_comb_res("v", False) == "v"
    plt.close("all")


def test_single_run_with_plots_closes_earlier_figures(cloud):
    plt.close("all")
    plt.figure()
    assert k.__eval("zeq$Eval", None, lambda: 7, None, graphics=True) == 7
    plt.close("all")


# ------------------------------------------------------------------ push into chunk tables

@pytest.fixture
def push_on(cloud):
    k.__nopush__ = False
    yield cloud
    k.__nopush__ = True


def rows_of(obj):
    ref = obj._sarnow[0]
    return query('select name, total, chunk, length(value) from "%s" order by name, chunk'
                 % ref._sqlname)


def sized(n):
    """A bytes value whose pickle is exactly n bytes long."""
    base = len(pickle.dumps(b""))
    for extra in range(0, 12):
        v = b"x" * (n - base - extra)
        if len(pickle.dumps(v)) == n:
            return v
    raise AssertionError(n)


@pytest.mark.parametrize("size, slices", [(4500, [2000, 2000, 500]), (2000, [2000])])
def test_slices_of_a_plain_value(push_on, caplog, size, slices):
    caplog.set_level(logging.DEBUG, logger="embed.kesper")
    v = sized(size)
    obj = get_func_ret(v, "zeq$Eval", None, False)
    assert type(obj).__name__ == "Object"
    assert rows_of(obj) == [(None, size, i, n) for i, n in enumerate(slices)]
    assert "object with name (None) chunked into %d bytes." % len(slices) in caplog.messages
    assert any(m.startswith("insertion qry formatted as: insert into ") and "( total, chunk, value)"
               in m for m in caplog.messages)
    assert obj.pull() == v


def test_list_and_dict_results(push_on):
    lst = get_func_ret([1, "two", {"k": 3}], "zeq$RowEval", None, False)
    assert type(lst).__name__ == "Vanmor"
    assert [r[0] for r in rows_of(lst)] == ["0", "1", "2"]
    assert lst.pull() == [1, "two", {"k": 3}]
    d = get_func_ret({10: "ten", "a": "A", "it's": "q"}, "zeq$GrpEval", None, False)
    assert sorted(r[0] for r in rows_of(d)) == ["10", "a", "it's"]
    assert d.pull() == {"10": "ten", "a": "A", "it's": "q"}


def test_empty_dict_makes_an_empty_table(push_on):
    d = get_func_ret({}, "zeq$GrpEval", None, False)
    assert rows_of(d) == []
    assert d.pull() == {}


@pytest.mark.parametrize("name", ["a'b", "'); drop table X; --", "x' || 'y", "%s%%", "\\'"])
def test_hostile_element_names_are_stored_as_given(push_on, name):
    d = get_func_ret({name: 1}, "zeq$GrpEval", None, False)
    assert [r[0] for r in rows_of(d)] == [name]
    assert d.pull() == {name: 1}


def test_proxy_with_references_refused_after_earlier_elements(push_on):
    x = mt.push(pd.DataFrame({"A": [1]}))
    with pytest.raises(ValueError) as e:
        get_func_ret([1, x, 3], "zeq$IdxEval", None, False)
    assert str(e.value) == ("The return value of the function must not contain VEK object "
                            "referencing a temporary object in the database.")
    with pytest.raises(ValueError):
        get_func_ret(x, "zeq$Eval", None, False)


def test_table_dropped_with_its_object(push_on):
    before = user_tables()
    obj = get_func_ret("v", "zeq$Eval", None, False)
    name = obj._sarnow[0]._sqlname
    assert name in user_tables()
    del obj
    assert user_tables() == before


def test_push_path_through_a_run(push_on):
    x = mt.push(pd.DataFrame({"A": [1.0, 2.0, 3.0]}))
    out = k.__eval("zeq$RowEval", x, lambda d: float(d.sum()), None, rows=2, parallel=2)
    assert type(out).__name__ == "Vanmor" and out.pull() == [3.0, 3.0]


def test_list_write_without_and_with_a_name(cloud):
    cur = mt.cursor()
    cur.execute("create table CH ( name varchar2(4000), total number, chunk number, value raw(2000))")
    cur.close()
    list_write(None, sized(4500), "CH")
    list_write("k'1", "v", "CH", chunk=3)
    rows = query("select name, total, chunk, length(value) from CH order by name nulls first, chunk")
    n = len(pickle.dumps("v"))
    assert rows[:3] == [(None, 4500, 0, 2000), (None, 4500, 1, 2000), (None, 4500, 2, 500)]
    assert [r[0] for r in rows[3:]] == ["k'1"] * -(-n // 3)
    assert all(r[1] == n for r in rows[3:])
