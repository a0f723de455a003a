"""The task queue: dispatch onto real pools (fork, forkserver, threads), polling, retrieval,
stop and clean-up."""
import functools
import logging
import multiprocessing
import signal
import time
from enum import IntEnum

import pytest

from vek.automl.xengine import local, thread
from vek.automl.xengine.bodrin import Bodrin, TaskTimedOut, XEngineTasks, get_all_task_types

import xe_work
from xe_fakes import FakeJob, Freed, ItemSpec, add_element

LOCAL = "vek.automl.xengine.local"
POLL = "_DefaultTaskQueue__poll_rq"
OWN, OWN2 = 7, 8     # the tests' own task types (xe_work.run_factory)


class Kinds(IntEnum):
    UNKNOWN = 3


def messages(caplog, name=LOCAL):
    return [r.getMessage() for r in caplog.records if r.name == name]


# ------------------------------------------------------------------ real pools

@pytest.fixture(scope="module", params=["fork", "forkserver", "threads"])
def pool(request):
    kind = request.param
    old = signal.getsignal(signal.SIGINT)
    if kind == "threads":
        ctx = thread.init_thread_pool(2)
        fns = (thread.parallel_exec_thr, functools.partial(thread.parallel_wait_thr, timeout=120, max_retries=1),
               thread.ThreadingTaskQueue)
    else:
        ctx = local.init_process_pool(2, spawn_type=kind)
        fns = (local.parallel_exec, functools.partial(local.parallel_exec_wait, timeout=120, max_retries=1),
               local.DefaultTaskQueue)
    signal.signal(signal.SIGINT, old)
    yield kind, ctx, fns
    if kind == "threads":
        ctx.shutdown(wait=True)
    else:
        ctx.terminate()
        ctx.join()


@pytest.fixture
def realq(pool, recorder):
    kind, ctx, (exec_fn, wait_fn, cls) = pool
    calls = []

    def counting(func, params, ectx):
        calls.append(list(params))
        return exec_fn(func, params, ectx)
    q = cls(get_all_task_types(), ctx, exec_fn=counting, wait_fn=wait_fn)
    for ttype in (OWN, OWN2):
        q.register_new_task(ttype, xe_work.run_factory)
    q.calls = calls
    yield q
    q.stop()


def later(seconds=300):
    return time.time() + seconds


def test_dispatch_and_retrieve_on_real_pools(realq, recorder, monkeypatch):
    monkeypatch.setattr(local, "Gatrel", ItemSpec)   # replies of these are scored
    sq = xe_work.square
    g = ItemSpec(OWN2, "p", [[(sq, 2), (sq, 3)], [(sq, 4)]])
    b = Bodrin(OWN, 7, [(sq, 5), (sq, 6)])
    assert realq.enqueue([g, b]) is None
    assert realq.calls == [[(sq, 2), (sq, 3)], [(sq, 4)], [(sq, 5), (sq, 6)]]
    assert (realq.qid, realq.task_queue, realq.ts_tot_tasks) == (2, [], 5)
    [elem] = realq.runqueue[OWN2]
    assert elem[0] == 1 and elem[2] is g and elem[3] == 3 and len(elem[1]) == 2
    assert [i for _, i in elem[4]] == [0, 1]
    assert [i for _, i in realq.runqueue[OWN][0][4]] == [0]
    assert recorder.texts("models_queued") == [repr((sq, 2)), repr((sq, 3)), repr((sq, 4)),
                                               repr([(sq, 5), (sq, 6)])]
    replies, exceeded = realq.get_all(stoptime=later())
    assert exceeded is False
    # chunks of one task record merge in the order they answer (a loaded machine may
    # answer the second chunk first); within a chunk the order is kept
    assert [spec for _, spec in replies] == [b, g] and replies[0][0] == [25, 36]
    assert replies[1][0] in ([4, 9, 16], [16, 4, 9])
    assert realq.empty() and realq.ts_tot_tasks == 0
    assert g._tq_buffer == [] and b._tq_buffer == [] and g.tot_returned == 3
    assert recorder.texts("models_completed").count(repr(g.args)) == 2
    assert sum(1 for _, u in recorder.events if "models_scored" in u) == 2


def test_unknown_type_then_enqueue_again(realq):
    sq = xe_work.square
    first = Bodrin(OWN, 1, [(sq, 2)])
    with pytest.raises(ValueError) as ei:
        realq.enqueue([first, Bodrin(Kinds.UNKNOWN, 2, [(sq, 3)])])
    assert str(ei.value) == ("Invalid function type Kinds.UNKNOWN not in "
                             + str(realq.func_registry.keys()))
    # the dispatched entry stays queued and in flight, the batch is gone
    assert realq.task_queue == [] and realq.runqueue_len() == 1 and realq.ts_tot_tasks == 1
    assert not realq.empty()
    third = Bodrin(OWN, 3, [(sq, 4)])
    realq.enqueue([third])
    assert realq.qid == 3 and len(realq.calls) == 2
    assert realq.get_all(stoptime=later()) == ([([4], first), ([16], third)], False)
    assert realq.empty()


def test_worker_error_resets_and_propagates(realq, monkeypatch):
    resets = []
    monkeypatch.setattr(local, "reset_xengine_ctx", lambda: resets.append(1))
    realq.enqueue([Bodrin(OWN, 0, [(xe_work.boom, 1)])])
    with pytest.raises(ValueError, match="boom 1"):
        realq.get_all(stoptime=later())
    assert resets == [1] and realq.runqueue_len() == 1


# ------------------------------------------------------------------ dispatch with a fake context

@pytest.fixture
def fakeq(recorder):
    """A queue over a fake context: the execution function records its calls and the wait
    function returns the function applied to every parameter."""
    calls = []

    def exec_fn(func, params, ctx):
        calls.append(list(params))
        return (func, list(params))

    def wait_fn(ro):
        func, params = ro
        return [func(p) for p in params]
    q = local.DefaultTaskQueue(get_all_task_types(), "ctx", exec_fn=exec_fn, wait_fn=wait_fn)
    q.register_new_task(OWN, xe_work.run_factory)
    q.calls = calls
    yield q
    q.stop()


def test_queue_construction(fakeq, recorder):
    q = fakeq
    assert list(q.func_registry) == [0, 1, 2, 99, OWN] and list(q.runqueue) == [0, 1, 2, 99, OWN]
    assert (q.exec_ctx, q.qid, q.timeout, q.ts_tot_tasks, q.heart_beat, q.ticks, q.stopped) == \
        ("ctx", 0, 5, 0, 6.0, 0, False)
    assert q.pipeinfo is recorder and q.is_running() and q.empty() and q.runqueue_len() == 0
    assert isinstance(q.poll_pool, multiprocessing.pool.ThreadPool)
    plain = local.DefaultTaskQueue({}, None)
    try:
        assert plain.par_exec_fn is local.parallel_exec and plain.async_wait_fn is local.parallel_exec_wait
        assert plain.runqueue == {} and plain.runqueue_len() == 0 and plain.empty()
    finally:
        plain.stop()
    assert local.DefaultTaskQueue.__doc__ == "Implements the task queue for any given backend."


@pytest.mark.parametrize("tasks", [None, []])
def test_enqueue_nothing(fakeq, tasks, caplog):
    fakeq.stop()
    caplog.set_level(1)
    assert fakeq.enqueue(tasks) is None
    assert fakeq.qid == 0 and not [m for m in messages(caplog) if "[TQ]" in m]


def test_enqueue_logs_and_numbers(fakeq, caplog):
    caplog.set_level(1, logger=LOCAL)
    a, b = Bodrin(99, 0, [1]), Bodrin(99, 1, [2])
    fakeq.enqueue([a])
    fakeq.enqueue([b])
    assert [e[0] for e in fakeq.runqueue[99]] == [1, 2]
    msgs = messages(caplog)
    assert "[TQ] Enqueue 1 -- %r" % a in msgs and "[TQ] Dipatch 2 -- %r" % b in msgs
    assert all(r.levelno == 5 for r in caplog.records if "[TQ] E" in r.getMessage())


@pytest.mark.parametrize("bad, exc", [
    (Bodrin(OWN, 0, []), IndexError),
    ("not a task", AttributeError),
])
def test_failed_pass_clears_the_batch(fakeq, bad, exc):
    good = Bodrin(OWN, 0, [(xe_work.square, 3)])
    with pytest.raises(exc):
        fakeq.enqueue([good, bad])
    assert fakeq.task_queue == [] and fakeq.runqueue_len() == 1
    assert fakeq.get_all(stoptime=None) == ([([9], good)], False)
    assert fakeq.empty()


def test_failed_chunk_frees_what_the_spec_started(recorder):
    freed = []

    def exec_fn(func, params, ctx):
        if params == ["bad"]:
            raise RuntimeError("submit failed")
        return Freed(params)
    q = thread.ThreadingTaskQueue({OWN: xe_work.run_factory}, None, exec_fn=exec_fn, wait_fn=lambda ro: None)
    q.async_free = freed.append
    try:
        with pytest.raises(RuntimeError):
            q.enqueue([ItemSpec(OWN, "p", [["ok"], ["bad"]])])
        assert [f.name for f in freed] == [["ok"]] and q.empty()
    finally:
        q.stop()


def test_register_new_task(fakeq, caplog):
    caplog.set_level(logging.DEBUG)
    assert fakeq.register_new_task(5, len) is True
    assert fakeq.runqueue[5] == [] and list(fakeq.func_registry)[-1] == 5
    assert fakeq.register_new_task(5, len) is False
    assert "Task type 5 already exists, ignoring" in messages(caplog, "root")
    assert "Registering task 5: %s" % len in messages(caplog, "root")
    with pytest.raises(AssertionError, match="^Mismatch in registered task type$"):
        fakeq.register_new_task(5, abs)
    assert fakeq.register_new_task(XEngineTasks.GENERIC_PARALLEL_RUN, fakeq.func_registry[99]) is False
    assert "Task type XEngineTasks.GENERIC_PARALLEL_RUN already exists, ignoring" in messages(caplog, "root")
    add_element(fakeq, Bodrin(0, 0, [1]), [FakeJob(pending=True)])
    with pytest.raises(AssertionError, match="^Runqueue not empty 1$"):
        fakeq.register_new_task(6, len)


# ------------------------------------------------------------------ polling

def poll(q, ttype, stoptime=None):
    return getattr(q, POLL)(ttype, stoptime=stoptime)


def test_poll_empty_type_touches_nothing(fakeq, caplog):
    caplog.set_level(logging.INFO)
    assert poll(fakeq, 0, stoptime=time.time() - 10) == (None, None, -1)
    assert fakeq.ticks == 0 and not messages(caplog)


def test_heartbeat_every_six_polls(fakeq, caplog):
    caplog.set_level(logging.INFO, logger=LOCAL)
    add_element(fakeq, Bodrin(0, 0, [1, 2]), [FakeJob(pending=True)])
    for _ in range(13):
        assert poll(fakeq, 0) == (None, None, -1)
    assert fakeq.ticks == 13
    assert messages(caplog) == ["[TQ] HB: 2 tasks in rq"] * 3


def test_past_stop_time_raises_before_any_get(fakeq):
    job = FakeJob(value=[1])
    add_element(fakeq, Bodrin(0, 0, [1]), [job])
    stop = time.time() - 2.5
    with pytest.raises(TimeoutError) as ei:
        poll(fakeq, 0, stoptime=stop)
    assert type(ei.value) is TimeoutError
    late = float(str(ei.value).split("Time budget exceeded by ")[1])
    assert 2.5 <= late < 60 and job.gets == 0 and fakeq.ticks == 0


def test_chunk_replies_then_position(fakeq, caplog):
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    add_element(fakeq, Bodrin(0, "x", [0]), [FakeJob(pending=True)])
    g = ItemSpec(1, "p", [[1, 2], [3, 4, 5]])
    elem = add_element(fakeq, g, [FakeJob([10, 20]), FakeJob([30, 40, 50])])
    add_element(fakeq, ItemSpec(1, "q", [[6]]), [FakeJob([60])])   # position 1, behind g
    assert poll(fakeq, 1) == ([10, 20], g, -1)
    assert g.tot_returned == 2 and len(elem[4]) == 1 and [o.name for o in elem[1]] == ["2.1"]
    assert poll(fakeq, 1) == ([30, 40, 50], g, 0)
    assert elem[1] == [] and elem[4] == [] and g.tot_returned == 5
    assert [m for m in messages(caplog) if m.startswith("[TQ] 2 task -- [[1, 2], [3, 4, 5]] took ")
            and m.endswith(" sec 5")]


def test_give_up_counts_its_chunk(fakeq, config, caplog):
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    rec = []
    config.set(pipeinfo=type("P", (), {"push": lambda self, s, u: rec.append((s, u))})())
    g = ItemSpec(1, "p", [[1, 2, 3, 4], [5]])
    marker = TaskTimedOut(retries=6, time_taken=1800.0)
    add_element(fakeq, g, [FakeJob([marker]), FakeJob(pending=True)])
    assert poll(fakeq, 1) == ([marker], g, -1)
    assert g.tot_returned == 4
    assert rec == [("exception", {"exception": "WARNING: 4 tasks timedout"})]
    assert any(m.startswith("4 Task(s) timed out: %r; TID: 0/1" % g) for m in messages(caplog))
    # unchunked: the whole count
    b = Bodrin(0, 1, [1, 2, 3])
    add_element(fakeq, b, [FakeJob([marker])])
    assert poll(fakeq, 0) == ([marker], b, 0) and b.tot_returned == 3


def test_more_results_than_expected(fakeq, monkeypatch):
    order = []
    monkeypatch.setattr(local, "reset_xengine_ctx", lambda: order.append("reset"))
    add_element(fakeq, Bodrin(0, 0, [1]), [FakeJob([1, 2])])
    with pytest.raises(Exception) as ei:
        poll(fakeq, 0)
    assert type(ei.value) is Exception and order == ["reset"]
    assert str(ei.value).startswith("Got more results than expectedtid:1 -- [1, [], ")


@pytest.mark.parametrize("exc, reset", [(KeyError("k"), True), (KeyboardInterrupt(), False)])
def test_failed_wait_job(fakeq, monkeypatch, exc, reset):
    resets = []
    monkeypatch.setattr(local, "reset_xengine_ctx", lambda: resets.append(1))
    add_element(fakeq, Bodrin(0, 0, [1]), [FakeJob(exc=exc)])
    with pytest.raises(type(exc)):
        poll(fakeq, 0)
    assert resets == ([1] if reset else []) and len(fakeq.runqueue[0][0][4]) == 1


def test_stopped_work_leaves_the_queue(fakeq):
    # every wait gave up because work was stopped: nothing can answer any more
    g = ItemSpec(1, "p", [[1, 2], [3]])
    add_element(fakeq, g, [FakeJob([10, 20]), FakeJob(None)])
    b = Bodrin(0, 0, [4])
    add_element(fakeq, b, [FakeJob(None)])
    assert fakeq.get_all(stoptime=None) == ([([10, 20], g)], False)
    assert fakeq.empty() and g.tot_returned == 3 and b.tot_returned == 1
    assert fakeq.get_next(stoptime=None) == (None, None)


def test_pending_rspecs(fakeq):
    g = ItemSpec(1, "p", [[1, 2], [3, 4, 5]])
    add_element(fakeq, g, [FakeJob([1, 2]), FakeJob(pending=True)])
    done = Bodrin(0, 0, [1])
    add_element(fakeq, done, [FakeJob([1])])
    poll(fakeq, 1)
    poll(fakeq, 0)
    assert fakeq.get_all_pending_rspecs() == [g]


# ------------------------------------------------------------------ retrieval

def test_get_all_merges_and_sorts(fakeq):
    specs = {}
    for ttype, key in [(99, 2), (0, 1), (99, 0), (0, 0), (99, 1)]:
        specs[ttype, key] = s = Bodrin(ttype, key, [key])
        add_element(fakeq, s, [FakeJob(["r%s%s" % (ttype, key)])])
    g = ItemSpec(1, "p", [[1], [2], [3]])
    add_element(fakeq, g, [FakeJob(["a"]), FakeJob(["b"]), FakeJob(["c"])])
    replies, exceeded = fakeq.get_all(stoptime=later())
    assert not exceeded
    assert [(r, s.ttype, s.paramkey) for r, s in replies] == [
        (["r00"], 0, 0), (["r01"], 0, 1), (["a", "b", "c"], 1, "p"),
        (["r990"], 99, 0), (["r991"], 99, 1), (["r992"], 99, 2)]


def test_get_all_without_stop_time_and_on_empty(fakeq):
    assert fakeq.get_all() == ([], False)
    b = Bodrin(0, 0, [1])
    add_element(fakeq, b, [FakeJob([1])])
    assert fakeq.get_all() == ([], True)
    assert fakeq.runqueue_len() == 1


def test_stop_time_after_two_replies(fakeq, monkeypatch):
    a, b, c = Bodrin(0, 1, [1]), Bodrin(0, 0, [1]), Bodrin(0, 2, [1])
    for s in (a, b):
        add_element(fakeq, s, [FakeJob([s.paramkey])])
    add_element(fakeq, c, [FakeJob(pending=True)])
    fakeq.timeout = 0.2
    replies, exceeded = fakeq.get_all(stoptime=time.time() + 0.1)
    assert exceeded and replies == [([0], b), ([1], a)] and fakeq.runqueue_len() == 1


def test_get_next_serves_types_in_registry_order(fakeq, recorder):
    x, y = Bodrin(99, 0, [1]), Bodrin(0, 0, [1])
    add_element(fakeq, x, [FakeJob([1])])
    add_element(fakeq, y, [FakeJob([2])])
    assert fakeq.get_next() == ([2], y)
    assert fakeq.get_next() == ([1], x)
    assert fakeq.get_next() == (None, None)
    assert recorder.texts("models_completed") == [repr([1]), repr([1])]


# ------------------------------------------------------------------ stop and clean-up

def test_stop_and_cleanup(recorder, caplog):
    q = thread.ThreadingTaskQueue(get_all_task_types(), None)
    freed = []
    q.async_free = freed.append
    e1 = add_element(q, Bodrin(0, 0, [1, 2]), [FakeJob(pending=True), FakeJob(pending=True)])
    e2 = add_element(q, Bodrin(99, 0, [1]), [FakeJob(pending=True)])
    q.cleanup()
    q.cleanup()
    assert freed == e1[1] + e2[1] + e1[1] + e2[1] and q.runqueue_len() == 2
    freed.clear()
    pool = q.poll_pool
    caplog.set_level(logging.DEBUG, logger=LOCAL)
    q.stop()
    assert freed == e1[1] + e2[1] and q.runqueue_len() == 0 and not q.is_running()
    assert (q.runqueue, q.func_registry, q.stopped) == ({}, {}, True)
    with pytest.raises(ValueError):
        pool.apply_async(len, ([],))
    caplog.clear()
    freed.clear()
    q.stop()
    assert messages(caplog) == ["XEngine Cleanup called", "XEngine TQ STOPPED",
                                "XEngine TaskQueue is already stopped"] and freed == []
    with pytest.raises(AssertionError, match="^Taskqueue is already terminated$"):
        q.get_next()
    with pytest.raises(AssertionError, match="^Taskqueue is already terminated$"):
        q.enqueue([Bodrin(0, 0, [1])])
    assert q.get_all() == ([], False) and q.get_all_pending_rspecs() == []


def test_thread_queue_cancels_futures():
    q = thread.ThreadingTaskQueue(get_all_task_types(), None)
    try:
        fs = [Freed("a"), Freed("b")]
        one = Freed("c")
        assert q.async_free(fs) is None and q.async_free(one) is None
        assert [f.cancelled for f in fs + [one]] == [1, 1, 1]
    finally:
        q.stop()


def test_secrets_never_logged_or_pushed(fakeq, config, recorder, caplog):
    caplog.set_level(1)
    config.set(backend_opts={"user": "U", "password": "pw-VERY-secret-42"})
    snap = {k: v for k, v in vars(config).items() if k != "xengine_opts"}
    g = ItemSpec(99, 1, [[((snap, xe_work.square), (2,))]])
    b = Bodrin(99, 0, [((snap, xe_work.square), (3,))])
    fakeq.enqueue([g, b])
    replies, _ = fakeq.get_all(stoptime=later())
    assert sorted(r for r, _ in replies) == [[4], [9]]
    texts = [r.getMessage() for r in caplog.records] + [repr(e) for e in recorder.events]
    assert texts and not [t for t in texts if "pw-VERY-secret-42" in t]
    assert any("********" in t for t in texts)
