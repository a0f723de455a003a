"""The engine service: runs user functions for the database server, isolated from it.

Started by ``tarvex/standin.sh`` under an operating-system user of its own, it listens on a
Unix socket that only the database server's user may use (directory and socket modes, and
the peer's uid checked on every connection).  The service loads numpy, pandas, matplotlib
and the script rule once; each connection is handled in a forked child, which forks the
worker that runs the call:

- the worker lowers its limits (no core files, an address-space cap), sets the time limit
  and runs ``runner.run``; it writes its answer to a pipe and exits;
- the handler waits for that answer with the call's deadline, kills the worker's process
  group when it passes, and answers the server with the result or with an error that names
  the cause: the function's exception and traceback, its exit, a signal, or the time limit.

One call never sees another's process: every worker is a fresh fork of the service.

    python -m vekembed.service --socket PATH [--time-limit S] [--max-calls N] [--memory MB]
"""
import argparse
import os
import pickle
import resource
import select
import signal
import socket
import sys
import time
import traceback

from . import protocol

_MAX_ERROR = 8000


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


# --- the worker -----------------------------------------------------------------------------

def _worker(req, wfd, memory_mb):
    """In the forked worker: run the call, write status + payload to wfd, exit."""
    os.setpgid(0, 0)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if memory_mb:
        lim = memory_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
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
    try:
        view = memoryview(protocol.frame(status + payload))
        while view:
            n = os.write(wfd, view)
            view = view[n:]
    finally:
        os._exit(0)


def _call(req, time_limit, memory_mb):
    """In the handler: fork the worker, collect its answer within the deadline."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        _worker(req, wfd, memory_mb)
    os.close(wfd)
    deadline = time.monotonic() + time_limit
    buf = bytearray()
    want = None     # the answer's length, once its head is in
    timed_out = False
    try:
        # read the one framed answer (children of the function may keep the pipe open)
        while want is None or len(buf) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([rfd], [], [], left)
            if not ready:
                continue
            b = os.read(rfd, 1 << 20)
            if not b:
                break
            buf += b
            if want is None and len(buf) >= protocol.HEAD_SIZE:
                want = protocol.HEAD_SIZE + protocol.frame_length(buf)
    finally:
        os.close(rfd)
    if timed_out:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    _, status = os.waitpid(pid, 0)
    # whatever the function started in its group goes with it
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if timed_out:
        return protocol.ERROR + (
            "Python function exceeded the time limit of %g seconds and was stopped"
            % time_limit).encode()
    complete = want is not None and len(buf) >= want
    data = bytes(buf[protocol.HEAD_SIZE:want]) if complete else b""
    if os.WIFSIGNALED(status) and not complete:
        sig = os.WTERMSIG(status)
        return protocol.ERROR + ("Python function ended its engine process with %s"
                                 % _signal_name(sig)).encode()
    if not data or data[:1] not in (protocol.OK, protocol.ERROR):
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        return protocol.ERROR + ("Python function ended its engine process (exit status %d) "
                                 "before it returned" % code).encode()
    return data


def _handle(conn, opts):
    """In the forked handler: one request, one answer."""
    try:
        raw = protocol.recv_frame(conn)
        req = pickle.loads(raw)
        limit = opts.time_limit
        asked = req.get("time_limit")
        if asked is not None and 0 < asked < limit:
            limit = asked
        answer = _call(req, limit, opts.memory)
    except Exception as e:  # noqa: BLE001
        answer = protocol.ERROR + ("engine failure: %s" % e).encode()
    try:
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


def serve(opts):
    _preload()
    allowed = _allowed_uids()
    path = opts.socket
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o117)
    try:
        srv.bind(path)
    finally:
        os.umask(old)
    os.chmod(path, 0o660)
    srv.listen(64)
    children = set()
    stopping = []

    def on_term(*_):
        stopping.append(True)
        srv.close()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if opts.pidfile:
        with open(opts.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    while not stopping:
        # reap finished handlers
        for pid in list(children):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done:
                children.discard(pid)
        while len(children) >= opts.max_calls:
            pid, _ = os.wait()
            children.discard(pid)
        try:
            conn, _ = srv.accept()
        except OSError:
            if stopping:
                break
            continue
        try:
            if _peer_uid(conn) not in allowed:
                conn.close()
                continue
        except OSError:
            conn.close()
            continue
        pid = os.fork()
        if pid == 0:
            srv.close()
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            try:
                _handle(conn, opts)
            finally:
                os._exit(0)
        conn.close()
        children.add(pid)
    try:
        os.unlink(path)
    except OSError:
        pass
    if opts.pidfile:
        try:
            os.unlink(opts.pidfile)
        except OSError:
            pass


def main(argv=None):
    p = argparse.ArgumentParser(prog="vekembed.service")
    p.add_argument("--socket", required=True)
    p.add_argument("--pidfile")
    p.add_argument("--time-limit", type=float, default=600.0)
    p.add_argument("--max-calls", type=int, default=16)
    p.add_argument("--memory", type=int, default=0, help="address-space cap of a worker, MB")
    opts = p.parse_args(argv)
    serve(opts)


if __name__ == "__main__":
    sys.exit(main())
