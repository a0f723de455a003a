"""The process that forks the engine's handlers, and the call spaces it makes ahead for
them.

The service forks it once, before any call arrives, so it holds no call's data: a handler,
and the processes that run its call, inherit nothing of another call (no login's name,
request or answer), as they would from the service, which hands out the slots and so knows
who runs calls.  For each connection of the database server the service sends it the
connection and the handler's control socket; it forks the handler and answers with the
handler's pid.  It ends with the service.

The spawner's end would end the service: the kernel never picks it (nor the service) when
it must kill a process for memory, and a fork it cannot make fails that one call.  Its
handlers may be picked (one holding a large answer, in the handlers' own group).

A call runs in a space of its own (``Space``): a fresh PID namespace whose first process,
forked from the spawner, is the call's reaper and the parent of the call's process, in a
fresh network namespace when calls have one.  Forking it and making its network take
milliseconds (many more while the kernel ends other namespaces), so the spawner keeps a
few ready, each used by one call only, and hands each handler one of its own; a handler
that finds none ready makes its own.
"""
import os
import select
import signal
import socket
import struct

from . import sandbox

_PID = struct.Struct("=i")
POOL = 4               # call spaces kept ready
READY = b"r"           # a space's first process: its namespaces are made


class NotStarted(Exception):
    """The spawner could not fork the handler of a call."""


class Space:
    """The handler's end of a call space: ``sock`` talks to its first process (which ends
    when this end is closed), ``pidfd`` ends it and tells its end (by then every other
    process of its PID namespace has ended too)."""

    def __init__(self, sock, pid, pidfd):
        self.sock = sock
        self.pid = pid
        self.pidfd = pidfd
        self.own = True            # whether the first process is a child of this one

    def hand(self, conn):
        """Gives the first process the database server's connection ``conn`` (a
        descriptor), whose request it reads at once."""
        socket.send_fds(self.sock, [b"c"], [conn])

    def kill(self):
        """Ends the first process, and with it every process of the space."""
        try:
            signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self):
        """Waits until the first process has ended (and reaps it, when it is a child)."""
        select.select([self.pidfd], [], [])
        if self.own:
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass

    def close(self):
        self.sock.close()
        os.close(self.pidfd)


def make_space(body):
    """Forks the first process of a fresh PID namespace, which runs ``body(sock)`` and
    exits; the Space of the calling process (whose other children stay in its own PID
    namespace)."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        home = os.open("/proc/self/ns/pid", os.O_RDONLY)
        try:
            sandbox.unshare(sandbox.CLONE_NEWPID)
            try:
                pid = os.fork()
                if pid == 0:
                    try:
                        mine.close()
                        os.close(home)
                        body(theirs)
                    finally:
                        os._exit(0)
            finally:
                sandbox.setns(home, sandbox.CLONE_NEWPID)
        finally:
            os.close(home)
        pidfd = os.pidfd_open(pid)
    except BaseException:
        mine.close()
        raise
    finally:
        theirs.close()
    return Space(mine, pid, pidfd)


class Spawner:
    """The service's end of the spawner."""

    def __init__(self, run, groups, space):
        """Forks the spawner, which joins the handlers' cgroups of ``groups`` (if any) and,
        with ``space`` (the body of a call space's first process, or None), keeps call
        spaces ready; each handler runs ``run(conn, ctl, space)``: ``space`` a Space of its
        own, handed the connection already, or None."""
        self.sock, theirs = socket.socketpair()
        self.pid = os.fork()
        if self.pid == 0:
            self.sock.close()
            try:
                _serve(theirs, run, groups, space)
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


def oom_score(value):
    """Sets how the kernel weighs this process when it must kill one for memory
    (-1000: never)."""
    try:
        with open("/proc/self/oom_score_adj", "w") as f:
            f.write(str(value))
    except OSError:
        pass


def _serve(sock, run, groups, body):
    sandbox.die_with_parent()
    oom_score(-1000)
    if groups is not None:
        groups.join_handlers()
    ready, making = [], {}      # spaces ready; socket: a space being made
    pool = POOL if body is not None else 0

    def fill():
        # (a call that finds no space ready makes its own)
        while len(ready) + len(making) < pool:
            try:
                sp = make_space(body)
            except OSError:
                return
            making[sp.sock] = sp

    fill()
    while True:
        reap()
        got, _, _ = select.select([sock] + list(making) + [sp.sock for sp in ready], [], [],
                                  1.0)
        for sp in [sp for sp in ready if sp.sock in got]:
            ready.remove(sp)        # its first process ended before its call
            sp.close()
        for s in got:
            if s in making:
                sp = making.pop(s)
                if s.recv(16) == READY:
                    ready.append(sp)
                else:
                    sp.close()      # it could not make its namespaces
        if sock not in got:
            continue
        msg, fds, _, _ = socket.recv_fds(sock, 1, 2)
        if not msg:
            return              # the service is gone
        space = ready.pop(0) if ready else None
        if space is not None:
            # its first process reads the request while the handler is forked
            try:
                space.hand(fds[0])
            except OSError:
                space.close()
                space = None
        try:
            pid = os.fork()
        except OSError as e:
            # no handler for this call: it fails, the spawner goes on
            for fd in fds:
                os.close(fd)
            if space is not None:
                space.close()
            sock.sendall(_PID.pack(-(e.errno or 1)))
            continue
        if pid == 0:
            oom_score(0)
            sock.close()
            for sp in ready + list(making.values()):
                sp.close()
            if space is not None:
                space.own = False       # the spawner is its parent, and reaps it
            try:
                run(*(socket.socket(fileno=fd) for fd in fds), space)
            finally:
                os._exit(0)
        for fd in fds:
            os.close(fd)
        if space is not None:
            space.close()
        sock.sendall(_PID.pack(pid))
        fill()
