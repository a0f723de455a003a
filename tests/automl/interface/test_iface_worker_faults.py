"""AutoML stages on the process engine while one of its workers is killed, stopped or cannot
run a task: a user program (an AutoML connect, pushed data, one stage or a Pipeline) runs in
a subprocess with a hard time-out; the test finds the engine's worker processes among the
program's descendants and strikes one of them. The program must end within a bound, with a
result or a clear error, never abort, and leave no process behind."""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from _user_runs import settled_objects

PROGRAM = textwrap.dedent('''
    import json, os, sys, time
    import numpy as np, pandas as pd
    import vek, vek.automl
    import vek.automl.interface.vek as iface
    user, password, host, port, service, stage, rows, budget, kind = sys.argv[1:10]
    budget = None if budget == "none" else float(budget)
    if len(sys.argv) > 10:
        # the run's progress, for a test that strikes at a moment it logs
        import logging
        logging.basicConfig(stream=sys.stderr, format="LOG %(created).3f %(message)s")
        logging.getLogger("vek.automl").setLevel(logging.INFO)
    slow = float(os.environ.get("SLOW_POOL_START") or 0)
    if slow:
        # a machine so loaded that the engine's pool takes seconds to start: the program says
        # STARTING once the pool's workers run, and the start ends `slow` seconds later
        import multiprocessing.context
        import vek.automl.xengine.thread as thread_engine
        def slowly(make):
            def start(*args, **kw):
                pool = make(*args, **kw)
                print("STARTING", flush=True)
                time.sleep(slow)
                return pool
            return start
        multiprocessing.context.BaseContext.Pool = slowly(multiprocessing.context.BaseContext.Pool)
        thread_engine.ThreadPoolExecutor = slowly(thread_engine.ThreadPoolExecutor)
    vek.connect(user, password, host=host, port=int(port), service_name=service, automl=True)
    iface._xengine = kind
    if kind in ("fork", "forkserver", "spawn"):
        # the start method named in the engine options too, as a user of "local" would
        from vek.automl.core import get_config
        get_config().xengine_opts["spawn_type"] = kind
    if stage.startswith("badlogin-"):
        # the login the engine hands its new workers no longer works (a password changed
        # on the server meanwhile, say): they start without a session
        from vek.automl.core import get_config
        get_config().backend_opts["pswd"] = "not-the-password"
        stage = stage[len("badlogin-"):]
    rng = np.random.RandomState(0)
    n = int(rows)
    df = pd.DataFrame({"F%d" % i: np.round(rng.normal(size=n), 4) for i in range(6)})
    df["T"] = ((df.F0 + 0.5 * df.F1 + 0.5 * rng.normal(size=n)) > 0).astype(int)
    df.insert(0, "ID", np.arange(1, n + 1))
    d = vek.push(df)
    X, y = d[["ID"] + ["F%d" % i for i in range(6)]], d["T"]
    kw = dict(mining_function="classification", parallel=2)
    print("GO", flush=True)
    t0 = time.time()
    try:
        if stage == "pipeline":
            p = vek.automl.Pipeline(**kw, **json.loads(os.environ.get("PIPELINE_OPTIONS", "{}")))
            p.fit(X, y, case_id="ID", time_budget=budget)
            out = (p.selected_model_, p.train_score_)
        elif stage == "selection":
            out = vek.automl.AlgorithmSelection(**kw).select(X, y, case_id="ID", time_budget=budget)
        elif stage == "sampling":
            out = vek.automl.ModelSelection(**kw).select(X, y, case_id="ID", time_budget=budget)
        elif stage == "features":
            out = vek.automl.FeatureSelection(**kw).reduce("glm", X, y, case_id="ID",
                                                           time_budget=budget)
        else:
            out = vek.automl.ModelTuning(**kw).tune("dt", X, y, case_id="ID", time_budget=budget)
        print("RESULT", repr(out)[:300], flush=True)
        code = 0
    except Exception as e:
        print("ERROR %s: %s" % (type(e).__name__, e), flush=True)
        code = 3
    print("SECONDS %.1f" % (time.time() - t0), flush=True)
    vek.disconnect()
    sys.exit(code)
''')


def _stat(pid):
    """(parent pid, start time) of a live process, or None (gone or a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] == "Z":
        return None
    return int(fields[1]), int(fields[19])


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def descendants(root):
    """{pid: start time} of every live descendant of `root`."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st:
                parents[int(name)] = st
    found, todo = {}, [root]
    while todo:
        p = todo.pop()
        for pid, (ppid, start) in parents.items():
            if ppid == p and pid not in found:
                found[pid] = start
                todo.append(pid)
    return found


def engine_workers(root):
    """The pool's worker processes among the descendants of `root` (not the helpers of
    multiprocessing: its resource tracker and fork server)."""
    helpers = ("from multiprocessing.resource_tracker import", "from multiprocessing.forkserver import")
    return sorted(pid for pid in descendants(root) if not any(h in _cmdline(pid) for h in helpers))


class Run:
    """The user program in a subprocess of its own session, its output read as it comes."""

    def __init__(self, cred, stage, rows, budget, kind, log=False, pipeline=None, slow_start=0):
        args = [sys.executable, "-c", PROGRAM, cred["user"], cred["password"], cred["host"],
                str(cred["port"]), cred["service_name"], stage, str(rows), str(budget), kind]
        if log:
            args.append("log")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                   PYTHONWARNINGS="ignore", PIPELINE_OPTIONS=json.dumps(pipeline or {}),
                   SLOW_POOL_START=str(slow_start))
        self.struck_at = None
        self.user = cred["user"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, start_new_session=True)
        self.seen = {}
        self.lines = []
        self.err = []
        self.out = queue.Queue()
        # the pipes are read on threads: a process left behind that holds them open cannot
        # hold the test
        threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True).start()
        errq = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc.stderr, errq), daemon=True).start()
        self.errq = errq

    @staticmethod
    def _read(pipe, into):
        for line in pipe:
            into.put(line.rstrip("\n"))

    def _drain(self):
        while True:
            try:
                self.lines.append(self.out.get_nowait())
            except queue.Empty:
                break
        while True:
            try:
                self.err.append(self.errq.get_nowait())
            except queue.Empty:
                break

    def wait_for(self, word, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.out.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            self.lines.append(line)
            if line.startswith(word):
                return time.time()
        self._drain()
        pytest.fail("the program never said %s: %s" % (word, self.lines))

    def logged(self, pattern, timeout):
        """The time at which the program logged a line that matches `pattern`."""
        import re
        end = time.time() + timeout
        while time.time() < end:
            self._drain()
            if any(re.search(pattern, line) for line in self.err):
                return time.time()
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self._drain()
        pytest.fail("the program never logged %r: %s" % (pattern, self.report()))

    def workers(self, least=1, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            self.seen.update(descendants(self.proc.pid))
            found = engine_workers(self.proc.pid)
            if len(found) >= least:
                return found
            time.sleep(0.1)
        return []

    def report(self):
        self._drain()
        return "\n".join(self.lines) + "\n" + "\n".join(self.err)[-3000:] + repr(
            [(p, _cmdline(p)[:60]) for p in descendants(self.proc.pid)])

    def strike(self, sig, timeout=20):
        """Sends `sig` to one worker of the engine; its pid, or None when no worker runs (one
        that ends as it is found, with its pool, is passed over)."""
        end = time.time() + timeout
        while True:
            found = self.workers(timeout=max(0.0, end - time.time()))
            if not found:
                return None
            for pid in found:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    continue
                self.struck_at = time.time()
                return pid

    def finish(self, timeout):
        """(exit code, output, error output, seconds waited), or a failed test when the program
        is still running after `timeout` seconds (it is killed then, with its processes)."""
        start = time.time()
        while time.time() < start + timeout and self.proc.poll() is None:
            self.seen.update(descendants(self.proc.pid))
            time.sleep(0.2)
        if self.proc.poll() is None:
            self.seen.update(descendants(self.proc.pid))
            self.kill_all()
            time.sleep(0.5)
            self._drain()
            pytest.fail("the program still ran %d s after the fault:\n%s\n%s"
                        % (timeout, "\n".join(self.lines), "\n".join(self.err)[-3000:]))
        waited = time.time() - start
        time.sleep(0.3)
        self._drain()
        return self.proc.returncode, "\n".join(self.lines), "\n".join(self.err), waited

    def left_behind(self):
        """The descendants seen during the run that still live (the same start time)."""
        time.sleep(1.0)
        return sorted(pid for pid, start in self.seen.items()
                      if _stat(pid) is not None and _stat(pid)[1] == start)

    def kill_all(self):
        """Kills the program and whatever it started: its processes seen alive (the same start
        time) and its process group."""
        for pid, start in list(self.seen.items()):
            st = _stat(pid)
            if st is not None and st[1] == start:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass


@pytest.fixture
def run_program(tarvex_user):
    runs = []

    def start(stage, rows=20000, budget="none", kind="fork", log=False, pipeline=None,
              slow_start=0):
        r = Run(tarvex_user, stage, rows, budget, kind, log=log, pipeline=pipeline,
                slow_start=slow_start)
        runs.append(r)
        return r
    yield start
    for r in runs:
        r.kill_all()


def check_ended(r, code, out, err):
    assert code != -signal.SIGABRT and code != 134, err[-3000:]
    assert r.left_behind() == [], (out, err[-3000:])


def killed_worker_ends_the_run(r, victim=None):
    """Kills a worker of the run `r` (unless `victim`, one already killed, is given): the run
    ends with a result, or with the clear error that names the worker and its exit code (at
    whatever moment it came)."""
    if victim is None:
        victim = r.strike(signal.SIGKILL)
    assert victim is not None, r.report()
    code, out, err, waited = r.finish(90)
    check_ended(r, code, out, err)
    assert "AssertionError" not in out, out
    if code == 3:
        assert "ERROR RuntimeError: Worker process %d ended (exit code -9) " % victim in out, out
    else:
        assert code == 0 and "RESULT" in out, (out, err[-3000:])


# (stage, seconds after the stage started): a worker killed while the stage runs
KILL_MOMENTS = [("selection", 2), ("sampling", 3), ("sampling", 12), ("features", 4),
                ("features", 6), ("tuning", 6), ("pipeline", 4), ("pipeline", 6)]
# rows of the table, where 20,000 make a stage shorter than its moment
KILL_ROWS = {("sampling", 12): 150000}


def struck_in_the_stage(run_program, stage, delay, sig, **kw):
    """A run of `stage` whose worker got `sig` `delay` seconds after the stage started, or
    earlier where the stage had already ended by then (a faster machine or product: the
    moment halves, twice at most): (the run, the struck worker)."""
    for d in (delay, delay / 2, delay / 4):
        r = run_program(stage, **kw)
        r.wait_for("GO", 120)
        time.sleep(d)
        victim = r.strike(sig)
        if victim is not None:
            return r, victim
        r.kill_all()
    pytest.fail("no worker ran %.1f s or less into the stage: %s" % (delay / 4, r.report()))


@pytest.mark.parametrize("stage,delay", KILL_MOMENTS)
def test_a_killed_worker_ends_the_stage_with_a_result_or_a_clear_error(run_program, stage, delay):
    r, victim = struck_in_the_stage(run_program, stage, delay, signal.SIGKILL,
                                    rows=KILL_ROWS.get((stage, delay), 20000))
    killed_worker_ends_the_run(r, victim)


# (stage, seconds after its tuning started): a worker killed while the tuning's trials run
TUNING_MOMENTS = [("tuning", 0.5), ("tuning", 3), ("pipeline", 0.5), ("pipeline", 3)]
# a Pipeline whose tuning lasts several seconds: a decision tree's, on every training row
# (the tuning of a sample, or of the linear models the data favours, ends within a second)
LONG_TUNING = {"algo_list": ["dt"], "adaptive_sampling": False}


def tuning_under_way(err, at):
    """Whether the run's log shows a tuning that had started and not yet ended at clock time
    `at` (its lines carry the time they were logged)."""
    started = ended = None
    for line in err.splitlines():
        m = re.match(r"LOG ([0-9.]+) (.*)", line)
        if not m or float(m.group(1)) > at:
            continue
        if m.group(2).startswith("Starting Hyperparameter Optimization"):
            started, ended = float(m.group(1)), None
        elif m.group(2).startswith("Total Number of Trials") and started is not None:
            ended = float(m.group(1))
    return started is not None and ended is None


@pytest.mark.parametrize("stage,delay", TUNING_MOMENTS)
def test_a_worker_killed_in_tuning_ends_the_run_naming_it(run_program, stage, delay):
    # the same clear error as at any other moment of a run, naming the dead worker and its exit
    # code (or a result, where the run did without the lost call)
    r = run_program(stage, log=True, pipeline=LONG_TUNING if stage == "pipeline" else None)
    r.wait_for("GO", 120)
    r.logged("Starting Hyperparameter Optimization", 180)
    time.sleep(delay)
    killed_worker_ends_the_run(r)
    # the worker was killed while the trials of the tuning ran
    assert tuning_under_way("\n".join(r.err), r.struck_at), (r.struck_at, r.report())


@pytest.mark.parametrize("sig,stage,delay", [(signal.SIGKILL, "features", 5),
                                             (signal.SIGKILL, "pipeline", 8),
                                             (signal.SIGSTOP, "features", 5),
                                             (signal.SIGSTOP, "pipeline", 8)])
def test_ctrl_c_after_a_struck_worker_ends_the_program(run_program, sig, stage, delay):
    r, _ = struck_in_the_stage(run_program, stage, delay, sig)
    time.sleep(1.0)
    os.kill(r.proc.pid, signal.SIGINT)
    code, out, err, waited = r.finish(30)
    check_ended(r, code, out, err)
    # ended by the interrupt, or by the fault before it came
    assert code in (0, 3, -signal.SIGINT, 1), (code, out, err[-3000:])


@pytest.mark.parametrize("kind", ["fork", "threading"])
def test_a_ctrl_c_while_the_pool_starts_ends_the_program(run_program, tarvex_admin, kind):
    # the pool takes seconds to start (a loaded machine); a process pool's worker is stopped
    # as it starts, then Ctrl+C comes before the start has ended: it is not lost, and the stopped
    # worker holds nothing
    r = run_program("pipeline", kind=kind, slow_start=8)
    r.wait_for("STARTING", 120)
    if kind == "fork":
        assert r.strike(signal.SIGSTOP) is not None, r.report()
    time.sleep(0.5)
    os.kill(r.proc.pid, signal.SIGINT)
    code, out, err, waited = r.finish(30)
    check_ended(r, code, out, err)
    assert code == -signal.SIGINT and "RESULT" not in out, (code, out, err[-3000:])
    nothing = {"table": [], "view": [], "model": []}
    assert settled_objects(tarvex_admin, r.user, nothing, wait=10) == nothing


def test_a_stopped_worker_is_given_up_at_the_budget(run_program):
    budget = 45
    r = run_program("pipeline", budget=budget)
    start = r.wait_for("GO", 120)
    time.sleep(10)
    assert r.strike(signal.SIGSTOP) is not None, r.report()
    code, out, err, waited = r.finish(budget + 30)
    check_ended(r, code, out, err)
    # the fit returns what it has by its budget and a small margin
    assert time.time() - start < budget + 20, out
    assert code == 0 and "RESULT" in out, (out, err[-3000:])


@pytest.mark.parametrize("kind", ["process", "Threading", "", "spark"])
def test_a_name_that_is_no_engine_kind_is_refused(run_program, kind):
    r = run_program("selection", rows=500, kind=kind)
    code, out, err, waited = r.finish(60)
    check_ended(r, code, out, err)
    assert code == 3 and "ERROR ValueError" in out, (out, err[-3000:])
    for name in ("'threading'", "'local'", "'fork'", "'forkserver'", "'spawn'"):
        assert name in out


@pytest.mark.parametrize("kind", ["threading", "local", "fork", "forkserver", "spawn"])
def test_every_engine_kind_runs_a_stage(run_program, kind):
    r = run_program("selection", rows=2000, kind=kind)
    code, out, err, waited = r.finish(120)
    check_ended(r, code, out, err)
    assert code == 0 and "RESULT" in out and "nan" not in out.lower(), (out, err[-3000:])


@pytest.mark.parametrize("kind", ["forkserver", "spawn"])
def test_a_pool_whose_workers_cannot_load_a_task_fails_at_once_naming_the_cause(run_program, kind):
    r = run_program("badlogin-selection", rows=2000, kind=kind)
    code, out, err, waited = r.finish(60)
    check_ended(r, code, out, err)
    assert code == 3 and "could not load its task (ValueError: No connection in main)" in out, out
    assert waited < 40, out
