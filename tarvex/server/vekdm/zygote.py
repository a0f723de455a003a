"""The builds' fork server: a process of the server's user that has loaded what builds load
(numpy, pandas, scikit-learn and the modules of every algorithm) and forks, for each session
that asks, the helper that runs the session's builds (see child.py).  A session's first build
then loads nothing (loading scikit-learn and scipy takes seconds of CPU, each time, in each
session); where the fork server does not run, or runs other code than the session's, the
backend forks its helper itself.

    python -m vekdm.zygote --socket PATH

The socket is the server's user's alone (mode 600), and the fork server serves only
processes of its own uid.  A backend connects and sends, with the file descriptors that the
helper is to hold (SCM_RIGHTS), the stamp of its code and the entry point ("module:function")
that the helper runs with those descriptors; the answer is the helper's pid, or -1 where the
stamps differ (the fork server then ends: its supervisor starts it again with the code on
disk).  The connection stays open as the helper's control: the fork server writes the
helper's wait status there when it ends, and kills the helper when the backend closes it (a
backend that ends takes its helper along)."""
import argparse
import hashlib
import importlib
import os
import select
import signal
import socket
import struct
import sys

_PID = struct.Struct("<q")
_STATUS = struct.Struct("<i")
_MAX_FDS = 8
_ASK = 4096             # bytes of a request at most
_ASK_WAIT = 5.0         # seconds a backend has to send its request once connected

_stamp = None


def code_stamp():
    """The stamp of this package's code as the process loaded it: the names, sizes and times
    of its files (a provisioning writes them all anew)."""
    global _stamp
    if _stamp is None:
        here = os.path.dirname(os.path.abspath(__file__))
        h = hashlib.sha256()
        for name in sorted(os.listdir(here)):
            if name.endswith(".py"):
                st = os.stat(os.path.join(here, name))
                h.update(("%s %d %d\n" % (name, st.st_size, st.st_mtime_ns)).encode())
        _stamp = h.hexdigest()
    return _stamp


def spawn(entry, fds):
    """A helper forked by the fork server that runs ``entry`` ("module:function") with the
    file descriptors ``fds`` (the helper's copies; the caller keeps and closes its own): its
    pid and its control socket, or None where no fork server of this code serves."""
    path = os.environ.get("VEKDM_BUILDS_SOCKET")
    if not path:
        return None
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(_ASK_WAIT)
        s.connect(path)
        with open("/proc/self/cmdline", "rb") as f:
            title = f.read(_ASK // 2).rstrip(b"\0").replace(b"\0", b" ")
        socket.send_fds(s, [("%s %s " % (code_stamp(), entry)).encode() + title], list(fds))
        got = _receive(s, _PID.size)
        if got is None:
            raise OSError("the fork server closed the connection")
        pid = _PID.unpack(got)[0]
        if pid <= 0:
            raise OSError("the fork server runs other code")
        s.settimeout(None)
        return pid, s
    except OSError:
        s.close()
        return None


def status(control, timeout):
    """The wait status that the fork server wrote to ``control`` when the helper ended, or
    None (no status within ``timeout`` seconds, or the fork server is gone)."""
    control.settimeout(timeout)
    try:
        got = _receive(control, _STATUS.size)
    except OSError:
        return None
    return None if got is None else _STATUS.unpack(got)[0]


def _receive(s, n):
    """``n`` bytes from the socket ``s``, or None where it closes before."""
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            return None
        got += b
    return got


def ended(control):
    """True where the helper of ``control`` has ended (its status or the end of the fork
    server is waiting on the socket)."""
    try:
        return bool(select.select([control], [], [], 0)[0])
    except (OSError, ValueError):
        return True


def _preload():
    """Loads what every build loads, and the modules of each algorithm."""
    from . import api
    for names in api.BUILD_MODULES.values():
        for name in names:
            try:
                importlib.import_module(name)
            except ImportError:
                pass
    importlib.import_module("sklearn.feature_extraction.text")


def _set_title(title):
    """Shows ``title`` (the backend's) as this process's command line, in the room that its
    arguments took (the fork server is started with room to spare): ps shows a session's
    helper as the session's process, as it shows a helper that the backend forked."""
    try:
        with open("/proc/self/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        start, end = int(fields[45]), int(fields[46])   # arg_start, arg_end
        room = end - start - 1
        if room <= 0:
            return
        with open("/proc/self/mem", "r+b", buffering=0) as mem:
            mem.seek(start)
            mem.write(title[:room].ljust(room + 1, b"\0"))
    except (OSError, ValueError, IndexError):
        pass


def _log(text):
    sys.stderr.write("vekdm.zygote: %s\n" % text)
    sys.stderr.flush()


def _peer_uid(conn):
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


class _Server:
    def __init__(self, path):
        self.path = path
        self.stamp = code_stamp()
        self.controls = {}      # helper pid -> its control socket
        self.orphans = set()    # helpers killed as their backends went, not reaped yet
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        old = os.umask(0o177)
        try:
            self.listener.bind(path)
        finally:
            os.umask(old)
        self.listener.listen(128)
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        signal.set_wakeup_fd(self.wake_w)
        signal.signal(signal.SIGCHLD, lambda *_: None)

    def serve(self):
        while True:
            watched = [self.listener, self.wake_r] + list(self.controls.values())
            try:
                ready = select.select(watched, [], [])[0]
            except InterruptedError:
                continue
            for r in ready:
                if r is self.wake_r:
                    try:
                        while os.read(self.wake_r, 512):
                            pass
                    except BlockingIOError:
                        pass
                elif r is self.listener:
                    self._accept()
                else:
                    self._backend_gone(r)
            self._reap()

    def _reap(self):
        while self.controls or self.orphans:
            try:
                pid, st = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.orphans.discard(pid)
            control = self.controls.pop(pid, None)
            if control is not None:
                try:
                    control.sendall(_STATUS.pack(st))
                except OSError:
                    pass
                control.close()

    def _backend_gone(self, control):
        """The backend closed its end (or wrote, which it never does): its helper goes."""
        for pid, c in list(self.controls.items()):
            if c is control:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                # (its status is reaped, and dropped, with the SIGCHLD to come)
                del self.controls[pid]
                self.orphans.add(pid)
        control.close()

    def _accept(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        fds = []
        try:
            if _peer_uid(conn) != os.getuid():
                raise OSError("a process of another user")
            conn.settimeout(_ASK_WAIT)
            msg, fds, _, _ = socket.recv_fds(conn, _ASK, _MAX_FDS)
            stamp, entry, title = msg.split(b" ", 2)
            stamp, entry = stamp.decode(), entry.decode()
            if stamp != self.stamp:
                conn.sendall(_PID.pack(-1))
                _log("a session runs other code; ending, to be started with it")
                sys.exit(0)
            conn.settimeout(None)
            pid = os.fork()
            if pid == 0:
                self._become_helper(entry, fds, conn, title)
            self.controls[pid] = conn
            conn.sendall(_PID.pack(pid))
            conn = None
        except (OSError, ValueError) as e:
            _log("refused a request: %s" % e)
        finally:
            for fd in fds:
                os.close(fd)
            if conn is not None:
                conn.close()

    def _become_helper(self, entry, fds, conn, title):
        try:
            _set_title(title)
            signal.set_wakeup_fd(-1)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            for s in [self.listener, conn] + list(self.controls.values()):
                s.close()
            os.close(self.wake_r)
            os.close(self.wake_w)
            os.setsid()
            module, name = entry.split(":")
            getattr(importlib.import_module(module), name)(*fds)
        finally:
            os._exit(1)


def main(argv=None):
    p = argparse.ArgumentParser(prog="vekdm.zygote")
    p.add_argument("--socket", required=True)
    p.add_argument("--title-room", default="",
                   help="ignored: room in the command line for the titles of the helpers")
    opts = p.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    _preload()
    server = _Server(opts.socket)
    _log("serving on %s" % opts.socket)
    try:
        server.serve()
    finally:
        try:
            os.unlink(opts.socket)
        except OSError:
            pass


if __name__ == "__main__":
    main()
