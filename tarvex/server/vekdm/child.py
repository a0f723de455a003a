"""The long work of a build (fitting, compiling the scoring expressions, pickling the model
and its details) done in a child process of the server's backend, so that the build stops
when it is asked to.

PL/Python runs no interrupt check while Python code runs: a cancel of the statement
(pg_cancel_backend, its statement_timeout, the client's interrupt) or the end of the
backend (pg_terminate_backend) would wait for a scikit-learn fit or a compilation to return.
So the backend forks, the child computes and sends its result through a pipe, and the
backend waits for it in steps of ``POLL`` seconds, running the server's interrupt check in
between: a cancel raises there (the statement fails with the server's message and its
transaction is undone, so nothing of the build stays) and the child is killed at once; a
backend that ends takes the child with it (the child dies with its parent).  The child
touches nothing of the server: no statement, no shared memory; it leaves by ``os._exit``."""
import ctypes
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
# the backend's signal handlers, which the child must not run (they would act on the
# backend's shared state)
_SIGNALS = ("SIGINT", "SIGTERM", "SIGQUIT", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGALRM",
            "SIGPIPE", "SIGCHLD")


def interrupted(plpy):
    """Lets the server act on a cancel or a termination of the statement: a statement runs
    the server's interrupt check, which raises the cancel (or ends the backend)."""
    plpy.execute("SELECT 1")


def run(plpy, fn, *args):
    """``fn(*args)`` computed in a child process; its result (picklable), or the exception it
    raised, raised here."""
    r, w = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        _child(r, w, parent, fn, args)
    os.close(w)
    done = False
    try:
        data = _receive(plpy, r)
        done = True
    finally:
        os.close(r)
        status = _end(pid, kill=not done)
    if len(data) < _HEAD.size or _HEAD.unpack_from(data)[0] != len(data) - _HEAD.size:
        # (the server signals a cancel or a termination to the backend's whole process
        # group, the child included: the statement ends as the server ends it)
        interrupted(plpy)
        raise DMError("the build ended without a result (%s)" % _status_text(status))
    ok, value = pickle.loads(memoryview(data)[_HEAD.size:])
    if not ok:
        raise value
    return value


def _receive(plpy, fd):
    """Everything the child writes to ``fd`` until it closes it, the server's interrupt
    check run at least every POLL seconds meanwhile."""
    buf = bytearray()
    checked = time.monotonic()
    while True:
        ready, _, _ = select.select([fd], [], [], POLL)
        if ready:
            b = os.read(fd, 1 << 20)
            if not b:
                return bytes(buf)
            buf += b
        now = time.monotonic()
        if not ready or now - checked >= POLL:
            interrupted(plpy)
            checked = now


def _end(pid, kill):
    """Reaps the child (killed first where ``kill``); its wait status, or None."""
    if kill:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            return os.waitpid(pid, 0)[1]
        except InterruptedError:
            continue
        except ChildProcessError:
            return None


def _status_text(status):
    if status is None:
        return "its process is gone"
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        try:
            name = signal.Signals(sig).name
        except ValueError:
            name = "signal %d" % sig
        return "its process was killed by %s" % name
    return "its process ended with status %d" % os.waitstatus_to_exitcode(status)


def _portable(e):
    """``e`` where it survives pickling, else a RuntimeError of its text."""
    try:
        pickle.loads(pickle.dumps(e, protocol=pickle.HIGHEST_PROTOCOL))
        return e
    except Exception:   # noqa: BLE001 - any exception that does not pickle
        return RuntimeError("%s: %s" % (type(e).__name__, e))


def _child(r, w, parent, fn, args):
    """The child's whole life: computes, writes its result, leaves without returning."""
    try:
        os.close(r)
        for name in _SIGNALS:
            signal.signal(getattr(signal, name), signal.SIG_DFL)
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        try:
            out = (True, fn(*args))
        except BaseException as e:   # noqa: BLE001 - every failure goes to the parent
            out = (False, _portable(e))
        try:
            data = pickle.dumps(out, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as e:   # noqa: BLE001 - a result that does not pickle
            data = pickle.dumps((False, _portable(e)), protocol=pickle.HIGHEST_PROTOCOL)
        for part in (_HEAD.pack(len(data)), data):
            view = memoryview(part)
            while view:
                view = view[os.write(w, view):]
    finally:
        os._exit(0)
