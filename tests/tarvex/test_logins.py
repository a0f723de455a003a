"""Logins under hostile and heavy use, each attack a program of its own (under another
operating-system user where the attacker is another local user) with a hard time-out:
refused logins hold no connection slot while anyone waits, and are throttled per user and
per client, so that guessing a password does not speed up with connections and nobody's
flood locks anyone else out; each login has a connection limit; a client's logins in
progress are bounded, and an unfinished one ends soon; the local socket takes the server's
own user alone."""
import contextlib
import fcntl
import json
import os
import queue
import select
import subprocess
import sys
import tempfile
import threading
import time

import psycopg
import pytest

import _pgwire

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="runs attacks as another "
                                                        "operating-system user")

NOBODY = 65534
DAEMON = 1
HERE = os.path.dirname(os.path.abspath(__file__))
ATTACKS = os.path.join(HERE, "_login_attacks.py")
PERIOD = 1.0        # login_delay.milliseconds of the cluster's configuration
BURST = 32          # logins of one user from one client at once, or refused in one period
PENDING = 128       # logins of one client in progress at once
AUTH_TIMEOUT = 10   # authentication_timeout of the cluster's configuration, in seconds
# unfinished logins of one attack: more than the server has processes for connections
FLOOD = 700


@pytest.fixture
def nobody():
    """The operating-system user nobody, for this test alone: the server tells its clients
    apart by their operating-system user, so the tests whose attacks run as nobody take
    turns, across the workers of a run too."""
    path = os.path.join(tempfile.gettempdir(),
                        "vek-%s-nobody.lock" % os.environ.get("VEK_CLUSTER", "vek"))
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield NOBODY


def _start(args, uid=None, **kw):
    """A program of its own, under `uid` (None: this process's)."""
    who = dict(user=uid, group=uid, extra_groups=[]) if uid is not None else {}
    return subprocess.Popen([sys.executable] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=HERE, **who, **kw)


def _finish(p, limit):
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail("the program outlived its hard time-out of %s s" % limit)
    assert p.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def _line(p, limit):
    """The program's next line of output, waited for at most `limit` seconds."""
    ready, _, _ = select.select([p.stdout], [], [], limit)
    if not ready:
        p.kill()
        pytest.fail("the program printed nothing within %s s" % limit)
    return p.stdout.readline()


def _attack(cred, mode, seconds, threads, names, uid=None):
    return _start([ATTACKS, mode, cred["host"], str(cred["port"]), str(seconds), str(threads)]
                  + list(names), uid=uid)


def _login(cred, user, password, **kw):
    return psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                           user=user, password=password, connect_timeout=30, **kw)


def _logging_in(admin):
    """The server's processes that are in the middle of a login (their process title
    says so)."""
    data = admin.execute("SELECT setting FROM pg_settings "
                         "WHERE name = 'data_directory'").fetchone()[0]
    with open(os.path.join(data, "postmaster.pid")) as f:
        postmaster = f.readline().strip()
    n = 0
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[1] != postmaster:
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                n += f.read().rstrip(b"\0 ").endswith(b" authentication")
        except (OSError, IndexError):
            pass
    return n


@pytest.mark.parametrize("attacker, names", [
    # made-up names from any local program (here this test's own operating-system user)
    (None, ["*"]),
    # the names of the users who log in meanwhile, from another local user
    (NOBODY, ["<victims>"]),
], ids=["made-up names", "the victims' names"])
def test_a_login_flood_locks_nobody_out(tarvex_credentials, tarvex_user, tarvex_admin, nobody,
                                        attacker, names):
    """Six threads, each as fast as it can: a startup packet, a random proof in the SCRAM
    exchange, the connection closed at once.  Meanwhile the slots in use stay few, and the
    valid logins made during the flood (the superuser's among them) succeed."""
    cred, admin = tarvex_credentials, tarvex_credentials["admin"]
    valid = [(tarvex_user["user"], tarvex_user["password"]), (admin["user"], admin["password"])]
    if names == ["<victims>"]:
        names = [u for u, _ in valid]
    seconds = 6.0
    flood = _attack(cred, "flood", seconds, 6, names, uid=attacker)
    logged_in, errors, busy = [], [], []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            busy.append(_logging_in(tarvex_admin))
            time.sleep(0.1)
    watcher = threading.Thread(target=watch)
    try:
        time.sleep(1.5)                 # the flood in full swing
        watcher.start()
        for user, password in valid * 2:
            try:
                with _login(cred, user, password) as c:
                    logged_in.append(c.execute("SELECT session_user").fetchone()[0])
            except psycopg.Error as e:
                errors.append("%s: %s" % (user, e))
            time.sleep(0.5)
    finally:
        stop.set()
        if watcher.is_alive():
            watcher.join()
        result = _finish(flood, seconds + 60)
    attempts = sum(v for k, v in result.items() if k in ("left", "throttled", "error"))
    assert attempts >= 100 * seconds, result        # a flood indeed
    assert errors == [] and logged_in == [u for u, _ in valid] * 2, (errors, result)
    # nobody's refusal held a slot beyond its own exchange
    assert max(busy) < 60, (max(busy), result)


def test_password_guessing_does_not_speed_up_with_connections(tarvex_credentials, tarvex_user,
                                                              nobody):
    """Another local user guesses a user's password for 3 s over 1, 8 and 32 connections:
    however many it opens, it gets a burst of passwords checked and then one a period (a
    refused login is answered at once, and those past its budget are refused before any
    password is asked for); the user logs in meanwhile from elsewhere."""
    cred, victim = tarvex_credentials, tarvex_user
    checked = {}
    for connections in (1, 8, 32):
        guesser = _attack(cred, "guess", 3.0, connections, [victim["user"]], uid=nobody)
        time.sleep(1.0)
        with _login(cred, victim["user"], victim["password"]) as c:
            assert c.execute("SELECT session_user").fetchone()[0] == victim["user"]
        result = _finish(guesser, 60)
        assert result.get("error", 0) == 0, result
        checked[connections] = (result.get("refused", 0), result["seconds"])
        time.sleep(BURST * PERIOD / 8)      # (a part of the budget back for the next run)
    for connections, (n, seconds) in checked.items():
        assert 1 <= n <= BURST + seconds / PERIOD + 1, checked


# As another local user: BURST + 8 logins of user A with a wrong password and as many of a
# made-up name M, all at once; then for a while the right passwords of A and of B, and M
# again.  Prints the times (of the machine's monotonic clock, which every process shares)
# and the outcomes.
_BUDGET_PROGRAM = r"""
import collections, json, sys, threading, time
import _pgwire
host, port, a, pa, b, pb, m, burst = sys.argv[1:9]
port, burst = int(port), int(burst)
outcomes, lock = collections.Counter(), threading.Lock()
def one(user, password):
    outcome = _pgwire.attempt(host, port, user, password)
    with lock:
        outcomes[(user, outcome)] += 1
threads = [threading.Thread(target=one, args=args)
           for args in [(a, "wrong-" + pa), (m, None)] * (burst + 8)]
t0 = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
t1 = time.monotonic()
print(json.dumps({"start": t0, "answered": t1,
                  "outcomes": [[u, o, n] for (u, o), n in outcomes.items()]}), flush=True)
tries = []
while time.monotonic() < t1 + 2.5:
    for user, password in ((a, pa), (b, pb), (m, None)):
        s = time.monotonic()
        outcome = _pgwire.attempt(host, port, user, password)
        tries.append((user, s, time.monotonic(), outcome))
print(json.dumps(tries), flush=True)
"""


def test_refused_logins_throttle_that_user_from_that_client_alone(tarvex_credentials,
                                                                  tarvex_user, hostile_user,
                                                                  nobody):
    """A client (a local user) that makes more refused logins of user A at once than its
    budget allows is refused at once for the rest, and then, until a period has passed, for
    A's right password too; its logins of another user B, and A's logins from another
    client, go on as before; a made-up name is throttled just like A; after the period, A
    logs in from that client again.  (An attempt counts where it lies wholly within the
    time when no share can have come back, or wholly after it: on a loaded machine a run is
    tried again when none did.)"""
    cred, a, b = tarvex_credentials, tarvex_user, hostile_user
    made_up = "NOBODY_" + a["user"][-12:]
    for _ in range(3):
        p = _start(["-c", _BUDGET_PROGRAM, cred["host"], str(cred["port"]), a["user"],
                    a["password"], b["user"], b["password"], made_up, str(BURST)], uid=nobody)
        try:
            head = json.loads(_line(p, 60))
            elsewhere = []
            while time.monotonic() < head["start"] + PERIOD:
                s = time.monotonic()
                outcome = _pgwire.attempt(cred["host"], cred["port"], a["user"], a["password"])
                elsewhere.append((s, time.monotonic(), outcome))
        finally:
            tries = _finish(p, 60)
        burst = {(u, o): n for u, o, n in head["outcomes"]}
        for user in (a["user"], made_up):
            assert set(o for u, o in burst if u == user) == {"refused", "throttled"}, head
            assert burst[user, "refused"] <= BURST + (head["answered"] - head["start"]) / \
                PERIOD + 1, head
        assert all(o == "ok" for s, e, o in elsewhere), elsewhere
        # every share was taken after the burst began: none is back before a period later,
        # and (the burst within a period) the first is back a period after it was answered
        lo, hi = head["answered"], head["start"] + PERIOD
        inside = [(u, o) for u, s, e, o in tries if s >= lo and e <= hi]
        if not [u for u, o in inside if u == a["user"]]:
            continue
        assert all(o == ("ok" if u == b["user"] else "throttled") for u, o in inside), \
            (head, tries)
        assert [o for s, e, o in elsewhere if s >= lo and e <= hi], elsewhere
        after = [(u, o) for u, s, e, o in tries if s >= lo + PERIOD]
        assert [o for u, o in after if u == a["user"]], tries
        assert all(o == "ok" if u != made_up else o in ("refused", "throttled")
                   for u, o in after), tries
        return
    pytest.fail("no attempt fell within the period in three runs: %s %s" % (head, tries))


class _Output:
    """The lines that a program prints, read as they come (by a thread of their own), each
    waited for at most a time-out."""

    def __init__(self, p):
        self._lines = queue.Queue()
        threading.Thread(target=self._read, args=(p,), daemon=True).start()

    def _read(self, p):
        for line in p.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def next(self, limit):
        try:
            line = self._lines.get(timeout=limit)
        except queue.Empty:
            pytest.fail("the program printed nothing within %s s" % limit)
        if line is None:
            pytest.fail("the program ended without its next line")
        return json.loads(line)


@contextlib.contextmanager
def _busy(processes):
    """`processes` programs beside the test, each keeping a CPU busy: a loaded machine."""
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
               for _ in range(processes)]
    try:
        yield
    finally:
        for b in burners:
            b.kill()
            b.wait()


# A session opened with vek, its credentials read from a line of the standard input: prints
# "ok", or the error that the session layer raised.
_SESSION_PROGRAM = r"""
import json, sys
import vek
c = json.loads(sys.stdin.readline())
try:
    vek.connect(user=c["user"], password=c["password"], host=c["host"], port=c["port"],
                service_name=c["service_name"])
except Exception as e:
    print(json.dumps("%s: %s" % (type(e).__name__, e)))
else:
    vek.disconnect()
    print(json.dumps("ok"))
"""


@pytest.mark.parametrize("kinds, busy", [
    (["nothing"], 0),
    (["local"], 0),
    (["ssl"], 0),
    (["startup"], 0),
    (["scram"], 0),
    (list(_pgwire.STALLS), len(os.sched_getaffinity(0))),
], ids=["nothing sent", "nothing sent, local socket", "an SSL request", "a startup packet",
        "half a SCRAM exchange", "all kinds, on a loaded machine"])
def test_unfinished_logins_lock_nobody_out(tarvex_credentials, tarvex_user, nobody, kinds,
                                           busy):
    """Another local user opens FLOOD connections that never finish their login, one
    after another, and goes on opening more: it holds PENDING of them at the most, the
    others are refused at once (before any password is asked for), and each one it holds
    ends within authentication_timeout.  Meanwhile the valid logins of other
    operating-system users, the superuser's among them, each succeed within a few seconds,
    each user's logins a program of its own, and so does a session that another user opens
    with vek, while one that the attacking user opens is refused with the server's
    reason."""
    cred, admin = tarvex_credentials, tarvex_credentials["admin"]
    valid = [[tarvex_user["user"], tarvex_user["password"]], [admin["user"], admin["password"]]]
    logins, sessions = {}, {}
    with _busy(busy):
        # started first, each waiting for its credentials: all of them log in at once, as
        # soon as the flood is in full swing
        started = [(logins, uid, json.dumps(valid * 2),
                    _start([ATTACKS, "logins", cred["host"], str(cred["port"])], uid=uid,
                           stdin=subprocess.PIPE)) for uid in (0, DAEMON)]
        started += [(sessions, uid, json.dumps(tarvex_user),
                     _start(["-c", _SESSION_PROGRAM], uid=uid, stdin=subprocess.PIPE))
                    for uid in (nobody, DAEMON)]
        attack = _start([ATTACKS, "stall", cred["host"], str(cred["port"]),
                         str(3 * AUTH_TIMEOUT + 30), str(FLOOD), "2"] + kinds, uid=nobody,
                        stdin=subprocess.PIPE)
        try:
            lines = _Output(attack)
            held = lines.next(60)
            for results, uid, given, p in started:
                p.stdin.write(given + "\n")
                p.stdin.flush()
            for results, uid, given, p in started:
                results[uid] = _finish(p, 120)
            attack.stdin.write("go\n")
            attack.stdin.flush()
            result = lines.next(3 * AUTH_TIMEOUT + 60)
            assert attack.wait(60) == 0, attack.stderr.read()
        finally:
            for p in [attack] + [p for _, _, _, p in started]:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    refused = "error 53300 login refused: too many logins from this client are in progress"
    for uid, tries in logins.items():
        assert [u for u, o, t in tries if o == "ok" and t < 5.0] == [u for u, _ in valid] * 2, \
            (uid, tries, held)
    assert sessions[DAEMON] == "ok", sessions
    assert held["opened"] == FLOOD, held
    assert PENDING // 2 <= held["held"] <= PENDING, held
    # (a connection that the kernel's queue of the server's socket had no room for is not
    # held either: a loaded machine's server takes them in bursts)
    assert held["answers"].get(refused, 0) + held["unconnected"] >= FLOOD - PENDING, held
    assert held["slowest"] < 5.0, held
    assert refused[len("error 53300 "):] in sessions[nobody], sessions
    # refused, or ended by the server's time-out, and nothing else
    assert set(result["answers"]) <= {refused, "closed",
                                      "error 57014 canceling authentication due to timeout"}, \
        result
    assert result["open"] == {} and sorted(result["ended"]) == sorted(kinds), result
    assert max(result["ended"].values()) <= AUTH_TIMEOUT + 5, result


def test_each_login_has_a_connection_limit(tarvex_credentials, tarvex_user, hostile_user,
                                           tarvex_admin):
    """One login opens connections until the server refuses: it gets its limit (the
    setting tarvex.connections_per_login, enough for a session with its AutoML pool), no
    more, and cannot lift it; another login and the superuser are served meanwhile."""
    cred, admin = tarvex_credentials, tarvex_credentials["admin"]
    def setting(name):
        return int(tarvex_admin.execute("SHOW %s" % name).fetchone()[0])
    limit = setting("tarvex.connections_per_login")
    # a session with its AutoML pool fits; the slots that are not the superuser's do not
    assert 17 <= limit < setting("max_connections") - setting("superuser_reserved_connections")
    assert tarvex_admin.execute("SELECT rolconnlimit FROM pg_roles WHERE rolname = %s",
                                (tarvex_user["user"],)).fetchone()[0] == limit
    held = []
    try:
        for _ in range(limit):
            held.append(_login(cred, tarvex_user["user"], tarvex_user["password"]))
        with pytest.raises(psycopg.OperationalError, match="too many connections for role"):
            _login(cred, tarvex_user["user"], tarvex_user["password"])
        for user, password in ((hostile_user["user"], hostile_user["password"]),
                               (admin["user"], admin["password"])):
            with _login(cred, user, password) as c:
                assert c.execute("SELECT session_user").fetchone()[0] == user
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            held[0].execute('ALTER ROLE "%s" CONNECTION LIMIT -1' % tarvex_user["user"])
        held.pop().close()
        held.append(_login(cred, tarvex_user["user"], tarvex_user["password"]))
    finally:
        for c in held:
            c.close()


def test_the_local_socket_takes_the_servers_own_user_alone(tarvex_credentials, tarvex_admin,
                                                           tarvex_user):
    """Over the server's local socket a password logs in nobody, the superuser's neither:
    only the server's own operating-system user logs in there, by its uid."""
    cred = tarvex_credentials
    dirs = tarvex_admin.execute("SHOW unix_socket_directories").fetchone()[0]
    for d in [d.strip() for d in dirs.split(",") if d.strip().startswith("/")]:
        for user, password in ((tarvex_user["user"], tarvex_user["password"]),
                               (cred["admin"]["user"], cred["admin"]["password"])):
            with pytest.raises(psycopg.OperationalError, match="no pg_hba.conf entry"):
                psycopg.connect(host=d, port=cred["port"], dbname=cred["service_name"],
                                user=user, password=password, connect_timeout=30)
        out = subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-X", "-qAt", "-h", d,
                              "-p", str(cred["port"]), "-d", cred["service_name"], "-c",
                              "SELECT current_user"], capture_output=True, text=True,
                             timeout=60)
        assert out.stdout.strip() == "postgres", out
