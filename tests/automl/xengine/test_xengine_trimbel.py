"""The synchronous parallel map on the thread and process engines."""
import logging
import signal
import sys
import threading
import time
import types

import pytest

from vek.automl.dataset.base import BaseDataset
from vek.automl.xengine import core as xcore
from vek.automl.xengine import parallel_sync, thread, trimbel
from vek.automl.xengine.bodrin import TaskTimedOut

import xe_work

TRIMBEL = "vek.automl.xengine.trimbel"


def msgs(caplog, name=TRIMBEL):
    return [r.getMessage() for r in caplog.records if r.name == name]


@pytest.fixture
def threads(config):
    config.set(xengine="threading", xengine_opts={"n_jobs": 8, "shared_dir": None})
    return config


def later(s=30):
    return time.time() + s


def test_package_exports():
    import vek.automl.xengine as pkg
    from vek.automl.xengine import bodrin
    assert pkg.parallel_sync is trimbel.parallel_sync and pkg.Bodrin is bodrin.Bodrin
    assert pkg.TaskTimedOut is bodrin.TaskTimedOut and pkg.get_xengine_ctx is xcore.get_xengine_ctx


@pytest.mark.parametrize("n, n_jobs, chunksize, line, alloc", [
    (0, 8, None, "Trimbel 0 0 1 0", []),
    (100, 8, None, "Trimbel 100 100 1 100", [1] * 100),
    (101, 8, None, "Trimbel 101 9 12 9", [12] * 8 + [5]),
    (250, None, None, "Trimbel 250 5 62 5", [62] * 4 + [2]),
    (25, 8, 10, "Trimbel 25 3 10 3", [10, 10, 5]),
    (5, 8, 0, "Trimbel 5 5 1 5", [1] * 5),
    (5, 8, -3, "Trimbel 5 5 1 5", [1] * 5),
])
def test_chunks(threads, caplog, n, n_jobs, chunksize, line, alloc):
    threads.set(xengine_opts={"n_jobs": n_jobs})
    caplog.set_level(logging.DEBUG, logger=TRIMBEL)
    args = [(i, i) for i in range(n)]
    assert parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later()) == [2 * i for i in range(n)]
    logs = msgs(caplog)
    assert line in logs
    assert ("Trimbel: Chunk allocation %s" % alloc) in logs
    assert not [m for m in logs if "Timebudget" in m]


def test_allocation_line_only_for_debug(threads, caplog):
    caplog.set_level(logging.INFO, logger=TRIMBEL)
    assert parallel_sync(xe_work.add, [(1, 1)], stoptime=later()) == [2]
    assert not msgs(caplog)


@pytest.mark.parametrize("stop", [None, "later"])
def test_results_in_argument_order(threads, stop):
    args = [(0.05 * (5 - i), i) for i in range(6)]
    out = parallel_sync(xe_work.nap, args, stoptime=later() if stop else None)
    assert out == list(range(6))
    assert parallel_sync(xe_work.nap, [], stoptime=later() if stop else None) == []


def test_workers_run_under_the_masters_configuration(threads):
    threads.set(test_name="master-run", backend_opts={"user": "U", "password": "pw-kept-7"})
    for stop in (None, later()):
        assert parallel_sync(xe_work.config_value, [("test_name",)], stoptime=stop) == ["master-run"]
        [opts] = parallel_sync(xe_work.config_value, [("backend_opts",)], stoptime=stop)
        assert str(opts["password"]) == "pw-kept-7"


def test_past_stop_time_queues_nothing(threads, caplog):
    caplog.set_level(logging.INFO, logger=TRIMBEL)
    engine = xcore.xengine_init()
    assert parallel_sync(xe_work.add, [(1, 2), (3, 4)], stoptime=time.time() - 1) == [None, None]
    assert msgs(caplog) == ["Timebudget Exceeded not queing tasks"] and engine.taskq.qid == 0


def test_overrun_gives_none_and_a_new_engine(threads, caplog):
    engine = xcore.xengine_init()
    engine.taskq.timeout = 0.05
    gate = threading.Event()

    def slow(x):
        gate.wait(10)
        return x
    caplog.set_level(logging.WARNING, logger=TRIMBEL)
    try:
        out = parallel_sync(lambda x: x if x != 2 else slow(x), [(1,), (2,), (3,)], stoptime=time.time() + 1.5)
    finally:
        gate.set()
    assert out == [1, None, 3]
    logs = msgs(caplog)
    assert len(logs) == 2 and logs[0].startswith("Time budget exceeded by ")
    assert logs[0].endswith("s, reseting XEngine")
    assert logs[1] == "Timebudget Exceeded or Timedout completed 2/3, 0 tasks timedout"
    fresh = xcore.get_xengine_ctx()
    assert fresh is not None and fresh is not engine and engine.stopped and fresh.is_running()


def test_none_results_and_markers_are_counted(threads, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, logger=TRIMBEL)
    out = parallel_sync(xe_work.none_for, [(i, 4) for i in range(10)], stoptime=later())
    assert out == [0, 1, 2, 3, None, 5, 6, 7, 8, 9]
    assert msgs(caplog) == ["Timebudget Exceeded or Timedout completed 9/10, 0 tasks timedout"]


def test_a_given_up_chunk_becomes_none(threads, caplog, monkeypatch):
    # on the process engine a wait that gives up returns one marker for its chunk
    engine = xcore.xengine_init()
    q = engine.taskq
    real_get_all = q.get_all

    def get_all(stoptime=0):
        replies, exceeded = real_get_all(stoptime=stoptime)
        return [(r if s.paramkey == 0 else [TaskTimedOut(6, 1800.0)], s) for r, s in replies], exceeded
    monkeypatch.setattr(q, "get_all", get_all)
    caplog.set_level(logging.WARNING, logger=TRIMBEL)
    out = parallel_sync(xe_work.add, [(i, 0) for i in range(10)], chunksize=5, stoptime=later())
    assert out == [0, 1, 2, 3, 4] + [None] * 5
    assert msgs(caplog) == ["Timebudget Exceeded or Timedout completed 6/10, 1 tasks timedout"]


def test_a_stopped_queue_is_replaced(threads):
    engine = xcore.xengine_init()
    engine.taskq.stop()
    assert parallel_sync(xe_work.add, [(1, 2)], stoptime=later()) == [3]
    assert engine.get_taskq() is not None


def test_function_errors_reach_the_caller(threads):
    with pytest.raises(ValueError, match="boom 3"):
        parallel_sync(xe_work.boom, [(3,)])
    with pytest.raises(ValueError, match="boom 4"):
        parallel_sync(xe_work.boom, [(4,)], stoptime=later())


def test_stopped_work_gives_none(threads):
    xcore.xengine_init()
    xcore.stop_all_work()
    assert parallel_sync(xe_work.add, [(1, 2)]) == [None]


class Sized(BaseDataset):
    def __init__(self, size):
        self.size = size

    def __sizeof__(self):
        return self.size


@pytest.mark.parametrize("args, total", [
    ([], 0),
    ([(Sized(10), 5, "x")], 10),
    ([([Sized(1e9)], (Sized(5e8),)), ({"x": Sized(1e9)},)], 1.5e9),
    ([[[[Sized(2)]]], (Sized(3), [Sized(4)])], 9),
])
def test_dataset_size_probe(args, total):
    assert getattr(trimbel, "__get_ds_sizes")(args) == total


@pytest.mark.parametrize("args, given, expected", [
    ([(Sized(1e9), 1), ([Sized(5e8)], 2)], None, "__tmpdir__"),
    ([(Sized(1e9), 1), ([Sized(5e8 - 1)], 2)], None, None),
    ([(Sized(1.5e9), 1)], "/elsewhere", "/elsewhere"),
])
def test_large_datasets_set_the_shared_directory(threads, args, given, expected):
    threads.set(xengine_opts={"n_jobs": 2, "shared_dir": given})
    engine = xcore.xengine_init()
    assert parallel_sync(lambda d, x: x, args) == [1, 2][:len(args)]
    assert threads.xengine_opts["shared_dir"] == expected and xcore.get_xengine_ctx() is engine


def test_snapshot_leaves_engine_options_out(threads):
    args = list(getattr(trimbel, "__starmap_args")(len, [(1,), (2,)], {"a": 1}))
    assert args == [(({"a": 1}, len), (1,)), (({"a": 1}, len), (2,))]
    assert args[0][0] is args[1][0]
    captured = {}
    real = trimbel.pre_proc_hook

    def spy(arg):
        captured["cfg"] = arg[0][0]
        return real(arg)
    trimbel.pre_proc_hook = spy
    try:
        parallel_sync(len, [("ab",)])
    finally:
        trimbel.pre_proc_hook = real
    assert "xengine_opts" not in captured["cfg"] and captured["cfg"]["xengine"] == "threading"


@pytest.mark.parametrize("kind", ["spark", "dask"])
def test_outside_engine_kinds(config, monkeypatch, kind):
    config.set(xengine=kind)
    ctx = types.SimpleNamespace(exec_ctx=None)
    monkeypatch.setattr(trimbel, "xengine_init", lambda: ctx)
    seen = []
    mod = types.ModuleType("vek.automl.xengine." + kind)

    def run(c, pairs, *rest):
        seen.append((c, len(pairs), rest))
        return ["r%d" % i for i in range(len(pairs))]
    setattr(mod, kind + "_parallel_sync", run)
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    assert parallel_sync(xe_work.add, [(1, 2), (3, 4)], chunksize=3) == ["r0", "r1"]
    assert seen == [(ctx, 2, (3,) if kind == "spark" else ())]


@pytest.mark.parametrize("start", ["forkserver", "fork"])
def test_process_engine(config, start):
    old = signal.getsignal(signal.SIGINT)
    config.set(xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": start}, test_name="proc")
    try:
        assert parallel_sync(xe_work.add, [(1, 2), (3, 4), (5, 6)]) == [3, 7, 11]
        assert parallel_sync(xe_work.add, [(1, 2), (3, 4)], stoptime=later()) == [3, 7]
        assert parallel_sync(xe_work.config_value, [("test_name",)], stoptime=later()) == ["proc"]
        engine = xcore.get_xengine_ctx()
        assert type(engine).__name__ == "DefaultXEngine"
        pids = parallel_sync(xe_work.whoami, [(i,) for i in range(4)])
        assert {p for p, _ in pids} <= {p.pid for p in engine.exec_ctx._pool}
    finally:
        xcore._reset_ctx()
        signal.signal(signal.SIGINT, old)


def test_secrets_never_shown(threads, recorder, caplog):
    caplog.set_level(1)
    threads.set(backend_opts={"user": "U", "password": "pw-MASKED-99"})
    assert parallel_sync(xe_work.add, [(1, 2), (3, 4)], stoptime=later()) == [3, 7]
    texts = [r.getMessage() for r in caplog.records] + [repr(e) for e in recorder.events]
    assert len(recorder.texts("models_queued")) == 2
    assert not [t for t in texts if "pw-MASKED-99" in t]


# ------------------------------------------------------------------ slow and hung tasks

ENGINES = {
    "threads": ("threading", {"n_jobs": 3, "shared_dir": None}),
    "processes": ("local", {"n_jobs": 3, "spawn_type": "fork"}),
}


@pytest.fixture(params=sorted(ENGINES))
def engine_kind(request, config):
    old = signal.getsignal(signal.SIGINT)
    kind, opts = ENGINES[request.param]
    config.set(xengine=kind, xengine_opts=dict(opts))
    yield request.param
    xcore._reset_ctx()
    signal.signal(signal.SIGINT, old)


def test_results_finished_behind_a_hung_task_are_kept(engine_kind, caplog):
    caplog.set_level(logging.WARNING)
    # the second task hangs past the stop time; every other one finishes well before it
    args = [(0, 0), (8, 1), (0, 2), (0.2, 3), (0, 4), (0.1, 5)]
    t0 = time.time()
    out = parallel_sync(xe_work.nap, args, stoptime=t0 + 2.5)
    assert out == [0, None, 2, 3, 4, 5]
    assert time.time() - t0 < 4.5
    # the overrun is reported once, by the map; the engine's reset stops nothing twice
    texts = [r.getMessage() for r in caplog.records]
    assert not [t for t in texts if "already stopped" in t], texts
    assert len([t for t in texts if t.startswith("Time budget exceeded by ")]) == 1


@pytest.mark.parametrize("run_end", [60.0, -2.0], ids=["run_goes_on", "run_spent"])
def test_a_steps_stop_time_is_no_overrun_while_the_run_has_time(engine_kind, config, caplog, run_end):
    # inside a run with a budget of its own (Pipeline.fit writes its end into the
    # configuration), a map may be given a shorter stop time: a step's share of the budget
    caplog.set_level(logging.INFO, logger=TRIMBEL)
    t0 = time.time()
    config.set(run_stoptime=t0 + run_end)
    assert parallel_sync(xe_work.nap, [(0, 0), (8, 1)], stoptime=t0 + 1.5) == [0, None]
    texts = msgs(caplog)
    if run_end > 0:
        assert [t for t in texts if "xceeded" in t] == []
        left, done = [t for t in texts if t.startswith("Stop time of this step reached")]
        assert left.endswith("s of the run's time budget left; reseting XEngine")
        assert 55 < float(left.split(", ")[1].split("s ")[0]) < 60
        assert done == "Stop time of this step reached: completed 1/2"
        assert {r.levelname for r in caplog.records if r.getMessage() in (left, done)} == {"INFO"}
    else:
        over, = [t for t in texts if t.startswith("Time budget exceeded by ")]
        # measured against the run's budget, which ended before the step's stop time
        assert float(over.split(" by ")[1].split("s,")[0]) >= 3.4
        assert "Timebudget Exceeded or Timedout completed 1/2, 0 tasks timedout" in texts
        assert not [t for t in texts if t.startswith("Stop time of this step")]


def test_quick_chunks_need_no_wait_job_each(engine_kind, monkeypatch):
    """Quick chunks under a stop time are collected as they finish, without a wait job of
    the queue's poll pool each; a chunk still running after a moment gets one, and its
    result comes back all the same."""
    q = xcore.xengine_init().get_taskq()
    jobs = []
    real = q.poll_pool.apply_async

    def counted(*a, **kw):
        jobs.append(1)
        return real(*a, **kw)
    monkeypatch.setattr(q.poll_pool, "apply_async", counted)
    args = [(0, i) for i in range(40)]
    assert parallel_sync(xe_work.nap, args, chunksize=1, stoptime=later()) == list(range(40))
    # (one per chunk before; a few chunks of a stalled machine may still take their moment)
    assert len(jobs) <= 10
    before = len(jobs)
    assert parallel_sync(xe_work.nap, [(2, 7)], stoptime=later()) == [7]
    assert len(jobs) == before + 1


def test_finished_thread_chunks_are_collected_without_a_call_per_future(threads, monkeypatch):
    """Under a stop time the futures of the thread engine's chunks are counted down by their
    own calls and read once they are finished: no callback, wait, result or cancel call per
    future in the caller's thread."""
    from concurrent.futures import Future
    calls = []
    for name in ("add_done_callback", "result", "done", "cancelled", "cancel", "exception"):
        real = getattr(Future, name)

        def counted(self, *a, _real=real, _name=name, **kw):
            if threading.current_thread() is threading.main_thread():
                calls.append(_name)
            return _real(self, *a, **kw)
        monkeypatch.setattr(Future, name, counted)
    args = [(i, 1) for i in range(400)]
    chunks = 0
    for chunksize in (None, 1, 7):
        assert parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later()) == [i + 1 for i in range(400)]
        chunks += -(-400 // (chunksize or 50))
    # (the last call of a chunk counts it down just before its future takes the value: that
    # one future may still be waited for)
    assert calls.count("result") <= chunks
    assert not [c for c in calls if c != "result"], sorted(set(calls))


@pytest.mark.parametrize("n, chunksize, pool_tasks", [
    (400, None, 4),     # 4 chunks of 100 on 4 workers: one round trip each
    (40, 20, 4),        # 2 chunks: each split over two workers
    (40, 40, 4),        # one chunk: split over all workers
    (6, None, 6),       # one set per chunk
])
def test_the_process_pools_workers_are_shared_out_between_the_chunks(processes, monkeypatch, n, chunksize,
                                                                      pool_tasks):
    """Under a stop time the chunks of a map go to the process pool as about one round trip
    to a worker per worker, not each chunk split over all the workers."""
    processes.set(xengine_opts={"n_jobs": 4, "spawn_type": "fork", "shared_dir": None})
    pool = xcore.xengine_init().exec_ctx
    trips = []
    real = pool._map_async

    def counted(func, items, mapper, piece, *rest):
        trips.append(-(-len(items) // piece))
        return real(func, items, mapper, piece, *rest)
    monkeypatch.setattr(pool, "_map_async", counted, raising=False)
    args = [(i, 1) for i in range(n)]
    assert parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later()) == [i + 1 for i in range(n)]
    assert sum(trips) == pool_tasks, trips


@pytest.mark.parametrize("chunksize", [None, 1, 7])
def test_a_map_on_the_engines_own_idle_queue_needs_no_task_record_per_chunk(engine_kind, monkeypatch, chunksize):
    """Under a stop time the chunks of a map on the engine's own idle queue are started and
    collected straight, in bulk: no task record, run-queue element or poll of the queue per
    chunk. A queue that collects in its own way still gets one task record per chunk."""
    made = []
    real = trimbel.Bodrin

    def counted(*a, **kw):
        made.append(a)
        return real(*a, **kw)
    monkeypatch.setattr(trimbel, "Bodrin", counted)
    args = [(i, 1) for i in range(300)]
    expected = [i + 1 for i in range(300)]
    assert parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later()) == expected
    assert made == []
    q = xcore.xengine_init().get_taskq()
    assert q.empty() and q.ts_tot_tasks == 0
    collected = []
    own = q.get_all

    def get_all(stoptime=0):
        collected.append(stoptime)
        return own(stoptime=stoptime)
    monkeypatch.setattr(q, "get_all", get_all)
    assert parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later()) == expected
    assert len(collected) == 1 and len(made) == -(-300 // (chunksize or 100))


@pytest.mark.parametrize("n, chunksize, stop, maps", [
    (40, 1, True, 1),       # 40 chunks of one round trip each: one map of the pool
    (400, None, True, 1),   # 4 chunks on 4 workers
    (40, 20, True, 2),      # 2 chunks, each split over two workers: a map each
    (40, None, False, 1),   # no stop time: the whole map at once
])
def test_process_workers_get_the_configuration_once_per_batch(processes, monkeypatch, n, chunksize, stop, maps):
    """The calls of a map share one head, (configuration, function): each batch for the
    process pool carries it once, and its items are (position, arguments), or for the
    chunks of a map under a stop time (chunk number, [arguments of each call])."""
    processes.set(xengine_opts={"n_jobs": 4, "spawn_type": "fork", "shared_dir": None}, test_name="once")
    pool = xcore.xengine_init().exec_ctx
    sent = []
    real = pool._map_async

    def spy(header, items, *rest):
        sent.append((header, list(items)))
        return real(header, items, *rest)
    monkeypatch.setattr(pool, "_map_async", spy, raising=False)
    args = [(i, 1) for i in range(n)]
    out = parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later() if stop else None)
    assert out == [i + 1 for i in range(n)]
    assert len(sent) == maps
    got = []
    for header, items in sent:
        cfg, func = header[3]
        assert func is xe_work.add and cfg["test_name"] == "once" and "xengine_opts" not in cfg
        for pos, calls in items:
            calls = calls if len(header) > 4 else [calls]
            assert type(pos) is int
            for call in calls:
                assert type(call) is tuple and len(call) == 2, call
                got.append(call)
    assert sorted(got) == args


def _exit_delay(tmp_path, name, nap):
    """Seconds from the return of a thread-engine map with a 1.5 s budget, whose first call
    naps `nap` seconds, to the end of its process."""
    script = tmp_path / (name + ".py")
    script.write_text(
        "import time\n"
        "from vek.automl.core import get_config\n"
        "from vek.automl.xengine import parallel_sync\n"
        "import xe_work\n"
        "get_config().set(xengine='threading', xengine_opts={'n_jobs': 2, 'shared_dir': None})\n"
        "out = parallel_sync(xe_work.nap, [(%r, 1), (0, 2)], stoptime=time.time() + 1.5)\n"
        "print(out, time.time(), flush=True)\n" % nap)
    import subprocess
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()          # written as the call has returned
    returned = time.time()
    proc.wait(timeout=120)
    ended = time.time()
    assert proc.returncode == 0, proc.stderr.read()
    return line, ended - returned


def test_abandoned_work_never_holds_the_interpreter(tmp_path):
    # a call that overruns its budget on the thread engine, then the end of the program: it
    # ends about as soon as the same program whose calls all finished in time
    # (a busy machine, a loaded test beside this one on two CPUs, can slow one end by seconds:
    # the bound is to hold in one of three tries, where the call held would hold every end
    # for the better part of its 40 s)
    tries = []
    for _ in range(3):
        line, delay = _exit_delay(tmp_path, "overrun", 40)
        assert line.startswith("[None, ")     # the first call overran the budget
        control_line, control = _exit_delay(tmp_path, "in_time", 0)
        assert control_line.startswith("[1, 2] ")
        tries.append((delay, control))
        if delay < control + 2.0:
            break
    assert delay < control + 2.0, tries


@pytest.mark.parametrize("args, stop", [
    ([(0, 1), (0, 2)], None),
    ([(0, 1), (0, 2)], 30),
    ([(20, 1), (0, 2), (0, 3), (0, 4)], 1.5),   # an overrun: the first call still runs
], ids=["no_stop_time", "stop_time", "overrun"])
def test_a_program_that_used_the_process_engine_ends_cleanly(tmp_path, args, stop):
    # the engine's own threads (the pool's watcher, the waits) are out of the way before the
    # interpreter finalizes: the program ends as soon as the same program that does not use
    # the engine (the control, timed beside it: a busy machine slows both), with its own exit
    # status; the overrun's first call still has 18 s to run
    head = ("import time\n"
            "from vek.automl.core import get_config\n"
            "from vek.automl.xengine import parallel_sync\n"
            "import xe_work\n")
    script, control = tmp_path / "prog.py", tmp_path / "control.py"
    script.write_text(
        head +
        "get_config().set(xengine='local', xengine_opts={'n_jobs': 2, 'spawn_type': 'fork', 'shared_dir': None})\n"
        "stop = %r\n"
        "out = parallel_sync(xe_work.nap, %r, stoptime=None if stop is None else time.time() + stop)\n"
        "print(out, flush=True)\n" % (stop, args))
    control.write_text(head + "print('done', flush=True)\n")
    import subprocess

    def ended(path):
        proc = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        line = proc.stdout.readline()
        returned = time.time()
        err = proc.communicate(timeout=120)[1]
        assert proc.returncode == 0, (proc.returncode, err[-2000:])
        return line, time.time() - returned
    # three ends, each within the bound in one of three tries (a loaded test beside this one
    # on a machine of two CPUs can slow one end by seconds; a held end is held every time)
    for _ in range(3):
        tries = []
        for _ in range(3):
            line, delay = ended(script)
            assert line.startswith("[None, 2, 3, 4]" if stop == 1.5 else "[1, 2]")
            _, base = ended(control)
            tries.append((delay, base))
            if delay < base + 2.0:
                break
        assert delay < base + 2.0, tries


# ------------------------------------------------------------------ dying and hung workers

@pytest.fixture
def processes(config):
    old = signal.getsignal(signal.SIGINT)
    config.set(xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None})
    yield config
    xcore._reset_ctx()
    signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("chunksize, stop", [
    (4, True),      # the chunks of a map under a stop time, sent as one map
    (4, False),     # the whole map at once
    (1, True),      # one call per chunk
])
def test_work_stopped_in_a_worker_idles_the_rest_of_its_calls(processes, chunksize, stop):
    """A call that stops its worker's work leaves the later calls of that worker unrun
    (None), in its batch and after it."""
    processes.set(xengine_opts={"n_jobs": 1, "spawn_type": "fork", "shared_dir": None})
    out = parallel_sync(xe_work.stop_work_at, [(i, 1) for i in range(8)], chunksize=chunksize,
                        stoptime=later() if stop else None)
    assert out == [0, 1] + [None] * 6


@pytest.mark.parametrize("how", ["exit", "segfault"])
def test_a_worker_that_dies_fails_the_map_at_once(processes, how):
    t0 = time.time()
    with pytest.raises(RuntimeError, match=r"Worker process \d+ ended \(exit code .*\) while running "
                                           r"die_at\(2, 2, '%s'\)" % how):
        parallel_sync(xe_work.die_at, [(i, 2, how) for i in range(6)])
    assert time.time() - t0 < 10
    # the engine has its workers again, and every one of them works
    out = parallel_sync(xe_work.whoami, [(i,) for i in range(40)], chunksize=1)
    assert [x for _, x in out] == list(range(40))
    pool = xcore.get_xengine_ctx().exec_ctx
    # (the pool's own handler may be a moment late in replacing a worker it saw end)
    deadline = time.time() + 5
    while len([p for p in pool._pool if p.is_alive()]) != 2 and time.time() < deadline:
        time.sleep(0.1)
    assert len([p for p in pool._pool if p.is_alive()]) == 2


def test_a_worker_that_dies_under_a_stop_time_leaves_its_task_none(processes, caplog):
    caplog.set_level(logging.WARNING)
    t0 = time.time()
    out = parallel_sync(xe_work.die_at, [(i, 2) for i in range(6)], stoptime=t0 + 60)
    assert out == [0, 1, None, 3, 4, 5]
    assert time.time() - t0 < 10           # not the whole budget
    texts = [r.getMessage() for r in caplog.records]
    assert [t for t in texts if "while running die_at(2, 2)" in t], texts
    assert parallel_sync(xe_work.square, [(i,) for i in range(4)], stoptime=time.time() + 60) == [0, 1, 4, 9]


@pytest.fixture
def short_waits(engine_kind, config, monkeypatch):
    """Waits that give up on a task after about 6 seconds, on both engines."""
    monkeypatch.setattr(thread, "MT_MAX_TIMEOUT", 5)
    opts = dict(config.xengine_opts)
    if engine_kind == "processes":
        opts["max_timeout"] = 5
    config.set(xengine_opts=opts)
    xcore._reset_ctx()
    return engine_kind


def test_workers_behind_given_up_tasks_are_replaced(short_waits):
    xcore.xengine_init().exec_ctx          # an engine of three workers
    t0 = time.time()
    hung = parallel_sync(xe_work.nap, [(60, 0), (60, 1), (60, 2)], stoptime=t0 + 100)
    assert hung == [None, None, None] and time.time() - t0 < 30
    t1 = time.time()
    assert parallel_sync(xe_work.nap, [(0, i) for i in range(4)], stoptime=t1 + 100) == [0, 1, 2, 3]
    assert time.time() - t1 < 5


@pytest.mark.parametrize("stop, chunksize", [
    (False, None),      # the whole map at once
    (True, None),       # chunks of the engine's size under a stop time
    (True, 1),          # a chunk per call
    (True, 7),
])
def test_a_thread_map_hands_the_pool_one_runner_per_worker_at_most(threads, monkeypatch, stop, chunksize):
    """The calls of a thread-engine map are taken in turn by at most one runner per worker of
    the pool instead of going to the pool one work item each; results and order stay."""
    pool = xcore.xengine_init().exec_ctx          # 8 workers
    submitted = []
    real = pool.submit

    def counted(fn, *a, **kw):
        submitted.append(fn)
        return real(fn, *a, **kw)
    monkeypatch.setattr(pool, "submit", counted)
    args = [(i, 1) for i in range(300)]
    out = parallel_sync(xe_work.add, args, chunksize=chunksize, stoptime=later() if stop else None)
    assert out == [i + 1 for i in range(300)]
    assert 1 <= len(submitted) <= 8, len(submitted)


@pytest.mark.parametrize("stop", [False, True])
def test_the_calls_of_a_thread_map_still_run_side_by_side(threads, stop):
    """Each worker takes a call of its own: three calls that wait for each other all run at
    once, and a call that waits holds no other call back."""
    barrier = threading.Barrier(3, timeout=10)
    gate = threading.Event()
    done = []

    def call(x):
        if x < 3:
            barrier.wait()
        elif x == 3:
            gate.wait(10)
        else:
            done.append(x)
            if len(done) == 20:
                gate.set()
        return x
    out = parallel_sync(call, [(i,) for i in range(24)], chunksize=1, stoptime=later() if stop else None)
    assert out == list(range(24)) and gate.is_set()


@pytest.mark.parametrize("behind", [False, True], ids=["map_running", "map_queued_behind_another"])
def test_a_reset_engine_drops_the_calls_not_yet_started(config, behind):
    """A map without a stop time whose engine is discarded under it: the calls not started
    yet never run, and the map raises CancelledError, as for any queued work of the pool;
    also when none of its calls had started, the pool's only worker busy with another map."""
    from concurrent.futures import CancelledError
    config.set(xengine="threading", xengine_opts={"n_jobs": 1, "shared_dir": None})
    pool = xcore.xengine_init().exec_ctx
    started, gate, ran, out = threading.Event(), threading.Event(), [], {}

    def call(x):
        if x == 0 and not behind:
            started.set()
            gate.wait(10)
        ran.append(x)
        return x

    def hold(x):
        started.set()
        gate.wait(10)
        return x

    def run(func, key):
        try:
            out[key] = parallel_sync(func, [(i,) for i in range(5 if func is call else 1)])
        except BaseException as e:
            out[key] = e
    threads = [threading.Thread(target=run, args=(hold, "other"))] if behind else []
    threads.append(threading.Thread(target=run, args=(call, "map")))
    threads[0].start()
    assert started.wait(10)
    if behind:
        threads[1].start()
        deadline = time.time() + 10
        while pool._work_queue.qsize() == 0 and time.time() < deadline:
            time.sleep(0.01)
    xcore._reset_ctx()
    gate.set()
    for t in threads:
        t.join(10)
    assert ran == ([] if behind else [0])
    assert isinstance(out.get("map"), CancelledError), out


@pytest.mark.parametrize("how", ["set", "write", "remove"])
@pytest.mark.parametrize("kind, stop", [("processes", True), ("processes", False), ("threads", True)])
def test_each_call_finds_the_masters_configuration_whatever_the_call_before_did(config, how, kind, stop):
    """However a call changes its worker's configuration (a `set`, a plain attribute write, the
    key removed), the next call of the same batch runs under the master's again."""
    if kind == "processes":
        config.set(xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None})
    else:
        config.set(xengine="threading", xengine_opts={"n_jobs": 1, "shared_dir": None})
    config.set(test_name="the master's")
    out = parallel_sync(xe_work.seen_then_change, [(i, how) for i in range(12)], chunksize=6,
                        stoptime=later() if stop else None)
    assert out == ["the master's"] * 12


@pytest.mark.parametrize("stop", [True, False])
def test_a_process_worker_unpickles_a_maps_configuration_once(processes, stop):
    """The configuration goes with every batch of a map, and a worker unpickles it once for
    all the batches of the map that it runs."""
    processes.set(xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None},
                  test_name=xe_work.LoadCounted())
    xcore.xengine_init()
    out = parallel_sync(xe_work.loads_seen, [(i,) for i in range(40)], chunksize=1,
                        stoptime=later() if stop else None)
    seen = {}
    for pid, loads in out:
        seen.setdefault(pid, set()).add(loads)
    assert all(len(counts) == 1 for counts in seen.values()), seen


class _Held:
    """An object a call holds while it runs."""


def test_an_error_kept_by_the_caller_holds_nothing_of_the_other_calls(config):
    """A map under a stop time whose calls fail one after the other: the caller keeps the
    first error with its frames released (as the AutoML stages release a failed run's), the
    map's engine is reset, and the later calls end failing too. Once they have ended, nothing
    that they held is alive: the kept error holds none of the answers that came too late."""
    import gc
    import traceback
    import weakref
    config.set(xengine="threading", xengine_opts={"n_jobs": 4, "shared_dir": None})
    alive = weakref.WeakSet()

    def call(delay, k):
        held = _Held()
        alive.add(held)
        time.sleep(delay)
        raise ValueError("call %d failed" % k)
    kept = None
    try:
        parallel_sync(call, [(0.5, 0), (1.5, 1), (1.5, 2), (1.5, 3)], chunksize=1, stoptime=later())
    except ValueError as e:
        kept = e
        traceback.clear_frames(e.__traceback__)
    assert str(kept) == "call 0 failed"
    time.sleep(2.5)  # the other calls end, after the map has given up on them
    gc.collect()
    assert len(alive) == 0
    # the error still tells where it was raised
    assert "in call\n" in "".join(traceback.format_exception(kept))
