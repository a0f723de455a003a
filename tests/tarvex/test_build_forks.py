"""The helper that runs a session's model builds is forked by the builds' fork server, which
has loaded what builds load: a session's first build loads nothing more, the backend forks
nothing, the helper shows as the session's process and goes with the session. Without the
fork server (ended, starting again, or running other code than the session) the backend
forks its helper itself and the build is the same. Nobody but the server's user gets a
helper forked."""
import fcntl
import os
import pwd
import signal
import socket
import subprocess
import sys
import threading
import time

import cx_Tarvex as cx
import pytest

from test_build_interrupts import processes_of
from test_dbms_data_mining import PKG, connect

CLUSTER = os.environ.get("VEK_CLUSTER", "vek")
SOCKET = "/var/lib/postgresql/15/%s/vekdm-builds.sock" % CLUSTER
SUPERVISOR = "/var/run/postgresql/vek-builds-%s.supervisor.pid" % CLUSTER


def fork_server():
    """The pid of the running fork server (the supervisor's child)."""
    with open(SUPERVISOR) as f:
        sup = int(f.read())
    out = subprocess.run(["pgrep", "-P", str(sup), "-f", "vekdm.zygote"], capture_output=True,
                         text=True).stdout.split()
    assert len(out) == 1, out
    return int(out[0])


def children(pid):
    return [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                           text=True).stdout.split()]


def serving(timeout=60.0):
    """Waits until a fork server accepts connections; its pid."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(SOCKET)
            return fork_server()
        except (OSError, AssertionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def build(pg, name="FM"):
    pg.execute('CREATE TABLE IF NOT EXISTS "FD" AS SELECT g::numeric AS "ID", '
               '(g * 7 % 101)::float8 AS "A", (g % 3)::text AS "T" FROM generate_series(1, 500) g')
    pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => '
               '\'CLASSIFICATION\', "DATA_QUERY" => \'SELECT "ID", "A", "T" FROM "FD"\', '
               '"CASE_ID_COLUMN_NAME" => \'ID\', "TARGET_COLUMN_NAME" => \'T\')' % PKG, (name,))
    return pg.execute('SELECT tarvex.prediction(%s, to_jsonb(d)) FROM "FD" d ORDER BY "ID" '
                      'LIMIT 20', (name,)).fetchall()


def gone(pids, timeout=2.0):
    deadline = time.monotonic() + timeout
    while any(os.path.exists("/proc/%d" % p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not any(os.path.exists("/proc/%d" % p) for p in pids)


def test_a_sessions_helper_comes_from_the_fork_server_and_goes_with_the_session(tarvex_user):
    server = serving()
    before = set(children(server))
    pg = connect(tarvex_user)
    try:
        build(pg)
        backend = pg.info.backend_pid
        assert children(backend) == []
        helpers = [p for p in set(children(server)) - before
                   if p in processes_of(tarvex_user["user"])]
        assert len(helpers) == 1, (helpers, processes_of(tarvex_user["user"]))
        # the session's next build runs in the same helper
        pg.execute('CALL %s."DROP_MODEL"(\'FM\')' % PKG)
        build(pg)
        assert helpers[0] in children(server)
    finally:
        pg.close()
    assert gone(helpers), "the helper outlived its session"


def test_a_build_without_the_fork_server_is_the_same(tarvex_user):
    serving()
    with connect(tarvex_user) as pg:
        want = build(pg)
    # ended: the supervisor starts it again, meanwhile backends fork their helpers
    os.kill(fork_server(), signal.SIGKILL)
    with connect(tarvex_user) as pg:
        pg.execute('CALL %s."DROP_MODEL"(\'FM\')' % PKG)
        assert build(pg) == want
        forked = children(pg.info.backend_pid)
        assert len(forked) == 1
    assert gone(forked)
    server = serving()
    with connect(tarvex_user) as pg:
        pg.execute('CALL %s."DROP_MODEL"(\'FM\')' % PKG)
        assert build(pg) == want
        assert children(pg.info.backend_pid) == []
        assert any(p in processes_of(tarvex_user["user"]) for p in children(server))


def ask(fds, stamp=b"0" * 64):
    """Asks the fork server for a helper, as this process; the answer's bytes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(SOCKET)
        try:
            socket.send_fds(s, [stamp + b" os:getpid title"], fds)
            return s.recv(8)
        except (BrokenPipeError, ConnectionResetError):
            return b""


def test_nobody_but_the_servers_user_gets_a_helper():
    server = serving()
    r, w = os.pipe()
    try:
        # root reaches the socket, and is refused
        assert ask([r]) == b""
    finally:
        os.close(r)
        os.close(w)
    # another user does not reach it
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "try:\n"
            "    s.connect(%r)\n"
            "except PermissionError:\n"
            "    sys.exit(0)\n"
            "sys.exit(1)\n" % SOCKET)
    nobody = pwd.getpwnam("nobody")
    p = subprocess.run([sys.executable, "-c", code], user=nobody.pw_uid, group=nobody.pw_gid,
                       timeout=30)
    assert p.returncode == 0
    # (refusing, the fork server goes on)
    assert fork_server() == server


def test_a_session_of_other_code_forks_its_own_helper(tarvex_user):
    """A fork server that runs other code than the session (the server's code provisioned
    anew) ends when such a session asks, and is started again with the code on disk."""
    server = serving()
    code = ("import os, socket, sys\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
            "s.settimeout(10)\n"
            "s.connect(%r)\n"
            "r, w = os.pipe()\n"
            "socket.send_fds(s, [b'%s os:getpid title'], [r])\n"
            "got = s.recv(8)\n"
            "sys.exit(0 if int.from_bytes(got, 'little', signed=True) == -1 else 1)\n"
            % (SOCKET, "0" * 64))
    pg_user = pwd.getpwnam("postgres")
    p = subprocess.run([sys.executable, "-c", code], user=pg_user.pw_uid,
                       group=pg_user.pw_gid, timeout=30)
    assert p.returncode == 0
    assert gone([server], 5.0)
    assert serving() != server
    with connect(tarvex_user) as pg:
        build(pg)
        assert children(pg.info.backend_pid) == []


def memory_file(pid, name):
    """The path under /proc of the memory file ``name`` ("vekdm-works", "vekdm-answers")
    that the process ``pid`` holds."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        path = "/proc/%d/fd/%s" % (pid, fd)
        try:
            if os.readlink(path).startswith("/memfd:%s " % name):
                return path
        except OSError:
            pass
    raise AssertionError("process %d holds no memory file %s" % (pid, name))


def helper_of(user, backend):
    """The helper of the backend ``backend``: the other process of ``user`` that holds its
    memory file of answers."""
    ino = os.stat(memory_file(backend, "vekdm-answers")).st_ino
    found = []
    for pid in set(processes_of(user)) - {backend}:
        try:
            if os.stat(memory_file(pid, "vekdm-answers")).st_ino == ino:
                found.append(pid)
        except (OSError, AssertionError):
            pass
    assert len(found) == 1, found
    return found[0]


def holds(path, text):
    with open(path, "rb") as f:
        return text in f.read(1 << 20)


def in_syscall(pid, number):
    """True where the process ``pid`` waits in the system call ``number`` (x86-64)."""
    with open("/proc/%d/syscall" % pid) as f:
        return f.read().split()[0] == str(number)


def until(cond, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "timed out waiting until %s" % what
        time.sleep(0.01)


def driver_build(c, name):
    cur = c.cursor()
    try:
        cur.execute("begin DBMS_DATA_MINING.CREATE_MODEL2(model_name => :1, mining_function => "
                    "'CLASSIFICATION', data_query => 'SELECT \"ID\", \"A\", \"T\" FROM \"FD\"', "
                    "case_id_column_name => 'ID', target_column_name => 'T'); end;", (name,))
        cur.execute("select PREDICTION(%s USING *) from FD order by ID" % name)
        return cur.fetchall()
    finally:
        cur.close()


_POLL, _RECVFROM = 7, 45


@pytest.mark.parametrize("ends", ["fork server", "helper"])
def test_a_build_compiles_its_model_whatever_ends_after_the_fit(tarvex_user, ends):
    """Between the fit of a build and the compilation of its model the backend stands still
    (stopped), and the fork server ends, or the helper that fitted the model: the helper
    that still runs compiles the model it keeps, a helper forked anew compiles it from the
    model's bytes. The build is the same."""
    server = serving()
    with connect(tarvex_user) as pg:
        build(pg)
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user)
    stopped = []
    try:
        want = driver_build(c, "FK1")
        cur = c.cursor()
        cur.execute("select sys_context('USERENV', 'SID') from dual")
        backend = int(cur.fetchone()[0])
        cur.close()
        helper = helper_of(tarvex_user["user"], backend)
        works = memory_file(backend, "vekdm-works")
        answers = memory_file(backend, "vekdm-answers")
        # the helper stands still until the backend waits for the fit that it was sent
        os.kill(helper, signal.SIGSTOP)
        stopped.append(helper)
        out = {}

        def second():
            try:
                out["got"] = driver_build(c, "FK2")
            except Exception as e:  # noqa: BLE001 - the test shows it
                out["error"] = e
        t = threading.Thread(target=second, daemon=True)
        t.start()
        until(lambda: holds(works, b"_train") and in_syscall(backend, _POLL),
              "the backend waits for the fit")
        os.kill(backend, signal.SIGSTOP)
        stopped.append(backend)
        os.kill(helper, signal.SIGCONT)
        stopped.remove(helper)
        until(lambda: holds(answers, b"FK2") and in_syscall(helper, _RECVFROM),
              "the helper has answered the fit")
        os.kill(server if ends == "fork server" else helper, signal.SIGKILL)
        assert gone([server if ends == "fork server" else helper], 10.0)
        os.kill(backend, signal.SIGCONT)
        stopped.remove(backend)
        t.join(60)
        assert not t.is_alive()
        assert out.get("error") is None, out["error"]
        assert out["got"] == want
        # the session's next build ends a helper that no fork server watches any more
        assert driver_build(c, "FK3") == want
        assert gone([helper])
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        c.close()


# the tests that end the fork server: each runs while no other test of this file runs
ENDS_IT = {"test_a_build_without_the_fork_server_is_the_same",
           "test_a_session_of_other_code_forks_its_own_helper",
           "test_a_build_compiles_its_model_whatever_ends_after_the_fit"}


@pytest.fixture(autouse=True)
def _ending_alone(request):
    with open("/tmp/vek-builds-%s.tests.lock" % CLUSTER, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX if request.node.originalname in ENDS_IT else fcntl.LOCK_SH)
        yield
        serving()
