"""A Pipeline fit under a time budget, run as a user's program in a process of its own: the
fit returns within its budget plus the overrun it may take (a tenth of the budget, at least
5 s), and the log says by how much it overran, as measured from the call to its return; an
explanation of the tuned model that would outlast that overrun is given up and the fit keeps
its model; a table of the run that another session locks mid-fit neither holds the fit past
twice that overrun (the statements still running then are cancelled, and the log says so)
nor keeps Ctrl+C from ending the program."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import psycopg
import pytest

# the user's program: connects with AutoML, makes the table D (ROWS rows of 20 features and
# a 0/1 target), then fits a Pipeline with the budget BUDGET (none when empty); it prints
# READY before the fit and FIT with the fit's own time after it, or FAILED with the error
PROGRAM = textwrap.dedent("""
    import faulthandler, json, logging, os, signal, sys, time
    faulthandler.register(signal.SIGUSR1, all_threads=True)   # the stacks of a hung program
    import numpy as np, pandas as pd
    import vek, vek.automl
    vek.connect(os.environ["U"], os.environ["P"], host=os.environ["H"], port=int(os.environ["PT"]),
                service_name=os.environ["S"], automl=True)
    n = int(os.environ["ROWS"])
    rng = np.random.RandomState(3)
    df = pd.DataFrame({"F%d" % i: np.round(rng.normal(size=n), 4) for i in range(20)})
    df["T"] = ((df.F0 + 0.5 * df.F1 + 0.5 * rng.normal(size=n)) > 0).astype(int)
    df.insert(0, "ID", np.arange(1, n + 1))
    vek.create(df, table=os.environ["TABLE"])
    frame = vek.sync(table=os.environ["TABLE"])
    logging.basicConfig(stream=sys.stderr, format="LOG %(created).3f %(levelname)s %(message)s")
    logging.getLogger("vek.automl").setLevel(logging.INFO)
    budget = float(os.environ["BUDGET"]) if os.environ["BUDGET"] else None
    p = vek.automl.Pipeline(mining_function="classification", parallel=2, **json.loads(os.environ["OPTS"]))
    print("READY %.3f" % time.time(), flush=True)
    start = time.time()
    try:
        try:
            p.fit(frame[["ID"] + ["F%d" % i for i in range(20)]], frame["T"], case_id="ID",
                  time_budget=budget)
            print("FIT %.3f %.3f %s" % (start, time.time(), p.is_fitted()), flush=True)
        except Exception as e:
            print("FAILED %.3f %.3f %s: %s" % (start, time.time(), type(e).__name__, e),
                  flush=True)
    finally:
        vek.disconnect()
        print("DONE %.3f" % time.time(), flush=True)
    """)


def allowed_overrun(budget):
    """What a fit may overrun its budget by."""
    return max(0.1 * budget, 5.0)


def hard_overrun(budget):
    """The overrun past which a fit held by the server is ended whatever it does."""
    return 2 * allowed_overrun(budget)


class UserProgram:
    """PROGRAM running for `user` with `rows`, `budget` and the Pipeline's options `opts`; its
    output lines as they come."""

    def __init__(self, user, rows, budget, log_path, table, opts, load=None):
        env = dict(os.environ, U=user["user"], P=user["password"], H=user["host"],
                   PT=str(user["port"]), S=user["service_name"], ROWS=str(rows),
                   BUDGET="" if budget is None else str(budget), TABLE=table,
                   OPTS=json.dumps(opts))
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", PROGRAM], env=env, text=True,
                                     stdout=subprocess.PIPE, stderr=self.log,
                                     preexec_fn=load.pin if load else None)

    def line(self, word, deadline):
        """The first output line that starts with `word`, read until `deadline` (a clock
        time); fails when the program ends or the deadline passes before it."""
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        while True:
            left = deadline - time.time()
            if left <= 0 or not sel.select(left):
                self.kill()
                pytest.fail("no %s line in time; stderr:\n%s" % (word, self.stderr()[-3000:]))
            text = self.proc.stdout.readline()
            if not text:
                pytest.fail("the program ended before %s; stderr:\n%s" % (word, self.stderr()[-3000:]))
            if text.startswith(word):
                return text.split()

    def logged(self, pattern, deadline):
        """Waits until the program has logged a line that matches `pattern`."""
        while not re.search(pattern, self.stderr(), re.M):
            if time.time() > deadline or self.proc.poll() is not None:
                self.kill()
                pytest.fail("no log line like %r in time; stderr:\n%s" % (pattern, self.stderr()[-3000:]))
            time.sleep(0.2)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail("the program did not end within %.0f s; stderr:\n%s"
                        % (timeout, self.stderr()[-3000:]))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
            time.sleep(1)
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        with open(self.log_path) as f:
            return f.read()


@pytest.fixture
def program(tarvex_user, tmp_path):
    made = []

    def start(rows, budget, load=None, **opts):
        # (the first program's table is D, a later one's D1, D2, ...)
        table = "D%s" % (len(made) or "")
        made.append(UserProgram(tarvex_user, rows, budget, tmp_path / ("log%d" % len(made)), table,
                                opts, load=load))
        return made[-1]
    yield start
    for p in made:
        p.kill()


@pytest.fixture
def locker(tarvex_credentials, tarvex_user):
    """Takes the user's table D in ACCESS EXCLUSIVE mode from an admin session, holding it
    until the test ends."""
    cred = tarvex_credentials
    conn = psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                           user=cred["admin"]["user"], password=cred["admin"]["password"])

    def lock():
        conn.execute('LOCK TABLE "%s"."D" IN ACCESS EXCLUSIVE MODE' % tarvex_user["user"])
    yield lock
    conn.rollback()
    conn.close()


def overrun_logged(stderr):
    """[(the fit's time, its overrun)] of the overrun lines that the fit logged as it
    returned."""
    found = re.findall(r"Time budget exceeded by ([0-9.]+) s: the fit took ([0-9.]+) s of its ",
                       stderr)
    return [(float(b), float(a)) for a, b in found]


@pytest.mark.parametrize("rows, budget", [(20000, 1), (20000, 2), (20000, 5), (20000, 10), (30000, 30)])
def test_a_fit_returns_within_its_budget_and_logs_its_real_overrun(program, rows, budget):
    # a loaded machine may slow a step that cannot stop midway (a model build): the bound is
    # to hold in one of two runs
    for attempt in range(2):
        p = program(rows, budget)
        p.line("READY", time.time() + 120)
        _, start, end, fitted = p.line("FIT", time.time() + budget + 60)
        took = float(end) - float(start)
        assert p.wait(30) == 0
        err = p.stderr()
        assert fitted == "True"
        if took <= budget + allowed_overrun(budget) or attempt == 1:
            break
    assert took <= budget + allowed_overrun(budget), "the fit took %.1f s:\n%s" % (took, err[-4000:])
    logged = overrun_logged(err)
    if took > budget + 0.05:
        # the figure is the fit's own, from its call to its return
        assert len(logged) == 1, logged
        (fit_time, late), = logged
        assert abs(fit_time - took) < 0.3 and abs(late - (took - budget)) < 0.3, (logged, took)
    else:
        assert logged == []


def test_an_explanation_that_outlasts_the_budget_is_given_up_and_the_fit_keeps_its_model(program):
    # the tuning ends before the stop time, keeping the refit's share; the explanation of the
    # tuned model, asked for with many permutation rounds, starts then and could not end in
    # minutes (200 rounds took 15 s on a fast machine, where the tuning had ended 21 s into
    # the budget)
    budget = 40
    p = program(1000, budget, algo_list=["nb"], adaptive_sampling=False,
                feature_impact_opts={"n_iterations": 5000})
    p.line("READY", time.time() + 120)
    p.logged("Feature impact computation for vekNB", time.time() + budget + 10)
    _, start, end, fitted = p.line("FIT", time.time() + budget + 60)
    took = float(end) - float(start)
    assert p.wait(30) == 0
    err = p.stderr()
    assert fitted == "True"
    assert took <= budget + allowed_overrun(budget), "the fit took %.1f s:\n%s" % (took, err[-4000:])
    assert "Feature impact for vekNB given up: the run has spent its time budget" in err, err[-3000:]


LOCKED_BUDGET = 30


# (seconds into the fit at which the table is locked, whether the program shares two CPUs
# with busy processes): the bound is the product's, whatever the load
@pytest.mark.parametrize("lock_at, busy", [(3, False), (12, False), (12, True)],
                         ids=["3", "12", "12-loaded"])
def test_a_locked_table_does_not_hold_the_fit_past_its_budget(program, locker, request, lock_at,
                                                              busy):
    p = program(20000, LOCKED_BUDGET, load=request.getfixturevalue("loaded") if busy else None)
    p.line("READY", time.time() + 120)
    time.sleep(lock_at)
    locker()
    bound = LOCKED_BUDGET + hard_overrun(LOCKED_BUDGET)
    words = p.line("F", time.time() + bound + 30)
    took = float(words[2]) - float(words[1])
    assert took <= bound, "the fit took %.1f s: %s" % (took, " ".join(words))
    # ended by its budget: a result, or an error that says what held it
    assert words[0] == "FIT" or " ".join(words[3:]).startswith(
        "TimeoutError: The fit did not end within its time budget of %s s" % float(LOCKED_BUDGET)), words
    assert p.wait(60) == 0
    err = p.stderr()
    if words[0] == "FAILED":
        assert re.search(r"cancelled [1-9][0-9]* server statement", err), err[-3000:]


# the moments of a fit at which the table is locked: as the algorithm selection's models are
# built, as feature selection tries its subsets, as the tuning starts (each in the engine's
# workers), with no budget or a long one
MOMENTS = [("Evaluating predictions for", None), ("testing [0-9]+ subsets", None),
           ("testing [0-9]+ subsets", 120), ("Starting Hyperparameter Optimization", 60)]


@pytest.mark.parametrize("moment, budget", MOMENTS, ids=["selection", "features", "features-budget", "tuning"])
def test_ctrl_c_ends_a_fit_held_by_a_locked_table(program, locker, moment, budget):
    p = program(20000, budget)
    p.line("READY", time.time() + 120)
    p.logged(moment, time.time() + 180)
    locker()
    time.sleep(3)                       # the run waits on the lock now
    assert p.proc.poll() is None
    sent = time.time()
    p.proc.send_signal(signal.SIGINT)
    p.wait(15)
    assert time.time() - sent < 15
    assert p.proc.returncode != 0
    assert "KeyboardInterrupt" in p.stderr()
