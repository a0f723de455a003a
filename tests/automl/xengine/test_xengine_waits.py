"""Bounded waits: the process engine's wait on one map and the thread engine's wait future
by future."""
import concurrent.futures
import logging
import multiprocessing
import threading

import pytest

import xe_work

from vek.automl.xengine import core as xcore
from vek.automl.xengine import local, thread
from vek.automl.xengine.bodrin import TaskTimedOut

GET_FUTURE = getattr(thread, "__get_async_future")


class Clock:
    """A clock that advances `step` seconds on every reading."""

    def __init__(self, step):
        self.t, self.step = 1000.0, step

    def time(self):
        self.t += self.step
        return self.t


class Result:
    """An asynchronous result whose `get` times out `misses` times (or always)."""

    def __init__(self, misses, value="v", exc=None, on_get=None):
        self.misses, self.value, self.exc, self.gets, self.on_get = misses, value, exc, 0, on_get

    def get(self, timeout):
        self.gets += 1
        if self.on_get:
            self.on_get(self.gets)
        if self.misses is True or self.gets <= self.misses:
            raise multiprocessing.TimeoutError()
        if self.exc:
            raise self.exc
        return self.value


class Future(Result):
    """The same for the thread engine's futures."""

    def __init__(self, misses, value="v", exc=None, done=False, on_get=None):
        super().__init__(misses, value, exc, on_get)
        self.is_done, self.cancels = done, 0

    def result(self, timeout):
        try:
            return self.get(timeout)
        except multiprocessing.TimeoutError:
            raise concurrent.futures.TimeoutError() from None

    def done(self):
        return self.is_done

    def cancelled(self):
        return False

    def exception(self, timeout=None):
        return None

    def cancel(self):
        self.cancels += 1
        return True


def msgs(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


@pytest.mark.parametrize("misses, max_retries, gets, outcome", [
    (0, 5, 1, "v"),
    (3, 5, 4, "v"),
    (True, 0, 1, 1),
    (True, 5, 6, 6),
])
def test_process_wait_tries(caplog, misses, max_retries, gets, outcome):
    caplog.set_level(logging.DEBUG)
    r = Result(misses)
    out = local.parallel_exec_wait(r, 0.01, max_retries)
    assert r.gets == gets
    if outcome == "v":
        assert out == "v" and not msgs(caplog, "vek.automl")
    else:
        [m] = out
        assert type(m) is TaskTimedOut and m.retries == outcome
        assert msgs(caplog, "vek.automl") == [
            "Max retries reached: %d; total wait time: %s minutes" % (outcome, m.time_taken // 60)]


def test_process_wait_minutes_are_a_float(monkeypatch, caplog):
    caplog.set_level(logging.WARNING)
    monkeypatch.setattr(local, "time", Clock(300.0))   # every try takes 300 s
    [m] = local.parallel_exec_wait(Result(True), 300, 5)
    assert (m.retries, m.time_taken) == (6, 1800.0)
    assert msgs(caplog, "vek.automl") == ["Max retries reached: 6; total wait time: 30.0 minutes"]


def test_process_wait_stops_with_work(monkeypatch):
    assert xcore.can_work()
    xcore.stop_all_work()
    r = Result(True)
    assert local.parallel_exec_wait(r, 0.01, 5) is None and r.gets == 0
    xcore._work.set()
    # work stopped while the second try waits: None after that try ...
    r = Result(True, on_get=lambda n: n == 2 and xcore.stop_all_work())
    assert local.parallel_exec_wait(r, 0.01, 5) is None and r.gets == 2
    xcore._work.set()
    # ... unless it was the last one allowed
    r = Result(True, on_get=lambda n: n == 2 and xcore.stop_all_work())
    [m] = local.parallel_exec_wait(r, 0.01, 1)
    assert type(m) is TaskTimedOut and r.gets == 2


def test_process_wait_raises_work_errors():
    r = Result(0, exc=KeyError("in worker"))
    with pytest.raises(KeyError):
        local.parallel_exec_wait(r, 0.01, 5)
    assert r.gets == 1


def test_process_wait_on_a_real_pool():
    with multiprocessing.get_context("fork").Pool(1) as pool:
        ro = local.parallel_exec(abs, [-1, -2], pool)
        assert local.parallel_exec_wait(ro, 5, 0) == [1, 2]
        slow = pool.map_async(xe_work.nap, [5])
        [m] = local.parallel_exec_wait(slow, 0.05, 1)
        assert m.retries == 2 and m.time_taken >= 0.1
        pool.terminate()


# ------------------------------------------------------------------ thread waits

def test_thread_wait_one_future(caplog):
    caplog.set_level(logging.INFO)
    f = Future(0)
    assert GET_FUTURE(f, 0.01, 5) == ("v", False) and f.gets == 1
    f = Future(5)                       # answers on the sixth and last try
    assert GET_FUTURE(f, 0.01, 5) == ("v", True)
    f = Future(True)
    value, exhausted = GET_FUTURE(f, 0.01, 0)
    assert exhausted and value.retries == 1 and f.gets == 1 and f.cancels == 1
    f = Future(True, done=True)         # done between its last time-out and the give-up
    caplog.clear()
    value, _ = GET_FUTURE(f, 0.01, 1)
    assert type(value) is TaskTimedOut and f.cancels == 0
    assert not [m for m in msgs(caplog, "vek.automl.xengine.thread") if m.startswith("Task timed out after")]


def test_thread_wait_list_lowers_tries(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(thread, "time", Clock(240.0))   # every try takes 240 s
    fs = [Future(0, "a"), Future(True), Future(1, "c"), Future(True), Future(0, "e")]
    out = thread.parallel_wait_thr(fs, 240, 5)
    assert out[0] == "a" and out[2] == "c" and out[4] == "e"
    assert (out[1].retries, out[1].time_taken, out[3].retries, out[3].time_taken) == (6, 1440.0, 2, 480.0)
    assert [f.gets for f in fs] == [1, 6, 2, 2, 1]
    assert [f.cancels for f in fs] == [0, 1, 0, 1, 0]
    assert msgs(caplog, "vek.automl.xengine.thread") == [
        "Max retries reached: 6; total wait time: 24.0 minutes",
        "Task timed out after 1440.0 wall-clock secs, cancelling",
        "Max retries reached: 2; total wait time: 8.0 minutes",
        "Task timed out after 480.0 wall-clock secs, cancelling"]


def test_thread_wait_without_work_and_errors():
    xcore.stop_all_work()
    fs = [Future(0), Future(0)]
    assert thread.parallel_wait_thr(fs, 0.01, 5) == [None, None]
    assert [f.gets for f in fs] == [0, 0] and [f.cancels for f in fs] == [0, 0]
    xcore._work.set()
    assert thread.parallel_wait_thr([], 0.01, 5) == []
    fs = [Future(0, exc=ValueError("call failed")), Future(0)]
    with pytest.raises(ValueError, match="call failed"):
        thread.parallel_wait_thr(fs, 0.01, 5)
    assert fs[1].gets == 0


def test_thread_wait_tells_a_calls_own_timeout_error():
    with concurrent.futures.ThreadPoolExecutor(1) as ex:
        def late():
            raise TimeoutError("the call's own")
        [f] = thread.parallel_exec_thr(lambda _: late(), [None], ex)
        concurrent.futures.wait([f])
        with pytest.raises(TimeoutError, match="the call's own"):
            thread.parallel_wait_thr([f], 0.01, 5)


def test_thread_wait_on_real_futures():
    gate, started = threading.Event(), threading.Event()
    ran = []
    with concurrent.futures.ThreadPoolExecutor(1) as ex:
        fs = thread.parallel_exec_thr(lambda x: (started.set(), gate.wait(5), ran.append(x), x)[3], [1, 2, 3], ex)
        assert started.wait(5)
        assert len(fs) == 3 and all(isinstance(f, concurrent.futures.Future) for f in fs)
        out = thread.parallel_wait_thr(fs, 0.02, 1)
        assert [type(o) for o in out] == [TaskTimedOut] * 3
        assert [o.retries for o in out] == [2, 2, 2]
        assert not fs[0].cancelled() and fs[1].cancelled() and fs[2].cancelled()
        gate.set()
    assert ran == [1]
    # a cancelled future raises its cancellation error in a wait
    with pytest.raises(concurrent.futures.CancelledError):
        GET_FUTURE(fs[1], 0.01, 1)
