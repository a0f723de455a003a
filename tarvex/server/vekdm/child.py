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
memory; requests and answers are pickles through two pipes, and it leaves by ``os._exit``."""
import ctypes
import importlib
import os
import pickle
import select
import signal
import struct
import time

from .names import DMError

POLL = 0.1              # seconds between two looks for a cancel
_HEAD = struct.Struct("<Q")
_PR_SET_PDEATHSIG = 1
# the backend's signal handlers, which the helper must not run (they would act on the
# backend's shared state): the server signals a cancel to the backend's whole process group,
# which the helper ignores (a cancel during a build kills it); a termination or a shutdown
# ends it
_IGNORED = ("SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE")
_DEFAULT = ("SIGTERM", "SIGQUIT", "SIGCHLD")


def interrupted(plpy):
    """Lets the server act on a cancel or a termination of the statement: a statement runs
    the server's interrupt check, which raises the cancel (or ends the backend)."""
    plpy.execute("SELECT 1")


class _Helper:
    """The helper process: its pid, the pipe its requests go to and the one its answers
    come from."""

    def __init__(self):
        req_r, req_w = os.pipe()
        ans_r, ans_w = os.pipe()
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            os.close(req_w)
            os.close(ans_r)
            _serve(req_r, ans_w, parent)
        os.close(req_r)
        os.close(ans_w)
        self.pid, self.requests, self.answers = pid, req_w, ans_r

    def close(self):
        for fd in (self.requests, self.answers):
            try:
                os.close(fd)
            except OSError:
                pass

    def end(self):
        """Kills the helper; it is reaped now where it has ended, else at the next run."""
        self.close()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        _unreaped.append(self.pid)
        _reap()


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


def _alive(pid):
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == 0
    except ChildProcessError:
        return False


def _status(pid):
    """Why the helper ``pid`` ended, as text."""
    try:
        got, status = os.waitpid(pid, 0)
    except ChildProcessError:
        return "its process is gone"
    if pid in _unreaped:
        _unreaped.remove(pid)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        return "its process was killed by %s" % name
    return "its process ended with status %d" % os.waitstatus_to_exitcode(status)


def run(plpy, fn, *args, modules=()):
    """``fn(*args)`` (``fn`` a function of a module, its arguments and result picklable)
    computed in the helper; its result, or the exception it raised, raised here.
    ``modules``: the modules that ``fn`` loads, which the helper loads first (loading them
    takes a while the first time: it may be cancelled too)."""
    global _helper
    _reap()
    if _helper is not None and not _alive(_helper.pid):
        _helper.close()
        _helper = None      # (it ended: by a termination of the process group, say)
    if _helper is None:
        _helper = _Helper()
    helper = _helper
    data = None
    try:
        request = pickle.dumps((tuple(modules), fn, args), protocol=pickle.HIGHEST_PROTOCOL)
        if _send(plpy, helper.requests, request):
            data = _receive(plpy, helper.answers)
    except BaseException:
        # (a cancel, most often): the helper's work stops here
        _helper = None
        helper.end()
        raise
    if data is None:
        _helper = None
        helper.close()
        # (the server ends a terminated backend's whole process group, the helper first)
        interrupted(plpy)
        raise DMError("the build ended without a result (%s)" % _status(helper.pid))
    ok, value = pickle.loads(data)
    if not ok:
        raise value
    return value


def _send(plpy, fd, payload):
    """Writes the request ``payload`` (framed) to ``fd``, the server's interrupt check run at
    least every POLL seconds meanwhile; False where the helper is gone."""
    checked = time.monotonic()
    for part in (_HEAD.pack(len(payload)), payload):
        view = memoryview(part)
        while view:
            _, ready, _ = select.select([], [fd], [], POLL)
            if ready:
                try:
                    view = view[os.write(fd, view[:1 << 20]):]
                except BrokenPipeError:
                    return False
            now = time.monotonic()
            if not ready or now - checked >= POLL:
                interrupted(plpy)
                checked = now
    return True


def _receive(plpy, fd):
    """The framed answer that the helper writes to ``fd``, the server's interrupt check run
    at least every POLL seconds meanwhile; None where the helper ended without one."""
    buf = bytearray()
    want = None
    checked = time.monotonic()
    while want is None or len(buf) < want:
        ready, _, _ = select.select([fd], [], [], POLL)
        if ready:
            b = os.read(fd, 1 << 20)
            if not b:
                return None
            buf += b
            if want is None and len(buf) >= _HEAD.size:
                want = _HEAD.size + _HEAD.unpack_from(buf)[0]
        now = time.monotonic()
        if not ready or now - checked >= POLL:
            interrupted(plpy)
            checked = now
    return memoryview(buf)[_HEAD.size:]


def _portable(e):
    """``e`` where it survives pickling, else a RuntimeError of its text."""
    try:
        pickle.loads(pickle.dumps(e, protocol=pickle.HIGHEST_PROTOCOL))
        return e
    except Exception:   # noqa: BLE001 - any exception that does not pickle
        return RuntimeError("%s: %s" % (type(e).__name__, e))


def _read_exact(fd, n):
    buf = bytearray()
    while len(buf) < n:
        b = os.read(fd, min(n - len(buf), 1 << 20))
        if not b:
            os._exit(0)     # (the backend closed its end: it has no more requests)
        buf += b
    return bytes(buf)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _serve(requests, answers, parent):
    """The helper's whole life: answers requests until its backend goes; never returns."""
    try:
        for name in _IGNORED:
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        for name in _DEFAULT:
            signal.signal(getattr(signal, name), signal.SIG_DFL)
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        while True:
            n = _HEAD.unpack(_read_exact(requests, _HEAD.size))[0]
            try:
                modules, fn, args = pickle.loads(_read_exact(requests, n))
                for name in modules:
                    importlib.import_module(name)
                out = (True, fn(*args))
            except BaseException as e:   # noqa: BLE001 - every failure goes to the backend
                out = (False, _portable(e))
            try:
                data = pickle.dumps(out, protocol=pickle.HIGHEST_PROTOCOL)
            except Exception as e:   # noqa: BLE001 - a result that does not pickle
                data = pickle.dumps((False, _portable(e)), protocol=pickle.HIGHEST_PROTOCOL)
            _write_all(answers, _HEAD.pack(len(data)))
            _write_all(answers, data)
            del fn, args, out, data
    finally:
        os._exit(0)
