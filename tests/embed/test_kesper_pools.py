"""Pools of the client runner: task order and indexes, the first failing task, worker
sessions, the plotting lock, Ctrl+C around and after a pool run, text functions in worker
processes, and keywords that collide with the worker's own parameters."""
import functools
import os
import pickle
import signal
import threading
import time

import matplotlib.pyplot as plt
import pandas as pd
import pytest

from _cloud import cloud, fn, k, mt, pool, query, user_scripts  # noqa: F401

ev = fn("__eval")
run_parallel = fn("__run_parallel")
run_multithread = fn("__run_multithread")
worker = fn("__worker")


@pytest.fixture(autouse=True)
def sigint_restored():
    before = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, before)


def index_of(i):
    return (i, os.getpid())


def fail_on_two_and_three(i):
    if i == 3:
        raise ValueError("task 3")
    if i == 2:
        time.sleep(0.3)      # finishes after task 3 has failed
        raise ValueError("task 2")
    return i


# ------------------------------------------------------------------ order, errors

@pytest.mark.parametrize("threaded", [True, False])
def test_index_run_calls_one_to_n_in_order(cloud, threaded):
    out = ev("zeq$IdxEval", None, index_of, None, times=5, parallel=3,
             func_param={"threaded": threaded})
    assert [i for i, _ in out] == [1, 2, 3, 4, 5]
    pids = {p for _, p in out}
    assert (pids == {os.getpid()}) is threaded


@pytest.mark.parametrize("threaded", [True, False])
def test_first_failing_task_in_order_is_raised(cloud, threaded):
    with pytest.raises(ValueError, match="^task 2$"):
        ev("zeq$IdxEval", None, fail_on_two_and_three, None, times=4, parallel=4,
           func_param={"threaded": threaded})
    assert k.__embedded_parallel__ is False
    assert signal.getsignal(signal.SIGINT) is k.cus_sigint_handler


def test_empty_task_list_gives_empty_list_and_installs_the_handler():
    part = functools.partial(worker, func=index_of, graphics=False, special_args={}, times=True)
    assert run_multithread(part, [], 2, None) == []
    assert signal.getsignal(signal.SIGINT) is k.cus_sigint_handler


# ------------------------------------------------------------------ Ctrl+C

def test_sigint_ignored_during_a_run_handler_after(cloud):
    seen = []

    def probe(i):
        seen.append(signal.getsignal(signal.SIGINT))
        return i
    ev("zeq$IdxEval", None, probe, None, times=2, parallel=2)
    assert seen == [signal.SIG_IGN] * 2
    assert signal.getsignal(signal.SIGINT) is k.cus_sigint_handler


def test_pool_failure_leaves_the_handler_installed(monkeypatch):
    def broken():
        raise RuntimeError("no workers")
    monkeypatch.setattr(k.zul, "init_all_workers", broken)
    with pytest.raises(RuntimeError, match="no workers"):
        run_parallel(functools.partial(worker, func=index_of, graphics=False, special_args={},
                                       times=True), [1], 1, True)
    assert signal.getsignal(signal.SIGINT) is k.cus_sigint_handler
    assert k.__embedded_parallel__ is False


def test_real_sigint_after_a_run_prints_and_interrupts(cloud, capsys):
    ev("zeq$IdxEval", None, index_of, None, times=1, parallel=1)
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)        # the handler runs at the next bytecode boundary
    assert capsys.readouterr().out == "Received Ctrl+C (2) ..\n"


# ------------------------------------------------------------------ sessions

def test_thread_workers_pull_over_their_own_sessions(cloud):
    x = mt.push(pd.DataFrame({"A": range(8)}))
    main_sid = query("select sys_context('USERENV', 'SID') from dual")[0][0]
    barrier = threading.Barrier(4, timeout=60)

    def f(d):
        barrier.wait()       # all four chunks are being worked on at once
        sid = query("select sys_context('USERENV', 'SID') from dual")[0][0]
        return [(threading.get_ident(), sid)]
    out = ev("zeq$RowEval", x, f, None, rows=2, parallel=4)
    pairs = list(out.itertuples(index=False, name=None))
    threads = {t for t, _ in pairs}
    sids = {s for _, s in pairs}
    assert len(threads) == 4 and len(sids) == 4 and main_sid not in sids
    # every session went back to the pool
    assert pool().busy == 0
    assert mt._get_conn() is not None and query("select 1 from dual") == [(1,)]


def test_sessions_return_after_a_failed_thread_run(cloud):
    x = mt.push(pd.DataFrame({"A": range(6)}))

    def f(d):
        if d[0, 0] == 0:
            raise ValueError("first chunk")
        return d
    with pytest.raises(ValueError, match="first chunk"):
        ev("zeq$RowEval", x, f, None, rows=2, parallel=3)
    assert pool().busy == 0


# ------------------------------------------------------------------ plots in threads

def test_calls_with_plots_never_overlap(cloud):
    x = mt.push(pd.DataFrame({"A": range(8)}))
    active = []
    overlaps = []

    def f(d):
        active.append(1)
        if len(active) > 1:
            overlaps.append(len(active))
        plt.figure()
        plt.plot(d[:, 0])
        time.sleep(0.05)
        active.pop()
        return int(d[:, 0].sum())
    out = ev("zeq$RowEval", x, f, None, rows=2, parallel=4, graphics=True,
             func_param={"threaded": True})
    assert overlaps == []
    assert [o.dat for o in out] == [1, 5, 9, 13]
    assert all(len(o.img) == 1 for o in out)
    assert plt.get_fignums() == []
    assert k.__thread_lock__ is None


@pytest.mark.parametrize("where", ["function", "rendering"])
def test_failure_in_a_thread_run_with_plots_releases_the_lock(cloud, monkeypatch, where):
    x = mt.push(pd.DataFrame({"A": range(6)}))

    def f(d):
        plt.figure()
        plt.plot([1, 2])
        if where == "function" and d[0, 0] == 2:
            raise ValueError("drawing failed")
        return 1
    if where == "rendering":
        def bad_png(index):
            raise ValueError("drawing failed")
        monkeypatch.setattr(k, "__get_png_bytes", bad_png)
    # the run happens in this (main) thread; a watchdog frees a waiting worker after 30 s
    done = threading.Event()
    hung = []

    def watchdog():
        if done.wait(30):
            return
        hung.append(True)
        while not done.wait(0.1):
            lock = k.__thread_lock__
            if lock is not None and lock.locked():
                lock.release()
    w = threading.Thread(target=watchdog)
    w.start()
    try:
        with pytest.raises(ValueError, match="^drawing failed$"):
            ev("zeq$RowEval", x, f, None, rows=2, parallel=3, graphics=True,
               func_param={"threaded": True})
    finally:
        done.set()
        w.join()
    assert hung == [], "the run waited on the plotting lock"
    assert k.__embedded_parallel__ is False and k.__thread_lock__ is None


# ------------------------------------------------------------------ processes

def test_text_function_runs_in_worker_processes(cloud):
    x = mt.push(pd.DataFrame({"A": [1.0, 2.0, 3.0, 4.0]}))
    text = "def f(d, k):\n    import os\n    return [(float(d.sum()) * k, os.getpid())]"
    out = ev("zeq$RowEval", x, text, None, rows=2, parallel=2, func_param={"threaded": False, "k": 2})
    assert out[0].tolist() == [6.0, 14.0]
    assert os.getpid() not in set(out[1])
    # the temporary script went with the call
    assert user_scripts() == set()


def test_worker_pickles_by_reference():
    part = functools.partial(worker, func=index_of, graphics=False, special_args={}, times=True)
    again = pickle.loads(pickle.dumps(part))
    assert again.func is k.__worker
    assert again(7) == (7, os.getpid())


# ------------------------------------------------------------------ colliding keywords

@pytest.mark.parametrize("call, name, msg", [
    ("zeq$IdxEval", "func", "functools.partial() got multiple values for keyword argument 'func'"),
    ("zeq$IdxEval", "graphics",
     "functools.partial() got multiple values for keyword argument 'graphics'"),
    ("zeq$IdxEval", "special_args",
     "functools.partial() got multiple values for keyword argument 'special_args'"),
    ("zeq$IdxEval", "times", "functools.partial() got multiple values for keyword argument 'times'"),
    ("zeq$IdxEval", "dat", "__worker() got multiple values for argument 'dat'"),
    ("zeq$RowEval", "times", "__worker() got multiple values for argument 'times'"),
])
def test_user_keyword_named_like_a_worker_parameter(cloud, call, name, msg):
    calls = []
    x = mt.push(pd.DataFrame({"A": [1]})) if call == "zeq$RowEval" else None
    kw = dict(rows=1) if call == "zeq$RowEval" else dict(times=2)
    with pytest.raises(TypeError) as e:
        ev(call, x, lambda *a, **b: calls.append(1), None, parallel=2, func_param={name: 1}, **kw)
    assert str(e.value) == msg and calls == []
    assert k.__embedded_parallel__ is False


# ------------------------------------------------------------------ the weighted thread pool

def test_heaviest_tasks_start_first_results_in_task_order():
    from vek.embed.utils import ModifiedThreadPoolExecutor
    started = []

    def task(a):
        started.append(a)
        if a == "b":
            raise KeyError("b")
        return a.upper()
    with ModifiedThreadPoolExecutor(1) as ex:
        it = ex.map(task, ["a", "b", "c", "d"], weights=[1, 5, 9, 5])
    assert started == ["c", "b", "d", "a"]
    assert next(it) == "A"
    with pytest.raises(KeyError):
        next(it)


def test_group_weights_reach_thread_map_not_process_pool(monkeypatch):
    seen = {}

    class Pool:
        def __init__(self, n, initializer=None):
            seen["n"] = n

        def __enter__(self):
            return self

        def __exit__(self, *a):
            return False

        def map(self, f, args, **kw):
            seen["kw"] = kw
            return iter([f(a) for a in args])
    monkeypatch.setattr(k, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(k, "ProcessPoolExecutor", Pool)
    assert run_parallel(str, [1, 2], 2, True, [2, 1]) == ["1", "2"]
    assert seen == {"n": 2, "kw": {"weights": [2, 1]}}
    assert run_parallel(str, [1, 2], 3, False, [2, 1]) == ["1", "2"]
    assert seen == {"n": 3, "kw": {}}
