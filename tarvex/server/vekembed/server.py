"""The embedded engine's table functions inside the database server (PL/Python).

``evaluate`` is the body of ``"ZEQSYS"."ZEQ$EVAL"``.  It runs with the caller's rights: the
role check, the script lookup (row-level security: the caller's own scripts and those granted
to it), the input and parameter queries and the lookup of a generated function all go
through SPI as the calling user.  It then hands the call to the engine service over its Unix
socket and returns the service's answer, the result's columns as server arrays, which the
calling statement unnests into rows.  No user code runs here and no user pickle is unpickled here.
"""
import array
import json
import math
import os
import pickle
import select
import socket
import sys
import time

from . import protocol

# calls of the engine made in this session (this interpreter belongs to one backend)
_counts = {"calls": 0}

_PARAM_LAYOUT = ["MAX1", "POS1", "NAME1", "MAX2", "POS2", "NAME2", "TOTAL", "CHUNK", "VALUE"]
_SOCKET_ENV = "VEK_ENGINE_SOCKET"


class Failure(Exception):
    """A failure of the call, reported to the caller with its SQL state."""

    def __init__(self, message, sqlstate="38000"):
        super().__init__(message)
        self.sqlstate = sqlstate


def calls():
    return _counts["calls"]


def _fail(message, sqlstate="38000"):
    raise Failure(message, sqlstate)


def _check_role(plpy):
    plpy.execute("SELECT tarvex.zeq_check_role()")


def _split_name(text):
    """``NAME`` or ``OWNER.NAME``; a part in double quotes may hold a point."""
    parts, cur, quoted, i = [], [], False, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            if quoted and i + 1 < len(text) and text[i + 1] == '"':
                cur.append('"')
                i += 2
                continue
            quoted = not quoted
        elif c == "." and not quoted:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return [p.strip() for p in parts]


def _script(plpy, exp_txt):
    """(display name, text) of the script the call names: the caller's own, or OWNER.NAME
    when that owner's script is the caller's or granted to it."""
    if exp_txt is None or not exp_txt.strip():
        _fail("no script named")
    parts = _split_name(exp_txt.strip())
    if len(parts) == 1:
        owner, name = None, parts[0]
    elif len(parts) == 2:
        owner, name = parts
    else:
        _fail("invalid script name %s" % exp_txt)
    if owner is None:
        rows = plpy.execute(plpy.prepare(
            "SELECT script FROM tarvex.zeq_scripts WHERE owner = current_user AND name = $1",
            ["text"]), [name])
    else:
        rows = plpy.execute(plpy.prepare(
            "SELECT script FROM tarvex.zeq_scripts WHERE owner IN ($1, upper($1)) AND name = $2 "
            "ORDER BY owner = $1 DESC LIMIT 1", ["text", "text"]), [owner, name])
    if not rows:
        _fail("script %s does not exist or is not granted to %s"
              % (exp_txt.strip(), plpy.execute("SELECT current_user AS u")[0]["u"]), "42704")
    return exp_txt.strip(), rows[0]["script"]


def _base_types(plpy, oids):
    rows = plpy.execute(plpy.prepare(
        "SELECT t.oid::bigint AS oid, format_type(CASE WHEN t.typtype = 'd' THEN t.typbasetype "
        "ELSE t.oid END, NULL) AS name FROM pg_type t WHERE t.oid = ANY($1)", ["oid[]"]),
        [list(oids)])
    names = {int(r["oid"]): r["name"] for r in rows}
    return [names.get(int(o), "text") for o in oids]


_FLOAT_TYPES = ("double precision", "real")
_WHOLE_TYPES = ("smallint", "integer", "bigint")
# two signalling NaNs, which no arithmetic makes: NULL, and a NUMBER no double holds (NaN, or
# past a double's range); the worker knows them (runner.NULL_BITS, runner.WIDE_BITS)
_NULL_DOUBLE = "'\\x7ff0000000000001'::bytea"
_WIDE_DOUBLE = "'\\x7ff0000000000002'::bytea"


def _input(plpy, inp_qry):
    """(column names, server types, rows, one entry per column) of the input query's rows,
    read in one statement: numbers as the 8-byte doubles of their values (with, for NUMBER,
    whether every value is whole), every other column as a JSON array."""
    head = plpy.execute("SELECT * FROM (%s) AS q LIMIT 0" % inp_qry)
    names = list(head.colnames())
    types = _base_types(plpy, head.coltypes())
    # a NUMBER(p,s) column with s > 0 fetches as floats only
    fractional = [t == "numeric" and m >= 4 and ((m - 4) & 0xffff) > 0
                  for t, m in zip(types, head.coltypmods())]
    aliases = ["p%d" % i for i in range(len(names))]
    aggs = ["count(*) AS n"]
    for a, t in zip(aliases, types):
        if t == "numeric":
            aggs.append("string_agg(CASE WHEN q.{a} IS NULL THEN {null} WHEN abs(q.{a}) < 1e300 "
                        "THEN float8send(q.{a}::float8) ELSE {wide} END, ''::bytea) AS {a}, "
                        "bool_and(q.{a} = trunc(q.{a})) AS w{a}"
                        .format(a=a, null=_NULL_DOUBLE, wide=_WIDE_DOUBLE))
        elif t in _FLOAT_TYPES or t in _WHOLE_TYPES:
            aggs.append("string_agg(coalesce(float8send(q.{a}::float8), {null}), ''::bytea) AS {a}"
                        .format(a=a, null=_NULL_DOUBLE))
        else:
            aggs.append("json_agg(q.%s) AS %s" % (a, a))
    cols = ", ".join(aliases)
    source = "(%s) AS q%s" % (inp_qry, "(%s)" % cols if cols else "")
    row = plpy.execute("SELECT %s FROM %s" % (", ".join(aggs), source))[0]
    data = []
    for a, t, frac in zip(aliases, types, fractional):
        if t == "numeric" or t in _FLOAT_TYPES or t in _WHOLE_TYPES:
            whole = not frac and (t in _WHOLE_TYPES or (t == "numeric" and row["w" + a] is not False))
            if t not in _FLOAT_TYPES and row[a] is not None and _inexact(row[a], whole):
                # values a double does not keep: their texts, read exactly by the worker
                text = plpy.execute("SELECT string_agg(coalesce(q.%s::text, ''), E'\\n') AS t "
                                    "FROM %s" % (a, source))[0]["t"]
                data.append(("numbers", text, None, None))
            else:
                data.append(("doubles", row[a], whole, None))
        else:
            data.append(("json", row[a], None, None))
    return names, types, int(row["n"]), data


_WIDE_BITS = int.from_bytes(bytes.fromhex("7ff0000000000002"), "big")
_EXACT = float(2 ** 53)


def _inexact(data, whole):
    """Whether doubles of a NUMBER column lose something: a value no double holds, or (in a
    column that fetches whole numbers as ints) whole numbers past 2**53."""
    words = array.array("Q")
    words.frombytes(data)
    doubles = array.array("d")
    doubles.frombytes(data)
    if sys.byteorder == "little":
        words.byteswap()
        doubles.byteswap()
    if _WIDE_BITS in words:
        return True
    return whole and any(x >= _EXACT or x <= -_EXACT for x in doubles)


def _scalar(v, typ):
    if v is None:
        return None
    t = typ.lower()
    if t == "numeric":
        # a keyword's NUMBER: int when whole (exact, at any size: NUMBER keeps 38 digits),
        # else float
        return protocol.number_value(v)
    if t in ("double precision", "real"):
        return float(v)
    return v


def _params(plpy, par_qry):
    """(plain keyword values, pickled ones as slices) of the parameter cursor."""
    res = plpy.execute(par_qry)
    names = list(res.colnames())
    if [n.upper() for n in names] == _PARAM_LAYOUT:
        values = {}
        order = []
        for r in res:
            r = {k.upper(): v for k, v in r.items()}
            name = r["NAME1"]
            if name not in values:
                values[name] = {}
                order.append(name)
            values[name].setdefault(r["POS2"], []).append((r["CHUNK"], bytes(r["VALUE"] or b"")))
        pickled = []
        for name in order:
            elems = values[name]
            if None in elems or not elems:
                parts = [s for k in elems for s in elems[k]]
                pickled.append((name, [_join(parts)], False))
            else:
                pickled.append((name, [_join(elems[k]) for k in sorted(elems)], True))
        return [], pickled
    if len(res) == 0:
        return [], []
    types = _base_types(plpy, res.coltypes())
    row = res[0]
    return [(n, _scalar(row[n], t)) for n, t in zip(names, types)], []


def _join(slices):
    return b"".join(s for _, s in sorted(slices, key=lambda x: x[0]))


def _generated(plpy, schema, name):
    """The record fields, group and order columns of a generated function."""
    rows = plpy.execute(plpy.prepare(
        "SELECT f.partition_cols::text AS part, f.order_cols::text AS ord, p.fields::text AS "
        "fields FROM tarvex.zeq_functions f JOIN tarvex.zeq_packages p "
        "ON p.schema = f.pkg_schema AND p.name = f.pkg_name "
        "WHERE f.schema = coalesce($1, current_schema()) AND f.name = $2",
        ["text", "text"]), [schema, name])
    if not rows:
        _fail("function %s%s does not exist" % ("" if schema is None else schema + ".", name),
              "42883")
    r = rows[0]
    return json.loads(r["fields"]), json.loads(r["part"]), json.loads(r["ord"])


def _positions(fields, cols, what):
    names = [f[0] for f in fields]
    out = []
    for c in cols:
        if c not in names:
            raise ValueError("%s column %s is not a field of the input record" % (what, c))
        out.append(names.index(c))
    return out


def _session_limit(plpy, setting, what, least=0, unit=""):
    """A limit the session set (``setting``), a positive finite number of at least
    ``least``, or None."""
    v = plpy.execute(plpy.prepare("SELECT current_setting($1, true) AS v", ["text"]),
                     [setting])[0]["v"]
    if v is None or not v.strip():
        return None
    try:
        x = float(v)
    except ValueError:
        x = float("nan")
    if not math.isfinite(x) or x <= 0:
        _fail("invalid %s: %s (a positive finite number is required)" % (what, v.strip()),
              "22023")
    if x < least:
        _fail("invalid %s: %s (at least %g%s is required)" % (what, v.strip(), least, unit),
              "22023")
    return x


def _time_limit(plpy):
    return _session_limit(plpy, "vek.engine_time_limit", "time limit")


def _memory_limit(plpy):
    return _session_limit(plpy, "vek.engine_memory_limit", "memory limit",
                          protocol.LEAST_MEMORY_MB, " MB")


_POLL = 0.2            # seconds between two looks for a cancelled statement
_MAX_ANSWER = 1 << 30  # the most the server takes of one answer


def _interrupted(plpy):
    """Lets the server act on a cancel (pg_cancel_backend, statement_timeout, the client's
    interrupt): a statement runs the server's interrupt check, which raises the cancel."""
    plpy.execute("SELECT 1")


def _read_exact(plpy, sock, n):
    buf = bytearray()
    while len(buf) < n:
        ready, _, _ = select.select([sock], [], [], _POLL)
        if not ready:
            _interrupted(plpy)
            continue
        b = sock.recv(min(n - len(buf), 1 << 20))
        if not b:
            raise protocol.ProtocolError("connection closed")
        buf += b
    return bytes(buf)


def _read_frame(plpy, sock):
    n = protocol.frame_length(_read_exact(plpy, sock, protocol.HEAD_SIZE))
    if n > _MAX_ANSWER:
        raise protocol.ProtocolError("an answer of %d bytes is more than the %d bytes accepted"
                                     % (n, _MAX_ANSWER))
    return _read_exact(plpy, sock, n)


def _answer(plpy, sock):
    """The call's answer; what the call wrote to its output goes to the caller as a
    notice."""
    while True:
        frame = _read_frame(plpy, sock)
        if frame[:1] != protocol.OUTPUT:
            return frame
        text = frame[1:].decode("utf-8", "replace")
        if len(text) > _MAX_NOTICE:
            text = "...\n" + text[-_MAX_NOTICE:]
        plpy.notice("Python function output:\n" + text.rstrip("\n"))


_MAX_NOTICE = 8000


_START_WAIT = 60.0     # seconds a call waits for the engine's supervisor to start it again


def _connect(plpy, sock, path, wait):
    """Connects to the engine; while it is being started again, waits for it (``wait``
    seconds at most)."""
    deadline = time.monotonic() + wait
    while True:
        try:
            sock.settimeout(10.0)
            sock.connect(path)
            sock.settimeout(None)
            return
        except OSError as e:
            if time.monotonic() > deadline or not isinstance(
                    e, (FileNotFoundError, ConnectionRefusedError)):
                _fail("the embedded Python engine is not running (%s)" % e.strerror)
        time.sleep(_POLL)
        _interrupted(plpy)


def _ask(plpy, req, wait=_START_WAIT):
    path = os.environ.get(_SOCKET_ENV)
    if not path:
        _fail("the embedded Python engine is not configured on this server")
    payload = pickle.dumps(req, protocol=pickle.HIGHEST_PROTOCOL)
    while True:
        answer = _ask_once(plpy, path, payload, wait)
        if answer != protocol.RETRY:
            break
    status, body = answer[:1], answer[1:]
    if status == protocol.OK:
        try:
            return protocol.unpack_texts(body)
        except (protocol.ProtocolError, UnicodeDecodeError) as e:
            _fail("the embedded Python engine gave a broken answer: %s" % e)
    _fail(body.decode("utf-8", "replace"))


def _ask_once(plpy, path, payload, wait):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        _connect(plpy, sock, path, wait)
        protocol.send_frame(sock, payload)
        # the wait ends with the answer, the engine's end, or a cancel of the statement
        # (closing the socket ends the call in the engine)
        return _answer(plpy, sock)
    except (OSError, protocol.ProtocolError) as e:
        _fail("the embedded Python engine did not answer: %s" % e)
    finally:
        sock.close()


_DROP_LOG_WAIT = 10.0   # seconds the removal of a dropped user's log waits for the engine


def drop_log(plpy, user):
    """Has the engine remove the log of the calls of a user that is being dropped (the log
    is the engine's, which no database process may touch); a warning when the engine cannot
    be reached."""
    try:
        _ask(plpy, {"kind": "DROP_LOG", "user": user}, _DROP_LOG_WAIT)
    except Failure as e:
        plpy.warning("the engine log of %s is left: %s" % (user, e))


def evaluate(plpy, *args):
    """The answer of one call as a text array: "O" and the result's columns (each the text
    of a server array), or "E", the SQL state and the message of its failure (raised by the
    calling PL/pgSQL function, which gives the caller the plain message)."""
    try:
        return ["O"] + _evaluate(plpy, *args)
    except Failure as e:
        return ["E", e.sqlstate, str(e)]
    except plpy.SPIError as e:
        return ["E", getattr(e, "sqlstate", None) or "38000", str(e)]


def _evaluate(plpy, kind, inp_qry, par_qry, out_cols, grp_col, row_num, exp_txt,
              fun_schema, fun_name):
    _check_role(plpy)
    _counts["calls"] += 1
    script_name, script = _script(plpy, exp_txt)
    req = {"kind": kind, "script": script, "script_name": script_name,
           "columns": [], "types": [], "rows_in": 0, "data": [], "scalars": [], "pickled": [],
           "rows": None, "group": [], "order": [], "out": None,
           "time_limit": _time_limit(plpy), "memory_limit": _memory_limit(plpy),
           # the login: the engine's share of slots and its logs are per login, whatever
           # role the session has set
           "user": plpy.execute("SELECT session_user AS u")[0]["u"]}
    if kind == "GROUP":
        fields, part, order = _generated(plpy, fun_schema, fun_name)
    if inp_qry is not None:
        req["columns"], req["types"], req["rows_in"], req["data"] = _input(plpy, inp_qry)
    elif kind != "EVAL":
        _fail("the input cursor is required")
    if par_qry is not None:
        req["scalars"], req["pickled"] = _params(plpy, par_qry)
    if out_cols is not None:
        req["out"] = json.loads(out_cols)
    if kind == "ROW":
        if row_num is None or row_num <= 0 or row_num != int(row_num):
            _fail("the number of rows per call must be a positive whole number")
        req["rows"] = int(row_num)
    if kind == "GROUP":
        if len(fields) != len(req["columns"]):
            _fail("the input cursor has %d columns where the record of the function has %d"
                       % (len(req["columns"]), len(fields)))
        try:
            req["group"] = _positions(fields, part, "partition")
            req["order"] = _positions(fields, order, "order")
        except ValueError as e:
            _fail(str(e))
    return _ask(plpy, req)
