"""Messages between the database server and the engine service.

A request is one frame: an 8-byte big-endian length and a pickle written by the database
server (the service trusts it).  An answer is one frame whose first byte is the status, the
rest the payload: ``O`` and the result's columns (texts, each framed like a frame, UTF-8), or
``E`` and an error message.  Before it may come one frame ``P`` and what the call wrote to
its standard output and error; or the one frame ``R``: the call did not start, the
server sends it again.  The server never unpickles anything the service sends.
"""
import struct

_HEAD = struct.Struct(">Q")
OK = b"O"
ERROR = b"E"
OUTPUT = b"P"
RETRY = b"R"        # the call did not start (the service ended first): send it again
MAX_FRAME = 1 << 34
# the least memory limit of a call, MB: a limit below it is refused, never taken for none
LEAST_MEMORY_MB = 64


class ProtocolError(Exception):
    pass


HEAD_SIZE = _HEAD.size


def frame(payload):
    """The bytes of one frame."""
    return _HEAD.pack(len(payload)) + payload


def frame_head(n):
    """The head of a frame of ``n`` bytes."""
    return _HEAD.pack(n)


def frame_length(head):
    """The payload length announced by the first bytes of a frame."""
    return _HEAD.unpack(bytes(head[:HEAD_SIZE]))[0]


def send_frame(sock, payload):
    sock.sendall(frame_head(len(payload)))
    sock.sendall(payload)


def _recv_exact(sock, n):
    chunks = []
    while n:
        b = sock.recv(min(n, 1 << 20))
        if not b:
            raise ProtocolError("connection closed")
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


def recv_frame(sock, limit=MAX_FRAME):
    (n,) = _HEAD.unpack(_recv_exact(sock, _HEAD.size))
    if n > limit:
        raise ProtocolError("an answer of %d bytes is more than the %d bytes accepted"
                            % (n, limit))
    return _recv_exact(sock, n)


def pack_texts(texts):
    return b"".join(frame(t.encode("utf-8")) for t in texts)


def unpack_texts(data):
    out = []
    i, n = 0, len(data)
    while i < n:
        if n - i < HEAD_SIZE:
            raise ProtocolError("truncated answer")
        k = frame_length(data[i:i + HEAD_SIZE])
        i += HEAD_SIZE
        if n - i < k:
            raise ProtocolError("truncated answer")
        out.append(data[i:i + k].decode("utf-8"))
        i += k
    return out


_INT64 = (-(2 ** 63), 2 ** 63 - 1)


def number_value(d, int64=False):
    """A NUMBER (a decimal.Decimal) as a Python value: int when whole, else float. With
    `int64` a whole number outside 64 bits is a float too, as the driver reads a column."""
    if d.is_finite() and d == d.to_integral_value() and (not int64 or _INT64[0] <= int(d) <= _INT64[1]):
        return int(d)
    return float(d)
