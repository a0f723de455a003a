"""Task specifications, the give-up marker, the engine's task types, the registry and the
worker hooks of the generic parallel run."""
import copy
import pickle
import re

import pytest

from vek.automl import core
from vek.automl.xengine import bodrin
from vek.automl.xengine import core as xcore
from vek.automl.xengine.bodrin import (Bodrin, TaskTimedOut, XEngineTasks, get_all_task_types,
                                       pre_proc_hook, pre_proc_hook_starmap)


@pytest.mark.parametrize("args, expected", [
    ([], []),
    ((1, 2, 3), [1, 2, 3]),
    (iter(["a", "b"]), ["a", "b"]),
    ([[1, 2], [3]], [[1, 2], [3]]),
    ("xy", ["x", "y"]),
])
def test_args_are_a_new_list_and_count(args, expected):
    src = args
    b = Bodrin(99, 0, src)
    assert b.args == expected and b.nr_tasks == len(expected)
    assert type(b.args) is list and b.args is not src
    if isinstance(src, list):
        src.append("later")
        assert b.args == expected


def test_iterator_is_consumed():
    it = iter([1, 2, 3])
    Bodrin(0, None, it)
    assert list(it) == []


def test_fresh_bookkeeping_per_specification():
    a, b = Bodrin(0, "k", [1]), Bodrin(0, "k", [1])
    assert (a.paramkey, a.ttype, a.num_processed, a.tot_returned, a.done, a.completion_time) == \
        ("k", 0, 0, 0, False, None)
    lists = [a.temp_results, a._tq_buffer, b.temp_results, b._tq_buffer]
    assert all(x == [] for x in lists) and len({id(x) for x in lists}) == 4
    assert isinstance(a.queue_time, float) and a.queue_time <= b.queue_time
    assert list(vars(a)) == ["paramkey", "ttype", "args", "nr_tasks", "num_processed",
                             "tot_returned", "temp_results", "done", "queue_time",
                             "completion_time", "_tq_buffer"]
    assert a != b and a == a   # identity only


@pytest.mark.parametrize("ttype, text", [
    (XEngineTasks.GENERIC_PARALLEL_RUN, "XEngineTasks.GENERIC_PARALLEL_RUN"),
    (99, "99"),
    (0, "0"),
])
def test_repr(ttype, text):
    b = Bodrin(ttype, 3, [(1,), "a"])
    assert repr(b) == "Bodrin %s 3 [(1,), 'a'] %.6f;" % (text, b.queue_time)
    assert re.fullmatch(r"Bodrin \S+ 3 \[\(1,\), 'a'\] \d+\.\d{6};", repr(b))


def test_subclass_repr_uses_its_name():
    class Mine(Bodrin):
        pass
    assert repr(Mine(1, None, [])).startswith("Mine 1 None [] ")


def test_pickle_and_deepcopy_keep_added_attributes():
    b = Bodrin(XEngineTasks.GENERIC_PARALLEL_RUN, 1, [[1, 2]])
    b.gd_epoch_id = 4
    b.tot_returned = 2
    for c in (pickle.loads(pickle.dumps(b)), copy.deepcopy(b)):
        assert type(c) is Bodrin and vars(c) == vars(b) and c.args is not b.args
        assert c.ttype is XEngineTasks.GENERIC_PARALLEL_RUN


def test_bodrin_doc_and_constructor_errors():
    assert Bodrin.__doc__ == ("\n    Represents a tasks and appropriate book-keeping\n"
                              "    until the task completes.\n    ")
    with pytest.raises(TypeError):
        Bodrin(0, None, 5)
    with pytest.raises(TypeError):
        Bodrin(0, None)


def test_marker_is_a_plain_value():
    for t in (TaskTimedOut(6, 1800.0), TaskTimedOut(retries=6, time_taken=1800.0)):
        assert (t.retries, t.time_taken) == (6, 1800.0)
        assert not isinstance(t, BaseException)
        assert TaskTimedOut.__mro__ == (TaskTimedOut, object)
    assert pickle.loads(pickle.dumps(TaskTimedOut(1, 2))).retries == 1


def test_engine_task_types():
    m = XEngineTasks.GENERIC_PARALLEL_RUN
    assert m == 99 and hash(m) == hash(99) and int(m) == 99
    assert str(m) == "XEngineTasks.GENERIC_PARALLEL_RUN" and "%d" % m == "99"
    assert list(XEngineTasks) == [m]
    assert pickle.loads(pickle.dumps(m)) is m


def test_registry_is_new_on_every_call():
    a, b = get_all_task_types(), get_all_task_types()
    assert a is not b and list(a) == [0, 1, 2, 99] == list(b)
    assert a[XEngineTasks.GENERIC_PARALLEL_RUN] is getattr(bodrin, "__generic_parallel_run")
    a[7] = len
    assert 7 not in b
    assert a[99](None) is pre_proc_hook and a[99](Bodrin(99, 0, [])) is pre_proc_hook


def test_registry_errors_come_out_unchanged(monkeypatch):
    import vek.automl.tune.pemmet as pemmet

    def broken():
        raise KeyError("registry")
    monkeypatch.setattr(pemmet, "tamsel_task_registry", broken)
    with pytest.raises(KeyError, match="registry"):
        get_all_task_types()


def test_hooks_install_configuration_and_call(config):
    calls = []

    def f(*a):
        calls.append((a, core.get_config().test_name))
        return sum(a)
    cfg = {"test_name": "from-master", "scoring": "r2"}
    assert pre_proc_hook(((cfg, f), (1, 2))) == 3
    assert pre_proc_hook_starmap((cfg, f), [1, 2, 3]) == 6
    assert calls == [((1, 2), "from-master"), ((1, 2, 3), "from-master")]
    assert config.scoring == "r2" and cfg == {"test_name": "from-master", "scoring": "r2"}
    assert pre_proc_hook((({}, lambda: "x"), ())) == "x"


@pytest.mark.parametrize("arg, exc", [
    (((({}, len), (1,), 3)), ValueError),
    ((({}, len),), ValueError),
    ((({}, len, 3), ()), ValueError),
    ((([("a", 1)], len), ([1],)), TypeError),
    (5, TypeError),
])
def test_hook_argument_errors(config, arg, exc):
    with pytest.raises(exc):
        pre_proc_hook(arg)


def test_hooks_idle_when_work_is_stopped(config):
    called = []
    xcore.stop_all_work()
    assert pre_proc_hook("not a pair") is None
    assert pre_proc_hook((({"test_name": "x"}, called.append), (1,))) is None
    assert pre_proc_hook_starmap(None, None) is None
    assert called == [] and config.test_name != "x"


def test_hook_errors_propagate(config):
    def f():
        raise KeyError("inner")
    with pytest.raises(KeyError, match="inner"):
        pre_proc_hook((({}, f), ()))


def test_hooks_and_factory_pickle_by_reference():
    for f in (pre_proc_hook, pre_proc_hook_starmap, get_all_task_types()[99]):
        assert pickle.loads(pickle.dumps(f)) is f
