"""The engine service: runs user functions for the database server, isolated from it and
from each other.

Started by its supervisor (``vekembed.supervisor``, which ``tarvex/standin.sh`` starts) as
root, it listens on a Unix socket that only the database server's user may use (directory
and socket modes, and the peer's uid checked on every connection).  The service loads numpy,
pandas, matplotlib and the script rule once, then forks the spawner (``spawner``), which
holds no call's data; each connection is handled in a child that the spawner forks (the
handler, root like the service), which asks the service for a call slot and has the call
run in the slot's sandbox (``sandbox``: an unprivileged uid of the slot's own, PID, mount,
IPC, cgroup and network namespaces, cgroup limits, a system-call filter) by the first
process of a fresh PID namespace that the spawner made ahead (the call's space, which
reads the request and forks the worker; without namespaces the handler forks the worker):

- the service hands out the call slots with a share per database user: a user holds at
  most all slots but a reserve, and a user with no call running may take a reserved slot,
  so that the calls of one user never keep another waiting; when a slot frees up, the
  waiting call of the user with the fewest running calls goes first;
- the memory and CPU of the engine are shared by login: a user's calls run in its share
  (a cgroup of the engine's, ``sandbox.CallGroups``), capped at an equal part of the
  engine's memory and of its CPUs among the users with calls running, so that one user's
  calls neither starve another's nor make the kernel kill them;
- the worker runs ``runner.run``; it writes its answer to a pipe, its output (stdout,
  stderr) to another, and exits;
- the handler waits for the answer with the call's deadline, refuses an answer beyond its
  cap, ends the call (its PID namespace, its cgroup) when the deadline passes or
  the database server goes away (a cancelled statement), and answers the server with the
  call's output, then its result or an error that names the cause: the function's
  exception and traceback, its exit, a signal, the memory or the time limit.

    python -m vekembed.service --socket PATH [--time-limit S] [--max-calls N] [--memory MB]
        [--cpus N] [--total-memory MB] [--total-cpus N] [--network loopback|host]
        [--logins N] [--processes N] [--max-answer MB] [--uid-base UID] [--hide DIR]
        [--log-dir DIR]
"""
import argparse
import math
import os
import pickle
import select
import signal
import socket
import struct
import sys
import time
import traceback

from . import protocol, sandbox
from .spawner import READY, NotStarted, Spawner, make_space, oom_score, reap

_MAX_ERROR = 8000
_MAX_OUTPUT = 64 * 1024      # the tail of a call's output that is kept
_MB = 1024 * 1024
_CHUNK = 1 << 20             # the most of an answer read at once
_OOM_POLL = 0.25             # seconds between two looks for a call's process killed for memory


def _preload():
    os.environ.setdefault("MPLBACKEND", "Agg")
    import numpy  # noqa: F401
    import pandas  # noqa: F401
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot  # noqa: F401
    except ImportError:
        pass
    from vek.script import script  # noqa: F401  (the script rule)
    try:
        import vek.embed.sulkin  # noqa: F401
    except ImportError:
        pass
    from . import runner  # noqa: F401


def _signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return "signal %d" % sig


def _log(text):
    sys.stderr.write("vekembed: %s\n" % text)
    sys.stderr.flush()


# --- the worker -----------------------------------------------------------------------------

_CALL_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/tmp", "TMPDIR": "/tmp",
             "MPLBACKEND": "Agg", "MPLCONFIGDIR": "/tmp/.matplotlib",
             "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def _space(sock, fac):
    """The first process of a call space (``spawner.Space``: a fresh PID namespace), forked
    before any call arrives: it makes the call's network namespace, says so, and serves the
    one call of the handler that gets its other end (``sock``): it reads the request from
    the database server's connection that the handler sends, tells the handler the
    request's kind, login and limits, and runs the call in the slot's sandbox that the
    handler names (``_worker``).  It ends when the handler's end closes."""
    sandbox.close_all_but((0, 1, 2, sock.fileno()))
    oom_score(0)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGCHLD):
        signal.signal(sig, signal.SIG_DFL)
    if fac.network:
        sandbox.own_network()
    sock.send(READY)
    _, fds, _, _ = socket.recv_fds(sock, 16, 1)
    if not fds:
        return
    with socket.socket(fileno=fds[0]) as conn:
        try:
            req = pickle.loads(protocol.recv_frame(conn))
            head = {k: req.get(k) for k in ("kind", "user", "time_limit", "memory_limit")}
        except Exception as e:  # noqa: BLE001 - the handler answers with it
            sock.send(b"E" + str(e).encode("utf-8", "replace")[:_MAX_ERROR])
            return
    sock.send(b"H" + pickle.dumps(head))
    msg, fds, _, _ = socket.recv_fds(sock, 256, 3)
    if len(fds) != 3:
        return
    slot, share, memory, processes = pickle.loads(msg)
    _worker(req, *fds, fac, slot, share, memory, processes, sock)


def _request(space):
    """In the handler: the kind, login and limits of the request, which the first process
    of the call's space reads."""
    msg = space.sock.recv(_MAX_ERROR + 1)
    if msg[:1] != b"H":
        raise protocol.ProtocolError(msg[1:].decode("utf-8", "replace") if msg
                                     else "the call's first process ended")
    return pickle.loads(msg[1:])


def _worker(req, wfd, ofd, sfd, fac, slot, share, memory, processes, ctl=None):
    """Enters the sandbox, runs the call, writes status + payload to wfd, exits: in the
    worker that the handler forks where calls have no namespaces, else in the first process
    of the call's space (``ctl`` its socket to the handler), which runs the call in a child
    and reaps (``_reap``), so that the call's own signals reach it (the kernel spares a
    namespace's first process every signal it sends itself) and the one it died of is told
    to the handler through ``sfd``; its end ends every process the call started."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    if not fac.namespaces:
        os.setpgid(0, 0)
    null = os.open("/dev/null", os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(ofd, 1)
    os.dup2(ofd, 2)
    try:
        keep = (0, 1, 2, wfd, sfd) + ((ctl.fileno(),) if ctl is not None else ())
        sandbox.enter(fac, slot, share, keep, memory, processes, space=ctl is not None)
        if ctl is not None:
            _reap(os.fork(), wfd, sfd, ctl)
        os.close(sfd)
    except BaseException as e:  # noqa: BLE001 - the call fails before any user code ran
        _answer(wfd, protocol.ERROR,
                ("the engine could not make the call's sandbox: %s" % e).encode())
    os.environ.clear()
    os.environ.update(_CALL_ENV)
    status, payload = protocol.ERROR, b""
    try:
        from vek.script.script import _script_callable
        from . import runner
        try:
            fn = _script_callable(req["script"], req["script_name"])
        except Exception as e:  # noqa: BLE001 - reported to the caller
            raise runner.UserError("script %s cannot be loaded: %s: %s"
                                   % (req["script_name"], type(e).__name__, e)) from None
        payload = protocol.pack_texts(runner.run(req, fn))
        status = protocol.OK
    except BaseException as e:  # noqa: BLE001 - everything the function raises is reported
        from . import runner
        if isinstance(e, runner.UserError):
            msg = str(e)
        else:
            tb = traceback.format_exception(type(e), e, e.__traceback__)
            # the engine's own frames are of no use to the caller
            lines = [t for t in tb if "vekembed" not in t]
            msg = "Python function failed: " + "".join(lines).rstrip()
        payload = msg[-_MAX_ERROR:].encode("utf-8", "replace")
    _answer(wfd, status, payload)


def _reap(child, wfd, sfd, ctl):
    """In the first process of the call's PID namespace (``child`` the call, 0 in the
    call): reaps every process that ends until the call has, then writes the call's wait
    status to ``sfd`` and exits; it exits as well when the handler's end of ``ctl`` closes
    (the handler is gone: so is its call).  It holds neither the answer nor the output
    pipe, so the handler sees their end when the call's processes are gone."""
    if child == 0:
        ctl.close()
        return
    os.close(wfd)
    null = os.open("/dev/null", os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    try:
        call = os.pidfd_open(child)
        while True:
            # (the timeout reaps the call's orphans that end while the call runs on)
            ready, _, _ = select.select([ctl, call], [], [], 1.0)
            while True:
                pid, status = os.waitpid(-1, os.WNOHANG)
                if pid == child:
                    os.write(sfd, _STATUS.pack(status))
                    return
                if not pid:
                    break
            if ctl in ready:
                return
    finally:
        os._exit(0)


_STATUS = struct.Struct("=i")


def _answer(wfd, status, payload):
    """In the worker: flushes the call's output, writes its answer, exits."""
    try:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        for part in (protocol.frame_head(1 + len(payload)) + status, payload):
            view = memoryview(part)
            while view:
                n = os.write(wfd, view)
                view = view[n:]
    finally:
        os._exit(0)


class _Call:
    """What the handler collects of one running call: the answer is read into one buffer
    that grows as its bytes arrive, up to its announced length (the handler holds one copy
    of what the call sent, never memory for what it only announced)."""

    def __init__(self):
        self.head = b""
        self.want = None          # the answer's length, once its head is in
        self.body = None          # the answer, ``got`` bytes of it in
        self.got = 0
        self.output = bytearray()
        self.cause = None         # "time", "cancel", "size"

    def complete(self):
        return self.body is not None and self.got == self.want

    def read(self, rfd, max_answer):
        """Reads what the worker wrote of its answer; False at its end."""
        if self.want is None:
            b = os.read(rfd, protocol.HEAD_SIZE - len(self.head))
            self.head += b
            if len(self.head) == protocol.HEAD_SIZE:
                self.want = protocol.frame_length(self.head)
                if self.want > max_answer:
                    self.cause = "size"
                    return False
                self.body = bytearray()
            return bool(b)
        b = os.read(rfd, min(self.want - self.got, _CHUNK))
        self.body += b
        self.got += len(b)
        return bool(b)

    def take_output(self, data):
        self.output += data
        if len(self.output) > 2 * _MAX_OUTPUT:
            del self.output[:-_MAX_OUTPUT]


def _server_gone(conn):
    """Whether the database server closed the connection (its statement was cancelled)."""
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def _collect(call, rfd, ofd, conn, deadline, max_answer, killed=None):
    """Reads the worker's answer and output until the answer is complete, the worker is
    gone, the deadline passes, the server goes away, the answer exceeds its cap or (where
    the kernel does not end a call whole) ``killed()`` says that the kernel killed a
    process of the call for memory."""
    watch = [rfd, ofd, conn.fileno()]
    while not call.complete():
        left = deadline - time.monotonic()
        if left <= 0:
            call.cause = "time"
            return
        if killed is not None:
            if killed():
                call.cause = "memory"
                return
            left = min(left, _OOM_POLL)
        ready, _, _ = select.select(watch, [], [], left)
        if conn.fileno() in ready and _server_gone(conn):
            call.cause = "cancel"
            return
        if ofd in ready:
            b = os.read(ofd, 1 << 16)
            if b:
                call.take_output(b)
            else:
                watch.remove(ofd)
        if rfd in ready and not call.read(rfd, max_answer):
            return


def _drain(ofd, call):
    """The output the call wrote before it ended."""
    while True:
        ready, _, _ = select.select([ofd], [], [], 0)
        if not ready:
            return
        b = os.read(ofd, 1 << 16)
        if not b:
            return
        call.take_output(b)


def _call(req, limit, memory, slot, share, conn, opts, fac, space, early=None):
    """In the handler: run the call in the slot's sandbox (``space``: the call's space,
    whose first process runs it, or None: a worker forked here without namespaces;
    ``share``: the login's share of the engine the call's cgroups go in, or None), collect
    its answer and output; returns (answer, output), answer None when the server went
    away.  A complete answer goes to ``early(answer, output)`` (the server) as soon as the
    call's processes are signalled, before they are reaped and the slot's cgroups removed;
    the answer returned is then None."""
    groups = fac.groups
    if groups is not None:
        groups.prepare(slot, memory, opts.processes, opts.cpus, share)
    rfd, wfd = os.pipe()
    ofd_r, ofd_w = os.pipe()
    sfd_r, sfd_w = os.pipe()
    pid = None
    if space is not None:
        socket.send_fds(space.sock, [pickle.dumps((slot, share, memory, opts.processes))],
                        [wfd, ofd_w, sfd_w])
    else:
        pid = os.fork()
        if pid == 0:
            os.close(sfd_r)
            _worker(req, wfd, ofd_w, sfd_w, fac, slot, share, memory, opts.processes)
    os.close(wfd)
    os.close(ofd_w)
    os.close(sfd_w)
    call = _Call()
    # where the kernel ends only the process it picks, the handler ends the rest of the call
    killed = None if groups is None or groups.ends_calls_whole() \
        else (lambda: groups.out_of_memory(slot))
    try:
        _collect(call, rfd, ofd_r, conn, time.monotonic() + limit, opts.max_answer * _MB,
                 killed)
    finally:
        if fac.namespaces and call.cause is None and not call.complete():
            # the call's process has ended: its first process tells how, then ends
            select.select([sfd_r], [], [], 1.0)
        # every process of the call ends with it
        if space is not None:
            space.kill()
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if early is not None and call.cause is None and call.complete() and \
                call.body[:1] in (protocol.OK, protocol.ERROR):
            _drain(ofd_r, call)
            early(call.body, bytes(call.output[-_MAX_OUTPUT:]))
            call.cause = "sent"
        if space is not None:
            space.wait()
            status = None
        else:
            _, status = os.waitpid(pid, 0)
        # the call's own end, as its first process saw it (none when that one was killed)
        os.set_blocking(sfd_r, False)
        try:
            told = os.read(sfd_r, _STATUS.size)
        except BlockingIOError:
            told = b""
        os.close(sfd_r)
        died = _STATUS.unpack(told)[0] if len(told) == _STATUS.size else None
        uid = fac.uid(slot)
        if not fac.namespaces:
            try:
                os.killpg(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            if uid is not None:
                sandbox.kill_uid(uid)
        _drain(ofd_r, call)
        os.close(rfd)
        os.close(ofd_r)
        oom = groups is not None and (call.cause == "memory" or groups.out_of_memory(slot))
        over_share = oom and groups.over_share(slot, memory)
        if groups is not None:
            groups.release(slot)
    output = bytes(call.output[-_MAX_OUTPUT:])
    if call.cause in ("cancel", "sent"):
        return None, output
    if call.cause == "time":
        return protocol.ERROR + (
            "Python function exceeded the time limit of %g seconds and was stopped"
            % limit).encode(), output
    if call.cause == "size":
        return protocol.ERROR + (
            "Python function returned a result of %d bytes, more than the engine's limit of "
            "%d MB" % (call.want, opts.max_answer)).encode(), output
    complete = call.complete()
    data = call.body if complete else b""
    if not complete and over_share:
        return protocol.ERROR + ("Python function was stopped: the calls of %s together "
                                 "exceeded the memory share of %d MB that a login has of the "
                                 "engine" % (req.get("user") or "its login",
                                             groups.share_bytes // _MB)).encode(), output
    if not complete and oom:
        return protocol.ERROR + ("Python function exceeded the memory limit of %d MB and was "
                                 "stopped" % (memory // _MB)).encode(), output
    if died is not None and not complete:
        status = died
    if status is None and not complete:
        # the first process of a PID namespace ended untold: only the kernel (out of
        # memory) kills it before the call has ended
        return protocol.ERROR + ("Python function was killed (SIGKILL), most likely past "
                                 "the memory limit of %d MB" % (memory // _MB)).encode(), \
            output
    if status is not None and os.WIFSIGNALED(status) and not complete:
        return protocol.ERROR + ("Python function ended its engine process with %s"
                                 % _signal_name(os.WTERMSIG(status))).encode(), output
    if not data or data[:1] not in (protocol.OK, protocol.ERROR):
        code = os.WEXITSTATUS(status) if status is not None and os.WIFEXITED(status) else -1
        return protocol.ERROR + ("Python function ended its engine process (exit status %d) "
                                 "before it returned" % code).encode(), output
    return data, output


def _limit(asked, most, what, least=0, unit=""):
    """The smaller of the limit a session asked for and the engine's own; an asked value
    that is no positive finite number, or less than ``least``, is refused."""
    if asked is None:
        return most
    if isinstance(asked, bool) or not isinstance(asked, (int, float)) or \
            not math.isfinite(asked) or asked <= 0:
        raise ValueError("invalid %s: %r (a positive finite number is required)" % (what, asked))
    if asked < least:
        raise ValueError("invalid %s: %r (at least %g%s is required)" % (what, asked, least, unit))
    return min(float(asked), most)


def _wait_for_slot(ctl, conn, user):
    """Asks the service for a call slot for ``user``: (slot, the login's share of the
    engine or None); None when the server went away first, (-1, None) when the service
    ended first (the call never started: the server may ask again)."""
    ctl.sendall(("U %s\n" % user.replace("\n", " ")).encode())
    buf = b""
    while True:
        ready, _, _ = select.select([ctl, conn], [], [], 1.0)
        if conn in ready and _server_gone(conn):
            return None
        if ctl in ready:
            b = ctl.recv(64)
            if not b:
                return -1, None
            buf += b
            if buf.endswith(b"\n"):
                slot, _, share = buf.decode().partition(" ")
                return int(slot), int(share) if share.strip() else None


def _log_path(opts, user):
    safe = "".join(c if c.isalnum() or c in "_$#-" else "%%%02x" % ord(c) for c in user)[:200]
    return os.path.join(opts.log_dir, (safe or "_") + ".log")


def _user_log(opts, user, output):
    """Appends a call's output to its user's log (readable by the administrator alone)."""
    if not opts.log_dir or not output:
        return
    path = _log_path(opts, user)
    try:
        if os.path.exists(path) and os.path.getsize(path) > 4 * _MB:
            os.replace(path, path + ".1")
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "ab") as f:
            f.write(("--- %s\n" % time.strftime("%Y-%m-%d %H:%M:%S")).encode() + output
                    + (b"" if output.endswith(b"\n") else b"\n"))
    except OSError as e:
        _log("cannot write the log of %s: %s" % (user, e))


def _drop_log(opts, user):
    """Removes a user's log (and its older part): the server asks when it drops the user."""
    if opts.log_dir:
        for path in (_log_path(opts, user), _log_path(opts, user) + ".1"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def _handle(conn, ctl, opts, fac, space):
    """In the forked handler: one request, one answer (``space``: the call's space, made
    ahead, or None).  A handler whose call runs outlives the service (a service started
    again leaves its slot alone until it is done)."""
    output = b""
    user = ""
    try:
        if fac.namespaces:
            if space is None:
                # none was ready: the call's space is made now
                space = make_space(lambda sock: _space(sock, fac))
                if space.sock.recv(16) != READY:
                    raise OSError("the call's namespaces cannot be made")
                space.hand(conn.fileno())
            # the space's first process, which runs the call, reads the request itself
            req = _request(space)
        else:
            req = pickle.loads(protocol.recv_frame(conn))
        user = str(req.get("user") or "")
        if req.get("kind") == "DROP_LOG":
            _drop_log(opts, user)
            protocol.send_frame(conn, protocol.OK)
            return
        limit = _limit(req.get("time_limit"), opts.time_limit, "time limit")
        memory = int(_limit(req.get("memory_limit"), opts.memory, "memory limit",
                            protocol.LEAST_MEMORY_MB, " MB") * _MB)
        got = _wait_for_slot(ctl, conn, user)
        if got is None:
            return
        slot, share = got
        if slot < 0:
            protocol.send_frame(conn, protocol.RETRY)
            return
        if share is not None and fac.groups.share_bytes is not None:
            memory = min(memory, fac.groups.share_bytes)
        answer, output = _call(req, limit, memory, slot, share, conn, opts, fac, space,
                               lambda a, o: _reply(conn, opts, user, a, o))
        if answer is None:
            return
    except Exception as e:  # noqa: BLE001
        answer = protocol.ERROR + ("engine failure: %s" % e).encode()
    _reply(conn, opts, user, answer, output)


def _reply(conn, opts, user, answer, output):
    """The call's output (to its user's log and to the server), then its answer.  The log
    is written first: once the caller has the answer, the output is in the log."""
    _user_log(opts, user, output)
    try:
        if output:
            protocol.send_frame(conn, protocol.OUTPUT + output)
        protocol.send_frame(conn, answer)
    except OSError:
        pass


# --- the service ----------------------------------------------------------------------------

def _peer_uid(conn):
    import struct
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _, uid, _ = struct.unpack("3i", creds)
    return uid


def _allowed_uids():
    import pwd
    uids = {0}
    try:
        uids.add(pwd.getpwnam("postgres").pw_uid)
    except KeyError:
        pass
    return uids


class Slots:
    """The call slots and their share per user.  ``ask`` queues a handler's request;
    ``grants`` says which waiting handlers get which slot now: a user with a call running
    takes a slot only while more than the reserve is free, a user with none may take a
    reserved one; the user with the fewest running calls goes first.  With ``shares``
    login shares of the engine, a user's first running call takes a free share, which
    its calls keep until the last of them is done (a user with none running waits for
    one)."""

    def __init__(self, n, shares=0):
        self.free = list(range(n))
        self.reserve = max(1, n // 4) if n > 1 else 0
        self.running = {}          # user: number of slots held
        self.waiting = []          # (sequence, user, key)
        self.held = {}             # key: (user, slot)
        self._seq = 0
        self.sharing = shares > 0
        self.shares = list(range(shares))   # the free shares
        self.share_of = {}         # user: its share, while it has calls running

    def ask(self, key, user):
        self._seq += 1
        self.waiting.append((self._seq, user, key))

    def done(self, key):
        self.waiting = [w for w in self.waiting if w[2] != key]
        got = self.held.pop(key, None)
        if got is not None:
            user, slot = got
            self.free.append(slot)
            self.running[user] -= 1
            if not self.running[user]:
                del self.running[user]
                if user in self.share_of:
                    self.shares.append(self.share_of.pop(user))

    def grants(self):
        """[(key, slot, share or None)] of the requests granted now."""
        out = []
        while self.free and self.waiting:
            ok = [w for w in self.waiting
                  if len(self.free) > self.reserve and self.running.get(w[1])
                  or not self.running.get(w[1]) and (self.shares or not self.sharing)]
            if not ok:
                break
            w = min(ok, key=lambda w: (self.running.get(w[1], 0), w[0]))
            self.waiting.remove(w)
            slot = self.free.pop(0)
            if self.sharing and w[1] not in self.share_of:
                self.share_of[w[1]] = self.shares.pop(0)
            self.running[w[1]] = self.running.get(w[1], 0) + 1
            self.held[w[2]] = (w[1], slot)
            out.append((w[2], slot, self.share_of.get(w[1])))
        return out


def _refuse(conn, message):
    """Answers the server's connection of a call that did not start with ``message``."""
    try:
        conn.settimeout(1.0)
        protocol.send_frame(conn, protocol.ERROR + message.encode())
    except OSError:
        pass


def _listen(path):
    # bound and listening under a name of its own first, then renamed into place: whoever
    # finds the socket at its path can connect at once (a client that came between the bind
    # and the listen was refused)
    new = "%s.%d.new" % (path, os.getpid())
    for stale in (path, new):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o117)
    try:
        srv.bind(new)
    finally:
        os.umask(old)
    os.chmod(new, 0o660)
    try:
        import pwd
        os.chown(new, 0, pwd.getpwnam("postgres").pw_gid)
    except (KeyError, PermissionError):
        pass
    srv.listen(64)
    os.rename(new, path)
    return srv


def serve(opts):
    os.chdir("/")
    sandbox.die_with_parent()      # the service ends with its supervisor
    _preload()
    # calls see neither the engine's files nor the cgroups of other calls
    hide = (opts.hide or [os.path.dirname(os.path.abspath(opts.socket))]) + ["/sys/fs/cgroup"]
    # the handlers' part of the engine: the answers they hold, and their own memory
    handlers_mb = min(opts.total_memory // 4, opts.max_calls * (opts.max_answer + 64))
    share_mb = (opts.total_memory - handlers_mb) // opts.logins
    fac = sandbox.Facilities(opts.uid_base, hide, opts.cgroup_name,
                             network=opts.network == "loopback",
                             cap=(opts.total_memory * _MB, opts.total_cpus),
                             shares=(opts.logins, share_mb * _MB, handlers_mb * _MB))
    _log("sandbox: %s; a call at most %d MB and %g CPUs"
         % (fac.summary(), opts.memory, opts.cpus))
    for note in fac.notes:
        _log("sandbox: %s" % note)
    if opts.log_dir:
        os.makedirs(opts.log_dir, mode=0o700, exist_ok=True)
        os.chmod(opts.log_dir, 0o700)
    # handlers are forked from a process made before any call arrives
    spawner = Spawner(lambda conn, ctl, space: _handle(conn, ctl, opts, fac, space),
                      fac.groups, (lambda sock: _space(sock, fac)) if fac.namespaces else None)
    allowed = _allowed_uids()
    srv = _listen(opts.socket)
    slots = Slots(opts.max_calls, fac.groups.shares if fac.groups is not None else 0)
    adopted = {}
    if fac.groups is not None:
        # slots whose calls still run from before the service started again, and their
        # shares, which no other login gets until they are done
        adopted = fac.groups.adopt(opts.max_calls)
        slots.free = [k for k in slots.free if k not in adopted]
        slots.shares = [k for k in slots.shares if k not in adopted.values()]
    handlers = {}          # control socket: handler pid
    stopping = []
    balanced = None        # the shares whose CPU quotas were last set

    def on_term(*_):
        stopping.append(True)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if opts.pidfile:
        with open(opts.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    while not stopping:
        reap()
        try:
            ready, _, _ = select.select([srv, spawner] + list(handlers), [], [], 1.0)
        except InterruptedError:
            continue
        if spawner in ready:
            _log("the handlers' spawner ended; the service ends")
            break
        for ctl in ready:
            if ctl is srv:
                continue
            try:
                data = ctl.recv(4096)
            except OSError:
                data = b""
            if data.startswith(b"U "):
                slots.ask(ctl, data[2:].decode("utf-8", "replace").strip())
            else:
                # the handler is done (or gone): its slot is free again
                slots.done(ctl)
                del handlers[ctl]
                ctl.close()
        for slot, share in fac.groups.vacated() if fac.groups is not None else []:
            slots.free.append(slot)
            del adopted[slot]
            if share is not None and share not in adopted.values():
                slots.shares.append(share)
        granted = slots.grants()
        active = set(slots.share_of.values()) | {k for k in adopted.values() if k is not None}
        if fac.groups is not None and active != balanced:
            # the engine's CPUs in equal parts to the logins with calls running, before
            # the calls granted now start
            try:
                fac.groups.balance(active, opts.total_cpus, opts.cpus)
                balanced = active
            except OSError as e:
                _log("the CPU quotas of the logins' shares cannot be set: %s" % e)
        for ctl, slot, share in granted:
            try:
                ctl.sendall(b"%d\n" % slot if share is None else b"%d %d\n" % (slot, share))
            except OSError:
                pass
        if srv not in ready or stopping:
            continue
        try:
            conn, _ = srv.accept()
        except OSError:
            continue
        try:
            if _peer_uid(conn) not in allowed:
                conn.close()
                continue
        except OSError:
            conn.close()
            continue
        ctl, ctl_child = socket.socketpair()
        try:
            handlers[ctl] = spawner.spawn(conn, ctl_child)
        except NotStarted as e:
            # the spawner could not fork (out of memory or processes): this call fails
            _log("a call could not start: %s" % e)
            ctl.close()
            _refuse(conn, "the engine could not start the call: %s" % e)
        except OSError as e:
            _log("the handlers' spawner is gone (%s); the service ends" % e)
            ctl.close()
            break
        finally:
            conn.close()
            ctl_child.close()
    srv.close()
    for pid in handlers.values():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for path in (opts.socket, opts.pidfile):
        if path:
            try:
                os.unlink(path)
            except OSError:
                pass


def _seconds(text):
    v = float(text)
    if not math.isfinite(v) or v <= 0:
        raise argparse.ArgumentTypeError("a positive finite number of seconds is required")
    return v


def _megabytes(text):
    v = int(text)
    if v < protocol.LEAST_MEMORY_MB:
        raise argparse.ArgumentTypeError("at least %d MB is required" % protocol.LEAST_MEMORY_MB)
    return v


def _cpus(text):
    v = float(text)
    if not math.isfinite(v) or v < 0.01:
        raise argparse.ArgumentTypeError("a number of CPUs of at least 0.01 is required")
    return v


def _machine():
    """(MB of memory, CPUs) of the machine, as far as this process may use them."""
    with open("/proc/meminfo") as f:
        kb = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
    return kb // 1024, len(os.sched_getaffinity(0))


def main(argv=None):
    p = argparse.ArgumentParser(prog="vekembed.service")
    p.add_argument("--socket", required=True)
    p.add_argument("--pidfile")
    p.add_argument("--time-limit", type=_seconds, default=600.0)
    p.add_argument("--max-calls", type=int, default=16)
    p.add_argument("--memory", type=_megabytes, default=8192, help="memory of a call, MB")
    p.add_argument("--cpus", type=_cpus, default=2.0, help="CPUs of a call")
    p.add_argument("--total-memory", type=_megabytes,
                   help="memory of the engine as a whole, MB (default: 3/4 of the machine's)")
    p.add_argument("--total-cpus", type=_cpus,
                   help="CPUs of the engine as a whole (default: 3/4 of the machine's, "
                        "at least one)")
    p.add_argument("--network", choices=("loopback", "host"), default="loopback",
                   help="loopback: each call has a network of its own with loopback alone; "
                        "host: calls use the host's network")
    p.add_argument("--logins", type=int, default=4,
                   help="logins whose calls run at once, each with an equal share of the "
                        "engine's memory and CPU")
    p.add_argument("--processes", type=int, default=256, help="processes of a call")
    p.add_argument("--max-answer", type=int, default=256, help="answer of a call, MB")
    p.add_argument("--uid-base", type=int, help="first uid of the call slots' identities")
    p.add_argument("--hide", action="append", help="a directory calls do not see")
    p.add_argument("--log-dir", help="directory of the per-user logs of calls' output")
    p.add_argument("--cgroup-name", default="vek-engine", help="parent cgroup of the calls")
    opts = p.parse_args(argv)
    memory, cpus = _machine()
    if opts.total_memory is None:
        opts.total_memory = max(protocol.LEAST_MEMORY_MB, memory * 3 // 4)
    if opts.total_cpus is None:
        opts.total_cpus = float(max(1, math.ceil(cpus * 3 / 4)))
    opts.cpus = min(opts.cpus, opts.total_cpus)
    if opts.logins < 1:
        p.error("--logins: at least one login is required")
    serve(opts)


if __name__ == "__main__":
    sys.exit(main())
