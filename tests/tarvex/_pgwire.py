"""Logins as a hostile local program makes them: the server's wire protocol spoken directly
(the startup packet and the SCRAM-SHA-256 exchange, with a proof of any password or a random
one, or a login left unfinished at any of its steps), without a driver's retries, waits or
pools.  Standard library only, so that a test can run it as a program of its own under
another operating-system user."""
import base64
import hashlib
import hmac
import os
import socket
import struct

_PROTOCOL = 196608          # 3.0
_SSL_REQUEST = 80877103
_SASL, _SASL_CONTINUE, _SASL_FINAL, _OK = 10, 11, 12, 0


def _recv(s, n):
    buf = b""
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            raise ConnectionError("the server closed the connection")
        buf += part
    return buf


def _read(s):
    head = _recv(s, 5)
    return head[:1], _recv(s, struct.unpack("!I", head[1:])[0] - 4)


def _send(s, tag, body):
    s.sendall(tag + struct.pack("!I", len(body) + 4) + body)


def _error(body):
    """The fields of an ErrorResponse: {"C": SQLSTATE, "M": message, ...}."""
    out = {}
    for field in body.split(b"\0"):
        if field:
            out[field[:1].decode()] = field[1:].decode(errors="replace")
    return out


def _startup(s, user, database):
    params = b"user\0" + user.encode() + b"\0database\0" + database.encode() + b"\0\0"
    body = struct.pack("!I", _PROTOCOL) + params
    s.sendall(struct.pack("!I", len(body) + 4) + body)


def _client_first(s):
    """Sends the client's first SCRAM message; returns its bare part."""
    first_bare = "n=,r=" + base64.b64encode(os.urandom(18)).decode()
    first = ("n,," + first_bare).encode()
    _send(s, b"p", b"SCRAM-SHA-256\0" + struct.pack("!I", len(first)) + first)
    return first_bare


def attempt(host, port, user, password=None, database="vekpdb", wait=True, timeout=30.0):
    """One login of `user`; `password` None sends a random proof.  Returns "ok" (logged in),
    "refused" (the proof was checked and refused), "throttled" (refused before any password
    was asked for: the answer tells nothing of the password), "left" (`wait` False: the
    connection was closed right after the proof was sent), or "error <SQLSTATE> <message>"
    for any other refusal."""
    s = socket.create_connection((host, port), timeout)
    try:
        _startup(s, user, database)
        tag, data = _read(s)
        if tag == b"E":
            e = _error(data)
            return "throttled" if e.get("C") == "28000" else "error %s %s" % (e.get("C"),
                                                                             e.get("M"))
        if tag != b"R" or struct.unpack("!I", data[:4])[0] != _SASL:
            return "error unexpected %r" % data[:4]
        first_bare = _client_first(s)
        tag, data = _read(s)
        if tag == b"E":
            e = _error(data)
            return "error %s %s" % (e.get("C"), e.get("M"))
        server_first = data[4:].decode()
        attrs = dict(kv.split("=", 1) for kv in server_first.split(","))
        final_bare = "c=biws,r=" + attrs["r"]
        if password is None:
            proof = os.urandom(32)
        else:
            salted = hashlib.pbkdf2_hmac("sha256", password.encode(),
                                         base64.b64decode(attrs["s"]), int(attrs["i"]))
            client_key = hmac.new(salted, b"Client Key", "sha256").digest()
            message = ",".join((first_bare, server_first, final_bare)).encode()
            signature = hmac.new(hashlib.sha256(client_key).digest(), message,
                                 "sha256").digest()
            proof = bytes(a ^ b for a, b in zip(client_key, signature))
        _send(s, b"p", (final_bare + ",p=" + base64.b64encode(proof).decode()).encode())
        if not wait:
            return "left"
        while True:
            tag, data = _read(s)
            if tag == b"E":
                e = _error(data)
                return "refused" if e.get("C") == "28P01" else "error %s %s" % (e.get("C"),
                                                                                e.get("M"))
            if tag == b"R" and struct.unpack("!I", data[:4])[0] == _OK:
                return "ok"
            if tag != b"R" or struct.unpack("!I", data[:4])[0] != _SASL_FINAL:
                return "error unexpected %r" % data[:4]
    finally:
        s.close()


# the steps at which a login is left unfinished (`stall`)
STALLS = ("nothing", "local", "ssl", "startup", "scram")


def stall(kind, host, port, user, socket_dir="/var/run/postgresql", database="vekpdb",
          timeout=30.0):
    """A login left unfinished: a connection over TCP that sends nothing ("nothing"), the
    same over the server's local socket in `socket_dir` ("local"), an SSL request and then
    nothing ("ssl"), a startup packet of `user` and then nothing ("startup"), or the SCRAM
    exchange stopped after the client's first message ("scram").  Returns (socket, None)
    with the socket left open at that step, or (None, answer) where the server answered
    otherwise first: "error <SQLSTATE> <message>", or "closed".  "nothing" and "local" read
    no answer: a refusal of those comes later, as `answer` reads it."""
    if kind not in STALLS:
        raise ValueError(kind)
    if kind == "local":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(os.path.join(socket_dir, ".s.PGSQL.%d" % port))
        except OSError:
            s.close()
            raise
    else:
        s = socket.create_connection((host, port), timeout)
    kept = False
    try:
        if kind == "ssl":
            s.sendall(struct.pack("!II", 8, _SSL_REQUEST))
            if _recv(s, 1) == b"E":
                return None, _answer_of(b"E", _recv(s, struct.unpack("!I", _recv(s, 4))[0] - 4))
        elif kind in ("startup", "scram"):
            _startup(s, user, database)
            tag, data = _read(s)
            if tag == b"R" and kind == "scram":
                _client_first(s)
                tag, data = _read(s)
            if tag != b"R":
                return None, _answer_of(tag, data)
        kept = True
        return s, None
    except TimeoutError:
        return None, "timed out"
    except OSError:
        return None, "closed"
    finally:
        if not kept:
            s.close()


def _answer_of(tag, data):
    if tag == b"E":
        e = _error(data)
        return "error %s %s" % (e.get("C"), e.get("M"))
    return "error unexpected %r" % tag


def answer(s):
    """What the server has said on a connection left unfinished, read without waiting: None
    (nothing yet), "closed", or "error <SQLSTATE> <message>"."""
    try:
        head = s.recv(5, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return None
    except OSError:
        return "closed"
    if not head:
        return "closed"
    if len(head) < 5:
        return None
    try:
        tag, data = _read(s)
    except OSError:
        return "closed"
    return _answer_of(tag, data)
