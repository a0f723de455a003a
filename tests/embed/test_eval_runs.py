"""The public embedded-execution calls against the stand-in: the index preparation on the
server (its block, its commit before the run, what a failure leaves), and the five calls end
to end, in server mode through the embedded engine and in the managed cloud mode through the
client runner, compared with the function run locally on the pulled data."""
import inspect

import cx_Tarvex
import pandas as pd
import pytest

from _cloud import cloud  # noqa: F401
from _embed_tables import engine, session  # noqa: F401

ev = pytest.importorskip("vek.embed.eval")
import vek  # noqa: E402
import vek.script  # noqa: E402
from vek.core import methods as mt  # noqa: E402
from vek.core.frame import DataFrame  # noqa: E402
from vek.embed.object import Object  # noqa: E402
from vek.embed.vanmor import Vanmor  # noqa: E402

DATA = pd.DataFrame({"A": [1.0, 2.0, 3.0, 4.0, 5.0], "B": ["x", "y", "x", "z", "y"],
                     "C": [0.5, 1.5, 2.5, 3.5, 4.5]})


def committed_rows(engine, table):
    """The rows of the user's table as another session sees them."""
    cur = engine["admin"].execute('select count(*) from "%s"."%s"' % (engine["user"], table))
    return cur.fetchone()[0]


def pending_row(table="PENDING"):
    """A table with one row inserted and not yet committed."""
    cur = mt.cursor()
    cur.execute('create table "%s" ("N" number)' % table)
    cur.close()
    mt.commit()
    cur = mt.cursor()
    cur.execute('insert into "%s" values (1)' % table)
    cur.close()


class LoggedMethods:
    """The methods module with the statements of its cursors and its commits logged."""

    def __init__(self, log):
        self.log = log

    def cursor(self):
        real = mt.cursor()
        log = self.log

        class Logged:
            def execute(self, text):
                log.append(("execute", text))
                return real.execute(text)

            def close(self):
                log.append(("close",))
                return real.close()
        return Logged()

    def commit(self):
        self.log.append(("commit",))
        return mt.commit()


# ---------------------------------------------------------------- index preparation

@pytest.mark.parametrize("times, n", [(3, 3), (2.9, 2)])
def test_index_block_is_committed_before_the_run_starts(engine, monkeypatch, times, n):
    pending_row()
    log, seen = [], []

    def run(*args):
        seen.append((committed_rows(engine, "PENDING"), args[7], list(log)))
        cur = mt.cursor()
        cur.execute("select id from zeqForeach where id <= %d" % n)
        ids = sorted(r[0] for r in cur.fetchall())
        cur.close()
        return ids

    monkeypatch.setattr(ev, "mth", LoggedMethods(log))
    monkeypatch.setattr(ev, "ev1", run)
    ids = ev.index_apply(times, lambda i: i)
    # the caller's pending row went with the commit, before the run
    assert seen == [(1, n, [("execute", "begin zeqForeachUpdate(%d); end;" % n), ("commit",),
                            ("close",)])]
    assert [int(i) for i in ids] == list(range(1, n + 1))


def test_a_run_failing_after_the_preparation_leaves_the_commit(engine, monkeypatch):
    pending_row()

    def run(*args):
        raise RuntimeError("the run failed")

    monkeypatch.setattr(ev, "ev1", run)
    with pytest.raises(RuntimeError, match="the run failed"):
        ev.index_apply(2, lambda i: i)
    assert committed_rows(engine, "PENDING") == 1


def test_a_failing_block_commits_nothing_and_starts_no_run(engine, monkeypatch):
    pending_row()
    runs = []
    monkeypatch.setattr(ev, "ev1", lambda *a: runs.append(a))
    # a count past what the server's procedure takes: the block itself fails on the server
    with pytest.raises(cx_Tarvex.DatabaseError, match="invalid number of runs"):
        ev.index_apply(10 ** 40, lambda i: i)
    assert runs == []
    assert committed_rows(engine, "PENDING") == 0


# ---------------------------------------------------------------- end to end

def summary(d=None, **kw):
    """One value from the input: a dict of plain numbers."""
    import pandas as pd
    if d is None:
        return {"n": 0, "kw": sorted(kw.items())}
    if not isinstance(d, pd.DataFrame):
        return {"n": int(d), "kw": sorted(kw.items())}
    return {"n": int(len(d)), "a": round(float(d["A"].sum()), 9), "kw": sorted(kw.items())}


def framed(d=None, **kw):
    """A one-row frame from the input."""
    import pandas as pd
    if d is None:
        n, a = 0, 0.0
    elif isinstance(d, pd.DataFrame):
        n, a = len(d), float(d["A"].sum())
    else:
        n, a = int(d), float(d)
    return pd.DataFrame({"N": [float(n)], "S": [a + kw.get("plus", 0)]})


def local(name, fn, **kw):
    """What the call's runs give when the function runs here on the pulled data."""
    if name == "do_eval":
        return fn(**kw)
    if name == "table_apply":
        return fn(DATA, **kw)
    if name == "row_apply":
        return [fn(DATA.iloc[i:i + 2], **kw) for i in range(0, len(DATA), 2)]
    if name == "group_apply":
        return {k: fn(g, **kw) for k, g in DATA.groupby("B")}
    return [fn(i, **kw) for i in (1, 2, 3)]


def run(name, df, fn, **kw):
    if name == "do_eval":
        return vek.do_eval(fn, **kw)
    if name == "table_apply":
        return vek.table_apply(df, fn, **kw)
    if name == "row_apply":
        return vek.row_apply(df, fn, rows=2.7, **kw)  # chunks of 2 rows
    if name == "group_apply":
        # ordered by the partition column first: the client runner's partitions are runs of
        # equal keys in that order
        return vek.group_apply(df, df["B"], fn, orderby=df[["B", "A"]], **kw)
    return vek.index_apply("3", fn, **kw)


CALLS = ["do_eval", "table_apply", "row_apply", "group_apply", "index_apply"]
KIND = {"do_eval": Object, "table_apply": Object, "row_apply": Vanmor, "group_apply": Vanmor,
        "index_apply": Vanmor}


def rows_of(frames):
    return sorted(tuple(r) for f in frames for r in f.values.tolist())


@pytest.mark.parametrize("name", CALLS)
def test_server_calls_give_stored_results_of_the_function(engine, name):
    df = mt.push(DATA)
    res = run(name, df, summary, k=2)
    assert type(res) is KIND[name]
    got = res.pull()
    want = local(name, summary, k=2)
    if name == "group_apply":
        assert res._otype == "dict"
        got = {str(k): v for k, v in got.items()}
    if name in ("row_apply", "index_apply"):
        assert res._otype == "list"
    assert got == want


@pytest.mark.parametrize("name", CALLS)
def test_server_calls_with_an_output_shape_give_a_frame_proxy(engine, name):
    df = mt.push(DATA)
    shape = pd.DataFrame({"N": [1.0], "S": [1.0]})
    res = run(name, df, framed, func_value=shape, plus=0.5)
    assert isinstance(res, DataFrame) and res.columns == ["N", "S"]
    want = local(name, framed, plus=0.5)
    frames = list(want.values()) if isinstance(want, dict) else \
        want if isinstance(want, list) else [want]
    assert rows_of([res.pull()]) == rows_of(frames)


@pytest.mark.parametrize("name", CALLS)
def test_cloud_calls_give_local_values(cloud, name):  # noqa: F811
    df = mt.push(DATA)
    res = run(name, df, framed, plus=1.0)
    want = local(name, framed, plus=1.0)
    if name in ("do_eval", "table_apply"):
        assert isinstance(res, pd.DataFrame) and rows_of([res]) == rows_of([want])
    elif name == "row_apply":
        # one local frame combining the chunks' results
        assert isinstance(res, pd.DataFrame) and rows_of([res]) == rows_of(want)
    elif name == "group_apply":
        assert isinstance(res, dict)
        assert {str(k): rows_of([v]) for k, v in res.items()} == \
            {k: rows_of([v]) for k, v in want.items()}
    else:
        assert isinstance(res, list) and [rows_of([v]) for v in res] == [rows_of([v]) for v in want]


@pytest.mark.parametrize("name", CALLS)
def test_cloud_calls_with_an_output_shape_give_a_pushed_frame_proxy(cloud, name):  # noqa: F811
    df = mt.push(DATA)
    shape = pd.DataFrame({"N": [1.0], "S": [1.0]})
    res = run(name, df, framed, func_value=shape)
    assert isinstance(res, DataFrame) and res.columns == ["N", "S"]
    want = local(name, framed)
    frames = list(want.values()) if isinstance(want, dict) else \
        want if isinstance(want, list) else [want]
    assert rows_of([res.pull()]) == rows_of(frames)


def test_cloud_mode_without_the_embed_connection_is_refused(cloud, monkeypatch):  # noqa: F811
    from vek.core import zul
    monkeypatch.setattr(zul, "__dbconn__", None)
    with pytest.raises(ValueError, match="^embed connection is not enabled$"):
        vek.row_apply(mt.push(DATA), framed, rows=0)


@pytest.mark.parametrize("order", [False, True])
def test_cloud_group_run_keeps_a_missing_key_and_the_text_none_apart(cloud, order):  # noqa: F811
    """A NULL key reads None, the text 'None' reads \\None (and a text that starts with a
    backslash gets one more), as in the server mode: two keys, two groups, two results."""
    df = mt.push(pd.DataFrame({"K": [None, "None", "a", None, "\\None"],
                               "V": [1.0, 2.0, 3.0, 4.0, 5.0]}))
    kw = {"orderby": df[["V"]]} if order else {}
    got = vek.group_apply(df, df["K"], lambda d: float(d["V"].sum()), **kw)
    if order:
        assert got == {"None": 1.0, "\\None": 2.0, "a": 3.0, "None_2": 4.0,
                       "\\\\None": 5.0}
    else:
        assert got == {"None": 5.0, "\\None": 2.0, "a": 3.0, "\\\\None": 5.0}


# ---------------------------------------------------------------- stored scripts as functions

def plain(value):
    """A call's local result with its frames as sorted rows."""
    if isinstance(value, pd.DataFrame):
        return rows_of([value])
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


@pytest.mark.parametrize("mode", ["engine", "cloud"])
@pytest.mark.parametrize("name", CALLS)
def test_a_script_loaded_from_the_repository_runs_as_its_function(request, mode, name):
    """A callable loaded from the script repository is a `func` like the function itself:
    each call gives what the function gives, in both modes."""
    request.getfixturevalue(mode)
    fn = summary if mode == "engine" else framed
    cur = mt.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate(:1, :2); end;", ("FN", inspect.getsource(fn)))
    cur.close()
    loaded = vek.script.load("FN")
    df = mt.push(DATA)
    got, want = run(name, df, loaded, k=2), run(name, df, fn, k=2)
    if mode == "engine":
        got, want = got.pull(), want.pull()
    assert plain(got) == plain(want)


@pytest.mark.parametrize("data, kind", [
    (pd.DataFrame({"A": [1.0, 2.0], "N": [3, 4], "T": [True, False]}), "ndarray"),
    (DATA, "DataFrame"),
])
def test_the_help_of_table_apply_tells_what_the_function_receives(engine, data, kind):
    got = vek.table_apply(mt.push(data), lambda d: type(d).__name__).pull()
    assert got == kind
    doc = " ".join(vek.table_apply.__doc__.split())
    assert "numpy array of the values when every column is numeric" in doc
    assert "otherwise a pandas DataFrame" in doc
