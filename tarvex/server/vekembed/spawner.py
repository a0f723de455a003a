"""The process that forks the engine's handlers, and the fresh network namespaces it gives
them.

The service forks it once, before any call arrives, so it holds no call's data: a handler,
and the worker that the handler forks, inherit nothing of another call (no login's name,
request or answer), as they would from the service, which hands out the slots and so knows
who runs calls.  For each connection of the database server the service sends it the
connection and the handler's control socket; it forks the handler and answers with the
handler's pid.  It ends with the service.

The spawner's end would end the service: the kernel never picks it (nor the service) when
it must kill a process for memory, and a fork it cannot make fails that one call.  Its
handlers may be picked (one holding a large answer, in the handlers' own group).

A network namespace takes milliseconds to make, many more while the kernel is ending
others: the spawner keeps a few fresh ones ready, each made by a short-lived child, and
hands each handler one of its own, never used before, for its call's worker.
"""
import os
import select
import socket
import struct

from . import sandbox

_PID = struct.Struct("=i")
POOL = 4               # fresh network namespaces kept ready


class NotStarted(Exception):
    """The spawner could not fork the handler of a call."""


class Spawner:
    """The service's end of the spawner."""

    def __init__(self, run, groups, networks):
        """Forks the spawner, which joins the handlers' cgroups of ``groups`` (if any) and
        keeps fresh network namespaces ready when ``networks``; each handler runs
        ``run(conn, ctl, network)``: ``network`` a descriptor of its fresh network namespace,
        or None."""
        self.sock, theirs = socket.socketpair()
        self.pid = os.fork()
        if self.pid == 0:
            self.sock.close()
            try:
                _serve(theirs, run, groups, POOL if networks else 0)
            finally:
                os._exit(0)
        theirs.close()

    def fileno(self):
        """Readable when the spawner is gone."""
        return self.sock.fileno()

    def spawn(self, conn, ctl):
        """Forks a handler for the server's connection ``conn`` with the control socket
        ``ctl``; its pid.  OSError when the spawner is gone, NotStarted when it could not
        fork."""
        socket.send_fds(self.sock, [b"h"], [conn.fileno(), ctl.fileno()])
        data = b""
        while len(data) < _PID.size:
            b = self.sock.recv(_PID.size - len(data))
            if not b:
                raise OSError("the handlers' spawner is gone")
            data += b
        pid = _PID.unpack(data)[0]
        if pid <= 0:
            raise NotStarted("fork: %s" % os.strerror(-pid))
        return pid


def reap():
    """Reaps every child that ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if not pid:
            return


def _make_network(sock):
    """In a child: a fresh network namespace, sent over ``sock``."""
    try:
        sandbox.own_network()
        socket.send_fds(sock, [b"n"], [os.open("/proc/self/ns/net", os.O_RDONLY)])
    finally:
        os._exit(0)


def _oom_score(value):
    """Sets how the kernel weighs this process when it must kill one for memory
    (-1000: never)."""
    try:
        with open("/proc/self/oom_score_adj", "w") as f:
            f.write(str(value))
    except OSError:
        pass


def _serve(sock, run, groups, pool):
    sandbox.die_with_parent()
    _oom_score(-1000)
    if groups is not None:
        groups.join_handlers()
    ready, making = [], {}      # fresh namespaces; socket: the child making one

    def fill():
        # (a namespace not made ahead is made by the call's worker)
        while len(ready) + len(making) < pool:
            mine, theirs = socket.socketpair()
            try:
                pid = os.fork()
            except OSError:
                mine.close()
                theirs.close()
                return
            if pid == 0:
                _make_network(theirs)
            theirs.close()
            making[mine] = pid

    fill()
    while True:
        reap()
        got, _, _ = select.select([sock] + list(making), [], [], 1.0)
        for s in got:
            if s is not sock:
                ready.extend(socket.recv_fds(s, 1, 1)[1])
                del making[s]
                s.close()
        if sock not in got:
            continue
        msg, fds, _, _ = socket.recv_fds(sock, 1, 2)
        if not msg:
            return              # the service is gone
        network = ready.pop(0) if ready else None
        try:
            pid = os.fork()
        except OSError as e:
            # no handler for this call: it fails, the spawner goes on
            for fd in fds + ([network] if network is not None else []):
                os.close(fd)
            sock.sendall(_PID.pack(-(e.errno or 1)))
            continue
        if pid == 0:
            _oom_score(0)
            sock.close()
            for fd in ready:
                os.close(fd)
            for s in making:
                s.close()
            try:
                run(*(socket.socket(fileno=fd) for fd in fds), network)
            finally:
                os._exit(0)
        for fd in fds + ([network] if network is not None else []):
            os.close(fd)
        sock.sendall(_PID.pack(pid))
        fill()
