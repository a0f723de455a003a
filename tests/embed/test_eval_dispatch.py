"""The public embedded-execution calls as dispatchers: the order of their checks, the count
conversion, the exact arguments each call hands to each runner, the keyword dictionary, the
group columns of the managed cloud mode and the index preparation's statements. The
runners, the utility and connection modules and the methods module are replaced by
recorders on the module, so nothing here needs a server."""
import inspect
import subprocess
import sys
from types import SimpleNamespace

import pytest

ev = pytest.importorskip("vek.embed.eval")
import vek  # noqa: E402
import vek.embed.kesper as kesper  # noqa: E402

CALLS = ["do_eval", "table_apply", "row_apply", "group_apply", "index_apply"]
NO_CONN = "embed connection is not enabled"
ROWS_MSG = "argument 'rows' must be a positive number"
TIMES_MSG = "argument 'times' must be a positive integer"
INDEX_MSG = "index must be specified with columns of data to partition on"
ORDER_MSG = "orderby must be specified with columns of data to order by"


class Recorder:
    """Stands for a runner: records each call's arguments and returns one marker object."""

    def __init__(self, fail=None):
        self.calls = []
        self.result = object()
        self.fail = fail

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail is not None:
            raise self.fail
        return self.result


class FakeCursor:
    def __init__(self, log, fail=None):
        self.log = log
        self.fail = fail

    def execute(self, text):
        self.log.append(("execute", text))
        if self.fail is not None:
            raise self.fail

    def close(self):
        self.log.append(("close",))


class World:
    """The module's outside names, replaced: mode, embed connection, embed check, methods."""

    def __init__(self):
        self.log = []
        self.cloud = False
        self.embed_error = None
        self.block_error = None
        self.ev1 = Recorder()
        self.ev2 = Recorder()
        self.zul = SimpleNamespace(__dbconn__=object())

        def tolby():
            self.log.append(("tolby",))
            return 1 if self.cloud else 0  # only the truth of the answer counts

        def check_embed():
            self.log.append(("embed",))
            if self.embed_error is not None:
                raise self.embed_error
            return False  # the result is ignored

        self.ut = SimpleNamespace(_check_tolby=tolby, _check_embed=check_embed)
        self.mth = SimpleNamespace(cursor=lambda: FakeCursor(self.log, self.block_error),
                                   commit=lambda: self.log.append(("commit",)))

    def sent(self):
        return [e for e in self.log if e[0] in ("execute", "commit", "close")]


@pytest.fixture
def world(monkeypatch):
    w = World()
    for name in ("ut", "mth", "zul", "ev1", "ev2"):
        monkeypatch.setattr(ev, name, getattr(w, name))
    return w


def proxy(*exprs, columns=None):
    """What the group-column mapping reads of a data proxy."""
    return SimpleNamespace(_sqlValue=list(exprs), columns=list(columns or exprs))


DATA = proxy('"A"', '"B"', '"C"', columns=["A", "B", "C"])
F, OWNER, VALUE, PAR, GRAPHICS = (object() for _ in range(5))


def call(name, count=2, **kw):
    """Calls `name` with every parameter given; `count` is `rows` or `times`."""
    common = dict(func=F, func_value=VALUE, func_owner=OWNER, graphics=GRAPHICS)
    if name == "do_eval":
        return ev.do_eval(**common, **kw)
    if name == "table_apply":
        return ev.table_apply(DATA, **common, **kw)
    if name == "row_apply":
        return ev.row_apply(DATA, rows=count, parallel=PAR, **common, **kw)
    if name == "group_apply":
        index = kw.pop("index", proxy('"B"'))
        return ev.group_apply(DATA, index, parallel=PAR, orderby=kw.pop("orderby", proxy('"C"')),
                              **common, **kw)
    return ev.index_apply(count, parallel=PAR, **common, **kw)


# ---------------------------------------------------------------- the order of the checks

@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_the_mode_requirement_comes_before_every_argument(world, name, mode):
    """A count of 0 and a missing index are never looked at when the mode cannot run."""
    if mode == "cloud":
        world.cloud = True
        world.zul.__dbconn__ = None
        expected, msg = ValueError, NO_CONN
    else:
        world.embed_error = RuntimeError("no engine here")
        expected, msg = RuntimeError, "no engine here"
    kw = dict(index=None) if name == "group_apply" else {}
    with pytest.raises(expected, match=msg):
        call(name, count=0, **kw)
    assert world.log[0] == ("tolby",)
    assert ("embed",) in world.log if mode == "server" else ("embed",) not in world.log
    assert world.sent() == [] and world.ev1.calls == [] and world.ev2.calls == []


@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_the_mode_is_asked_once_and_the_cloud_mode_skips_the_embed_check(world, mode):
    world.cloud = mode == "cloud"
    call("index_apply")
    assert world.log.count(("tolby",)) == 1
    assert world.log.count(("embed",)) == (0 if world.cloud else 1)


# ---------------------------------------------------------------- count conversion

COUNTS = [
    # given, converted count or the error raised
    (0, "positive"), (-3, "positive"), (0.5, "positive"),
    (2.7, 2), (True, 1), ("4", 4), (7, 7),
    ("x", (ValueError, "invalid literal for int")), (None, (TypeError, "int()")),
]


@pytest.mark.parametrize("given, want", COUNTS, ids=[repr(c[0]) for c in COUNTS])
@pytest.mark.parametrize("name", ["row_apply", "index_apply"])
@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_counts_are_read_as_int_reads_them(world, mode, name, given, want):
    world.cloud = mode == "cloud"
    if want == "positive":
        with pytest.raises(ValueError, match="^%s$" % (ROWS_MSG if name == "row_apply" else TIMES_MSG)):
            call(name, count=given)
    elif isinstance(want, tuple):
        with pytest.raises(want[0], match=want[1].replace("(", r"\(").replace(")", r"\)")):
            call(name, count=given)
    else:
        call(name, count=given)
        runner = world.ev2 if world.cloud else world.ev1
        args = runner.calls[0][0]
        position = 5 if world.cloud else 6  # `rows` of the client runner, of the server run
        if name == "index_apply":
            position = 6 if world.cloud else 7
        assert args[position] == want and type(args[position]) is int
        if name == "index_apply" and not world.cloud:
            assert world.sent()[0] == ("execute", "begin zeqForeachUpdate(%d); end;" % want)
        return
    # a refused count sends nothing and starts no run
    assert world.sent() == [] and world.ev1.calls == [] and world.ev2.calls == []


# ---------------------------------------------------------------- arguments of the runners

def server_args(name, kw):
    """What the server run gets, in its parameter order (func_call, x, func, func_owner,
    func_value, index, rows, times, parallel, func_param, orderby, graphics)."""
    return {
        "do_eval": ("zeq$Eval_in", None, F, OWNER, VALUE, None, None, None, None, kw, None, GRAPHICS),
        "table_apply": ("zeq$TableEval_in", DATA, F, OWNER, VALUE, None, None, None, None, kw, None,
                        GRAPHICS),
        "row_apply": ("zeq$RowEval_in", DATA, F, OWNER, VALUE, None, 2, None, PAR, kw, None, GRAPHICS),
        "group_apply": (None, DATA, F, OWNER, VALUE, "INDEX", None, None, PAR, kw, "ORDER", GRAPHICS),
        "index_apply": ("zeqCompute", None, F, OWNER, VALUE, None, None, 2, PAR,
                        dict(kw, vek_input_type="scalar"), None, GRAPHICS),
    }[name]


def cloud_args(name, kw):
    """What the client runner gets, in its parameter order (func_call, x, func, func_owner,
    groupby, rows, times, parallel, func_param, orderby, graphics)."""
    kw = dict(kw, func_value=VALUE)
    return {
        "do_eval": ("zeq$Eval", None, F, OWNER, None, None, None, None, kw, None, GRAPHICS),
        "table_apply": ("zeq$TableEval", DATA, F, OWNER, None, None, None, None, kw, None, GRAPHICS),
        "row_apply": ("zeq$RowEval", DATA, F, OWNER, None, 2, None, PAR, kw, None, GRAPHICS),
        "group_apply": ("zeq$GrpEval", DATA, F, OWNER, ["B"], None, None, PAR, kw, ["C"], GRAPHICS),
        "index_apply": ("zeq$IdxEval", None, F, OWNER, None, None, 2, PAR, kw, None, GRAPHICS),
    }[name]


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_each_call_passes_exactly_its_arguments(world, name, mode):
    world.cloud = mode == "cloud"
    index, order = proxy('"B"'), proxy('"C"')
    mine = {"alpha": 1, "beta": [2]}
    kw = dict(mine, index=index, orderby=order) if name == "group_apply" else dict(mine)
    out = call(name, **kw)
    runner, other = (world.ev2, world.ev1) if world.cloud else (world.ev1, world.ev2)
    assert out is runner.result and other.calls == []
    [(args, kwargs)] = runner.calls
    assert kwargs == {}
    want = cloud_args(name, mine) if world.cloud else server_args(name, mine)
    if name == "group_apply" and not world.cloud:
        want = want[:5] + (index,) + want[6:10] + (order,) + want[11:]  # the proxies themselves
    assert len(args) == len(want)
    for got, exp in zip(args, want):
        assert got == exp if isinstance(exp, (dict, list, str, int)) else got is exp
    # the keyword dictionary is the module's own, the function's keywords first
    assert args[8 if world.cloud else 9] is not mine and mine == {"alpha": 1, "beta": [2]}
    assert list(args[8 if world.cloud else 9])[:2] == ["alpha", "beta"]


@pytest.mark.parametrize("name", CALLS)
def test_the_keyword_dictionary_is_new_per_call(world, name):
    world.cloud = True
    shared = {"k": 1}
    call(name, **shared)
    call(name, **shared)
    first, second = (c[0][8] for c in world.ev2.calls)
    assert first is not second and first == second == {"k": 1, "func_value": VALUE}
    assert shared == {"k": 1}


@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_func_value_is_a_key_only_in_the_cloud_mode_none_included(world, mode):
    world.cloud = mode == "cloud"
    ev.do_eval(F)
    args = (world.ev2 if world.cloud else world.ev1).calls[0][0]
    if world.cloud:
        assert args[8] == {"func_value": None}
    else:
        assert args[9] == {} and args[4] is None


def test_a_callers_vek_input_type_is_replaced_in_a_server_index_run(world):
    ev.index_apply(3, F, vek_input_type="table", other="kept")
    args = world.ev1.calls[0][0]
    assert args[9] == {"vek_input_type": "scalar", "other": "kept"}


@pytest.mark.parametrize("mode", ["cloud", "server"])
@pytest.mark.parametrize("name", ["do_eval", "table_apply"])
def test_parallel_of_the_single_runs_is_a_keyword_of_the_function(world, mode, name):
    world.cloud = mode == "cloud"
    if name == "do_eval":
        ev.do_eval(F, parallel=3)
    else:
        ev.table_apply(DATA, F, parallel=3)
    args = (world.ev2 if world.cloud else world.ev1).calls[0][0]
    assert args[7 if world.cloud else 8] is None
    assert args[8 if world.cloud else 9]["parallel"] == 3


def test_index_preparation_runs_before_the_server_run_in_order(world, monkeypatch):
    order = []
    monkeypatch.setattr(ev, "ev1", lambda *a: (order.append(list(world.sent())), world.ev1(*a))[1])
    ev.index_apply(2.9, F)
    assert order == [[("execute", "begin zeqForeachUpdate(2); end;"), ("commit",), ("close",)]]
    assert world.ev1.calls[0][0][7] == 2


def test_a_failing_index_block_commits_nothing_and_starts_no_run(world):
    world.block_error = RuntimeError("block refused")
    with pytest.raises(RuntimeError, match="block refused"):
        ev.index_apply(3, F)
    assert world.sent() == [("execute", "begin zeqForeachUpdate(3); end;")]
    assert world.ev1.calls == []


def test_the_cloud_index_run_sends_no_block(world):
    world.cloud = True
    ev.index_apply(3, F, vek_input_type="table")
    assert world.sent() == []
    assert world.ev2.calls[0][0][8] == {"vek_input_type": "table", "func_value": None}


# ---------------------------------------------------------------- group columns

GROUPS = [
    # index, orderby, group columns or message, order columns
    (proxy('"X"'), proxy('"C"'), INDEX_MSG, None),
    (proxy('"B"'), proxy('"X"', '"Y"'), ORDER_MSG, None),
    (proxy('"X"'), proxy('"Y"'), INDEX_MSG, None),  # the index test comes first
    (proxy('"X"', '"B"', '"A"'), None, ["B", "A"], None),  # foreign columns dropped
    (proxy('"B"', '"B"'), proxy('"Z"', '"C"'), ["B", "B"], ["C"]),
    (proxy('"A"'), None, ["A"], None),
]


@pytest.mark.parametrize("index, orderby, groups, orders", GROUPS)
def test_cloud_group_columns_come_from_the_data(world, monkeypatch, index, orderby, groups, orders):
    monkeypatch.setattr(ev, "subset_cols", vars(kesper)["__get_subset_cols"])
    world.cloud = True
    if isinstance(groups, str):
        with pytest.raises(ValueError, match="^%s$" % groups):
            ev.group_apply(DATA, index, F, orderby=orderby)
        assert world.ev2.calls == []
        return
    ev.group_apply(DATA, index, F, orderby=orderby)
    args = world.ev2.calls[0][0]
    assert args[4] == groups and args[9] == orders


def test_server_group_run_passes_foreign_proxies_through(world):
    index, order = proxy('"X"'), proxy('"Y"')
    ev.group_apply(DATA, index, F, orderby=order)
    args = world.ev1.calls[0][0]
    assert args[5] is index and args[10] is order


@pytest.mark.parametrize("mode", ["cloud", "server"])
def test_group_run_without_index_is_refused_before_any_work(world, mode):
    world.cloud = mode == "cloud"
    with pytest.raises(ValueError, match="^%s$" % INDEX_MSG):
        ev.group_apply(DATA, None, F)
    assert world.ev1.calls == [] and world.ev2.calls == [] and world.sent() == []


def test_a_mapping_of_something_not_a_proxy_fails_on_the_missing_attribute(world, monkeypatch):
    monkeypatch.setattr(ev, "subset_cols", vars(kesper)["__get_subset_cols"])
    world.cloud = True
    with pytest.raises(AttributeError):
        ev.group_apply(DATA, ["B"], F)


# ---------------------------------------------------------------- the calls themselves

SIGNATURES = {
    "do_eval": "(func, func_value=None, func_owner=None, graphics=False, **kwargs)",
    "table_apply": "(data, func, func_value=None, func_owner=None, graphics=False, **kwargs)",
    "row_apply": "(data, func, func_value=None, func_owner=None, rows=1, parallel=None, "
                 "graphics=False, **kwargs)",
    "group_apply": "(data, index, func, func_value=None, func_owner=None, parallel=None, "
                   "orderby=None, graphics=False, **kwargs)",
    "index_apply": "(times, func, func_value=None, func_owner=None, parallel=None, graphics=False, "
                   "**kwargs)",
}


@pytest.mark.parametrize("name", CALLS)
def test_signatures_help_and_package_exports(name):
    f = getattr(ev, name)
    assert str(inspect.signature(f)) == SIGNATURES[name]
    assert getattr(vek, name) is f
    doc = f.__doc__
    for word in ("func_value", "func_owner", "graphics", "managed cloud mode", "Returns"):
        assert word in doc
    assert ("Vanmor" in doc) == (name in ("row_apply", "group_apply", "index_apply"))
    assert ("parallel" in doc) == (name in ("row_apply", "group_apply", "index_apply"))


@pytest.mark.parametrize("name, args", [
    ("do_eval", ()), ("table_apply", (DATA,)), ("row_apply", (DATA,)),
    ("group_apply", (DATA, proxy('"B"'))), ("index_apply", (2,)),
])
def test_missing_and_surplus_arguments_are_refused_by_the_call(world, name, args):
    f = getattr(ev, name)
    with pytest.raises(TypeError):
        f(*args)  # no function given
    with pytest.raises(TypeError):
        f(*args, F, None, None, False, None, None, None, None)
    assert world.log == []


def test_the_module_binds_its_names_at_load():
    import vek.core.methods
    import vek.core.util
    import vek.core.zul
    import vek.embed.dovrin
    assert ev.ut is vek.core.util and ev.mth is vek.core.methods and ev.zul is vek.core.zul
    assert ev.ev1 is vars(vek.embed.dovrin)["__eval"]
    assert ev.ev2 is vars(kesper)["__eval"]
    assert ev.subset_cols is vars(kesper)["__get_subset_cols"]


def test_the_package_loads_the_calls_on_first_use():
    code = ("import sys, vek; before = 'vek.embed.kesper' in sys.modules; "
            "from vek import group_apply; print(before, group_apply.__module__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.split() == ["False", "vek.embed.eval"], out.stderr
