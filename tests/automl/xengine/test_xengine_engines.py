"""Engines: construction, worker pools and contexts, SIGINT, shared datasets, clean-up and
stop; the engine core stand-in."""
import functools
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vek.automl import core
from vek.automl.dataset import BaseDataset, SharedDataset
from vek.automl.xengine import core as xcore
from vek.automl.xengine import local, thread
from vek.automl.xengine.bodrin import get_all_task_types

import xe_work

LOCAL = "vek.automl.xengine.local"


def msgs(caplog, name=LOCAL):
    return [r.getMessage() for r in caplog.records if r.name == name]


class FakePool:
    """A worker pool that records how it was made and ended."""

    def __init__(self, term_exc=None, join_exc=None, **kw):
        self.kw, self.calls, self.term_exc, self.join_exc = kw, [], term_exc, join_exc

    def terminate(self):
        self.calls.append("terminate")
        if self.term_exc:
            raise self.term_exc

    def join(self):
        self.calls.append("join")
        if self.join_exc:
            raise self.join_exc


def fake_engine(engines, **kw):
    made = []

    def start(**opts):
        made.append(FakePool(**opts))
        return made[-1]
    e = local.DefaultXEngine(init_ctx_f=start, **kw)
    engines.append(e)
    return e


@pytest.fixture
def sigint():
    old = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, old)


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("kw, n_jobs, timeout", [
    ({"n_jobs": 2}, 2, 300),
    ({"n_jobs": 4, "spawn_type": "fork"}, 4, 300),
    ({"n_jobs": None}, None, 300),
    ({"max_timeout": 7}, -1, 1),
    ({"max_timeout": 4}, -1, 0),
    ({"max_timeout": 10.5}, -1, 2.0),
])
def test_constructor_table(engines, caplog, kw, n_jobs, timeout):
    caplog.set_level(logging.INFO, logger=LOCAL)
    e = fake_engine(engines, **kw)
    opts = {k: v for k, v in kw.items() if k != "max_timeout"}
    assert e.exec_ctx.kw == opts and e.n_jobs == n_jobs and e.shared_dir is None
    assert e.wait_fn.func is local.parallel_exec_wait and e.exec_fn is local.parallel_exec
    assert e.wait_fn.keywords == {"timeout": timeout, "max_retries": 5}
    assert type(e.wait_fn.keywords["timeout"]) is type(timeout)
    assert e.get_max_timeout() == kw.get("max_timeout", 1500)
    assert "Max timeout per task is set to %s" % kw.get("max_timeout", 1500) in msgs(caplog)
    assert type(e.taskq) is local.DefaultTaskQueue and e.taskq.is_running() and e.is_running()
    assert list(e.taskq.func_registry) == list(get_all_task_types()) == [0, 1, 2, 99]
    assert (e.stopped, e.shared_ds_vars, e._DefaultXEngine__sharedds_ctr) == (False, [], 0)
    assert e.taskq.exec_ctx is e.exec_ctx and e.taskq.async_wait_fn is e.wait_fn


def test_real_process_engine(engines, sigint):
    e = local.DefaultXEngine(n_jobs=2, spawn_type="fork")
    engines.append(e)
    assert e.exec_ctx._processes == 2 and e.exec_ctx._ctx.get_start_method() == "fork"
    assert signal.getsignal(signal.SIGINT) is core.cus_sigint_handler
    assert e.exec_ctx.map(xe_work.square, [1, 2, 3]) == [1, 4, 9]
    e.stop()
    assert e.exec_ctx is None and not e.is_running() and e.stopped


@pytest.mark.parametrize("kw, exc, text", [
    ({}, ValueError, "Number of processes must be at least 1"),
    ({"n_jobs": 1, "spawn_type": "thread"}, AssertionError, "invalid spawn type"),
    ({"n_jobs": 1, "spawn_type": None}, ValueError, "invalid spawn type"),
    ({"n_jobs": 1, "workers": 3}, TypeError, "workers"),
])
def test_failed_pool_start(sigint, kw, exc, text):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with pytest.raises(exc, match=text):
        local.DefaultXEngine(**kw)
    # the AutoML handler is installed whenever the start got that far
    expected = signal.default_int_handler if exc is TypeError else core.cus_sigint_handler
    assert signal.getsignal(signal.SIGINT) is expected


def test_spawned_workers_load_the_engine(sigint):
    pool = local.init_process_pool(1, spawn_type="spawn")
    try:
        assert pool.apply(xe_work.config_value, ("xengine",)) == core.get_config().xengine
    finally:
        pool.terminate()
        pool.join()


def test_pool_start_defaults_and_messages(sigint, caplog):
    caplog.set_level(logging.INFO, logger=LOCAL)
    pool = local.init_process_pool(1)
    try:
        assert pool._ctx.get_start_method() == "forkserver"
        assert "Using Single Node XEngine with n_jobs: 1" in msgs(caplog)
        assert signal.getsignal(signal.SIGINT) is core.cus_sigint_handler
        # workers started by forkserver load the engine module (and its imports) themselves
        assert pool.apply(xe_work.config_value, ("xengine",)) == core.get_config().xengine
    finally:
        pool.terminate()
        pool.join()


def test_forkserver_workers_start_with_the_engine_loaded():
    """The forkserver of a program's process pools has loaded the engine module (and with it
    the package and scikit-learn), so that each worker, its copy, need not load them."""
    code = textwrap.dedent("""
        import multiprocessing.forkserver as fs
        from vek.automl.xengine import local
        pool = local.init_process_pool(2)
        try:
            pool.apply(int, ("1",))
            with open("/proc/%d/maps" % fs._forkserver._forkserver_pid) as f:
                maps = f.read()
            print("vek/automl/xengine/local." in maps, "sklearn" in maps)
        finally:
            pool.terminate()
            pool.join()
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"], out.stderr


def test_start_message_without_a_count(engines, caplog, sigint):
    caplog.set_level(logging.INFO)
    e = thread.ThreadingXEngine()
    engines.append(e)
    assert e.n_jobs == -1
    assert ("Using Single Node XEngine (thread_pool) with n_jobs: %d" % e.exec_ctx._max_workers
            in msgs(caplog, "vek.automl.xengine.thread"))
    pool = local.init_process_pool(None, spawn_type="fork")
    try:
        assert "Using Single Node XEngine with n_jobs: %d" % pool._processes in msgs(caplog)
    finally:
        pool.terminate()
        pool.join()
    assert not [r for r in caplog.records if "Logging error" in r.getMessage()]


def test_missing_context_and_uncallable_functions(engines):
    with pytest.raises(Exception, match="^Execution Context missing$"):
        local.DefaultXEngine(init_ctx_f=lambda **kw: None)
    made = []

    def start(**kw):
        made.append(FakePool())
        return made[-1]
    for bad in ({"exec_fn": 3}, {"wait_fn": "x"}):
        with pytest.raises(AssertionError):
            local.DefaultXEngine(init_ctx_f=start, **bad)
        assert made[-1].calls == ["terminate", "join"]
    # a thread executor that is not kept is shut down
    with pytest.raises(AssertionError):
        local.DefaultXEngine(init_ctx_f=thread.init_thread_pool, exec_fn=None)


def test_taskq_lifecycle(engines):
    e = fake_engine(engines)
    q1 = e.get_taskq()
    assert q1 is e.taskq
    q2 = e.init_taskq()
    assert q2 is not q1 and not q1.is_running() and q2.is_running() and e.get_taskq() is q2
    q2.stop()
    assert e.get_taskq() is None and not e.is_running()
    q3 = e.init_taskq()
    assert q3.is_running() and e.get_taskq() is q3
    e.stop()
    e.taskq.stopped = False
    assert not e.is_running()


def test_register_new_tasks(engines):
    e = fake_engine(engines)
    assert e.register_new_tasks({}) is e.taskq
    with pytest.raises(AssertionError, match="^task_registry is not dict$"):
        e.register_new_tasks([(5, len)])
    reg = get_all_task_types()
    assert e.register_new_tasks({7: len, 0: reg[0]}) is e.taskq
    with pytest.raises(AssertionError) as ei:
        e.register_new_tasks({8: abs, 7: len, 9: abs}, ign_fails=False)
    assert str(ei.value) == "Registering 7 -- %s failed" % len
    assert 8 in e.taskq.func_registry and 9 not in e.taskq.func_registry
    e.taskq.stop()
    with pytest.raises(AssertionError, match="^taskq is not running$"):
        e.register_new_tasks({})


# ------------------------------------------------------------------ workers

def test_worker_context_name(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    calls = []
    monkeypatch.setattr(local, "init_worker", lambda: calls.append("init"))
    monkeypatch.setattr(local, "fini_worker", lambda: calls.append("fini"))
    out = []
    t = threading.Thread(target=lambda: out.append(local.AutoMLWorkerContext()), name="T-one")
    t.start()
    t.join()
    ctx = out[0]
    assert ctx._AutoMLWorkerContext__wname == "%d_T-one" % os.getpid() and vars(ctx) == {
        "_AutoMLWorkerContext__wname": "%d_T-one" % os.getpid()}
    assert ctx.__enter__() is ctx and ctx.__exit__() is None
    assert calls == ["init", "fini"]
    assert msgs(caplog) == ["Creating new worker: %d_T-one" % os.getpid(), "Cleanup worker: %d_T-one" % os.getpid()]


def test_process_workers_enter_once_and_leave_at_their_end(monkeypatch, tmp_path, sigint):
    log = tmp_path / "workers.log"

    def note(what):
        with open(log, "a") as f:
            f.write("%s %d %s\n" % (what, os.getpid(), signal.getsignal(signal.SIGINT) is signal.SIG_IGN))
    monkeypatch.setattr(local, "init_worker", lambda: note("init"))
    monkeypatch.setattr(local, "fini_worker", lambda: note("fini"))
    pool = local.init_process_pool(2, spawn_type="fork")
    pool.map(xe_work.square, range(4))
    pool.close()
    pool.join()
    lines = log.read_text().split()
    inits = [lines[i + 1] for i in range(0, len(lines), 3) if lines[i] == "init"]
    finis = [lines[i + 1] for i in range(0, len(lines), 3) if lines[i] == "fini"]
    assert len(inits) == 2 and sorted(inits) == sorted(finis)
    assert set(lines[2::3]) == {"True"}
    # workers ended by terminate in the middle of work do not leave their context
    log.write_text("")
    pool = local.init_process_pool(1, spawn_type="fork")
    mark = tmp_path / "running"
    busy = pool.apply_async(xe_work.mark_and_nap, (str(mark), 30))
    deadline = time.time() + 10
    while not mark.exists() and time.time() < deadline:
        time.sleep(0.02)
    pool.terminate()
    pool.join()
    assert not busy.ready()
    assert [ln.split()[0] for ln in log.read_text().splitlines()] == ["init"]


def test_thread_workers_one_context_each(engines, caplog):
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    e = thread.ThreadingXEngine(n_jobs=2)
    engines.append(e)
    gate = threading.Barrier(2, timeout=5)
    list(e.exec_ctx.map(lambda _: gate.wait(), range(2)))
    list(e.exec_ctx.map(abs, range(10)))
    made = [m for m in msgs(caplog) if m.startswith("Creating new worker: ")]
    assert len(made) == 2 and len(set(made)) == 2
    assert all(m.startswith("Creating new worker: %d_ThreadPoolExecutor-" % os.getpid()) for m in made)
    e.stop()
    assert not [m for m in msgs(caplog) if m.startswith("Cleanup worker")]


# ------------------------------------------------------------------ shared datasets, clean-up, stop

class Counting(SharedDataset):
    destroyed = []

    def destroy(self):
        Counting.destroyed.append(self)
        super().destroy()


class DS(BaseDataset):
    def __init__(self, fail=False):
        self.cleanups, self.fail = 0, fail

    def cleanup(self):
        self.cleanups += 1
        if self.fail:
            raise RuntimeError("parent cleanup failed")


def test_share_dataset(engines, tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(local, "SharedDataset", Counting)
    e = fake_engine(engines)
    s = e.share_dataset({"rows": [1, 2]})
    assert e.shared_dir == os.path.normpath(os.path.join(str(tmp_path), "__tmpdir__"))
    assert os.path.isdir(e.shared_dir) and isinstance(s, Counting) and s.load() == {"rows": [1, 2]}
    assert e.shared_ds_vars == [(s, None)] and e._DefaultXEngine__sharedds_ctr == 1
    monkeypatch.chdir(os.path.dirname(str(tmp_path)))
    parent = DS()
    assert e.share_dataset(None, parent=parent) is None
    assert e._DefaultXEngine__sharedds_ctr == 1 and e.shared_ds_vars[-1] == (None, parent)
    assert e.shared_dir.startswith(str(tmp_path))
    with pytest.raises(Exception, match="^Unknown dataset share mode: memory$"):
        e.share_dataset({}, mode="memory")
    assert len(e.shared_ds_vars) == 2
    s2 = e.share_dataset([3])
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    Counting.destroyed = []
    e.cleanup()
    assert Counting.destroyed == [s, s2] and not os.path.exists(s.path)
    assert "Total broadcasted datasets: 2" in msgs(caplog)
    assert e.shared_ds_vars == [(None, parent)] and e._DefaultXEngine__sharedds_ctr == 0
    assert parent.cleanups == 1
    caplog.clear()
    e.cleanup()
    assert Counting.destroyed == [s, s2] and parent.cleanups == 2
    assert not [m for m in msgs(caplog) if m.startswith("Total")]
    e.stop()
    with pytest.raises(AssertionError):
        e.share_dataset({})


def test_engine_with_its_own_directory(engines, tmp_path):
    d = tmp_path / "a" / "b"
    e = fake_engine(engines, shared_dir=str(d))
    s = e.share_dataset(1)
    assert e.shared_dir == str(d) and os.path.dirname(s.path) == str(d)
    e.cleanup()


def test_interrupted_cleanup_never_destroys_twice(engines, tmp_path, monkeypatch):
    monkeypatch.setattr(local, "SharedDataset", Counting)
    e = fake_engine(engines, shared_dir=str(tmp_path))
    Counting.destroyed = []
    s1 = e.share_dataset(1)
    bad = DS(fail=True)
    s2 = e.share_dataset(2, parent=bad)
    with pytest.raises(RuntimeError):
        e.cleanup()
    assert Counting.destroyed == [s1] and e.shared_ds_vars == [(s2, bad)]
    assert e._DefaultXEngine__sharedds_ctr == 1
    bad.fail = False
    e.cleanup()
    assert Counting.destroyed == [s1, s2] and e.shared_ds_vars == []


def test_clean_reminder(engines):
    e = fake_engine(engines)
    ds, other = DS(), object()
    e.clean_reminder(ds)
    e.clean_reminder(other)
    e.cleanup()
    e.cleanup()
    assert ds.cleanups == 2 and e.shared_ds_vars == [(None, ds), (None, other)]


@pytest.mark.parametrize("term_exc, join_exc, calls, warning", [
    (None, None, ["terminate", "join"], None),
    (FileNotFoundError("gone"), None, ["terminate"],
     "Encountered error during cleanup when terminating gone;"),
    (None, RuntimeError("cannot join"), ["terminate", "join"],
     "RuntimeError when stopping xengine: cannot join"),
])
def test_stop(engines, monkeypatch, caplog, term_exc, join_exc, calls, warning):
    order = []
    monkeypatch.setattr(local, "stop_all_work", lambda: order.append("stop_all_work"))
    monkeypatch.setattr(local, "fini_master", lambda: order.append("fini_master"))
    e = fake_engine(engines)
    pool = e.exec_ctx
    pool.term_exc, pool.join_exc = term_exc, join_exc
    q = e.taskq
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    e.stop()
    assert pool.calls == calls and e.exec_ctx is None and e.stopped and not e.is_running()
    assert order == ["stop_all_work", "fini_master"] and not q.is_running() and e.taskq is q
    assert "Termination compelte" in msgs(caplog)
    assert [m for m in msgs(caplog) if m == warning] == ([warning] if warning else [])
    caplog.clear()
    e.stop()
    assert msgs(caplog) == ["XEngine is already stopped"] and order == ["stop_all_work", "fini_master"]


def test_stop_fails_on_other_errors(engines):
    e = fake_engine(engines)
    e.exec_ctx.term_exc = OSError("other")
    with pytest.raises(OSError):
        e.stop()
    assert not e.stopped and e.exec_ctx is not None
    e.exec_ctx.term_exc = None
    e.stop()
    assert e.stopped


# ------------------------------------------------------------------ thread engine

def test_thread_engine_construction(engines, caplog, sigint):
    caplog.set_level(logging.INFO)
    e = thread.ThreadingXEngine(n_jobs=4)
    engines.append(e)
    assert e.exec_ctx._max_workers == 4 and e.n_jobs == 4 and e.get_max_timeout() == 1200
    assert e.wait_fn.func is thread.parallel_wait_thr and e.wait_fn.keywords == {"timeout": 240, "max_retries": 5}
    assert e.exec_fn is thread.parallel_exec_thr and type(e.taskq) is thread.ThreadingTaskQueue
    assert "Using Single Node XEngine (thread_pool) with n_jobs: 4" in msgs(caplog, "vek.automl.xengine.thread")
    assert signal.getsignal(signal.SIGINT) is core.cus_sigint_handler
    assert type(e.init_taskq()) is thread.ThreadingTaskQueue
    assert type(e.init_taskq(local.DefaultTaskQueue)) is local.DefaultTaskQueue
    for kw in ({"max_timeout": 5}, {"init_ctx_f": None}, {"exec_fn": None}, {"wait_fn": None},
               {"spawn_type": "fork"}):
        with pytest.raises(TypeError):
            thread.ThreadingXEngine(**kw)
    with pytest.raises(TypeError):
        thread.ThreadingXEngine(None)
    with pytest.raises(ValueError):
        thread.ThreadingXEngine(n_jobs=0)
    assert signal.getsignal(signal.SIGINT) is core.cus_sigint_handler


def test_thread_engine_stop_waits_for_running_calls(engines, caplog, monkeypatch):
    finis = []
    monkeypatch.setattr(thread, "fini_master", lambda: finis.append(1))
    e = thread.ThreadingXEngine(n_jobs=1)
    engines.append(e)
    done = []
    started = threading.Event()

    def work(x):
        started.set()
        time.sleep(0.3)
        done.append(x)
    running = e.exec_ctx.submit(work, 1)
    started.wait(5)
    caplog.set_level(logging.INFO)
    e.stop()
    assert done == [1] and running.done() and e.exec_ctx is None and e.stopped and finis == [1]
    logs = msgs(caplog, "vek.automl.xengine.thread")
    assert logs[0] == "ThreadingXEngine cleanup" and logs[-1].startswith("Shutdown took: ")
    assert float(logs[-1].split(": ")[1]) >= 0.1
    caplog.clear()
    e.stop()
    assert msgs(caplog, "vek.automl.xengine.thread") == ["ThreadingXEngine is already stopped"]


def test_thread_engine_stop_cancels_queued_work(engines, recorder):
    from vek.automl.xengine.bodrin import Bodrin
    e = thread.ThreadingXEngine(n_jobs=1)
    engines.append(e)
    gate = threading.Event()
    ran = []
    started = threading.Event()
    cfg = {}
    args = [((cfg, lambda i: (started.set(), gate.wait(5), ran.append(i))), (i,)) for i in range(3)]
    e.taskq.enqueue([Bodrin(99, 0, args)])
    assert started.wait(5)
    threading.Timer(0.2, gate.set).start()
    e.stop()
    assert ran == [0]


# ------------------------------------------------------------------ engine core stand-in

def test_core_makes_and_resets_engines(config):
    config.set(xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    a = xcore.xengine_init()
    assert isinstance(a, thread.ThreadingXEngine) and xcore.xengine_init() is a
    assert xcore.get_xengine_ctx() is a and xcore.get_xengine_n_jobs() == 2 and a.n_jobs == 2
    xcore.stop_all_work()
    assert not xcore.can_work()
    core.reset_xengine_ctx()
    assert a.stopped and xcore.get_xengine_ctx() is None
    b = xcore.xengine_init()
    assert b is not a and xcore.can_work()
    b.stop()
    assert xcore.get_xengine_ctx() is None
    for kind in ("spark", "dask"):
        config.set(xengine=kind)
        with pytest.raises(ValueError, match=kind):
            xcore.xengine_init()
    config.set(xengine_opts={"n_jobs": None})
    assert xcore.get_xengine_n_jobs() == -1


def test_core_makes_a_process_engine(config, sigint):
    config.set(xengine="local", xengine_opts={"n_jobs": 1, "spawn_type": "fork"})
    e = xcore.xengine_init()
    assert type(e) is local.DefaultXEngine and e.exec_ctx._processes == 1
    core.reset_xengine_ctx()
    assert e.stopped and e.exec_ctx is None


def _dsn(u):
    return ("(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVICE_NAME=%s)))"
            % (u["host"], u["port"], u["service_name"]))


@pytest.fixture(params=["connect", "init"])
def automl_login(request, tarvex_user, config):
    """The AutoML session of a fresh user, set up as a user does: ``vek.connect(...,
    automl=True)`` or the interface's ``init``; closed afterwards."""
    import vek.core.methods as mt
    from vek.automl import interface
    u = tarvex_user
    if request.param == "connect":
        mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
                   service_name=u["service_name"], automl=True)
    else:
        interface.init(u["user"], u["password"], _dsn(u))
    try:
        yield u
    finally:
        xcore._reset_ctx()
        if request.param == "connect":
            mt.disconnect()
        core._close_pool()


@pytest.mark.parametrize("start", ["fork", None])
def test_process_workers_have_sessions_after_a_real_login(automl_login, config, sigint, start):
    from vek.automl.xengine import parallel_sync
    opts = {"n_jobs": 2, "shared_dir": None}
    if start:
        opts["spawn_type"] = start      # None: the engine's default start method
    config.set(xengine="local", xengine_opts=opts)
    for stop in (None, time.time() + 120):
        out = parallel_sync(xe_work.session_user, [(i,) for i in range(4)], stoptime=stop)
        assert None not in out
        assert {u.upper() for _, u in out} == {automl_login["user"].upper()}
        assert os.getpid() not in {p for p, _ in out}


def _as_user(u, how, body):
    """body() in an AutoML session of user `u`, opened as a user does it (``vek.connect(...,
    automl=True)`` or the interface's ``init``); the engine and the session end afterwards."""
    import vek.core.methods as mt
    from vek.automl import interface
    if how == "connect":
        mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
                   service_name=u["service_name"], automl=True)
    else:
        interface.init(u["user"], u["password"], _dsn(u))
    try:
        return body()
    finally:
        xcore._reset_ctx()
        if how == "connect":
            mt.disconnect()
        core._close_pool()


def test_workers_of_the_next_user_are_that_users_sessions(tarvex_user, hostile_user, config, sigint):
    # one user's AutoML session, then another's in the same process: the second user's
    # workers log in as that user, never with the first one's sessions or login
    from vek.automl.xengine import parallel_sync

    def run():
        config.set(xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None})
        out = parallel_sync(xe_work.session_user, [(i,) for i in range(6)])
        return {x.upper() for _, x in out}
    seen = [_as_user(tarvex_user, "connect", run), _as_user(hostile_user, "init", run)]
    assert seen == [{tarvex_user["user"].upper()}, {hostile_user["user"].upper()}]


@pytest.mark.parametrize("chunksize", [1, 4])
def test_every_call_runs_under_its_users_configuration_after_a_hostile_call(tarvex_user, hostile_user, config,
                                                                           sigint, chunksize):
    # a hostile user's calls, then another user's, on process workers under a stop time: the
    # configuration goes to the workers once per batch, and a call that changes its worker's
    # copy changes neither what the next call of its batch runs under nor the other user's
    from vek.automl.xengine import parallel_sync

    def run(u):
        config.set(xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None},
                   test_name="map of " + u["user"])
        return parallel_sync(xe_work.report_then_tamper, [(i, "test_name") for i in range(8)],
                             chunksize=chunksize, stoptime=time.time() + 120)
    seen = [_as_user(hostile_user, "init", lambda: run(hostile_user)),
            _as_user(tarvex_user, "connect", lambda: run(tarvex_user))]
    for u, out in zip((hostile_user, tarvex_user), seen):
        assert [name for name, _ in out] == ["map of " + u["user"]] * 8
        assert {(user or "").upper() for _, user in out} == {u["user"].upper()}



@pytest.mark.parametrize("stop", [False, True])
def test_thread_maps_of_two_users_each_run_under_their_own_configuration(tarvex_user, hostile_user, config,
                                                                        sigint, stop):
    # a hostile user's thread-engine maps whose calls change the configuration, then another
    # user's: each call runs under its own map's configuration, with its user's login
    from vek.automl.xengine import parallel_sync

    def run(u):
        config.set(xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None},
                   test_name="map of " + u["user"])
        stoptime = time.time() + 120 if stop else None
        names = parallel_sync(xe_work.report_then_tamper, [(i, "test_name") for i in range(8)], chunksize=4,
                              stoptime=stoptime)
        logins = parallel_sync(xe_work.config_value, [("backend_opts",)] * 8, chunksize=4, stoptime=stoptime)
        return [name for name, _ in names], {b["user"].upper() for b in logins}
    seen = [_as_user(hostile_user, "init", lambda: run(hostile_user)),
            _as_user(tarvex_user, "connect", lambda: run(tarvex_user))]
    for u, (names, logins) in zip((hostile_user, tarvex_user), seen):
        assert names == ["map of " + u["user"]] * 8
        assert logins == {u["user"].upper()}

def test_process_workers_without_a_login_have_no_session(config, sigint):
    config.set(xengine="local", xengine_opts={"n_jobs": 1, "spawn_type": "fork"}, backend_opts={})
    from vek.automl.xengine import parallel_sync
    assert parallel_sync(xe_work.session_user, [(1,)]) == [None]


def test_engine_core_is_below_the_configuration(config):
    # the configuration module imports no engine module, nor looks one up: the engine core
    # registers its hooks with it
    import ast
    import inspect
    tree = ast.parse(inspect.getsource(core))
    names = [a.name for n in ast.walk(tree) if isinstance(n, (ast.Import, ast.ImportFrom)) for a in n.names]
    names += [n.module or "" for n in ast.walk(tree) if isinstance(n, ast.ImportFrom)]
    texts = [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
    assert not [x for x in names + texts if "vek.automl.xengine" in x]
    # and the hooks reach the current engine
    e = xcore.xengine_init()
    core.reset_xengine_ctx()
    assert e.stopped and xcore.get_xengine_ctx() is None
