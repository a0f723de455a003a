"""The end of a user's program after a fit that a Ctrl+C or the time budget ended, each case a
user program in a fresh interpreter with hard time-outs: a caught Ctrl+C leaves a program
that goes on with its session and ends with its own exit status, never a crash; while
another session holds a lock on the tables a run reads, `vek.disconnect()` and the program's
end wait a few seconds at most, and what the run left that could not be dropped then goes
once that session has let go of the tables and the program's session has ended."""
import re
import signal
import subprocess
import time

import psycopg
import pytest
from _user_runs import UserRun, settled_objects

# a Pipeline fit of 20,000 rows and 12 features with a budget of 40 s: it tunes one ranked
# algorithm after another until the budget's reserve, some 34 s, so that a Ctrl+C within its
# first 15 s finds it under way however fast its trials are
DATA = '''
def features(n, seed):
    df = data(n=n, seed=seed)
    rng = np.random.RandomState(seed + 1)
    for i in range(9):
        df["E%d" % i] = np.round(rng.normal(size=n), 4)
    return df
'''

CAUGHT = '''
connect()
d = vek.push(features(20000, 0))
step("pushed")
started = time.time()
try:
    p = vek.automl.Pipeline(mining_function="classification", parallel=2)
    p.fit(d.drop("T"), d["T"], case_id="ID", time_budget=40)
    print("FITTED %%.1f" %% (time.time() - started), flush=True)
except KeyboardInterrupt:
    print("CAUGHT %%.1f" %% (time.time() - started), flush=True)
# the program goes on with its session: a query, then (unless it ends there, as a script that
# caught the interrupt does) another short fit
print("ROWS", d.shape[0], flush=True)
if %(ends)r:
    sys.exit(0)
small = vek.push(features(300, 1))
q = vek.automl.Pipeline(mining_function="classification", parallel=2, algo_list=["nb"],
                        adaptive_sampling=False)
q.fit(small.drop("T"), small["T"], case_id="ID", time_budget=20)
print("REFIT", q.selected_model_, flush=True)
'''


# (seconds after the fit starts at which Ctrl+C comes, whether the program shares two CPUs
# with busy processes): the run's stages, several times over
MOMENTS = [(d, False) for d in (1, 2, 3, 4, 5, 6, 8, 10, 12, 15)] + [(4, True), (10, True)]


@pytest.mark.parametrize("ends", [False, True], ids=["then-fits", "then-ends"])
@pytest.mark.parametrize("delay, busy", MOMENTS,
                         ids=["%d%s" % (d, "-loaded" if busy else "") for d, busy in MOMENTS])
def test_a_caught_ctrl_c_leaves_a_program_that_goes_on_and_ends_normally(tarvex_user, request,
                                                                         delay, busy, ends):
    run = UserRun(DATA + CAUGHT % {"ends": ends}, tarvex_user,
                  load=request.getfixturevalue("loaded") if busy else None)
    try:
        run.until("pushed", timeout=120)
        run.go()
        time.sleep(delay)
        run.proc.send_signal(signal.SIGINT)
        rc, out, err = run.finish(timeout=120)
        # the interrupt came while the fit ran, and the fit caught it
        assert "FITTED" not in out, ("the fit ended before the Ctrl+C", out, err[-3000:])
        caught = re.search(r"^CAUGHT ([0-9.]+)$", out, re.M)
        assert caught and float(caught.group(1)) >= delay, (rc, out, err[-3000:])
        assert rc == 0, (rc, out, err[-4000:])
        assert "ROWS 20000" in out, (out, err[-3000:])
        assert ends or "REFIT vekNB" in out, (out, err[-3000:])
        assert "Fatal Python error" not in err, err[-3000:]
    finally:
        run.kill()



# a fit that a Ctrl+C of the program's own breaks into (`arm` brings it on, `disarm` takes that
# back), then another, short fit of the same program
FIT_THEN_AGAIN = """
connect()
d = vek.push(data(2000))
arm()
try:
    p = vek.automl.Pipeline(mining_function="classification", parallel=2)
    p.fit(d.drop("T"), d["T"], case_id="ID", time_budget=30)
    print("FITTED", flush=True)
except KeyboardInterrupt:
    print("CAUGHT", flush=True)
disarm()
q = vek.automl.Pipeline(mining_function="classification", parallel=2, algo_list=["nb"],
                        adaptive_sampling=False)
q.fit(d.drop("T"), d["T"], case_id="ID", time_budget=20)
print("REFIT", q.selected_model_, flush=True)
"""


def _fit_then_again(arming, login):
    """(exit code, output, error output) of FIT_THEN_AGAIN with the program's `arming`."""
    run = UserRun(arming + FIT_THEN_AGAIN, login)
    try:
        return run.finish(timeout=120)
    finally:
        run.kill()


# a Ctrl+C whose KeyboardInterrupt Python drops: the handler runs while a finalizer does (an
# object of the run let go between two stages), raises there, and Python reports the error and
# goes on
DROPPED = """
import signal
import vek.automl.pipeline

class LetGo:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100000):     # the handler runs here, inside the finalizer
            pass

stage = getattr(vek.automl.pipeline.Pipeline, %(stage)r)

def ctrl_c_and_stage(*args, **kw):
    if %(after)r:
        out = stage(*args, **kw)
        LetGo()
        return out
    LetGo()
    return stage(*args, **kw)

def arm():
    setattr(vek.automl.pipeline.Pipeline, %(stage)r, ctrl_c_and_stage)

def disarm():
    setattr(vek.automl.pipeline.Pipeline, %(stage)r, stage)
"""


# before each stage (the first before the program's first engine), and after the stages,
# as the chosen model is refitted
@pytest.mark.parametrize("stage, after", [("_rank", False), ("_sample", False),
                                          ("_select_features", False), ("_tune", False),
                                          ("fit", True)],
                         ids=["_rank", "_sample", "_select_features", "_tune", "after-the-stages"])
def test_a_ctrl_c_whose_interrupt_python_dropped_still_stops_the_fit(tarvex_user, stage, after):
    rc, out, err = _fit_then_again(DROPPED % {"stage": stage, "after": after}, tarvex_user)
    assert "Exception ignored" in err and "KeyboardInterrupt" in err, (out, err[-3000:])
    assert "CAUGHT" in out, ("the fit went on after the Ctrl+C", out, err[-3000:])
    # the next fit of the program is not interrupted by the one that came before it
    assert rc == 0 and "REFIT vekNB" in out, (rc, out, err[-3000:])


# a Ctrl+C as the fit imports a module for the first time (the handler runs as the import
# system looks for it): a package whose import breaks off half-way is left in pieces that no
# later import puts together
IMPORTING = """
import importlib.abc
import signal

class CtrlCAt(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == %(module)r:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(100000):     # the handler runs here
                pass
        return None

def arm():
    assert %(module)r not in sys.modules
    sys.meta_path.insert(0, CtrlCAt())

def disarm():
    pass    # (the finder leaves as it strikes)
"""


# a package of the plots, an extension module within them, a module of the engine
@pytest.mark.parametrize("module", ["matplotlib.colors", "PIL._imaging", "vek.automl.xengine.thread"])
def test_a_ctrl_c_during_an_import_of_the_fit_leaves_a_program_that_fits_again(tarvex_user, module):
    rc, out, err = _fit_then_again(IMPORTING % {"module": module}, tarvex_user)
    assert "CAUGHT" in out, (out, err[-3000:])
    assert rc == 0 and "REFIT vekNB" in out, (rc, out, err[-3000:])


LOCKED = '''
import logging
logging.basicConfig(stream=sys.stderr, format="LOG %%(created).3f %%(levelname)s %%(message)s")
logging.getLogger("vek.automl").setLevel(logging.INFO)
connect()
vek.create(features(20000, 3), table="D")
frame = vek.sync(table="D")
step("made")
p = vek.automl.Pipeline(mining_function="classification", parallel=2)
try:
    p.fit(frame.drop("T"), frame["T"], case_id="ID", time_budget=%(budget)r)
    print("FITTED", flush=True)
except BaseException as e:
    print("ENDED", type(e).__name__, flush=True)
if %(disconnect)r:
    t = time.time()
    vek.disconnect()
    print("DISCONNECTED %%.2f" %% (time.time() - t), flush=True)
print("EXITING", flush=True)
'''

# the longest a disconnect, and the program's end after it, may take while another session
# holds a lock on the tables of the run: the session's clean-up waits a few seconds for
# locks, the calls the run gave up on a few seconds for their cancelled statements to end
END_BOUND = 12.0


@pytest.fixture
def locked_d(tarvex_credentials, tarvex_user):
    """Locks the user's tables in ACCESS EXCLUSIVE mode from an admin session when called: D
    and the tables a run under way has written (the rows of its samples, which its trials
    read and its clean-up drops); returns their names. `release()` lets them go."""
    cred = tarvex_credentials
    user = tarvex_user["user"]
    conn = psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                           user=cred["admin"]["user"], password=cred["admin"]["password"])

    class Lock:
        def __call__(self):
            locked = []
            for (name,) in conn.execute("select tablename from pg_tables where schemaname = %s",
                                        (user,)).fetchall():
                try:
                    with conn.transaction():    # (a savepoint: a table the run dropped since)
                        conn.execute('LOCK TABLE "%s"."%s" IN ACCESS EXCLUSIVE MODE'
                                     % (user, name.replace('"', '""')))
                    locked.append(name)
                except psycopg.errors.UndefinedTable:
                    pass
            return locked

        def release(self):
            conn.rollback()
    lock = Lock()
    yield lock
    conn.rollback()
    conn.close()


def _line(run, word, timeout):
    """The program's output line that starts with `word`, waited for `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in list(run.lines):
            if line.startswith(word):
                return line.split()
        if run.proc.poll() is not None:
            time.sleep(0.5)             # the reader takes the last lines
            if not any(x.startswith(word) for x in run.lines):
                break
        time.sleep(0.1)
    run.kill()
    pytest.fail("no %s line within %s s:\n%s\n%s" % (word, timeout, "".join(run.lines),
                                                      "".join(run.err)[-4000:]))


def _logged(run, pattern, timeout):
    """Waits until the program has logged a line that matches `pattern`."""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, "".join(run.err), re.M):
        if time.monotonic() > deadline or run.proc.poll() is not None:
            run.kill()
            pytest.fail("no log line like %r in time:\n%s" % (pattern, "".join(run.err)[-4000:]))
        time.sleep(0.1)


FEATURES, TUNING = "testing [0-9]+ subsets", "Starting Hyperparameter Optimization"
# (how the fit ends, the log line of the moment at which the table is locked: as feature
# selection scores its subsets in the engine's workers, as the tuning starts; whether the
# program then disconnects or just ends; whether it shares two CPUs with busy processes)
ENDS = [("budget", FEATURES, True, False), ("budget", FEATURES, False, False),
        ("ctrl-c", FEATURES, True, False), ("ctrl-c", FEATURES, False, False),
        ("ctrl-c", TUNING, True, False), ("ctrl-c", TUNING, False, False),
        ("budget", FEATURES, True, True), ("ctrl-c", FEATURES, False, True)]


@pytest.mark.parametrize("how, moment, disconnect, busy", ENDS, ids=[
    "%s%s-%s%s" % (how, "" if moment == FEATURES else "-tuning", "disconnect" if d else "exit",
                   "-loaded" if busy else "") for how, moment, d, busy in ENDS])
def test_disconnect_and_the_end_are_bounded_under_another_sessions_lock(
        tarvex_user, tarvex_admin, locked_d, request, how, moment, disconnect, busy):
    user = tarvex_user["user"]
    # (a budget that the loaded machine's slower run still spends after the moment named)
    budget = (100 if busy else 40) if how == "budget" else None
    run = UserRun(DATA + LOCKED % {"budget": budget, "disconnect": disconnect}, tarvex_user,
                  load=request.getfixturevalue("loaded") if busy else None)
    try:
        run.until("made", timeout=120)
        run.go()
        _logged(run, moment, 120)
        locked = locked_d()
        # the run's own tables are held, not only the table it was given
        assert "D" in locked and len(locked) > 1, locked
        if how == "ctrl-c":
            time.sleep(3)                  # the run waits on the lock now
            run.proc.send_signal(signal.SIGINT)
        ended = _line(run, "ENDED", 90 + 1.5 * (budget or 0))
        assert ended[1] == ("TimeoutError" if how == "budget" else "KeyboardInterrupt"), ended
        if disconnect:
            took = float(_line(run, "DISCONNECTED", 60)[1])
            assert took <= END_BOUND, (took, "".join(run.err)[-4000:])
        _line(run, "EXITING", 60)
        start = time.monotonic()
        try:
            run.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - start
        rc, out, err = run.finish(timeout=60)
        assert rc == 0, (rc, out, err[-4000:])
        assert took <= END_BOUND, (took, err[-4000:])
        # what the session could not drop goes once the lock is let go: only D stays
        locked_d.release()
        left = {"table": ["D"], "view": [], "model": []}
        assert settled_objects(tarvex_admin, user, left, wait=30) == left
    finally:
        run.kill()
