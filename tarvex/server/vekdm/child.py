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
import importlib
import os
import pickle
import select
import signal
import struct
import sys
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


def run(plpy, fn, *args, modules=()):
    """``fn(*args)`` computed in a child process; its result (picklable), or the exception it
    raised, raised here.  ``modules``: the modules that ``fn`` loads, loaded here first, so
    that the child finds them loaded; what else the child loads is loaded here after it, so
    that the next child finds that loaded too (a module loaded in a child is gone with it)."""
    for name in modules:
        importlib.import_module(name)
    _reap()
    known = set(sys.modules)
    r, w = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        _child(r, w, parent, fn, args, known)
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
        if status is None:
            # (it closed its end of the pipe: it is ending)
            try:
                status = os.waitpid(pid, 0)[1]
                _unreaped.remove(pid)
            except (ChildProcessError, ValueError):
                pass
        raise DMError("the build ended without a result (%s)" % _status_text(status))
    ok, value, loaded = pickle.loads(memoryview(data)[_HEAD.size:])
    for name in loaded:
        if name not in sys.modules:
            try:
                importlib.import_module(name)
            except Exception:   # noqa: BLE001 - a module that loads only as a part of another
                pass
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


# children that had not yet ended when their result was in (an exit takes a while to give
# back a large process's memory): reaped by the next run, or by the end of the backend
_unreaped = []


def _reap():
    for pid in list(_unreaped):
        try:
            done = os.waitpid(pid, os.WNOHANG)[0] != 0
        except ChildProcessError:
            done = True
        if done:
            _unreaped.remove(pid)


def _end(pid, kill):
    """Ends the child (killed first where ``kill``): its wait status where it has ended, else
    None (it is reaped later)."""
    if kill:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        got, status = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return None
    if got == 0:
        _unreaped.append(pid)
        return None
    return status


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


def _child(r, w, parent, fn, args, known):
    """The child's whole life: computes, writes its result, leaves without returning."""
    try:
        os.close(r)
        for name in _SIGNALS:
            signal.signal(getattr(signal, name), signal.SIG_DFL)
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        try:
            out = [True, fn(*args)]
        except BaseException as e:   # noqa: BLE001 - every failure goes to the parent
            out = [False, _portable(e)]
        loaded = sorted(n for n in list(sys.modules) if n not in known)
        try:
            data = pickle.dumps(out + [loaded], protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as e:   # noqa: BLE001 - a result that does not pickle
            data = pickle.dumps((False, _portable(e), loaded), protocol=pickle.HIGHEST_PROTOCOL)
        for part in (_HEAD.pack(len(data)), data):
            view = memoryview(part)
            while view:
                view = view[os.write(w, view):]
    finally:
        os._exit(0)
