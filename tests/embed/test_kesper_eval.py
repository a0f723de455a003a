"""Runs of the client runner end to end in the managed cloud mode: every kind of call on
threads and processes, with and without plots and a declared output frame, input shaping,
stored and temporary scripts, hostile function texts, and the module state (the
embedded-parallel flag, the plotting backend and lock) during and after calls that
succeed or fail."""
import functools

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from _cloud import cloud, fn, k, mt, query, user_scripts, user_tables  # noqa: F401

ev = fn("__eval")
create_script = fn("__createQENScript")
process_input = fn("__process_func_input")

DATA = pd.DataFrame({"A": [1.0, 2.0, 3.0, 4.0], "G": ["a", "b", "a", "b"]})


def summed(d):
    """A frame of one row: the sum of the numeric column."""
    frame = d if isinstance(d, pd.DataFrame) else pd.DataFrame(d)
    return pd.DataFrame({"S": [float(frame["A"].sum())]})


def drawn(d=None):
    plt.figure()
    plt.plot([1, 2])
    plt.title("t")
    return summed(d) if d is not None else pd.DataFrame({"S": [1.0]})


def plain(**kw):
    return pd.DataFrame({"S": [1.0]})


def index_frame(i):
    return pd.DataFrame({"S": [float(i)]})


def index_drawn(i):
    plt.figure()
    plt.plot([i])
    return index_frame(i)


FUNCS = {("zeq$Eval", False): plain, ("zeq$Eval", True): drawn,
         ("zeq$TableEval", False): summed, ("zeq$TableEval", True): drawn,
         ("zeq$RowEval", False): summed, ("zeq$RowEval", True): drawn,
         ("zeq$GrpEval", False): summed, ("zeq$GrpEval", True): drawn,
         ("zeq$IdxEval", False): index_frame, ("zeq$IdxEval", True): index_drawn}

ARGS = {"zeq$Eval": dict(), "zeq$TableEval": dict(x=True), "zeq$RowEval": dict(x=True, rows=2),
        "zeq$GrpEval": dict(x=True, groupby=["G"]), "zeq$IdxEval": dict(times=2)}


def expected_kind(call, graphics, declared):
    if declared:
        return "DataFrame(proxy)"
    if call in ("zeq$Eval", "zeq$TableEval"):
        return "_DataImage" if graphics else "pandas"
    if call == "zeq$GrpEval":
        return "dict"
    if call == "zeq$RowEval":
        return "list" if graphics else "pandas"
    return "list"


def kind_of(out):
    if isinstance(out, pd.DataFrame):
        return "pandas"
    if type(out).__name__ == "DataFrame":
        return "DataFrame(proxy)"
    return type(out).__name__


@pytest.mark.parametrize("call", list(ARGS))
@pytest.mark.parametrize("threaded", [True, False])
@pytest.mark.parametrize("graphics", [False, True])
@pytest.mark.parametrize("declared", [None, "proxy", "pandas"])
def test_return_kinds(cloud, call, threaded, graphics, declared):
    if call in ("zeq$Eval", "zeq$TableEval") and not threaded:
        pytest.skip("plain and table runs use no pool")
    x = mt.push(DATA)
    kw = {k_: (x if v is True else v) for k_, v in ARGS[call].items()}
    params = {"threaded": threaded}
    if declared == "proxy":
        params["func_value"] = mt.push(pd.DataFrame({"S": [0.5]}))
    elif declared == "pandas":
        params["func_value"] = pd.DataFrame({"S": [0.5]})
    out = ev(call, kw.pop("x", None), FUNCS[(call, graphics)], None, parallel=2,
             func_param=params, graphics=graphics, **kw)
    assert kind_of(out) == expected_kind(call, graphics, declared)
    if declared:
        assert out.columns == ["S"]
        values = sorted(out.pull()["S"].tolist())
        assert values == {"zeq$Eval": [1.0], "zeq$TableEval": [10.0], "zeq$RowEval": [3.0, 7.0],
                          "zeq$GrpEval": [4.0, 6.0], "zeq$IdxEval": [1.0, 2.0]}[call]
    elif call == "zeq$GrpEval":
        assert list(out) == ["a", "b"]
        for v in out.values():
            assert kind_of(v) == ("_DataImage" if graphics else "pandas")
    elif kind_of(out) == "list":
        assert len(out) == 2
        assert all(kind_of(v) == ("_DataImage" if graphics else "pandas") for v in out)
        if graphics:
            assert all(len(v.img) == 1 for v in out)
    assert k.__embedded_parallel__ is False
    assert k.__thread_lock__ is None


# ------------------------------------------------------------------ module state

def test_embedded_parallel_flag_during_and_after(cloud):
    seen = []
    x = mt.push(DATA)

    def probe(d):
        import vek.embed.kesper as kk
        seen.append(getattr(kk, "__embedded_parallel__", None))
        return pd.DataFrame({"S": [1]})
    assert getattr(k, "__embedded_parallel__", None) is False
    ev("zeq$RowEval", x, probe, None, rows=2, parallel=2)
    ev("zeq$Eval", None, lambda: seen.append(k.__embedded_parallel__), None)
    assert seen == [True, True, False]
    assert k.__embedded_parallel__ is False


@pytest.mark.parametrize("where", ["chunking", "function", "grouping"])
def test_failed_calls_restore_state(cloud, monkeypatch, where):
    x = mt.push(DATA)
    backend = matplotlib.get_backend()
    matplotlib.use("pdf")
    try:
        if where == "chunking":
            monkeypatch.setattr(k, "__row_chunking", lambda df, n: 1 / 0)
            call = dict(rows=2)
        elif where == "grouping":
            monkeypatch.setattr(k, "__get_grouping", lambda *a: 1 / 0)
            call = dict(groupby=["G"])
        else:
            call = dict(rows=2)

        def f(d):
            raise ZeroDivisionError("in the function")
        with pytest.raises(ZeroDivisionError):
            ev("zeq$RowEval" if "rows" in call else "zeq$GrpEval", x, f, None, parallel=2,
               graphics=True, func_param={"threaded": True}, **call)
        assert matplotlib.get_backend() == "pdf"
        assert k.__embedded_parallel__ is False and k.__thread_lock__ is None
    finally:
        matplotlib.use(backend)


def test_backend_restored_after_success(cloud):
    backend = matplotlib.get_backend()
    matplotlib.use("pdf")
    try:
        seen = []
        ev("zeq$Eval", None, lambda: seen.append(matplotlib.get_backend()), None)
        assert seen == ["agg"] or seen == ["Agg"]
        assert matplotlib.get_backend() == "pdf"
    finally:
        matplotlib.use(backend)


def test_unknown_call_kind_runs_nothing(cloud):
    calls = []
    with pytest.raises(UnboundLocalError):
        ev("zeq$Other", None, lambda: calls.append(1), None)
    assert calls == [] and k.__embedded_parallel__ is False


def test_group_sizes_checked_against_the_data(cloud, monkeypatch):
    x = mt.push(DATA)
    real = k.__get_grouping
    monkeypatch.setattr(k, "__get_grouping", lambda *a: (lambda kg: (kg[0][:1], kg[1][:1]))(real(*a)))
    with pytest.raises(AssertionError):
        ev("zeq$GrpEval", x, summed, None, groupby=["G"], parallel=2)
    assert k.__embedded_parallel__ is False


# ------------------------------------------------------------------ scripts

def test_named_script_with_its_owner(cloud):
    create_script("MY_SCRIPT", "def f(a, b=1):\n    return a * 10 + b")
    assert ev("zeq$Eval", None, "MY_SCRIPT", cloud["user"], func_param={"a": 2, "b": 3}) == 23
    assert ev("zeq$Eval", None, "MY_SCRIPT", None, func_param={"a": 2}) == 21
    assert "MY_SCRIPT" in user_scripts()


@pytest.mark.parametrize("func", [
    "def f(a):\n    return a + 1",
    "lambda a: a + 1",
    functools.partial(lambda a, k: a + k, k=1),
])
def test_temporary_script_stored_loaded_and_dropped(cloud, monkeypatch, func):
    loaded = []
    real = k.load

    def spy(**kw):
        loaded.append(kw)
        return real(**kw)
    monkeypatch.setattr(k, "load", spy)
    if isinstance(func, functools.partial):
        monkeypatch.setattr(k, "_deparseFun", lambda f: "lambda a, k: a + k")
        assert ev("zeq$Eval", None, func, None, func_param={"a": 1, "k": 1}) == 2
    else:
        assert ev("zeq$Eval", None, func, None, func_param={"a": 1}) == 2
    assert len(loaded) == 1 and list(loaded[0]) == ["name"]
    assert user_scripts() == set()


def test_script_whose_load_fails_is_dropped(cloud, monkeypatch):
    def broken(**kw):
        raise RuntimeError("cannot load")
    monkeypatch.setattr(k, "load", broken)
    with pytest.raises(RuntimeError, match="cannot load"):
        ev("zeq$Eval", None, "def f():\n    return 1", None)
    assert user_scripts() == set()


@pytest.mark.parametrize("text", [
    "def f():\n    return 'it''s'",
    "def f():\n    return \"'); end; drop table T; --\"",
    "def f():\n    return '%s %% \\\\'",
])
def test_hostile_function_texts_are_stored_unchanged(cloud, text):
    expected = {}
    exec(text, expected)  # noqa: S102 - the test's own text
    assert ev("zeq$Eval", None, text, None) == expected["f"]()
    create_script("HOSTILE", text)
    assert query("select script from user_zeq_scripts where name = 'HOSTILE'") == [(text,)]


@pytest.mark.parametrize("name", ["it's", "a'); drop table T; --"])
def test_hostile_script_names_are_stored_unchanged(cloud, name):
    create_script(name, "def f():\n    return 1")
    assert name in user_scripts()


# ------------------------------------------------------------------ input shaping

@pytest.mark.parametrize("frame, input_type, na_omit, expected", [
    (pd.DataFrame({"A": [1.0, 2.0], "B": [True, False]}), "default", False, "ndarray"),
    (pd.DataFrame({"A": [1.0, 2.0], "S": ["x", "y"]}), "default", False, "DataFrame"),
    (pd.DataFrame({"A": [1.0, 2.0]}), "pandas.DataFrame", False, "DataFrame"),
    (pd.DataFrame({"A": [1.0, 2.0], "S": ["x", "y"]}), "numpy.recarray", False, "recarray"),
    (pd.DataFrame({"A": [1.0, np.nan, 3.0]}), "default", True, "ndarray"),
    (pd.DataFrame({"A": [np.nan]}), "pandas.DataFrame", True, "DataFrame"),
])
def test_input_shaping(cloud, frame, input_type, na_omit, expected):
    x = mt.push(frame, dbtypes={"B": "BOOLEAN"} if "B" in frame else None)
    out = process_input(x, {"vek_input_type": input_type, "vek_na_omit": na_omit})
    assert type(out).__name__ == expected
    local = frame.dropna() if na_omit else frame
    if expected == "ndarray":
        assert out.shape == local.shape and out.ndim == 2
    elif expected == "recarray":
        assert list(out.dtype.names) == list(frame.columns)
    else:
        assert len(out) == len(local)


def test_column_proxy_input_is_a_one_column_frame(cloud):
    x = mt.push(pd.DataFrame({"A": [1.0, 2.0], "S": ["x", "y"]}))
    out = process_input(x["S"], {"vek_input_type": "default", "vek_na_omit": False})
    assert isinstance(out, pd.DataFrame) and out.columns.tolist() == ["S"]


def test_table_run_passes_shaped_input_and_keywords(cloud):
    x = mt.push(pd.DataFrame({"A": [1.0, 2.0], "S": ["x", "y"]}))
    out = ev("zeq$TableEval", x, lambda d, n: (type(d).__name__, n, type(n).__name__), None,
             func_param={"n": 4.0, "vek_input_type": "numpy.recarray"})
    assert out == ("recarray", 4, "int")


def test_no_temporary_tables_left_after_runs(cloud):
    x = mt.push(DATA)
    before = user_tables()
    ev("zeq$RowEval", x, summed, None, rows=2, parallel=2)
    ev("zeq$GrpEval", x, summed, None, groupby=["G"], parallel=2, func_param={"threaded": False})
    assert user_tables() == before
