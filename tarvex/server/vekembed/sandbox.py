"""The sandbox of one engine call: an identity, namespaces and limits of its own.

The service runs as root (started by its supervisor); its handlers stay root, and every
call's worker (and the first process of its PID namespace) leaves root for good before it
runs user code:

- identity: the uid (and gid) ``uid_base + slot``, one per call slot, from a range reserved
  for this engine; no other process, the service included, runs under it while a call
  holds the slot;
- namespaces: the call runs in a PID namespace of its own, a child of the namespace's
  first process (which the spawner forks ahead of the call), so that killing that process
  ends every process the call started; a mount namespace with its own /proc (the kernel's
  key lists in it read empty), the root file system read-only, fresh tmpfs over the
  world-writable directories (/tmp, /var/tmp, /dev/shm, /run/lock) and empty ones over the
  engine's run directory (no path to the service's socket) and the cgroup tree (no other
  call's use of memory or processes); an IPC namespace, a cgroup namespace and a network
  namespace of its own, with nothing but its loopback interface (no port of the host, no
  other call's socket);
- limits: a cgroup per call slot (memory, pids and cpu controllers; cgroup v1 or v2,
  whichever the machine has) caps the call with all its children, beneath a parent that
  caps the engine as a whole; RLIMIT_NPROC caps the processes of the call's uid besides,
  RLIMIT_CORE is 0; without a memory controller each process gets an address-space cap
  instead;
- the worker keeps no descriptor but its answer pipe and its output pipe (stdout, stderr),
  is not dumpable, cannot gain privileges (no_new_privs) and runs under a system-call filter
  (``seccomp``: no kernel keyrings, no user namespaces).

``Facilities.detect`` finds at start what the machine offers; what it lacks is named in
the engine's log and the next best is used (see tarvex/README.md).
"""
import ctypes
import fcntl
import os
import resource
import signal
import socket
import struct
import time

from . import seccomp

_libc = ctypes.CDLL(None, use_errno=True)

CLONE_NEWNS = 0x00020000
CLONE_NEWCGROUP = 0x02000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1
PR_SET_DUMPABLE = 4
PR_SET_NO_NEW_PRIVS = 38

# directories that every local user may write: a call gets empty ones of its own
PRIVATE_DIRS = ("/tmp", "/var/tmp", "/dev/shm", "/run/lock")
# the kernel's lists of keys and of their users: a call reads them empty
KEY_LISTS = ("/proc/keys", "/proc/key-users")


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def unshare(flags):
    _check(_libc.unshare(ctypes.c_int(flags)), "unshare")


def setns(fd, nstype):
    _check(_libc.setns(ctypes.c_int(fd), ctypes.c_int(nstype)), "setns")


def mount(source, target, fstype, flags, data=None):
    def b(s):
        return None if s is None else s.encode()
    _check(_libc.mount(b(source), b(target), b(fstype), ctypes.c_ulong(flags), b(data)),
           "mount %s" % target)


def prctl(option, value):
    _check(_libc.prctl(ctypes.c_int(option), ctypes.c_ulong(value), ctypes.c_ulong(0),
                       ctypes.c_ulong(0), ctypes.c_ulong(0)), "prctl")


def die_with_parent():
    prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


_SIOCGIFFLAGS, _SIOCSIFFLAGS, _IFF_UP = 0x8913, 0x8914, 0x1
_IFREQ = struct.Struct("16sH22x")


def own_network():
    """Moves the calling process (root) into a new network namespace whose one interface,
    loopback, is up."""
    unshare(CLONE_NEWNET)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        _, flags = _IFREQ.unpack(fcntl.ioctl(s, _SIOCGIFFLAGS, _IFREQ.pack(b"lo", 0)))
        fcntl.ioctl(s, _SIOCSIFFLAGS, _IFREQ.pack(b"lo", flags | _IFF_UP))


# --- control groups -------------------------------------------------------------------------

def _mounts():
    """(mount point, file system type, super options) of every mount."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields, rest = left.split(), right.split()
            if len(fields) >= 5 and len(rest) >= 3:
                out.append((fields[4].replace("\\040", " "), rest[0], rest[2].split(",")))
    return out


def _own_cgroups():
    """{controller or "": path} of this process's cgroups."""
    own = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, ctrls, path = line.rstrip("\n").split(":", 2)
            for c in ctrls.split(",") if ctrls else [""]:
                own[c] = path
    return own


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read(path):
    with open(path) as f:
        return f.read()


CONTROLLERS = ("memory", "pids", "cpu")
_PERIOD = 100000          # the period of a CPU quota, microseconds
HANDLERS = "handlers"     # the group of the handlers, beside the slots' groups
SHARE = "login-%d"        # the group of a login's share of the engine
CALL = "call-%d"          # the group of a call slot


class CallGroups:
    """The cgroups of the engine: a parent of this engine's, made beneath the service's own
    cgroup (so that the machine's limits of the service hold for its calls too), which caps
    the engine as a whole; in it the group of the handlers (the root processes that collect
    the calls' answers, and the spawner that forks them), capped apart, and one group per
    login share (``share``): a login's calls together get at most an equal part of the
    rest of the engine's memory and an equal part of the engine's CPU time among the
    logins with calls running (``balance``), whatever number of calls or processes each
    runs; in a share, one group per call
    slot, which caps that call and whose processes the kernel ends together when it must
    kill one of them for memory (where cgroup v2 offers that, else the handler ends the
    rest of the call)."""

    def __init__(self, version, dirs):
        self.version = version     # 1 or 2
        self.dirs = dirs           # {controller: parent}; v2: all the same
        self.shares = 0            # login shares made
        self.share_bytes = None    # the memory of one share
        self.whole = False         # whether the kernel ends a call's processes together
        self._where = {}           # slot: its group, relative to the parent
        self._parts = {}           # share: the CPUs of its quota, as last set

    @classmethod
    def detect(cls, name):
        """The cgroups the machine offers (v2 with the memory and pids controllers before
        v1), or None."""
        own = _own_cgroups()
        mounts = _mounts()
        for point, fstype, _ in mounts:
            if fstype != "cgroup2":
                continue
            try:
                ctrls = _read(os.path.join(point, "cgroup.controllers")).split()
            except OSError:
                continue
            if "memory" in ctrls and "pids" in ctrls:
                base = os.path.join(point, own.get("", "/").lstrip("/"), name)
                groups = cls(2, {c: base for c in CONTROLLERS})
                if groups._try():
                    return groups
        dirs = {}
        for ctrl in CONTROLLERS:
            for point, fstype, opts in mounts:
                if fstype == "cgroup" and ctrl in opts:
                    dirs[ctrl] = os.path.join(point, own.get(ctrl, "/").lstrip("/"), name)
                    break
        groups = cls(1, dirs)
        return groups if groups._try() else None

    def _try(self):
        """Makes the engine's parent and its handlers' group; a controller whose groups
        cannot be made is left out (on v2 the cpu controller alone may be).  Whether the
        memory or the pids controller is left."""
        if self.version == 2:
            control = os.path.join(self.dirs["memory"], "cgroup.subtree_control")
            try:
                os.makedirs(self.dirs["memory"], exist_ok=True)
                _write(control, "+memory +pids")
            except OSError:
                return False
            try:
                _write(control, "+cpu")
            except OSError:
                del self.dirs["cpu"]
        for ctrl, d in list(self.dirs.items()):
            try:
                os.makedirs(os.path.join(d, HANDLERS), exist_ok=True)
            except OSError:
                del self.dirs[ctrl]
        return self.has("memory") or self.has("pids")

    def cap(self, memory_bytes, cpus):
        """Caps the engine as a whole: its calls and handlers together."""
        if self.has("memory"):
            self._limit_memory(self.dirs["memory"], memory_bytes)
        if self.has("cpu"):
            self._cap_cpu_tree(self.dirs["cpu"], cpus)

    def _cap_cpu_tree(self, d, cpus):
        """Sets the CPU quota of the group ``d``, first lowering those of the groups beneath
        it that have more (left by an engine started with other caps: cgroup v1 refuses a
        group a quota below one of its children's)."""
        for n in os.listdir(d):
            child = os.path.join(d, n)
            if os.path.isdir(child):
                quota = self._cpus(child)
                if quota is not None and quota > cpus:
                    self._cap_cpu_tree(child, cpus)
        self._limit_cpu(d, cpus)

    def _limit_memory(self, d, n):
        if self.version == 2:
            _write(os.path.join(d, "memory.max"), str(n))
            if os.path.exists(os.path.join(d, "memory.swap.max")):
                _write(os.path.join(d, "memory.swap.max"), "0")
            return
        # memory and swap together are never below memory alone
        sw = os.path.join(d, "memory.memsw.limit_in_bytes")
        if os.path.exists(sw):
            _write(sw, "-1")
        _write(os.path.join(d, "memory.limit_in_bytes"), str(n))
        if os.path.exists(sw):
            _write(sw, str(n))

    def _limit_cpu(self, d, cpus):
        quota = max(1000, int(cpus * _PERIOD))
        if self.version == 2:
            _write(os.path.join(d, "cpu.max"), "%d %d" % (quota, _PERIOD))
        else:
            _write(os.path.join(d, "cpu.cfs_period_us"), str(_PERIOD))
            _write(os.path.join(d, "cpu.cfs_quota_us"), str(quota))

    def share(self, n, share_bytes, handlers_bytes):
        """Makes the groups of ``n`` login shares, each capped at ``share_bytes``, and caps
        the handlers' group at ``handlers_bytes``: together no more than the engine's cap,
        so that neither the calls of one login nor the handlers make the kernel kill a
        process of another group."""
        for k in range(n):
            for d in self._dirs(SHARE % k):
                os.makedirs(d, exist_ok=True)
            if self.version == 2:
                d = os.path.join(self.dirs["memory"], SHARE % k)
                _write(os.path.join(d, "cgroup.subtree_control"),
                       "+memory +pids" + " +cpu" * self.has("cpu"))
        if self.has("memory"):
            for k in range(n):
                self._limit_memory(os.path.join(self.dirs["memory"], SHARE % k), share_bytes)
            self._limit_memory(os.path.join(self.dirs["memory"], HANDLERS), handlers_bytes)
            self.share_bytes = share_bytes
        self.shares = n

    def balance(self, active, cpus, call_cpus):
        """Gives each login share of ``active`` (those with calls running) an equal part of
        the engine's ``cpus`` as its CPU quota, and its calls at most that part of their
        ``call_cpus``.  Weights alone would not do: the engine's quota is a pool that its
        processes draw on from any CPU, so whoever runs more processes would draw more of
        it.  (cgroup v1 refuses a group a quota below one of its children's: a lower
        quota goes to the calls first.)"""
        if not self.has("cpu") or not self.shares:
            return
        part = cpus / max(1, len(active))
        for k in range(self.shares):
            if self._parts.get(k) == part:
                continue
            d = os.path.join(self.dirs["cpu"], SHARE % k)
            calls = [os.path.join(d, n) for n in os.listdir(d) if n.startswith("call-")]
            self._cap_cpu_tree(d, part)
            for c in calls:
                try:
                    self._limit_cpu(c, min(call_cpus, part))
                except OSError:
                    pass        # the call has ended
            self._parts[k] = part

    def _share_cpus(self, share):
        """The CPU quota of a login share, in CPUs (None: none)."""
        return self._cpus(os.path.join(self.dirs["cpu"], SHARE % share))

    def _cpus(self, d):
        """The CPU quota of the group ``d``, in CPUs (None: none)."""
        try:
            if self.version == 2:
                quota, period = _read(os.path.join(d, "cpu.max")).split()
            else:
                quota = _read(os.path.join(d, "cpu.cfs_quota_us")).strip()
                period = _read(os.path.join(d, "cpu.cfs_period_us")).strip()
            return None if quota in ("max", "-1") else int(quota) / int(period)
        except (OSError, ValueError):
            return None

    def _slot_groups(self, slot):
        """The groups (relative to the parent) where a call of the slot may be."""
        return [CALL % slot] + [os.path.join(SHARE % k, CALL % slot)
                                for k in range(self.shares)]

    def adopt(self, n):
        """The slots whose cgroups still hold a call's processes (the service started again
        while they ran), with the share each is in (None: none); empty ones are removed.
        ``vacated`` hands them back when done."""
        self._adopted = {}
        for slot in range(n):
            for k, group in enumerate(self._slot_groups(slot)):
                dirs = self._dirs(group)
                if any(self._busy(d) for d in dirs):
                    self._adopted[slot] = k - 1 if k else None
                    self._where[slot] = group
                else:
                    for d in dirs:
                        if os.path.isdir(d):
                            self._remove(d)
        return dict(self._adopted)

    def vacated(self):
        """(slot, share) of the adopted slots whose calls are done."""
        out = [(s, k) for s, k in getattr(self, "_adopted", {}).items()
               if not any(self._busy(d) for d in self._dirs(self._where[s]))]
        for s, _ in out:
            del self._adopted[s]
            self.release(s)
        return out

    @staticmethod
    def _busy(d):
        try:
            return bool(_read(os.path.join(d, "cgroup.procs")).split())
        except OSError:
            return False

    def has(self, ctrl):
        return ctrl in self.dirs

    def _dirs(self, group):
        """The directories of a group of the parent, one per hierarchy."""
        return sorted({os.path.join(d, group) for d in self.dirs.values()})

    def prepare(self, slot, memory_bytes, pids, cpus, share=None):
        """Fresh cgroups for the slot with the call's limits, in the login share ``share``
        (None: in the parent)."""
        group = self._group(slot, share)
        self._where[slot] = group
        for d in self._dirs(group):
            if os.path.isdir(d):
                self._remove(d)
            os.mkdir(d)
        for ctrl, parent in self.dirs.items():
            d = os.path.join(parent, group)
            if ctrl == "memory":
                self._limit_memory(d, memory_bytes)
                if self.version == 2:
                    try:
                        _write(os.path.join(d, "memory.oom.group"), "1")
                        self.whole = True
                    except OSError:
                        self.whole = False
            elif ctrl == "pids" and pids:
                _write(os.path.join(d, "pids.max"), str(pids))
            elif ctrl == "cpu":
                for _ in range(3):
                    # never above its login's part of the engine (which may be changing)
                    part = None if share is None else self._share_cpus(share)
                    try:
                        self._limit_cpu(d, cpus if part is None else min(cpus, part))
                        break
                    except OSError:
                        time.sleep(0.01)
                else:
                    raise OSError("the CPU quota of the call cannot be set")

    def ends_calls_whole(self):
        """Whether the kernel kills every process of a call when it kills one for memory."""
        return self.whole

    @staticmethod
    def _group(slot, share):
        """The group (relative to the parent) of a call of the slot in the login share
        ``share`` (None: in the parent)."""
        return CALL % slot if share is None else os.path.join(SHARE % share, CALL % slot)

    def join(self, slot, share=None):
        """Moves the calling process into the cgroups that ``prepare`` made for the slot in
        the login share ``share``."""
        self._join(self._group(slot, share))

    def join_handlers(self):
        """Moves the calling process into the handlers' cgroups."""
        self._join(HANDLERS)

    def _join(self, group):
        for d in self._dirs(group):
            _write(os.path.join(d, "cgroup.procs"), "0")

    def _memory_dir(self, slot):
        return os.path.join(self.dirs["memory"], self._where.get(slot, CALL % slot))

    def out_of_memory(self, slot):
        """Whether the kernel killed a process of the slot's call for memory."""
        if not self.has("memory"):
            return False
        d = self._memory_dir(slot)
        name = "memory.events" if self.version == 2 else "memory.oom_control"
        try:
            for line in _read(os.path.join(d, name)).splitlines():
                key, _, value = line.partition(" ")
                if key == "oom_kill" and int(value) > 0:
                    return True
        except (OSError, ValueError):
            pass
        return False

    def over_share(self, slot, memory_bytes):
        """Whether the slot's call, killed for memory, was within its own limit
        (``memory_bytes``): its login's calls together took their share."""
        if self.share_bytes is None or not self._where.get(slot, "").startswith("login-"):
            return False
        name = "memory.peak" if self.version == 2 else "memory.max_usage_in_bytes"
        try:
            peak = int(_read(os.path.join(self._memory_dir(slot), name)))
        except (OSError, ValueError):
            return False
        return peak < 0.9 * memory_bytes

    def release(self, slot):
        for d in self._dirs(self._where.get(slot, CALL % slot)):
            if os.path.isdir(d):
                self._remove(d)

    @staticmethod
    def _remove(d):
        """Ends every process left in the cgroup, then removes it."""
        for _ in range(100):
            try:
                pids = _read(os.path.join(d, "cgroup.procs")).split()
            except OSError:
                return
            for p in pids:
                try:
                    os.kill(int(p), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            try:
                os.rmdir(d)
                return
            except OSError:
                time.sleep(0.01)


# --- what the machine offers ----------------------------------------------------------------

def _works(probe):
    """Whether ``probe()`` runs without an error in a forked child (which it may change at
    will)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            probe()
            code = 0
        except BaseException:  # noqa: BLE001 - the exit code tells
            pass
        os._exit(code)
    _, st = os.waitpid(pid, 0)
    return os.WIFEXITED(st) and os.WEXITSTATUS(st) == 0


def _namespaces_work(hide):
    """Whether a forked child can make the namespaces and mounts of a call (and hold a
    process by a descriptor, as a handler holds the first process of its call's
    namespace)."""
    def probe():
        os.close(os.pidfd_open(os.getpid()))
        unshare(CLONE_NEWPID)
        if not _works(lambda: _mount_tree(hide, 1 << 20)):
            raise OSError("no mounts")
    return _works(probe)


def _filter_works(code):
    def probe():
        prctl(PR_SET_NO_NEW_PRIVS, 1)
        seccomp.install(code)
    return code is not None and _works(probe)


# what stands in for a controller that the machine lacks
_INSTEAD = (("memory", "an address-space cap per process instead; the engine's memory as a "
                       "whole is not capped"),
            ("pids", "the process cap per call uid alone"),
            ("cpu", "neither a call's CPU use nor the engine's is capped"))


class Facilities:
    """What isolation this machine allows, found once when the service starts.  ``network``:
    whether calls get a network namespace of their own (the administrator's choice);
    ``cap``: (bytes, CPUs) of the engine as a whole; ``shares``: (logins, bytes of a
    login's share, bytes of the handlers) of the engine."""

    def __init__(self, uid_base, hide, name, network=True, cap=None, shares=None):
        self.root = os.geteuid() == 0
        self.uid_base = uid_base if self.root else None
        self.hide = [d for d in hide if os.path.isdir(d)]
        self.namespaces = self.root and _namespaces_work(self.hide)
        self.network = network and self.root and _works(own_network)
        self.cgroupns = self.root and _works(lambda: unshare(CLONE_NEWCGROUP))
        code = seccomp.program()
        self.seccomp = code if _filter_works(code) else None
        self.groups = CallGroups.detect(name) if self.root else None
        self.cap = None
        self.notes = []
        if not self.root:
            self.notes.append("the service is not root: calls run under its own uid, "
                              "without namespaces or cgroups")
        elif not self.namespaces:
            self.notes.append("namespaces cannot be made: no private /tmp, /proc or mounts; "
                              "a call's processes are ended through its uid")
        if self.root and not self.network:
            self.notes.append("calls share the host's network (%s): its ports and other "
                              "calls' sockets are in their reach"
                              % ("as set" if not network else "no network namespace"))
        if self.root and not self.cgroupns:
            self.notes.append("no cgroup namespace: a call sees the path of its cgroup")
        if self.seccomp is None:
            self.notes.append("no system-call filter (%s): calls may use the kernel "
                              "keyrings and make user namespaces"
                              % ("none for this machine" if code is None
                                 else "the kernel refused it"))
        if self.root and self.groups is None:
            self.notes.append("cgroups: no writable cgroup with the memory or pids "
                              "controller: an address-space cap per process and the process "
                              "cap per call uid instead; neither a call's CPU use nor the "
                              "engine as a whole is capped")
        for ctrl, instead in _INSTEAD if self.groups is not None else ():
            if not self.groups.has(ctrl):
                self.notes.append("cgroups: no %s controller: %s" % (ctrl, instead))
        if self.groups is not None and cap is not None:
            try:
                self.groups.cap(*cap)
                self.cap = cap
            except OSError as e:
                self.notes.append("the engine as a whole is not capped: %s" % e)
        self.shares = None
        if self.groups is not None and shares is not None:
            try:
                self.groups.share(*shares)
                self.shares = shares
            except OSError as e:
                self.groups.shares = 0
                self.groups.share_bytes = None
                self.notes.append("no shares per login: the calls of all logins share the "
                                  "engine: %s" % e)

    def summary(self):
        ns = ["pid", "mount", "ipc"] + ["net"] * self.network + ["cgroup"] * self.cgroupns
        parts = ["uid per call from %s" % self.uid_base if self.uid_base is not None
                 else "no uid of its own",
                 "/".join(ns) + " namespaces" if self.namespaces else "no namespaces",
                 ("cgroup v%d %s" % (self.groups.version, "+".join(sorted(self.groups.dirs))))
                 if self.groups else "no cgroups",
                 "system-call filter" if self.seccomp else "no system-call filter"]
        if self.cap is not None:
            parts.append("engine capped at %d MB and %g CPUs" % (self.cap[0] >> 20,
                                                                 self.cap[1]))
        if self.shares is not None:
            n, share, handlers = self.shares
            parts.append("%d login shares" % n + (" of %d MB each, handlers %d MB"
                                                   % (share >> 20, handlers >> 20)
                                                   if self.groups.has("memory") else ""))
        return ", ".join(parts)

    def uid(self, slot):
        return None if self.uid_base is None else self.uid_base + slot


def _mount_tree(hide, tmp_bytes):
    """In a fresh mount namespace: nothing propagates out, a /proc of the call's PID
    namespace (its key lists read empty), empty private directories, the hidden
    directories covered, the root file system read-only."""
    unshare(CLONE_NEWNS | CLONE_NEWIPC)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    for f in KEY_LISTS:
        if os.path.exists(f):
            mount("/dev/null", f, None, MS_BIND)
    size = "size=%dk" % max(1024, tmp_bytes // 1024)
    for d in PRIVATE_DIRS:
        if os.path.isdir(d) and not os.path.islink(d):
            mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777," + size)
    if os.path.isdir("/dev/mqueue"):
        try:
            mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        except OSError:
            pass
    for d in hide:
        mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
              "mode=0755,size=4k")
    mount(None, "/", None, MS_REMOUNT | MS_BIND | MS_RDONLY)


def enter(fac, slot, share, keep, memory_bytes, pids, space=False):
    """In the process that runs the call, as root, before any user code: joins the slot's
    cgroups (in the login share ``share``, or None), makes the call's network namespace
    and the mounts, sets the limits, closes every descriptor but ``keep``, becomes the
    call's own unprivileged identity for good and installs the system-call filter.
    ``space``: the process is the first of a call space (``spawner.Space``), in the call's
    fresh network namespace already, and ends with its handler through its socket (the
    worker that a handler forks dies with it)."""
    parent = os.getppid()
    if not space:
        die_with_parent()
    if fac.groups is not None:
        fac.groups.join(slot, share)
    if fac.network and not space:
        own_network()
    if fac.cgroupns:
        unshare(CLONE_NEWCGROUP)
    if fac.namespaces:
        _mount_tree(fac.hide, memory_bytes)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if fac.groups is None or not fac.groups.has("memory"):
        resource.setrlimit(resource.RLIMIT_AS, (memory_bytes, memory_bytes))
    uid = fac.uid(slot)
    if uid is not None and pids:
        resource.setrlimit(resource.RLIMIT_NPROC, (pids, pids))
    close_all_but(keep)
    os.chdir("/tmp")
    if uid is not None:
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
        if not space:
            # the kernel forgets the parent-death signal when the identity changes
            die_with_parent()
            if os.getppid() != parent:
                os._exit(1)
    prctl(PR_SET_NO_NEW_PRIVS, 1)
    prctl(PR_SET_DUMPABLE, 0)
    if fac.seccomp is not None:
        seccomp.install(fac.seccomp)


def close_all_but(keep):
    keep = set(keep)
    try:
        fds = [int(n) for n in os.listdir("/proc/self/fd")]
    except OSError:
        fds = list(range(3, 1024))
    for fd in fds:
        if fd not in keep:
            try:
                os.close(fd)
            except OSError:
                pass


def kill_uid(uid):
    """Ends every process of ``uid`` (the call's identity): a forked helper takes the uid
    and signals every process it may signal, until none is left.  Used where a call has no
    PID namespace of its own."""
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            try:
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
                os.kill(-1, signal.SIGKILL)
            except OSError:
                pass
            os._exit(0)
        os.waitpid(pid, 0)
        if not _processes_of(uid):
            return

def _processes_of(uid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                st = os.stat("/proc/" + name)
            except OSError:
                continue
            if st.st_uid == uid:
                out.append(int(name))
    return out
