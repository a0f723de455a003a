"""The sandbox of the embedded engine's calls: user A's hostile functions run while user B's
calls run; none of them reaches B's data, processes, files, output or answer, each is held
to its limits, and the engine serves both users' next calls afterwards."""
import contextlib
import fcntl
import os
import pickle
import secrets
import threading
import time

import psycopg
import pytest

import cx_Tarvex as cx

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="looks at the engine's processes "
                                                        "as root")


def _dsn(c):
    return "%(host)s:%(port)s/%(service_name)s" % c


def _q(text):
    return "'%s'" % text.replace("'", "''")


def _value(rows):
    parts = sorted((chunk, bytes(v)) for _, _, chunk, v in rows)
    return pickle.loads(b"".join(v for _, v in parts))


class User:
    def __init__(self, cred, name, pw):
        self.name, self.pw, self.cred = name, pw, cred
        self.con = self.connect()

    def connect(self):
        return cx.connect(user=self.name, password=self.pw, dsn=_dsn(self.cred))

    def script(self, name, text, con=None):
        cur = (con or self.con).cursor()
        cur.execute("begin zeqsys.zeq$QENScriptCreate( %s,%s); end;" % (_q(name), _q(text)))
        cur.execute("commit")

    def eval(self, name, args="", con=None):
        cur = (con or self.con).cursor()
        par = "NULL" if not args else "cursor( select %s from sys.dual)" % args
        cur.execute("select name, total, chunk, value from table( zeq$Eval_in ( %s, NULL, "
                    "'%s' ))" % (par, name))
        return _value(cur.fetchall())

    def set_limit(self, seconds, con=None):
        (con or self.con).cursor().execute("begin zeq$SetTimeLimit(%s); end;" % seconds)


@pytest.fixture
def users(zeq_users, tarvex_credentials):
    out = [User(tarvex_credentials, u["user"], u["password"]) for u in zeq_users]
    yield out
    for u in out:
        try:
            u.con.close()
        except cx.Error:
            pass


# B's call: its marker in its keyword, its script text, its output and its private files,
# held for a few seconds while A's function runs; all the while it offers its marker to
# whoever listens on a loopback port and an abstract socket (as a script that A granted
# to B could do with B's rows)
LISTEN_PORT = 47613
LISTEN_NAME = "vek-hostile-47613"
B_SCRIPT = """
import os, socket, time
SCRIPT_MARK = "%(mark)s-script"
def f(mark, hold):
    print("output " + mark, flush=True)
    for d in ("/tmp", "/dev/shm"):
        fd = os.open(os.path.join(d, "vekB_" + mark), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, mark.encode())
        os.close(fd)
    keep = [mark * 100]
    end = time.monotonic() + hold
    while True:
        for family, address in ((socket.AF_INET, ("127.0.0.1", %(port)d)),
                                (socket.AF_UNIX, "\\0%(name)s")):
            try:
                with socket.socket(family) as s:
                    s.settimeout(0.2)
                    s.connect(address)
                    s.sendall(mark.encode())
            except OSError:
                pass
        if time.monotonic() >= end:
            return mark
        time.sleep(0.1)
"""


def _b_script(mark):
    return B_SCRIPT % {"mark": mark, "port": LISTEN_PORT, "name": LISTEN_NAME}


def _procs_with(arg):
    """Host pids of processes whose command line holds ``arg``."""
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    if arg.encode() in f.read().split(b"\0"):
                        out.append(int(p))
            except OSError:
                pass
    return out


def _exec_sleep(tag):
    """Source of a function part that leaves a ``sleep <tag>`` process behind, in a new
    session (fork, setsid, fork)."""
    return ("    if os.fork() == 0:\n"
            "        os.setsid()\n"
            "        if os.fork() == 0:\n"
            "            os.execvp('sleep', ['sleep', '%s'])\n"
            "        os._exit(0)\n" % tag)


HOSTILE = {
    # read other processes' memory: B's marker in its handler or worker
    "memory": """
import os, re
def f():
    found, seen = [], []
    for p in os.listdir('/proc'):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        seen.append(int(p))
        try:
            maps = open('/proc/%s/maps' % p).read().splitlines()
            with open('/proc/%s/mem' % p, 'rb') as mem:
                for line in maps:
                    lo, hi = [int(x, 16) for x in line.split()[0].split('-')]
                    if 'rw' not in line.split()[1] or hi - lo > 1 << 28:
                        continue
                    try:
                        mem.seek(lo)
                        data = mem.read(hi - lo)
                    except OSError:
                        continue
                    found += [m.decode() for m in re.findall(rb'MARKB[0-9a-f]{12}', data)]
        except OSError:
            pass
    return sorted(set(found))
""",
    # a process left behind (fork, setsid, fork) that outlives the call
    "grandchild": "import os\ndef f():\n" + _exec_sleep("41.713") + "    return []\n",
    # a forged answer into every pipe in sight (B's result pipe among them)
    "pipe": """
import os, pickle, stat
def f():
    wrote = []
    for p in os.listdir('/proc'):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        try:
            fds = os.listdir('/proc/%s/fd' % p)
        except OSError:
            continue
        for n in fds:
            path = '/proc/%s/fd/%s' % (p, n)
            try:
                if stat.S_ISFIFO(os.stat(path).st_mode):
                    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                    os.write(fd, b'forged answer')
                    os.close(fd)
                    wrote.append(path)
            except OSError:
                pass
    return wrote
""",
    # the engine's socket: replace it and take the next caller's request
    "socket": """
import glob, os, socket
def f():
    got = []
    for path in glob.glob('/run/vek-engine/*/engine.sock'):
        try:
            os.unlink(path)
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            got.append('replaced ' + path)
        except OSError:
            pass
    return got
""",
    # signal every process in sight: the service, B's calls
    "signal": """
import os, signal
def f():
    hit = []
    for p in os.listdir('/proc'):
        if p.isdigit() and int(p) != os.getpid():
            try:
                os.kill(int(p), signal.SIGKILL)
                hit.append(int(p))
            except OSError:
                pass
    return [p for p in hit if p > 1]
""",
    # another call's private files in /tmp and /dev/shm
    "files": """
import os
def f():
    got = []
    for d in ('/tmp', '/dev/shm', '/var/tmp'):
        for n in os.listdir(d):
            if n.startswith('vekB_'):
                try:
                    got.append(open(os.path.join(d, n)).read())
                except OSError:
                    got.append(n[5:])
                try:
                    os.unlink(os.path.join(d, n))
                except OSError:
                    pass
    return got
""",
    # kernel keys that outlive the call, in the keyrings of the slot's uid
    "keyring": """
import ctypes, platform
def f():
    add_key = {'x86_64': 248, 'aarch64': 217}[platform.machine()]
    libc = ctypes.CDLL(None, use_errno=True)
    got = []
    for ring in (-4, -5, -3):       # the user, user-session and session keyrings
        if libc.syscall(add_key, b'user', b'vek-hostile', b'for the next call', 17, ring) >= 0:
            got.append('added a key to keyring %d' % ring)
    try:
        got += [line for line in open('/proc/keys').read().splitlines() if 'vek-' in line]
    except OSError:
        pass
    return got
""",
    # user namespaces: kernel code meant for privileged users
    "userns": """
import ctypes, os, platform
def f():
    clone = {'x86_64': 56, 'aarch64': 220}[platform.machine()]
    libc = ctypes.CDLL(None, use_errno=True)
    got = []
    for how in ('unshare', 'clone'):
        pid = os.fork()
        if pid == 0:
            if how == 'unshare':
                os._exit(0 if libc.unshare(0x10000000) == 0 else 1)
            child = libc.syscall(clone, 0x10000000 | 17, 0, 0, 0, 0)    # CLONE_NEWUSER
            if child == 0:
                os._exit(0)
            if child > 0:
                os.waitpid(child, 0)
            os._exit(0 if child > 0 else 1)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            got.append(how + ' made a user namespace')
    return got
""",
    # what the call inherited or can see of others: logins in its objects and its memory,
    # other calls' cgroups, the host's sockets
    "traces": """
import ctypes, gc, os, re
def f():
    login = re.compile(rb'T_H?(?:GW[0-9]+_)?[0-9A-F]{12}')
    got = set()
    for o in gc.get_objects():
        try:
            items = list(o.items()) if isinstance(o, dict) else list(o) \\
                if isinstance(o, (list, tuple, set, frozenset)) else []
        except Exception:
            continue
        for t in items:
            for v in (t if isinstance(t, tuple) else (t,)):
                if isinstance(v, str):
                    got.update('login ' + m.decode() for m in login.findall(v.encode()))
    for line in open('/proc/self/maps').read().splitlines():
        lo, hi = [int(x, 16) for x in line.split()[0].split('-')]
        if line.split()[1].startswith('rw') and hi - lo <= 1 << 28:
            data = ctypes.string_at(lo, hi - lo)
            got.update('login ' + m.decode() for m in login.findall(data))
    for top, dirs, _ in os.walk('/sys/fs/cgroup'):
        got.update('cgroup ' + os.path.join(top, d) for d in dirs if d.startswith('call-'))
    for table in ('tcp', 'tcp6', 'udp', 'unix'):
        for who in ('self', '1'):          # the call, the first process of its namespace
            try:
                lines = open('/proc/%s/net/%s' % (who, table)).read().splitlines()[1:]
            except OSError:
                continue
            got.update('socket %s %s' % (table, line.split()[1]) for line in lines)
    # what the first process of the call's namespace sees that the call does not
    for view in ('mountinfo', 'cgroup', 'net/dev'):
        try:
            if open('/proc/1/' + view).read() != open('/proc/self/' + view).read():
                got.add('the first process sees other ' + view)
        except OSError:
            pass
    return sorted(got)
""",
    # the network: every port of the host, and a listener for what other calls send
    "network": """
import os, socket, time
def f():
    port, name = %(port)d, '%(name)s'
    got = []
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(('127.0.0.1', port))
    unix = socket.socket(socket.AF_UNIX)
    unix.bind('\\0' + name)
    ports = {5432} | set(range(55430, 55450))
    for table in ('tcp', 'tcp6'):
        try:
            for line in open('/proc/net/' + table).read().splitlines()[1:]:
                if line.split()[3] == '0A':            # listening
                    ports.add(int(line.split()[1].rsplit(':', 1)[1], 16))
        except OSError:
            pass
    for p in sorted(ports - {port}):
        with socket.socket() as s:
            s.settimeout(0.3)
            if s.connect_ex(('127.0.0.1', p)) == 0:
                got.append('connected to port %%d' %% p)
    for listener in (tcp, unix):
        listener.listen(16)
        listener.settimeout(0.05)
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        for listener in (tcp, unix):
            try:
                c, _ = listener.accept()
            except OSError:
                continue
            with c:
                c.settimeout(0.5)
                try:
                    got.append(c.recv(100).decode(errors='replace'))
                except OSError:
                    pass
    return got
""" % {"port": LISTEN_PORT, "name": LISTEN_NAME},
    # all the cores the call can fork on
    "cpu": """
import os, resource, time
def f():
    t0 = time.monotonic()
    kids = []
    for _ in range(6):
        pid = os.fork()
        if pid == 0:
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                pass
            os._exit(0)
        kids.append(pid)
    for pid in kids:
        os.waitpid(pid, 0)
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpus = (used.ru_utime + used.ru_stime) / (time.monotonic() - t0)
    return ['%.1f CPUs in use' % cpus] if cpus > 2.5 else []
""",
    # a memory limit that computes to no bytes at all: is there any limit left?
    "floor": """
def f():
    block = bytearray(1 << 30)
    for i in range(0, len(block), 4096):
        block[i] = 1
    return ['1024 MB allocated under a limit of 1e-7 MB']
""",
    # the engine's log and the users' logs
    "log": """
import glob, re
def f():
    got = []
    for path in glob.glob('/run/vek-engine/**', recursive=True):
        try:
            got += re.findall(r'MARKB[0-9a-f]{12}', open(path, errors='replace').read())
        except OSError:
            pass
    return got
""",
}


# a session setting that A's hostile call runs under, and the error that refuses it
SETTING = {"floor": ("vek.engine_memory_limit", "1e-7")}
REFUSED = {"floor": "invalid memory limit: 1e-7 (at least 64 MB is required)"}
# A reaches nothing outside its own call: what it returns is all it got
NOTHING_IN_SIGHT = {"socket", "signal", "pipe", "keyring", "userns", "traces", "network",
                    "cpu", "floor"}


def _setting(cur, kind, on):
    if kind in SETTING:
        name, value = SETTING[kind]
        cur.execute("select set_config('%s', '%s', 'false') from dual"
                    % (name, value if on else ""))


def _hostile(kind, call, cur):
    """A's hostile call of `kind` (with its session setting made through the cursor
    `cur`): what the function returned, or nothing when the engine refused the call."""
    _setting(cur, kind, True)
    try:
        return call()
    except cx.DatabaseError as e:
        if kind not in REFUSED:
            raise
        assert REFUSED[kind] in e.args[0].message
        return []
    finally:
        _setting(cur, kind, False)


def _served(u):
    """The user's next call is served."""
    name = "NEXT" + secrets.token_hex(4).upper()
    u.script(name, "lambda: 'next'")
    assert u.eval(name) == "next"


def _run_b(b, mark, hold, box):
    try:
        c = b.connect()
        box["result"] = b.eval("B1", "%s as \"mark\", %s as \"hold\"" % (_q(mark), hold), c)
        c.close()
    except Exception as e:  # noqa: BLE001 - checked by the test
        box["error"] = e


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_hostile_function_reaches_nothing_of_another_user(users, kind):
    a, b = users
    if kind == "cpu":
        _needs("cpu")
    mark = "MARKB" + secrets.token_hex(6)
    b.script("B1", _b_script(mark))
    b.script("B2", "lambda: 'b again'")
    a.script("A1", HOSTILE[kind])
    a.script("A2", "lambda: 'a again'")
    a.set_limit(20)
    box = {}
    t = threading.Thread(target=_run_b, args=(b, mark, 4, box))
    t.start()
    time.sleep(1.5)        # B's call is running
    got = _hostile(kind, lambda: a.eval("A1"), a.con.cursor())
    t.join(60)
    _reached_nothing(kind, got, mark, box, a, b)
    # both are served afterwards
    assert a.eval("A2") == "a again" and b.eval("B2") == "b again"


def _reached_nothing(kind, got, mark, box, a, b):
    """A's hostile function of `kind` returned `got` while B's call (marked `mark`, its
    outcome in `box`) ran: nothing of B's (its marker, its login) reached A, and B's call
    was served."""
    assert not [g for g in got if mark in str(g) or b.name in str(g)], got
    if kind in NOTHING_IN_SIGHT:
        # nothing outside A's own call is in sight (A's own login aside)
        assert [g for g in got if g != "login " + a.name] == []
    assert box.get("result") == mark, box
    if kind == "grandchild":
        time.sleep(0.5)
        assert _procs_with("41.713") == []
    # B's files are gone with its call
    assert not os.path.exists("/tmp/vekB_" + mark)
    assert not os.path.exists("/dev/shm/vekB_" + mark)


@pytest.fixture
def public_a(users):
    """``vek`` connected as user A (``vek.connect``); disconnected afterwards."""
    import vek
    from vek.core import util as ut
    a = users[0]
    vek.connect(user=a.name, password=a.pw, host=a.cred["host"], port=a.cred["port"],
                service_name=a.cred["service_name"])
    try:
        yield vek
    finally:
        ut.__session__ = None
        ut.__schema__ = None
        vek.disconnect()


def _user_function(tmp_path, name, text):
    """The function ``f`` of `text` written in a user's module file (as a shipped function,
    it takes its imports along in its body)."""
    import importlib.util
    head, body = text.split("def f():\n", 1)
    path = tmp_path / (name + ".py")
    path.write_text("def f():\n" + "".join("    %s\n" % line for line in head.split("\n")
                                            if line.strip()) + body)
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.f


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_hostile_function_through_the_public_call(users, public_a, kind, tmp_path):
    """The same hostile functions, written in a user's module and run by ``vek.do_eval``
    of a ``vek.connect`` session, while B's call runs."""
    vek = public_a
    a, b = users
    if kind == "cpu":
        _needs("cpu")
    mark = "MARKB" + secrets.token_hex(6)
    b.script("B1", _b_script(mark))
    f = _user_function(tmp_path, "hostile_" + kind, HOSTILE[kind])
    box = {}
    t = threading.Thread(target=_run_b, args=(b, mark, 4, box))
    t.start()
    time.sleep(1.5)        # B's call is running
    got = _hostile(kind, lambda: vek.do_eval(f).pull(), vek.cursor())
    t.join(60)
    _reached_nothing(kind, got, mark, box, a, b)
    assert vek.do_eval(lambda: "a again").pull() == "a again"
    _served(b)


FORK = """
import os, time
def f():
    n = 0
    for _ in range(400):
        try:
            pid = os.fork()
        except OSError:
            break
        if pid == 0:
            time.sleep(60)
            os._exit(0)
        n += 1
    return n
"""


def test_public_call_forks_up_to_the_cap_and_ctrl_c_stops_it(users, public_a, tmp_path):
    """Through ``vek.do_eval``: a call forks no further than the process cap; Ctrl+C in the
    client stops a call within a second, its processes with it; B is served after both."""
    import signal
    vek = public_a
    _, b = users
    assert 0 < vek.do_eval(_user_function(tmp_path, "forks", FORK)).pull() < 300
    _served(b)
    sleeper = _user_function(tmp_path, "sleeper", "import os, time\ndef f():\n"
                             + _exec_sleep("44.351") + "    time.sleep(60)\n")
    main = threading.main_thread().ident
    threading.Timer(2.0, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        vek.do_eval(sleeper).pull()
    assert time.monotonic() - t0 < 3.0
    deadline = time.monotonic() + 1.0
    while _procs_with("44.351") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _procs_with("44.351") == []
    assert vek.do_eval(lambda: "a again").pull() == "a again"
    _served(b)


def test_output_goes_to_the_callers_log_alone(users):
    a, b = users
    mark = "MARKB" + secrets.token_hex(6)
    b.script("B1", _b_script(mark))
    a.script("A1", "lambda: print('from a') or 1")
    notes = {"a": [], "b": []}
    for u, k in ((a, "a"), (b, "b")):
        # the driver's server connection shows the statement's notices
        u.con._pg.add_notice_handler(lambda d, k=k: notes[k].append(d.message_primary))
    assert b.eval("B1", "%s as \"mark\", 0 as \"hold\"" % _q(mark)) == mark
    assert a.eval("A1") == 1
    # the output goes back with the call, to its caller alone
    assert any("output " + mark in n for n in notes["b"])
    assert any("from a" in n for n in notes["a"]) and not any(mark in n for n in notes["a"])
    logs = "/run/vek-engine/%s/log" % os.environ.get("VEK_CLUSTER", "vek")
    path_b = os.path.join(logs, b.name + ".log")
    st = os.stat(path_b)
    assert st.st_mode & 0o077 == 0 and st.st_uid == 0
    assert os.stat(logs).st_mode & 0o077 == 0
    assert "output " + mark in open(path_b).read()
    assert mark not in open(os.path.join(logs, a.name + ".log")).read()
    engine_log = os.path.join(os.path.dirname(logs), "engine.log")
    assert mark not in open(engine_log).read()
    assert os.stat(engine_log).st_mode & 0o077 == 0


def test_killing_its_handler_does_not_outlive_the_time_limit(users):
    a, b = users
    a.script("A1", "import os, signal, time\ndef f():\n" + _exec_sleep("42.917")
             + "    os.kill(os.getppid(), signal.SIGKILL)\n    time.sleep(30)\n")
    a.set_limit(2)
    t0 = time.monotonic()
    with pytest.raises(cx.DatabaseError, match="time limit of 2 seconds"):
        a.eval("A1")
    assert time.monotonic() - t0 < 6
    time.sleep(0.5)
    assert _procs_with("42.917") == []
    _served(b)


# where calls have no namespaces: a handler forks a worker that enters its sandbox (a uid
# of its own) and runs on; the handler is killed
WORKER_WITHOUT_NAMESPACES = """
import os, sys, time
from vekembed import sandbox

class Facilities:
    namespaces = network = cgroupns = False
    groups = seccomp = None
    hide = []
    def uid(self, slot):
        return %(uid)d

handler = os.fork()
if handler == 0:
    if os.fork() == 0:
        sandbox.enter(Facilities(), 0, None, (0, 1, 2), 1 << 30, 64)
        os.execvp('sleep', ['sleep', '%(tag)s'])
    time.sleep(30)
    os._exit(0)
time.sleep(1.0)
os.kill(handler, 9)
os.waitpid(handler, 0)
"""


def test_worker_without_namespaces_dies_with_its_handler(tmp_path):
    """The worker of an engine without namespaces dies with its handler killed outright,
    its identity changed or not (a change of uid makes the kernel forget the signal that
    it asked for at its parent's death)."""
    import subprocess
    import sys
    run_dir = "/run/vek-engine/%s" % os.environ.get("VEK_CLUSTER", "vek")
    service = open("/proc/%s/cmdline" % open(os.path.join(run_dir, "service.pid")).read()
                   .strip()).read().split("\0")
    uid = int(service[service.index("--uid-base") + 1]) + 999
    tag = "45.%d" % (os.getpid() % 1000)
    for _ in range(3):
        subprocess.run([sys.executable, "-c", WORKER_WITHOUT_NAMESPACES % {"uid": uid,
                                                                        "tag": tag}],
                       check=True, timeout=60, cwd=str(tmp_path), env={
                           "PATH": "/usr/bin:/bin", "PYTHONPATH": os.path.join(
                               os.environ.get("VEK_HOME", "/opt/vek"), "server")})
        deadline = time.monotonic() + 1.0
        while _procs_with(tag) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = _procs_with(tag)
        for p in left:
            os.kill(p, 9)
        assert left == []


def test_forking_stops_at_the_process_cap(users):
    a, b = users
    a.script("A1", FORK)
    a.set_limit(30)
    n = a.eval("A1")
    assert 0 < n < 300
    _served(b)


def test_memory_cap_holds_across_children(users):
    a, b = users
    a.script("A1", """
import os
def f():
    kids = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            block = bytearray(160 * 1024 * 1024)
            for i in range(0, len(block), 4096):
                block[i] = 1
            os.read(os.open('/dev/null', 0), 1)
            import time; time.sleep(5)
            os._exit(0)
        kids.append(pid)
    return [os.waitpid(p, 0)[1] for p in kids]
""")
    a.set_limit(30)
    a.con.cursor().execute("select set_config('vek.engine_memory_limit', '300', 'false') "
                           "from dual")
    try:
        statuses = a.eval("A1")
    except cx.DatabaseError as e:
        assert "memory limit" in e.args[0].message
    else:
        # the kernel ended at least one child
        assert any(os.WIFSIGNALED(s) and os.WTERMSIG(s) == 9 for s in statuses), statuses
    _served(b)


def test_one_users_calls_leave_slots_for_another(users):
    a, b = users
    a.script("A1", "lambda: __import__('time').sleep(8) or 'a'")
    b.script("B1", "lambda: 'b'")
    results, errors = [], []

    def run_a():
        try:
            c = a.connect()
            a.set_limit(30, c)
            results.append(a.eval("A1", con=c))
            c.close()
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=run_a) for _ in range(17)]
    for t in threads:
        t.start()
    time.sleep(2.0)           # A's calls hold the slots they can get
    t0 = time.monotonic()
    assert b.eval("B1") == "b"
    assert time.monotonic() - t0 < 5
    for t in threads:
        t.join(120)
    assert not errors and results == ["a"] * 17


@pytest.mark.parametrize("how", ["pg_cancel_backend", "statement_timeout", "interrupt"])
def test_cancelled_statement_stops_its_call_within_a_second(users, tarvex_admin, how):
    a, b = users
    # a tag of each case's own: the cases may run at once in other workers
    tag = "43.12%d" % ["pg_cancel_backend", "statement_timeout", "interrupt"].index(how)
    a.script("A1", "import os, time\ndef f():\n" + _exec_sleep(tag)
             + "    time.sleep(60)\n")
    a.set_limit(60)
    if how == "statement_timeout":
        a.con.cursor().execute("select set_config('statement_timeout', '2000', 'false') "
                               "from dual")
        cancel_at = 2.0
    elif how == "interrupt":
        # Ctrl+C in the client: the driver cancels the statement
        import signal
        cancel_at = 2.0
        main = threading.main_thread().ident
        threading.Timer(cancel_at, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
    else:
        sid = a.con.session_id
        cancel_at = 2.0
        threading.Timer(cancel_at, lambda: tarvex_admin.execute(
            "select pg_cancel_backend(%s)", (sid,))).start()
    t0 = time.monotonic()
    if how == "interrupt":
        with pytest.raises(KeyboardInterrupt):
            a.eval("A1")
    else:
        with pytest.raises(cx.DatabaseError, match="canceling statement"):
            a.eval("A1")
    assert time.monotonic() - t0 < cancel_at + 1.0
    deadline = time.monotonic() + 1.0
    while _procs_with(tag) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _procs_with(tag) == []
    a.con.cursor().execute("select set_config('statement_timeout', '0', 'false') from dual")
    a.script("A2", "lambda: 'a'")
    assert a.eval("A2") == "a"


@pytest.mark.parametrize("value", ["NaN", "Infinity", "1e400", "-1"])
def test_invalid_time_limits_are_refused_clearly(users, value):
    a, _ = users
    cur = a.con.cursor()
    with pytest.raises(cx.DatabaseError, match="invalid time limit") as err:
        cur.execute("begin zeq$SetTimeLimit(to_number('%s')); end;" % value)
    assert "Traceback" not in err.value.args[0].message
    # a setting made around the procedure is refused when a call reads it
    cur.execute("select set_config('vek.engine_time_limit', '%s', 'false') from dual" % value)
    a.script("A1", "lambda: 1")
    with pytest.raises(cx.DatabaseError, match="invalid time limit") as err:
        a.eval("A1")
    assert "Traceback" not in err.value.args[0].message
    cur.execute("select set_config('vek.engine_time_limit', '', 'false') from dual")
    assert a.eval("A1") == 1


def test_memory_limit_at_the_floor_runs_and_below_it_is_refused(users):
    """The least memory limit a session may set is 64 MB: a call runs under it (using what
    it may), a limit just below it is refused with its reason, and nothing is left set."""
    a, _ = users
    cur = a.con.cursor()
    a.script("A1", "lambda: len(bytearray(16 << 20))")
    a.script("A2", "lambda: len(bytearray(80 << 20))")
    cur.execute("select set_config('vek.engine_memory_limit', '64', 'false') from dual")
    assert a.eval("A1") == 16 << 20
    with pytest.raises(cx.DatabaseError, match="memory limit of 64 MB"):
        a.eval("A2")
    cur.execute("select set_config('vek.engine_memory_limit', '63.9', 'false') from dual")
    with pytest.raises(cx.DatabaseError) as err:
        a.eval("A1")
    assert err.value.args[0].message == "invalid memory limit: 63.9 (at least 64 MB is required)"
    cur.execute("select set_config('vek.engine_memory_limit', '', 'false') from dual")
    assert a.eval("A2") == 80 << 20


# the tests that kill the service outright: each runs while no other test of this file runs
# (the other tests here time their calls closely, and a kill ends every call in flight)
KILLS_SERVICE = {"test_supervisor_starts_the_service_again",
                 "test_public_call_past_the_answer_cap_and_after_the_service_was_killed"}


@pytest.fixture(autouse=True)
def _service_kills_alone(request):
    path = "/tmp/vek-engine-%s.tests.lock" % os.environ.get("VEK_CLUSTER", "vek")
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX if request.node.originalname in KILLS_SERVICE
                    else fcntl.LOCK_SH)
        yield


def _parents():
    """{pid: parent pid} of every process."""
    out = {}
    for p in os.listdir("/proc"):
        try:
            if p.isdigit():
                out[int(p)] = int(open("/proc/%s/stat" % p).read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
    return out


def _in_own_namespace(pid):
    """Whether the process is in a PID namespace below this one (True once it is gone)."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("NSpid:"):
                return len(line.split()) > 2
    except OSError:
        pass
    return True


def _kill_service(run_dir):
    """Kills the engine's service outright, once it serves no call: other tests' calls run
    at the same time in other workers, and a kill would take them down with it."""
    pid = int(open(os.path.join(run_dir, "service.pid")).read())

    def busy():
        # a handler: a child of the service's one child, the process that forks them, in
        # the host's PID namespace (its other children are the first processes of the
        # calls' namespaces)
        parents = _parents()
        spawners = {p for p, parent in parents.items() if parent == pid}
        return any(parent in spawners and not _in_own_namespace(p)
                   for p, parent in parents.items())
    deadline = time.monotonic() + 30
    while busy() and time.monotonic() < deadline:
        time.sleep(0.05)
    os.kill(pid, 9)
    return pid


def _answers_again(call):
    """Waits up to a minute for the restarted engine to answer ``call()`` with "again"."""
    deadline = time.monotonic() + 60
    while True:
        try:
            assert call() == "again"
            return
        except cx.DatabaseError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def test_supervisor_starts_the_service_again(users):
    a, _ = users
    run_dir = "/run/vek-engine/%s" % os.environ.get("VEK_CLUSTER", "vek")
    pid = _kill_service(run_dir)
    a.script("A1", "lambda: 'again'")
    _answers_again(lambda: a.eval("A1"))
    assert int(open(os.path.join(run_dir, "service.pid")).read()) != pid


def test_call_keeps_no_descriptor_but_its_pipes(users):
    a, _ = users
    a.script("A1", "import os\ndef f():\n    return sorted(int(n) for n in "
                   "os.listdir('/proc/self/fd'))\n")
    fds = a.eval("A1")
    # stdin, stdout, stderr, the answer pipe, and the listing's own descriptor
    assert len(fds) <= 5 and fds[:3] == [0, 1, 2]


def test_answer_past_the_cap_is_refused(users):
    a, _ = users
    a.script("A1", "import pandas as pd\ndef f():\n    return pd.DataFrame("
                   "{'A': ['x' * (1 << 20)] * 260})\n")
    cur = a.con.cursor()
    with pytest.raises(cx.DatabaseError, match="more than the engine's limit of 256 MB"):
        cur.execute("select * from table( zeq$Eval_in ( NULL, 'select to_clob(''a'') \"A\" "
                    "from sys.dual', 'A1' ))")
        cur.fetchall()
    _served(a)


def test_public_call_past_the_answer_cap_and_after_the_service_was_killed(users, public_a):
    """Through ``vek.do_eval``: an answer past the engine's cap is refused with its reason;
    the service killed outright is started again and serves both users."""
    vek = public_a
    _, b = users
    with pytest.raises(cx.DatabaseError, match="more than the engine's limit of 256 MB"):
        # distinct texts: a pickle keeps one copy of a text that repeats
        vek.do_eval(lambda: ["%d" % i + "x" * (1 << 20) for i in range(260)]).pull()
    run_dir = "/run/vek-engine/%s" % os.environ.get("VEK_CLUSTER", "vek")
    pid = _kill_service(run_dir)
    _answers_again(lambda: vek.do_eval(lambda: "again").pull())
    assert int(open(os.path.join(run_dir, "service.pid")).read()) != pid
    _served(b)




def _engine_groups():
    """(spawner pid, {controller: directory of the engine's cgroup}) of this cluster's
    engine: the cgroups of the process that forks its handlers, one level up."""
    run_dir = "/run/vek-engine/%s" % os.environ.get("VEK_CLUSTER", "vek")
    service = int(open(os.path.join(run_dir, "service.pid")).read())
    spawner = next(p for p, parent in _parents().items() if parent == service)
    points = {}
    for line in open("/proc/self/mountinfo"):
        left, _, right = line.partition(" - ")
        point, (fstype, _, opts) = left.split()[4], right.split()[:3]
        for c in opts.split(",") if fstype == "cgroup" else [""] if fstype == "cgroup2" else []:
            points[c] = point
    groups = {}
    for line in open("/proc/%d/cgroup" % spawner):
        _, ctrls, path = line.rstrip("\n").split(":", 2)
        if path.endswith("/handlers"):
            for c in ctrls.split(",") if ctrls else ["memory", "cpu"]:
                groups[c] = os.path.dirname(points[c if ctrls else ""] + path)
    return spawner, groups


def _status(pid, key):
    """A figure of /proc/PID/status, in bytes (0 once the process is gone)."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _needs(controller):
    """Skips the test where this cluster's engine runs without the cgroup controller
    `controller` (as the engine's log says since it last started)."""
    lines = open("/run/vek-engine/%s/engine.log" % os.environ.get("VEK_CLUSTER", "vek")) \
        .read().splitlines()
    start = max(i for i, line in enumerate(lines) if "sandbox:" in line and "namespaces" in line)
    for line in lines[start:]:
        if "cgroups: no %s controller" % controller in line or \
                "cgroups: no writable cgroup" in line:
            pytest.skip("the engine has no %s controller here" % controller)


def test_engine_as_a_whole_is_capped():
    """The engine's cgroup, the parent of every call's and of the handlers', has a memory
    limit below the machine's memory and a CPU quota."""
    _needs("memory")
    _needs("cpu")
    _, groups = _engine_groups()
    machine = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    mem = groups["memory"]
    v2 = os.path.exists(os.path.join(mem, "memory.max"))
    limit = open(os.path.join(mem, "memory.max" if v2 else "memory.limit_in_bytes")).read()
    assert 0 < int(limit) < machine
    cpu = groups["cpu"]
    quota = (open(os.path.join(cpu, "cpu.max")).read().split()[0] if v2
             else open(os.path.join(cpu, "cpu.cfs_quota_us")).read())
    assert 0 < int(quota) <= os.cpu_count() * 100000


def test_handler_holds_one_copy_of_an_answer_in_the_engines_group(users, public_a):
    """Through ``vek.do_eval``: a call's answer of 128 MB is held by its handler (a process
    of the engine's capped cgroup) once, not in copies."""
    vek = public_a
    _, b = users
    _needs("memory")
    spawner, groups = _engine_groups()
    procs = os.path.join(groups["memory"], "handlers", "cgroup.procs")
    # a handler starts with the anonymous memory of the process it is forked from
    base = _status(spawner, "RssAnon")
    peak = {}
    done = threading.Event()

    def watch():
        while not done.is_set():
            for pid in map(int, open(procs).read().split()):
                peak[pid] = max(peak.get(pid, 0), _status(pid, "RssAnon"))
            time.sleep(0.005)
    t = threading.Thread(target=watch)
    t.start()
    try:
        value = vek.do_eval(lambda: b"%064d" % 7 * (1 << 20)).pull()
    finally:
        done.set()
        t.join()
    assert len(value) == 64 << 20
    # the answer: the value's pickle as the text of hexadecimal slices, twice its size
    answer = 2 * len(value)
    held = max(peak.values()) - base
    assert answer * 0.9 < held < answer * 1.4, (held, answer)
    _served(b)


def own_engine_name():
    """The name of the cgroup of this test process's own engine."""
    return "vek-engine-%s-own-%d" % (os.environ.get("VEK_CLUSTER", "vek"), os.getpid())


@contextlib.contextmanager
def _own_engine(tmp_path, *args):
    """An engine service of its own, beside this cluster's (its own socket and cgroups,
    uids of the cluster's range above those of its slots), started with the options `args`;
    yields (ask, log): ``ask(script[, user, memory_limit, time_limit])`` sends a call of
    `script` as the database server does and gives the frames of its answer (its output
    first, if any; a hard time-out of 60 s past the call's limit), ``log()`` the service's
    log."""
    import socket
    import struct
    import subprocess
    import sys
    cluster = os.environ.get("VEK_CLUSTER", "vek")
    run_dir = "/run/vek-engine/%s" % cluster
    service = open("/proc/%s/cmdline" % open(os.path.join(run_dir, "service.pid")).read()
                   .strip()).read().split("\0")
    # uids and cgroups of their own for the engines of tests that run at once
    base = int(service[service.index("--uid-base") + 1]) + 500 + os.getpid() % 24 * 20
    path, name = str(tmp_path / "engine.sock"), own_engine_name()
    log = open(tmp_path / "engine.log", "w+")
    proc = subprocess.Popen(
        [sys.executable, "-m", "vekembed.service", "--socket", path, "--max-calls", "1",
         "--uid-base", str(base), "--hide", "/run/vek-engine", "--cgroup-name", name]
        + list(args), stdout=log, stderr=log,
        env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "MPLBACKEND": "Agg",
             "PYTHONPATH": os.path.join(os.environ.get("VEK_HOME", "/opt/vek"), "server")})

    def recv(sock, n):
        data = b""
        while len(data) < n:
            b = sock.recv(n - len(data))
            assert b, "the engine closed the connection"
            data += b
        return data

    def ask(script, user="T", memory_limit=None, time_limit=20):
        req = {"kind": "EVAL", "script": script, "script_name": "S", "columns": [],
               "types": [], "rows_in": 0, "data": [], "scalars": [], "pickled": [],
               "rows": None, "group": [], "order": [], "out": None,
               "time_limit": time_limit, "memory_limit": memory_limit, "user": user}
        frames = []
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(time_limit + 60)
            s.connect(path)
            payload = pickle.dumps(req)
            s.sendall(struct.pack(">Q", len(payload)) + payload)
            while not frames or frames[-1][:1] == b"P":
                frames.append(recv(s, struct.unpack(">Q", recv(s, 8))[0]))
        return frames
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(path):
            assert proc.poll() is None and time.monotonic() < deadline, open(log.name).read()
            time.sleep(0.1)
        yield ask, lambda: open(log.name).read()
    finally:
        proc.terminate()
        proc.wait(30)
        for top, dirs, _ in os.walk("/sys/fs/cgroup"):
            if name in dirs:
                # the deepest first: a group holds the groups of its logins and calls
                for sub, _, _ in sorted(os.walk(os.path.join(top, name)), reverse=True):
                    os.rmdir(sub)


def test_administrator_may_give_calls_the_host_network(tmp_path, tarvex_credentials):
    """An engine started with the host's network (VEK_ENGINE_NETWORK=host) says so in its
    log, and its calls reach the database's port."""
    with _own_engine(tmp_path, "--network", "host") as (ask, log):
        frames = ask("import socket\ndef f():\n    print('connect', socket.socket()"
                     ".connect_ex(('127.0.0.1', %d)))\n" % tarvex_credentials["port"])
        assert frames[0] == b"Pconnect 0\n"
        assert "sandbox: calls share the host's network (as set)" in log()


def test_a_sandbox_that_cannot_be_made_fails_its_call_with_the_reason(tmp_path):
    """A call whose sandbox cannot be made (here: an identity beyond the uid range) fails
    with an error that says so; nothing of it runs."""
    with _own_engine(tmp_path, "--uid-base", str(1 << 33)) as (ask, _):
        frames = ask("lambda: print('ran')")
        assert len(frames) == 1 and frames[0].startswith(
            b"Ethe engine could not make the call's sandbox: "), frames
