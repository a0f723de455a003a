"""The long work of a build (fitting, compiling the scoring expressions, pickling the model
and its details) done in a helper process of the server's backend, so that the build stops
when it is asked to.

PL/Python runs no interrupt check while Python code runs: a cancel of the statement
(pg_cancel_backend, its statement_timeout, the client's interrupt) or the end of the
backend (pg_terminate_backend) would wait for a scikit-learn fit or a compilation to return.
So the backend hands the work to a helper, a child process that it forks at its first
build and keeps for the next ones (a fork of a backend that holds a few hundred MB takes
tens of milliseconds, and a fresh child would copy, page by page, what Python touches), and
waits for the answer in steps of ``POLL`` seconds, running the server's interrupt check in
between: a cancel raises there (the statement fails with the server's message and its
transaction is undone, so nothing of the build stays) and the helper is killed at once (the
next build forks another); a backend that ends takes its helper with it (the helper dies
with its parent).  The helper touches nothing of the server: no statement, no shared
memory of the server; it leaves by ``os._exit``.

A build tells the helper the modules it will load before it reads its data (see
``preparing``), so that a session's first build loads them in the helper while the backend
reads; and it hands the helper the compilation of the model's expressions and goes on
writing the model meanwhile (see ``start``).  The two talk through a socket pair, a message
of a byte or a few per request or answer; a work and its answer go through two memory
files that the helper inherits, one for each way: the pickle (protocol 5) of the work,
with the large buffers that the pickle leaves out (the arrays of the build data's columns)
beside it, each copied once into the file and once out of it.  A file keeps its pages for
the next build (up to ``_KEEP`` bytes), so that a build does not pay the kernel for fresh
ones."""
import ctypes
import importlib
import os
import pickle
import select
import signal
import socket
import struct
import time

from . import zygote
from .names import DMError

POLL = 0.1              # seconds between two looks for a cancel
_WORD = struct.Struct("<Q")
_ALIGN = 64             # where a part of a memory file starts: a multiple of this
_KEEP = 64 << 20        # the most bytes a memory file keeps between two builds
_PR_SET_PDEATHSIG = 1
# the allocator's thresholds that a session which builds keeps (see _keep_freed_memory)
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_TRIM_AT, _MMAP_AT = 64 << 20, 32 << 20
# the backend's signal handlers, which the helper must not run (they would act on the
# backend's shared state): the server signals a cancel to the backend's whole process group,
# which the helper ignores (a cancel during a build kills it); a termination or a shutdown
# ends it
_IGNORED = ("SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE")
_DEFAULT = ("SIGTERM", "SIGQUIT", "SIGCHLD")
# the first byte of a message: modules to load (their names follow, separated by commas; the
# helper answers with the byte alone once it has loaded them), a work and its answer (each
# in its memory file)
_LOAD, _WORK, _ANSWER = b"L", b"W", b"A"


def interrupted(plpy):
    """Lets the server act on a cancel or a termination of the statement: a statement runs
    the server's interrupt check, which raises the cancel (or ends the backend)."""
    plpy.execute("SELECT 1")


# -- the memory files of works and answers ---------------------------------------------------
def _layout(head, sizes):
    """(the offsets of a pickle of ``head`` bytes and of its buffers of ``sizes`` bytes in a
    memory file, the bytes of the whole): the counts first, then each part at a multiple of
    _ALIGN."""
    at, offsets = _WORD.size * (2 + len(sizes)), []
    for n in [head] + list(sizes):
        at = -(-at // _ALIGN) * _ALIGN
        offsets.append(at)
        at += n
    return offsets, at


def _put(fd, obj):
    """Writes ``obj`` at the start of the memory file ``fd``: its pickle and, beside it, the
    buffers that the pickle leaves out, each copied once."""
    buffers = []
    head = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    parts = [head] + [b.raw() for b in buffers]
    sizes = [len(p) for p in parts]
    offsets, _ = _layout(sizes[0], sizes[1:])
    _write_at(fd, struct.pack("<%dQ" % (len(sizes) + 1), len(buffers), *sizes), 0)
    for at, part in zip(offsets, parts):
        _write_at(fd, part, at)


def _get(fd):
    """The object that _put wrote to the memory file ``fd``, read into memory of this
    process, which its buffers use as they are (a file that held more than _KEEP bytes is
    emptied: its pages go back)."""
    n = _WORD.unpack(_read_at(fd, _WORD.size, 0))[0]
    sizes = struct.unpack("<%dQ" % (n + 1), _read_at(fd, _WORD.size * (n + 1), _WORD.size))
    offsets, size = _layout(sizes[0], sizes[1:])
    data = memoryview(_read_at(fd, size, 0))
    if size > _KEEP:
        os.ftruncate(fd, 0)
    parts = [data[at:at + k] for at, k in zip(offsets, sizes)]
    return pickle.loads(parts[0], buffers=parts[1:])


def _write_at(fd, data, at):
    view = memoryview(data).cast("B")
    while view:
        n = os.pwrite(fd, view, at)
        view, at = view[n:], at + n


def _read_at(fd, size, at):
    buf = bytearray(size)
    view = memoryview(buf)
    while view:
        n = os.preadv(fd, [view], at)
        if n == 0:
            raise DMError("a message of the build's helper is cut short")
        view, at = view[n:], at + n
    return buf


# -- the helper process ------------------------------------------------------------------------
class _Helper:
    """The helper process: its pid, the backend's end of their socket pair, the memory files
    of works and answers, the number of requests it has not answered yet, the modules it
    was told to load and whether it has answered a work."""

    def __init__(self):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.works = os.memfd_create("vekdm-works", os.MFD_CLOEXEC)
        self.answers = os.memfd_create("vekdm-answers", os.MFD_CLOEXEC)
        # forked by the builds' fork server, which has loaded what builds load; else by
        # this backend
        spawned = zygote.spawn("vekdm.child:_serve_spawned",
                               (theirs.fileno(), self.works, self.answers))
        if spawned is not None:
            pid, self.control = spawned
        else:
            self.control = None
            parent = os.getpid()
            pid = os.fork()
            if pid == 0:
                mine.close()
                _serve(theirs, self.works, self.answers, parent)
        theirs.close()
        mine.setblocking(False)
        self.pid, self.sock, self.pending, self.loaded = pid, mine, 0, set()
        self.worked = False

    def close(self):
        """Closes the backend's ends (once: a file number closed may be another file's)."""
        self.sock.close()
        for fd in (self.works, self.answers):
            if fd >= 0:
                os.close(fd)
        self.works = self.answers = -1

    def end(self):
        """Kills the helper; it is reaped now where it has ended, else at the next run (the
        fork server reaps the helpers it forked).  A helper of the fork server is killed
        only while it holds its end of the pair: one that has ended may have been reaped,
        and its pid be another process's."""
        if self.control is not None:
            if self.alive():
                _kill(self.pid)
            self.close()
            self.control.close()
            return
        self.close()
        _kill(self.pid)
        _unreaped.append(self.pid)
        _reap()

    def alive(self):
        """True while the helper holds its end of the socket pair: a process that ends
        closes it, and nobody else holds it.  (The fork server is not asked: it may end, or
        start again, while the helpers it forked go on with their work.)"""
        if self.sock.fileno() < 0:
            return False
        p = select.poll()
        p.register(self.sock, select.POLLIN)
        return not any(ev & (select.POLLHUP | select.POLLERR | select.POLLNVAL)
                       for _, ev in p.poll(0))

    def watched(self):
        """True where something ends the helper when its backend goes: the backend itself
        (the helper dies with its parent), or the fork server that forked it, which has not
        ended since."""
        return self.control is None or not zygote.ended(self.control)

    def status(self):
        """Why the helper ended, as text."""
        if self.control is None:
            return _status(self.pid)
        st = zygote.status(self.control, 5.0)
        self.control.close()
        if st is None:
            return "its process is gone"
        return _wait_status(st)


_helper = None
# helpers killed that had not yet ended (an exit takes a while to give back a large
# process's memory): reaped by the next run, or by the end of the backend
_unreaped = []


def _reap():
    for pid in list(_unreaped):
        try:
            done = os.waitpid(pid, os.WNOHANG)[0] != 0
        except ChildProcessError:
            done = True
        if done:
            _unreaped.remove(pid)


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _status(pid):
    """Why the helper ``pid`` ended, as text."""
    try:
        got, status = os.waitpid(pid, 0)
    except ChildProcessError:
        return "its process is gone"
    if pid in _unreaped:
        _unreaped.remove(pid)
    return _wait_status(status)


def _wait_status(status):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        return "its process was killed by %s" % name
    return "its process ended with status %d" % os.waitstatus_to_exitcode(status)


def _keep_freed_memory():
    """Has the C allocator of the backend keep the memory that a build frees, up to
    _TRIM_AT bytes, for the next build, rather than give it back to the kernel and take
    fresh pages again (a page fault each: some 2,000 for the read of 20,000 rows).  These
    are the thresholds that the allocator's own rule reaches once a build has freed a
    block of _MMAP_AT bytes or more, as a build that fits in the backend does; with the
    fitting in the helper the backend's blocks are smaller and it would trim after every
    build."""
    global _kept_freed
    if not _kept_freed:
        _kept_freed = True
        libc = ctypes.CDLL(None)
        libc.mallopt(_M_MMAP_THRESHOLD, _MMAP_AT)
        libc.mallopt(_M_TRIM_THRESHOLD, _TRIM_AT)


_kept_freed = False


def _session_helper(starting=False):
    """The session's helper, forked where it has none (or where it ended: by a termination
    of the process group, say).  A work of a build goes to the helper that took the build's
    earlier works while it lives (it keeps what they left: see api._train); at the start of
    a build (``starting``), where the fork server that forked the helper has ended, the
    helper is ended too and another forked, which a backend that goes takes along."""
    global _helper
    _keep_freed_memory()
    _reap()
    if _helper is not None and (not _helper.alive() or starting and not _helper.watched()):
        _drop(_helper)
    if _helper is None:
        _helper = _Helper()
    return _helper


def _drop(helper):
    """Ends ``helper``, whose work is not wanted any more."""
    global _helper
    if _helper is helper:
        _helper = None
    helper.end()


def _forget(helper):
    """Closes the backend's ends of ``helper``, which has ended (it is reaped by whoever
    asks why: see _status); the next build forks another."""
    global _helper
    if _helper is helper:
        _helper = None
    helper.close()


def _ready(sock, event):
    """True when ``sock`` is ready for ``event`` (or closed) within POLL seconds."""
    p = select.poll()
    p.register(sock, event)
    return bool(p.poll(POLL * 1000))


def _send(plpy, helper, message):
    """Sends ``message`` to the helper, the server's interrupt check run every POLL seconds
    while it cannot take it; False where the helper is gone."""
    while True:
        try:
            helper.sock.send(message)
            helper.pending += 1
            return True
        except BlockingIOError:
            pass
        except OSError:     # (a broken or reset pair: the helper ended)
            return False
        if not _ready(helper.sock, select.POLLOUT):
            interrupted(plpy)


def _take(helper):
    """The first byte of the helper's next message where one is in (b"" where the helper
    ended), None where none is."""
    try:
        message = helper.sock.recv(64)
    except BlockingIOError:
        return None
    except OSError:
        return b""
    if message:
        helper.pending -= 1
    return message[:1]


def _answer(plpy, helper):
    """The answer to the work sent last (the answers to loads before it passed over), the
    server's interrupt check run every POLL seconds meanwhile; None where the helper ended
    without one."""
    checked = time.monotonic()
    while True:
        kind = _take(helper)
        if kind == _ANSWER:
            helper.worked = True
            return _get(helper.answers)
        if kind == b"":
            return None
        if kind is not None:
            continue
        ready = _ready(helper.sock, select.POLLIN)
        now = time.monotonic()
        if not ready or now - checked >= POLL:
            interrupted(plpy)
            checked = now


def preparing(plpy, modules, fn, *args):
    """``fn(*args)`` (the reading of a build's data) while the session's helper, forked first
    where there is none, loads the modules ``modules`` that the build will load (those it was
    not told to load before).  Where ``fn`` fails (a cancel, say), a helper that is still
    loading, or that was forked for this build, is ended with it."""
    helper = _session_helper(starting=True)
    try:
        want = [m for m in modules if m not in helper.loaded]
        if want and _send(plpy, helper, _LOAD + ",".join(want).encode()):
            helper.loaded.update(want)
        return fn(*args)
    except BaseException:
        while helper.pending and _take(helper):
            pass
        if helper.pending or not helper.worked:
            _drop(helper)
        raise


def run(plpy, fn, *args, modules=()):
    """``fn(*args)`` (``fn`` a function of a module, its arguments and result picklable)
    computed in the helper; its result, or the exception it raised, raised here.
    ``modules``: the modules that ``fn`` loads, which the helper loads first (loading them
    takes a while the first time: it may be cancelled too)."""
    return start(plpy, fn, *args, modules=modules).result(plpy)


def start(plpy, fn, *args, modules=()):
    """The work ``fn(*args)`` (as for ``run``) sent to the helper, which computes it while
    the backend goes on: its answer is taken by the ``result`` of the Pending returned."""
    helper = _session_helper()
    try:
        _put(helper.works, (tuple(modules), fn, args))
        sent = _send(plpy, helper, _WORK)
    except BaseException:
        # (a cancel, most often): the helper's work stops here
        _drop(helper)
        raise
    return Pending(helper, sent)


class Pending:
    """A work that the helper computes, its answer not taken yet.  The backend takes it
    (``result``) or, where it fails meanwhile, ends the helper with the work
    (``abandon``): a helper answers one work after the other."""

    def __init__(self, helper, sent):
        self.helper, self.sent, self.taken = helper, sent, False

    def result(self, plpy):
        """The work's result, or the exception it raised, raised here; the server's
        interrupt check runs every POLL seconds while the helper works."""
        helper, answer = self.helper, None
        try:
            if self.sent:
                answer = _answer(plpy, helper)
        except BaseException:
            self.abandon()
            raise
        self.taken = True
        if answer is None:
            _forget(helper)
            # (the server ends a terminated backend's whole process group, the helper first)
            interrupted(plpy)
            raise DMError("the build ended without a result (%s)" % helper.status())
        ok, value = answer
        if not ok:
            raise value
        return value

    def abandon(self):
        """Ends the helper where it still works for this work (a no-op once its answer is
        taken)."""
        if not self.taken:
            self.taken = True
            _drop(self.helper)


def _portable(e):
    """``e`` where it survives pickling, else a RuntimeError of its text."""
    try:
        pickle.loads(pickle.dumps(e, protocol=pickle.HIGHEST_PROTOCOL))
        return e
    except Exception:   # noqa: BLE001 - any exception that does not pickle
        return RuntimeError("%s: %s" % (type(e).__name__, e))


def _serve_spawned(sock, works, answers):
    """The life of a helper that the builds' fork server forked (which kills it when its
    backend goes): ``sock`` the file number of its end of the socket pair."""
    _serve(socket.socket(fileno=sock), works, answers, None)


def _serve(sock, works, answers, parent):
    """The helper's whole life: answers requests until its backend goes; never returns."""
    try:
        for name in _IGNORED:
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        for name in _DEFAULT:
            signal.signal(getattr(signal, name), signal.SIG_DFL)
        if parent is not None:
            ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            if os.getppid() != parent:
                os._exit(1)
        while True:
            message = sock.recv(1 << 16)
            if not message:
                os._exit(0)     # (the backend closed its end: it has no more requests)
            if message[:1] == _LOAD:
                for name in message[1:].decode().split(","):
                    try:
                        importlib.import_module(name)
                    except Exception:   # noqa: BLE001 - the work that needs it fails by itself
                        pass
                sock.send(_LOAD)
                continue
            fn = args = None
            try:
                modules, fn, args = _get(works)
                for name in modules:
                    importlib.import_module(name)
                out = (True, fn(*args))
            except BaseException as e:   # noqa: BLE001 - every failure goes to the backend
                out = (False, _portable(e))
            try:
                _put(answers, out)
            except Exception as e:   # noqa: BLE001 - a result that does not pickle
                _put(answers, (False, _portable(e)))
            sock.send(_ANSWER)
            del fn, args, out
    finally:
        os._exit(0)
