"""The embedded engine's resources under hostile and heavy use: the kernel interfaces a call
is refused on every system-call table, the signal a call died of, the memory and CPU of
the engine shared by login so that one login's calls neither starve nor kill another's (on
an engine of its own with small caps), the answer buffers held where the caps count them,
and the database's own limit on temporary files."""
import errno
import os
import platform
import re
import signal
import threading
import time

import pytest

import cx_Tarvex as cx
from test_embed_sandbox import (User, _exec_sleep, _in_own_namespace, _needs,  # noqa: F401
                                _own_engine, _parents, _procs_with, _status,
                                own_engine_name, users)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="looks at the engine's processes "
                                                        "as root")


# --- system calls ------------------------------------------------------------------------

# each family tried from inside a call through every system-call table of the machine:
# x86-64's own, its x32 entries (the number with bit 30 set) and the i386 entries of
# ``int 0x80``; arguments that succeed where the call is allowed (io_uring: one entry;
# userfaultfd: user-mode faults only; perf: the task's own clock, user mode; bpf: an array
# map; ptrace: PTRACE_TRACEME in a child; keys: the session keyring; user namespaces)
FAMILIES = """
import ctypes, mmap, os, struct
libc = ctypes.CDLL(None, use_errno=True)
low = mmap.mmap(-1, 1 << 16, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x40,
                prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)   # MAP_32BIT
LOW = ctypes.addressof(ctypes.c_char.from_buffer(low))
CODE, DATA = LOW, LOW + 4096
NR = {  # name: (x86-64, x32, i386)
    'io_uring_setup': (425, 425, 425), 'userfaultfd': (323, 323, 374), 'bpf': (321, 321, 357),
    'perf_event_open': (298, 298, 336), 'ptrace': (101, 521, 26),
    'process_vm_readv': (310, 539, 347), 'add_key': (248, 248, 286),
    'keyctl': (250, 250, 288), 'unshare': (272, 272, 310)}

def data(raw):
    ctypes.memset(DATA, 0, 4096)
    ctypes.memmove(DATA, raw, len(raw))
    return DATA

def args(name):
    if name == 'io_uring_setup':
        return (1, data(b''))
    if name == 'userfaultfd':
        return (1,)                                   # UFFD_USER_MODE_ONLY
    if name == 'perf_event_open':
        attr = struct.pack('=IIQQQQQ', 1, 128, 1, 0, 0, 0x60, 0)  # task clock, user mode
        return (data(attr), 0, -1 & 0xffffffff, -1 & 0xffffffff, 0)
    if name == 'bpf':
        return (0, data(struct.pack('=IIII', 2, 4, 4, 1)), 16)     # BPF_MAP_CREATE array
    if name == 'ptrace':
        return (0, 0, 0, 0)                           # PTRACE_TRACEME
    if name == 'process_vm_readv':
        return (os.getppid(), data(b''), 0, data(b''), 0, 0)
    if name == 'add_key':
        ctypes.memmove(DATA + 2048, b'user\\0vek-fam\\0', 14)
        return (DATA + 2048, DATA + 2053, DATA + 2053, 7, -3 & 0xffffffff)
    if name == 'keyctl':
        return (0, -3 & 0xffffffff, 0, 0)             # KEYCTL_GET_KEYRING_ID
    if name == 'unshare':
        return (0x10000000,)                          # CLONE_NEWUSER

def i386(nr, *a):
    a = list(a) + [0] * (5 - len(a))
    code = (b'\\x53\\x56\\xb8' + struct.pack('<I', nr)
            + b''.join(op + struct.pack('<I', v & 0xffffffff)
                       for op, v in zip((b'\\xbb', b'\\xb9', b'\\xba', b'\\xbe'), a))
            + b'\\xcd\\x80\\x5e\\x5b\\xc3')               # ... int 0x80; pop; pop; ret
    ctypes.memmove(CODE, code, len(code))
    r = ctypes.CFUNCTYPE(ctypes.c_int)(CODE)()
    return ('ok', r) if r >= 0 else ('refused', -r)

def native(nr, *a):
    r = libc.syscall(ctypes.c_long(nr), *[ctypes.c_long(v) for v in a])
    return ('ok', r) if r >= 0 else ('refused', ctypes.get_errno())

def attempt(abi, name):
    nr = NR[name][('x86-64', 'x32', 'i386').index(abi)]
    call = i386 if abi == 'i386' else native
    if abi == 'x32':
        nr |= 0x40000000
    r, w = os.pipe()
    pid = os.fork()          # each attempt in a child: a success changes nothing of the call
    if pid == 0:
        try:
            os.write(w, repr(call(nr, *args(name))).encode())
        finally:
            os._exit(0)
    os.close(w)
    got = os.read(r, 100).decode()
    os.waitpid(pid, 0)
    os.close(r)
    return eval(got) if got else ('died', None)

def f():
    return {(abi, name): attempt(abi, name) for abi in ('x86-64', 'x32', 'i386')
            for name in NR}
"""

# what the filter answers on the machine's own table; every other table is absent whole
REFUSED_WITH = {"io_uring_setup": errno.ENOSYS, "userfaultfd": errno.ENOSYS,
                "bpf": errno.ENOSYS, "perf_event_open": errno.ENOSYS,
                "ptrace": errno.ENOSYS, "process_vm_readv": errno.ENOSYS,
                "add_key": errno.EPERM, "keyctl": errno.EPERM, "unshare": errno.EPERM}


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the tables of x86-64")
def test_kernel_interfaces_are_refused_through_every_system_call_table(users):
    a, b = users
    a.script("FAM", FAMILIES)
    got = a.eval("FAM")
    wrong = {k: v for k, v in got.items()
             if v != ("refused", REFUSED_WITH[k[1]] if k[0] == "x86-64" else errno.ENOSYS)}
    assert wrong == {}
    assert len(got) == 3 * len(REFUSED_WITH)
    b.script("B1", "lambda: 'b'")
    assert b.eval("B1") == "b"


# how a call ends its own process, and the signal the caller is told of
ENDINGS = [
    ("import os\ndef f():\n    os.abort()\n", "SIGABRT"),
    ("import os, signal\ndef f():\n    os.kill(os.getpid(), signal.SIGTERM)\n"
     "    import time\n    time.sleep(5)\n", "SIGTERM"),
    ("import os, signal\ndef f():\n    signal.raise_signal(signal.SIGUSR1)\n"
     "    import time\n    time.sleep(5)\n", "SIGUSR1"),
    ("import ctypes\ndef f():\n    ctypes.string_at(0)\n", "SIGSEGV"),
    ("import os, signal\ndef f():\n    signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
     "    os.kill(os.getpid(), signal.SIGINT)\n    import time\n    time.sleep(5)\n",
     "SIGINT"),
]


@pytest.mark.parametrize("script,name", ENDINGS, ids=[n for _, n in ENDINGS])
def test_call_that_dies_of_a_signal_is_reported_with_that_signal(users, script, name):
    a, _ = users
    a.script("SIG", script)
    with pytest.raises(cx.DatabaseError) as err:
        a.eval("SIG")
    assert err.value.args[0].message == \
        "Python function ended its engine process with %s" % name
    a.script("NEXT", "lambda: 'next'")
    assert a.eval("NEXT") == "next"


# --- the engine's memory and CPU, shared by login ------------------------------------------

def _own_groups(controller):
    """The directory of the test engine's cgroup of `controller`."""
    name = own_engine_name()
    root = "/sys/fs/cgroup/" + controller
    if not os.path.isdir(root):
        root = "/sys/fs/cgroup"
    for top, dirs, _ in os.walk(root):
        if name in dirs:
            return os.path.join(top, name)
    raise AssertionError("no cgroup of the test engine")


def _spawner(log):
    """The pid of the test engine's spawner, the process in its handlers' group that is a
    child of the service."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        procs = open(os.path.join(_own_groups("memory"), "handlers", "cgroup.procs")).read()
        for pid in map(int, procs.split()):
            try:
                parent = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1]
                if "vekembed.service" in open("/proc/%s/cmdline" % parent).read():
                    return pid
            except OSError:
                continue
        time.sleep(0.05)        # the spawner is joining the group
    raise AssertionError(log())


def _in_threads(calls):
    """Runs each ``call()`` of `calls` on a thread of its own; their results (or errors),
    in order."""
    out = [None] * len(calls)

    def run(i, call):
        try:
            out[i] = call()
        except Exception as e:  # noqa: BLE001 - the caller checks
            out[i] = e
    ts = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in ts:
        t.start()
    return ts, out


def _answer(frames):
    """The answer frame of a call and the text of its output."""
    return frames[-1], b"".join(f[1:] for f in frames[:-1] if f[:1] == b"P").decode()


# a call that fills what it may: children that each take 30 MB until the kernel stops them
FILL = """
import os, time
def f():
    for _ in range(100):
        if os.fork() == 0:
            block = bytearray(30 << 20)
            for i in range(0, len(block), 4096):
                block[i] = 1
            time.sleep(30)
            os._exit(0)
        time.sleep(0.02)
    time.sleep(30)
"""
# a bystander's call: a large working set held for a few seconds
HOLD = """
import time
def f():
    block = bytearray(200 << 20)
    for i in range(0, len(block), 4096):
        block[i] = 1
    time.sleep(%g)
    return len(block)
"""


def test_one_login_filling_its_memory_share_kills_nothing_of_another(tmp_path):
    """On an engine of 1 GB shared by two logins: A's calls fill what they may; B's call,
    holding the largest working set of the engine, returns its value, A's calls fail with
    the memory of its share named, the spawner is the same process, and both are served
    afterwards."""
    _needs("memory")
    with _own_engine(tmp_path, "--max-calls", "4", "--logins", "2", "--total-memory", "1024",
                     "--memory", "1024") as (ask, log):
        spawner = _spawner(log)
        hold = _in_threads([lambda: ask(HOLD % 8, "B")])
        time.sleep(2.0)              # B's call holds its memory
        ts, out = _in_threads([lambda: ask(FILL, "A", time_limit=15) for _ in range(2)])
        for t in ts + hold[0]:
            t.join(60)
        (b,), a = hold[1], out
        assert not isinstance(b, Exception) and _answer(b)[0][:1] == b"O", (b, log())
        for frames in a:
            answer = _answer(frames)[0]
            assert answer[:1] == b"E" and re.search(rb"memory (limit|share)", answer), answer
        assert _spawner(log) == spawner
        assert _answer(ask("lambda: 'a'", "A"))[0][:1] == b"O"
        assert _answer(ask("lambda: 'b'", "B"))[0][:1] == b"O"


# a call of CPU-bound processes between two moments of the clock: the CPU seconds they used
SPIN = """
import os, resource, time
def f():
    start, end = %r, %r
    for _ in range(4):
        if os.fork() == 0:
            time.sleep(max(0.0, start - time.time()))
            while time.time() < end:
                pass
            os._exit(0)
    for _ in range(4):
        os.wait()
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print('cpu', used.ru_utime + used.ru_stime)
"""


def test_one_logins_calls_take_no_more_cpu_than_anothers(tmp_path):
    """On an engine of 2 CPUs shared by two logins, A's three calls and B's one call spin
    four processes each over the same seconds: B's call gets about as much CPU as A's
    three together (not a quarter of the engine), whatever else the machine runs."""
    _needs("cpu")
    with _own_engine(tmp_path, "--max-calls", "4", "--logins", "2", "--total-cpus", "2",
                     "--cpus", "2") as (ask, log):
        start = time.time() + 6.0
        script = SPIN % (start, start + 4.0)
        ts, out = _in_threads([lambda: ask(script, "A") for _ in range(3)])
        time.sleep(1.0)              # A's calls hold three slots; B takes the reserved one
        tb, outb = _in_threads([lambda: ask(script, "B")])
        for t in ts + tb:
            t.join(60)
        used = []
        for frames in out + outb:
            assert not isinstance(frames, Exception), (frames, log())
            used.append(float(_answer(frames)[1].split()[1]))
        a, b = sum(used[:3]), used[3]
        assert b > 0.7 * a, (used, log())


def test_engine_started_with_fewer_cpus_than_before_is_capped(tmp_path):
    """The groups left by an engine of 8 CPUs (cgroup v1, which refuses a group a quota
    below a child's): the engine started again with 2 CPUs caps itself and its shares
    at 2."""
    _needs("cpu")
    own = dict(line.rstrip("\n").split(":", 2)[1:] for line in open("/proc/self/cgroup"))
    cpu = next((k for k in own if "cpu" in k.split(",")), None)
    if cpu is None or not os.path.isdir("/sys/fs/cgroup/" + cpu):
        pytest.skip("no cgroup v1 cpu hierarchy")
    base = os.path.join("/sys/fs/cgroup/" + cpu, own[cpu].lstrip("/"), own_engine_name())
    for d in (base, os.path.join(base, "login-0")):
        os.makedirs(d)
        with open(os.path.join(d, "cpu.cfs_quota_us"), "w") as f:
            f.write("800000")
    with _own_engine(tmp_path, "--total-cpus", "2", "--cpus", "2") as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O"
        assert "capped at" in log() and "not capped" not in log(), log()
        for d in (base, os.path.join(base, "login-0")):
            assert open(os.path.join(d, "cpu.cfs_quota_us")).read().strip() == "200000"


def test_fork_that_the_spawner_cannot_make_fails_one_call_not_the_service(tmp_path):
    """The handlers' group out of processes: the call that came then fails with the reason,
    and the service serves the next one once processes are free again."""
    _needs("pids")
    with _own_engine(tmp_path) as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O"
        time.sleep(1.0)              # the spawner's helpers are done
        handlers = os.path.join(_own_groups("pids"), "handlers")
        with open(os.path.join(handlers, "pids.max"), "w") as f:
            f.write(open(os.path.join(handlers, "pids.current")).read().strip())
        try:
            frames = ask("lambda: 1")
        finally:
            with open(os.path.join(handlers, "pids.max"), "w") as f:
                f.write("max")
        assert frames == [b"Ethe engine could not start the call: fork: "
                          b"Resource temporarily unavailable"], (frames, log())
        assert _answer(ask("lambda: 'again'"))[0][:1] == b"O"


# --- answers -------------------------------------------------------------------------------

# a call that announces an answer of 255 MB on its answer pipe and sends nothing of it
FORGED = """
import os, stat, struct, time
def f():
    for n in sorted(map(int, os.listdir('/proc/self/fd'))):
        try:
            if n > 2 and stat.S_ISFIFO(os.fstat(n).st_mode):
                os.write(n, struct.pack('>Q', 255 << 20))
        except OSError:
            pass
    time.sleep(4)
    os._exit(0)
"""


def test_forged_answer_header_holds_no_memory_in_the_handler(tmp_path):
    with _own_engine(tmp_path) as (ask, log):
        spawner = _spawner(log)
        procs = os.path.join(_own_groups("memory"), "handlers", "cgroup.procs")
        base = _status(spawner, "RssAnon")
        peak = {}
        ts, out = _in_threads([lambda: ask(FORGED)])
        while ts[0].is_alive():
            for pid in map(int, open(procs).read().split()):
                peak[pid] = max(peak.get(pid, 0), _status(pid, "RssAnon"))
            time.sleep(0.02)
        answer = _answer(out[0])[0]
        assert answer.startswith(b"EPython function ended its engine process"), answer
        held = max(peak.values()) - base
        assert held < 32 << 20, held


# --- the namespaces that calls run in ------------------------------------------------------

# a call that prints how long the first process of its PID namespace ran before it
AGE = """
import os
def f():
    def start(p):
        return int(open('/proc/%s/stat' % p).read().rsplit(')', 1)[1].split()[19])
    print('age', (start('self') - start(1)) / os.sysconf('SC_CLK_TCK'))
"""


def _age(ask):
    frames = ask(AGE)
    assert _answer(frames)[0][:1] == b"O", frames
    return float(_answer(frames)[1].split()[1])


def _live(pid):
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _kids(spawner):
    """(first processes of call namespaces, handlers): the spawner's live children in PID
    namespaces of their own, and in this one."""
    kids = [p for p, parent in _parents().items() if parent == spawner and _live(p)]
    return [p for p in kids if _in_own_namespace(p)], [p for p in kids
                                                        if not _in_own_namespace(p)]


def _settled(spawner, timeout=10):
    """The number of namespaces that the spawner keeps ready, once it has no handler and
    that number has held for half a second (None when it never came to that)."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        ready, handlers = _kids(spawner)
        now = None if handlers else len(ready)
        if now != last:
            last, since = now, time.monotonic()
        elif now is not None and time.monotonic() - since >= 0.5:
            return now
        time.sleep(0.05)
    return None


def test_call_runs_in_a_namespace_made_before_it_came(tmp_path):
    """Calls in a row each run in a PID namespace whose first process was made before the
    call came (the fork of it is no part of the call's time)."""
    with _own_engine(tmp_path) as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O", log()
        time.sleep(1.5)
        ages = [_age(ask) for _ in range(3)]
        assert min(ages) >= 1.0, ages


# how a call ends, and what its caller is told
ANSWERS = [(AGE, b"O"), ("import os\ndef f():\n    os.abort()\n",
                         b"EPython function ended its engine process with SIGABRT")]


def test_call_that_finds_no_namespace_ready_makes_its_own(tmp_path):
    """The first processes of the namespaces kept ready killed before a call: the call
    makes its namespace itself and is answered as any other; the next ones are made ahead
    again."""
    with _own_engine(tmp_path) as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O", log()
        spawner = _spawner(log)
        for script, answer in ANSWERS:
            time.sleep(1.0)
            ready, _ = _kids(spawner)
            assert ready, log()
            for p in ready:
                os.kill(p, signal.SIGKILL)
            time.sleep(0.5)
            frames = ask(script)
            assert _answer(frames)[0][:len(answer)] == answer, (frames, log())
            if script == AGE:
                assert float(_answer(frames)[1].split()[1]) < 0.5, frames
        time.sleep(1.5)
        assert _age(ask) >= 1.0


# a call that leaves a ``sleep`` behind and runs on
HANGS = "import os, time\ndef f():\n" + _exec_sleep("44.%d") + "    time.sleep(30)\n"


@pytest.mark.parametrize("moment", ["running", "running", "waiting", "waiting"])
def test_killing_a_calls_handler_ends_its_processes(tmp_path, moment):
    """A handler killed outright, while its call runs or while it waits for the engine's
    only slot: within two seconds no process of its call is left (nor the first process
    of the namespace made for it), and the engine serves the next calls."""
    tag = "44.%d" % (os.getpid() % 1000)
    with _own_engine(tmp_path, "--max-calls", "1") as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O", log()
        spawner = _spawner(log)
        pool = _settled(spawner)
        assert pool is not None, log()
        holder = None
        if moment == "waiting":
            # another call holds the slot
            holder = _in_threads([lambda: ask("lambda: __import__('time').sleep(4)")])
            while not _kids(spawner)[1]:
                time.sleep(0.02)
            busy = set(_kids(spawner)[1])
        else:
            busy = set()
        ts, out = _in_threads([lambda: ask(HANGS % (os.getpid() % 1000), time_limit=30)])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            handlers = set(_kids(spawner)[1]) - busy
            if handlers and (moment == "waiting" or _procs_with(tag)):
                break
            time.sleep(0.02)
        else:
            raise AssertionError(log())
        time.sleep(0.2)
        os.kill(handlers.pop(), signal.SIGKILL)
        t0 = time.monotonic()
        while (_procs_with(tag) or len(_kids(spawner)[0]) > pool + bool(holder)) \
                and time.monotonic() - t0 < 2.0:
            time.sleep(0.02)
        assert _procs_with(tag) == [], log()
        ts[0].join(60)
        assert isinstance(out[0], AssertionError), out          # its connection closed
        if holder is not None:
            holder[0][0].join(60)
            assert _answer(holder[1][0])[0][:1] == b"O", holder[1]
        assert _settled(spawner) == pool, (_kids(spawner), log())
        assert _answer(ask("lambda: 'again'"))[0][:1] == b"O", log()


def test_call_outlives_a_killed_service(tmp_path):
    """The service (and with it the process that forks the handlers and keeps the calls'
    namespaces ready) killed outright while a call runs: the call ends as it would have,
    its answer and output reach the server, and nothing of the engine is left."""
    with _own_engine(tmp_path) as (ask, log):
        assert _answer(ask("lambda: 1"))[0][:1] == b"O", log()
        spawner = _spawner(log)
        service = _parents()[spawner]
        ts, out = _in_threads([lambda: ask("import time\ndef f():\n    time.sleep(3)\n"
                                           "    print('done')\n    return 1\n")])
        while not _kids(spawner)[1]:
            time.sleep(0.02)
        time.sleep(1.0)
        groups = _own_groups("pids")
        os.kill(service, signal.SIGKILL)
        ts[0].join(60)
        answer, output = _answer(out[0])
        assert answer[:1] == b"O" and output.strip() == "done", (out, log())
        deadline = time.monotonic() + 10
        while any(open(os.path.join(top, "cgroup.procs")).read().split()
                  for top, _, _ in os.walk(groups)) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [top for top, _, _ in os.walk(groups)
                if open(os.path.join(top, "cgroup.procs")).read().split()]
        assert left == [], left


def test_temporary_files_of_a_statement_are_limited(users):
    a, _ = users
    cur = a.con.cursor()
    cur.execute("select current_setting('temp_file_limit') from dual")
    assert cur.fetchone()[0] == "4GB"
    with pytest.raises(cx.DatabaseError, match="permission denied"):
        cur.execute("select set_config('temp_file_limit', '-1', 'false') from dual")
