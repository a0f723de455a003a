"""Server runs end to end, through the stand-in's embedded engine: every run kind with a
function object, code text or stored script, keyword arguments inline or through the
parameter table, with and without an output shape, compared with the same function run
locally; hostile names and values; what a run leaves on the server; image results."""
import gc
import inspect
import math

import numpy as np
import pandas as pd
import pytest

from _embed_tables import chunk_table, engine, result_rows, session, user_objects  # noqa: F401

import vek.embed.dovrin as dv  # noqa: E402
from vek.core import methods as mt  # noqa: E402
from vek.core.frame import DataFrame  # noqa: E402
from vek.embed.object import Object  # noqa: E402
from vek.embed.vanmor import Vanmor  # noqa: E402

EVAL = vars(dv)["__eval"]
DATA = pd.DataFrame({"A": [1, 2, 3, 4, 5], "B": ["x", "y", "x", "z", "y"],
                     "C": [0.5, 1.5, 2.5, 3.5, 4.5]})
CALL = {"eval": "zeq$Eval_in", "table": "zeq$TableEval_in", "row": "zeq$RowEval_in",
        "group": None, "index": "zeqCompute"}


# The functions run on the server carry everything they use: a script is its text alone.
def probe(*args, **kw):
    import math
    import numpy as np
    import pandas as pd

    def canon(v):
        if isinstance(v, pd.DataFrame):
            return ["frame", [str(c) for c in v.columns],
                    [[canon(x) for x in row] for row in v.values.tolist()]]
        if isinstance(v, float):
            return "nan" if math.isnan(v) else round(v, 9)
        if isinstance(v, np.generic):
            return canon(v.item())
        if isinstance(v, (list, tuple)):
            return [canon(x) for x in v]
        if isinstance(v, dict):
            return {str(k): canon(x) for k, x in v.items()}
        if isinstance(v, (bytes, bytearray, memoryview)):
            return ["bytes", bytes(v).hex()]
        return v
    return ("probe", [canon(a) for a in args], canon(dict(sorted(kw.items()))))


def shaped(*args, **kw):
    import pandas as pd
    n = len(args[0]) if args and hasattr(args[0], "__len__") else 0
    return pd.DataFrame({"N": [float(n + len(kw))], "K": [",".join(sorted(kw))]})


def draw():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for i in range(2):
        plt.figure()
        plt.plot([0, i + 1])
        plt.title("fig%d" % i)
    return "drawn"


@pytest.fixture
def df(engine):
    return mt.push(DATA)


def run(kind, x, func, func_param=None, func_value=None, owner=None, **extra):
    args = dict(func_call=CALL[kind], x=x if kind not in ("eval", "index") else None, func=func,
                func_owner=owner, func_value=func_value, func_param=func_param, **extra)
    if kind == "row":
        args["rows"] = 2
    elif kind == "group":
        args["index"] = x[["B"]]
    elif kind == "index":
        cur = mt.cursor()
        cur.execute("begin zeqForeachUpdate(3); end;")
        cur.close()
        args["times"] = 3
        # as the public call does: the function gets each run's index as a number
        args["func_param"] = dict(func_param or {}, vek_input_type="scalar")
    return EVAL(**args)


def local_args(func_param):
    """The keyword arguments as the function sees them."""
    out = {}
    for k, v in (func_param or {}).items():
        if isinstance(v, Object):
            v = v.pull()
        elif isinstance(v, Vanmor):
            v = v._Vanmor__unserializeList()
        elif isinstance(v, DataFrame):
            v = v.pull()
        out[k] = v
    return out


def expected(kind, fn, func_param):
    kw = local_args(func_param)
    if kind == "eval":
        return fn(**kw)
    if kind == "table":
        return fn(DATA, **kw)
    if kind == "row":
        return [fn(DATA.iloc[i:i + 2], **kw) for i in range(0, len(DATA), 2)]
    if kind == "group":
        return {k: fn(g, **kw) for k, g in DATA.groupby("B")}
    return [fn(i, **kw) for i in (1, 2, 3)]


def stored_script(name, fn):
    cur = mt.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate('%s', '%s'); end;"
                % (name, inspect.getsource(fn).replace("'", "''")))
    cur.close()
    mt.commit()


def kw_table(engine):
    obj = Object._create([([0], "table")], sarnow=[chunk_table(result_rows({None: {"o": 1}}))])
    lst = Vanmor._create("list", [([0], "table")],
                         sarnow=[chunk_table(result_rows({"1": "e1", "2": ("e", 2), "3": 3}))])
    return {"l": [1, "a"], "i": np.int64(7), "o": obj, "v": lst,
            "p": mt.push(pd.DataFrame({"P": [1.5, 2.5]})), "s": "plain"}


KWARGS = {
    "none": lambda e: None,
    "scalar": lambda e: {"k": 2, "s": "it's", "f": 0.25, "t": True, "Up": "x" * 4000},
    "pushed": lambda e: {"s": "L" * 4001, "b": b"\x00\x01\xff", "n": math.nan},
    "table": kw_table,
}

CASES = [
    # kind, function form, keyword arguments
    ("eval", "object", "none"), ("eval", "text", "scalar"), ("eval", "stored", "table"),
    ("table", "object", "table"), ("table", "text", "pushed"), ("table", "stored", "none"),
    ("row", "object", "scalar"), ("row", "text", "table"), ("row", "stored", "pushed"),
    ("group", "object", "pushed"), ("group", "text", "none"), ("group", "stored", "scalar"),
    ("index", "object", "table"), ("index", "text", "scalar"), ("index", "stored", "none"),
]


@pytest.mark.parametrize("kind, form, kwargs", CASES, ids=["-".join(c) for c in CASES])
def test_stored_results_equal_the_function_run_locally(engine, df, kind, form, kwargs):
    func = {"object": probe, "text": inspect.getsource(probe), "stored": "PROBE"}[form]
    if form == "stored":
        stored_script("PROBE", probe)
    func_param = KWARGS[kwargs](engine)
    res = run(kind, df, func, func_param)
    assert isinstance(res, Object if kind in ("eval", "table") else Vanmor)
    want = expected(kind, probe, func_param)
    got = res.pull()
    if kind == "index":
        assert res._is_num and res._otype == "list"
    if kind == "group":
        assert res._otype == "dict"
        got = {str(k): v for k, v in got.items()}
    assert got == want


@pytest.mark.parametrize("kind", ["eval", "table", "row", "group", "index"])
@pytest.mark.parametrize("shape", ["pandas", "proxy"])
def test_output_shape_gives_a_proxy_over_the_run(engine, df, kind, shape):
    if shape == "pandas":
        func_value = pd.DataFrame({"N": [1.0], "K": ["a"]})
    else:
        cur = mt.cursor()
        cur.execute('create table "SHAPE" ("N" binary_double, "K" varchar2(100))')
        cur.close()
        func_value = mt.sync(table="SHAPE")
    func_param = {"a": 1, "b": "two"}
    res = run(kind, df, shaped, func_param, func_value=func_value)
    assert isinstance(res, DataFrame) and res.columns == ["N", "K"]
    want = expected(kind, shaped, func_param)
    frames = want if isinstance(want, list) else list(want.values()) if isinstance(want, dict) \
        else [want]
    rows = sorted((float(n), k) for f in frames for n, k in f.values.tolist())
    got = res.pull()
    assert sorted((float(n), k) for n, k in got.values.tolist()) == rows
    # the proxy runs the function again on every read
    assert len(res.pull()) == len(rows)


def test_a_large_object_column_is_materialized(engine):
    cur = mt.cursor()
    cur.execute('create table "SHP" ("S" number, "L" clob)')
    cur.close()
    code = ("def f():\n    import pandas as pd\n"
            "    return pd.DataFrame({'S': [1], 'L': ['x' * 5000]})\n")
    res = run("eval", None, code, func_value=mt.sync(table="SHP"))
    assert res._desc["type"] == ["NUMBER", "CLOB"]
    assert res._sqlTable == [([0], "table")]      # a proxy over a new table
    value = res.pull().iloc[0, 1]
    assert (value.read() if hasattr(value, "read") else value) == "x" * 5000


def test_hostile_names_and_values_arrive_unchanged(engine):
    x = mt.push(pd.DataFrame({"a%s": [1, 2], 'q"x': ["50%", "it's"]}))
    func_param = {"v": "50%s %%", 'n"%s': 1, "w": "%d %(x)s"}
    res = run("table", x, probe, func_param)
    want = probe(pd.DataFrame({"a%s": [1, 2], 'q"x': ["50%", "it's"]}), **func_param)
    assert res.pull() == want
    # the same through the parameter table and with a named output shape
    func_param["l"] = ["%s"]
    assert run("table", x, probe, func_param).pull()[2] == probe(**func_param)[2]
    code = ("def f(d):\n    import pandas as pd\n"
            "    return pd.DataFrame({'50%s': [1.0], \"it's\": ['%s']})\n")
    out = run("table", x, code, func_value=pd.DataFrame({"50%s": [1.0], "it's": ["a"]}))
    assert out.columns == ["50%s", "it's"]
    assert out.pull().values.tolist() == [[1, "%s"]]
    # a stored script's name with a percent sign is named as written
    stored_script("S%s", probe)
    assert run("eval", None, "S%s", {"k": 1}).pull() == probe(k=1)


def test_a_stored_list_argument_arrives_as_its_elements(engine):
    lst = Vanmor._create("list", [([0], "table")],
                         sarnow=[chunk_table(result_rows({"1": "a", "2": [1, 2], "3": None}))])
    code = "def f(v):\n    return (type(v).__name__, v)\n"
    assert run("eval", None, code, {"v": lst}).pull() == ("list", ["a", [1, 2], None])


def test_stored_script_of_another_user(engine, tarvex_admin):
    other = engine["user"] + "_O"
    tarvex_admin.execute("select tarvex.create_user(%s, %s)", (other, "pw-" + other))
    try:
        tarvex_admin.execute('grant "ZEQADMIN" to "%s"' % other)
        tarvex_admin.execute('set role "%s"' % other)
        src = inspect.getsource(probe)
        tarvex_admin.execute('call "ZEQSYS"."ZEQ$QENSCRIPTCREATE"(%s, %s)', ("SHARED", src))
        tarvex_admin.execute('call "ZEQSYS"."ZEQ$QENSCRIPTCREATE"(%s, %s)', ("PRIVATE", src))
        tarvex_admin.execute('call "ZEQSYS"."ZEQGRANT"(%s, %s, %s)',
                             ("SHARED", "zeqscript", engine["user"]))
        tarvex_admin.execute("reset role")
        before = user_objects(tarvex_admin, engine["user"])
        assert run("eval", None, "SHARED", {"k": 1}, owner=other).pull() == probe(k=1)
        with pytest.raises(Exception):
            run("eval", None, "PRIVATE", {"k": 1}, owner=other)
        with pytest.raises(Exception):
            run("eval", None, "SHARED", {"k": 1})        # not the user's own
        gc.collect()
        assert user_objects(tarvex_admin, engine["user"]) == before
    finally:
        tarvex_admin.execute("reset role")
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (other,))
        tarvex_admin.execute("select tarvex.drop_user(%s)", (other,))


# ------------------------------------------------------------------ what a run leaves behind

def test_a_stored_result_keeps_only_its_table(engine, df):
    admin = engine["admin"]
    before = user_objects(admin, engine["user"])
    res = run("group", df, probe, {"l": [1, 2], "s": "y" * 5000})
    after = user_objects(admin, engine["user"])
    table = res._sarnow[0]._sqlname
    assert after["relations"] == sorted(before["relations"] + [table])
    assert after["references"] == sorted(before["references"] + [table])
    assert after["functions"] == after["packages"] == after["scripts"] == []
    del res
    gc.collect()
    assert user_objects(admin, engine["user"]) == before


def test_a_shaped_proxy_keeps_the_run_until_the_last_derived_proxy(engine, df):
    admin = engine["admin"]
    before = user_objects(admin, engine["user"])
    res = run("group", df, shaped, {"l": [1]}, func_value=pd.DataFrame({"N": [1.0], "K": ["a"]}))
    during = user_objects(admin, engine["user"])
    assert len(during["functions"]) == len(during["packages"]) == len(during["scripts"]) == 1
    derived = res[["N"]]
    del res
    gc.collect()
    assert user_objects(admin, engine["user"]) == during
    assert len(derived.pull()) == 3
    del derived
    gc.collect()
    assert user_objects(admin, engine["user"]) == before


class FailingStatements:
    """The connection module, but statements that contain `part` fail."""

    def __init__(self, part):
        self.part = part

    def __getattr__(self, name):
        return getattr(mt, name)

    def cursor(self):
        real = mt.cursor()
        part = self.part

        class Cursor:
            def __getattr__(self, name):
                return getattr(real, name)

            def execute(self, sql, *args):
                if part in sql:
                    raise RuntimeError("refused: " + part)
                return real.execute(sql, *args)
        return Cursor()


def failing_reference(kind):
    real = dv._Sarnow

    def make(name, sqltype, param, owner=None):
        if sqltype == kind:
            raise RuntimeError("no reference for " + kind)
        return real(name, sqltype, param, owner)
    return make


FAILURES = {
    "user error": lambda mp: ("def f(d):\n    raise ValueError('boom')\n", None),
    "package ok, function fails": lambda mp: (
        mp.setattr(dv, "mth", FailingStatements("create function")), (probe, None))[1],
    "script reference": lambda mp: (
        mp.setattr(dv, "_Sarnow", failing_reference("zeqScript")), (probe, None))[1],
    "package reference": lambda mp: (
        mp.setattr(dv, "_Sarnow", failing_reference("package")), (probe, None))[1],
    "result table reference": lambda mp: (
        mp.setattr(dv, "_Sarnow", failing_reference("table")), (probe, None))[1],
    "result table fails": lambda mp: (
        mp.setattr(dv, "mth", FailingStatements(" as select ")), (probe, None))[1],
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_a_failed_run_leaves_nothing(engine, df, monkeypatch, case):
    admin = engine["admin"]
    before = user_objects(admin, engine["user"])
    func, func_value = FAILURES[case](monkeypatch)
    with pytest.raises(Exception):
        run("group", df, func, {"l": [1], "s": "z" * 4001}, func_value=func_value)
    monkeypatch.undo()
    gc.collect()
    assert user_objects(admin, engine["user"]) == before


def test_a_bad_output_fails_when_read_and_leaves_nothing(engine, df):
    admin = engine["admin"]
    before = user_objects(admin, engine["user"])
    res = run("table", df, "def f(d):\n    return 'not a frame'\n",
              func_value=pd.DataFrame({"N": [1.0]}))
    with pytest.raises(Exception):
        res.pull()
    del res
    gc.collect()
    assert user_objects(admin, engine["user"]) == before


def test_without_the_role_only_the_role_query_is_sent(session, tarvex_admin, monkeypatch):
    before = user_objects(tarvex_admin, session["user"])
    sent = []
    real = mt.cursor

    def cursor():
        c = real()

        class Spy:
            def __getattr__(self, name):
                return getattr(c, name)

            def execute(self, sql, *args):
                sent.append(sql)
                return c.execute(sql, *args)
        return Spy()
    monkeypatch.setattr(mt, "cursor", cursor)
    with pytest.raises(ValueError, match="'ZEQADMIN' role is required to execute a Python "
                                         "function"):
        EVAL("zeq$Eval_in", None, probe, None, None)
    assert len(sent) == 1 and "user_role_privs" in sent[0]
    assert user_objects(tarvex_admin, session["user"]) == before


# ------------------------------------------------------------------ image results

def test_a_function_drawing_two_figures(engine):
    res = run("eval", None, draw, graphics=True)
    assert res.pull() == "drawn"
    titles, images = res.pull(graphics=True)
    assert len(titles) == len(images) == 2
    assert all(bytes(i[:8]) == b"\x89PNG\r\n\x1a\n" for i in images)
    assert run("eval", None, draw, graphics=False).pull(graphics=True) == "drawn"


def test_group_and_order_columns_follow_the_given_proxies(engine, df, monkeypatch):
    cur = mt.cursor()
    cur.execute('create table "OTHER" ("Z" number)')
    cur.close()
    other = mt.sync(table="OTHER")
    seen = []
    real = vars(dv)["__createGrpEval"]

    def record(funName, pkgName, sqlGrpCol, desc, sqlOrderCol):
        seen.append((sqlGrpCol, desc["name"], sqlOrderCol))
        return real(funName, pkgName, sqlGrpCol, desc, sqlOrderCol)
    monkeypatch.setattr(dv, "__createGrpEval", record)
    code = "def f(d):\n    return sorted(map(tuple, d[['B', 'C']].values.tolist()))\n"
    # the index's own column order; a column the input lacks is left out
    res = EVAL(None, df, code, None, None, index=df[["C", "B"]], orderby=other[["Z"]])
    assert seen[-1] == ('"C", "B"', ["A", "B", "C"], "")
    assert len(res.pull()) == len(DATA)
    res = EVAL(None, df, code, None, None, index=df[["B"]], orderby=df[["C"]])
    assert seen[-1][2] == '"C"'
    assert sorted(res.pull()) == ["x", "y", "z"]
