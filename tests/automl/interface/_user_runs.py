"""User programs run in a fresh interpreter, step by step: the program prints a line
"STEP <name>" at each point where the test looks at the server, and waits for a line on its
standard input before it goes on. Every wait of the test has a hard time-out, so that a
program that hangs fails the test instead of holding the run, and the program is killed
when the test leaves."""
import json
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

# the program's prelude: the user's login, a step function and generated data
PRELUDE = '''
import json, os, sys, time
import numpy as np
import pandas as pd
import vek

LOGIN = json.loads(os.environ["VEK_TEST_LOGIN"])


def step(name):
    print("STEP", name, flush=True)
    sys.stdin.readline()


def connect():
    vek.connect(LOGIN["user"], LOGIN["password"], host=LOGIN["host"], port=LOGIN["port"],
                service_name=LOGIN["service_name"], automl=True)


def data(n=2000, seed=0, **extra):
    rng = np.random.RandomState(seed)
    a, b, c = (np.round(rng.normal(size=n), 4) for _ in range(3))
    t = (a + 0.5 * b + 0.3 * rng.normal(size=n) > 0).astype(int)
    df = pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "C": c, "T": t})
    for k, v in extra.items():
        df[k] = v(df) if callable(v) else v
    return df
'''


class Load:
    """The other work of a loaded machine: `n` processes that spin on two of the CPUs this
    process may use; `pin` (a pre-exec function) puts a program on the same two, so that it
    gets a small share of them. The server is not held to them."""

    def __init__(self, n=6):
        self.cpus = set(sorted(os.sched_getaffinity(0))[-2:])
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                       preexec_fn=self.pin) for _ in range(n)]

    def pin(self):
        os.sched_setaffinity(0, self.cpus)

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait(timeout=30)


class UserRun:
    """A user program under way: `until(step)` waits for the program to reach a step (and
    returns the lines it printed before it), `go()` lets it go on, `finish()` waits for its
    end and returns (exit code, standard output, standard error)."""

    def __init__(self, code, login, env_extra=None, cwd=None, load=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        env["VEK_TEST_LOGIN"] = json.dumps(login)
        env["PYTHONUNBUFFERED"] = "1"
        env.update(env_extra or {})
        source = PRELUDE + "\n" + textwrap.dedent(code)
        self.proc = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env, cwd=cwd, preexec_fn=load.pin if load else None)
        self.lines = []
        self.err = []
        self._out = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc.stdout, self._out, self.lines),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, None, self.err),
                         daemon=True).start()

    @staticmethod
    def _read(stream, q, keep):
        for line in stream:
            keep.append(line)
            if q is not None:
                q.put(line)
        if q is not None:
            q.put(None)

    def until(self, step, timeout=120):
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise AssertionError("no step %r within %s s; output:\n%s\n%s"
                                     % (step, timeout, "".join(self.lines), "".join(self.err)))
            try:
                line = self._out.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.proc.wait(timeout=30)
                raise AssertionError("the program ended (exit code %s) before step %r:\n%s\n%s"
                                     % (self.proc.returncode, step, "".join(self.lines),
                                        "".join(self.err)))
            if line.strip() == "STEP " + step:
                return seen
            seen.append(line)

    def go(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def finish(self, timeout=120):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the program did not end within %s s; output:\n%s\n%s"
                                 % (timeout, "".join(self.lines), "".join(self.err)))
        deadline = time.monotonic() + 10
        while self._out.qsize() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # the readers take the last lines
        return self.proc.returncode, "".join(self.lines), "".join(self.err)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def run_program(code, login, timeout=240, env_extra=None, cwd=None):
    """Runs a program without steps to its end: (exit code, standard output, standard error)."""
    run = UserRun(code, login, env_extra=env_extra, cwd=cwd)
    try:
        return run.finish(timeout=timeout)
    finally:
        run.kill()


def schema_objects(admin, user):
    """The user's tables, views and mining models, by kind, as the server's catalogue lists
    them (through the admin connection: nothing of the user's sessions runs for it)."""
    out = {}
    for kind, sql in (("table", "select tablename from pg_tables where schemaname = %s"),
                      ("view", "select viewname from pg_views where schemaname = %s"),
                      ("model", "select model_name from tarvex.mining_models where owner = %s")):
        out[kind] = sorted(r[0] for r in admin.execute(sql, (user,)).fetchall())
    return out


def settled_objects(admin, user, expected, wait=20.0):
    """The user's objects once they equal `expected`, or after `wait` seconds (the server's
    sweeper ends what an ended session left within a few seconds)."""
    deadline = time.monotonic() + wait
    while True:
        now = schema_objects(admin, user)
        if now == expected or time.monotonic() > deadline:
            return now
        time.sleep(0.5)
