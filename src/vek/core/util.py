"""Utility services of the vek package: SQL assembly of proxy chains, quoting, temporary
names, session and schema of the connection, mode checks, warnings and process-wide
settings.

Source chains
-------------
A proxy's source chain is a list of entries, oldest first:

* a root entry for a table or view: ``([(schema, name)], kind)``, or, when the object is a
  temporary one held through references, ``([position, ...], kind)`` with positions into
  the proxy's reference list;
* a level entry: ``(key, (template, argument))``; ``key`` is "OBJ" plus an object number,
  ``template`` SQL text with ``%s`` placeholders and ``%%`` for a literal percent sign.

A level's argument fills its placeholders: a text (the key of an earlier level, the empty
text, or the reference mark that ``_qryTable`` makes for a reference root), a
``(schema, name)`` pair for the template form ``"%s"."%s"``, reference positions
(integers, for a query whose text names temporary objects), or a tuple of such sources for
a level that reads several (a union).  ``_genQry`` resolves the chain into one statement of
nested sub-queries: a key becomes ``(<that level's statement>) <key>``, a reference its
object's quoted, schema-qualified name, a pair placed inside double quotes its quoted
parts.  A key is looked up in the entries before the level that names it, the nearest one
first, so chains joined from two proxies keep their own levels apart.

Every level names its select expressions by position (``_genAlias``); a level above reads
them under those names (``_genValue``).
"""
import bisect
import datetime
import decimal
import functools
import importlib
import itertools
import math
import numbers
import os
import re
import secrets
import sys
import threading
import warnings

# --- process-wide settings ----------------------------------------------------------------

__session__ = None          # cached server session id; None: ask the server again
__schema__ = None           # cached current schema name; None: ask the server again
__VEK_VERBOSE__ = False     # print every drop of a temporary object
__arraysize__ = 100000      # rows per batch insert
__tolby__ = False           # True while the session runs in the managed cloud mode
__tolby_dop__ = 4           # the managed cloud mode's limit of the degree of parallelism

# --- driver types -------------------------------------------------------------------------

# Tarvex type name of each driver type object, by the object's name in the driver.
_DRIVER_TYPE_NAMES = {
    "NUMBER": "NUMBER",
    "NATIVE_INT": "NUMBER",
    "NATIVE_FLOAT": "BINARY_DOUBLE",
    "STRING": "VARCHAR2",
    "FIXED_CHAR": "CHAR",
    "NCHAR": "NVARCHAR2",
    "FIXED_NCHAR": "NCHAR",
    "LONG_STRING": "LONG",
    "BINARY": "RAW",
    "LONG_BINARY": "LONG RAW",
    "BLOB": "BLOB",
    "CLOB": "CLOB",
    "NCLOB": "NCLOB",
    "DATETIME": "DATE",
    "TIMESTAMP": "TIMESTAMP",
    "INTERVAL": "INTERVAL DAY TO SECOND",
    "BOOLEAN": "BOOLEAN",
    "ROWID": "ROWID",
}

# Type name by the text form of a driver type code (a cursor description's element 1).
_type_map = {}


def _load_type_map():
    """Fill ``_type_map`` from the driver's type objects, once the driver is loaded."""
    if _type_map:
        return
    cx = sys.modules.get("cx_Tarvex")
    if cx is None:
        try:
            import cx_Tarvex as cx
        except ImportError:
            return
    for attr, tname in _DRIVER_TYPE_NAMES.items():
        code = getattr(cx, attr, None)
        if code is not None:
            _type_map[str(code)] = tname


_load_type_map()


def _type_name(code):
    _load_type_map()
    name = _type_map.get(str(code))
    if name is None:
        name = _DRIVER_TYPE_NAMES.get(getattr(code, "name", None), str(code))
    return name


# --- process, thread, mode ----------------------------------------------------------------

# A worker thread of the client runner's thread pool registers its own session under a key
# of its own: (process id, thread id).  Every other thread uses the process id.
_thread_key = threading.local()


def _getPID():
    """Registry key of the calling process, or of the calling pool worker thread."""
    key = getattr(_thread_key, "key", None)
    if key is not None and key[0] == os.getpid():
        return key
    return os.getpid()


def _set_worker_key(on=True):
    """Give the calling thread a registry key of its own (``on``) or the process's again;
    returns the key now in force."""
    _thread_key.key = (os.getpid(), threading.get_ident()) if on else None
    return _getPID()


def _isChildThread():
    """True outside the main thread."""
    return threading.current_thread() is not threading.main_thread()


def _check_tolby():
    """True in the managed cloud mode."""
    return bool(__tolby__)


def __get_tolby_dop():
    """The managed cloud mode's limit of the degree of parallelism, asked anew at each call."""
    return int(__tolby_dop__)


def _set_tolby(on=True, dop=None):
    """Switch the managed cloud mode on or off (tests and the demo); ``dop`` sets its limit
    of the degree of parallelism.  Returns the previous (mode, limit)."""
    global __tolby__, __tolby_dop__
    previous = (__tolby__, __tolby_dop__)
    __tolby__ = bool(on)
    if dop is not None:
        if isinstance(dop, bool) or not isinstance(dop, numbers.Integral) or dop < 1:
            raise ValueError("the limit of the degree of parallelism must be a whole number "
                             "from 1")
        __tolby_dop__ = int(dop)
    return previous


def _check_embed():
    """Raise ValueError unless embedded execution can be used in this session: a connection
    is open and the server has the embedded Python engine."""
    methods = _methods()
    if not methods.isconnected():
        raise ValueError("embedded execution needs a connection: call connect first")
    if not methods.check_embed():
        raise ValueError("embedded execution is not available: the connected database has no "
                         "embedded Python engine")
    return True


def _warn(msg, category=None):
    """Issue a user warning and return."""
    warnings.warn(msg, UserWarning if category is None else category, stacklevel=2)


# --- object numbers and temporary names ---------------------------------------------------

_obj_counter = itertools.count(1)


def _get_obj_num():
    """Next process-wide object number, as text."""
    return str(next(_obj_counter))


def _new_process_tag():
    global _process_tag
    _process_tag = secrets.token_hex(6).upper()


def _after_fork_in_child():
    # a child has temporary names of its own and, once it connects, a session of its own
    global __session__
    _new_process_tag()
    __session__ = None


_process_tag = None
_new_process_tag()
# A forked child gets a tag of its own: its temporary names never meet its parent's.
os.register_at_fork(after_in_child=_after_fork_in_child)


def _temp_name(number):
    """Name of a temporary table or view: unique to the process and the object number."""
    return "QEN$T%s_%s" % (_process_tag, number)


# --- connection ---------------------------------------------------------------------------

def _methods():
    # the connection module, looked up at each call (it imports this module)
    return importlib.import_module("vek.core.methods")


def _fetchqry(query):
    """Rows of a query, as a list."""
    cur = _methods().cursor()
    try:
        cur.execute(query)
        return list(cur.fetchall())
    finally:
        cur.close()


_SID_QUERY = "select sys_context('USERENV', 'SID') from dual"


def _session():
    """Server session id of the process's connection, cached in ``__session__`` (emptied
    when the process connects and in a forked child: each registers under its own session).
    A pool worker thread asks on the process's connection, not on its pooled session: every
    thread of the process registers and drops its objects under the one id."""
    global __session__
    if __session__ is None:
        key = _getPID()
        own = None
        if isinstance(key, tuple):
            own = getattr(_methods(), "__con__", {}).get(key[0])
        if own is None:
            sid = _fetchqry(_SID_QUERY)[0][0]
        else:
            cur = own.cursor()
            try:
                cur.execute(_SID_QUERY)
                sid = cur.fetchall()[0][0]
            finally:
                cur.close()
        __session__ = sid
    return __session__


def _schema():
    """Current schema name of the connection, cached in ``__schema__``."""
    global __schema__
    if __schema__ is None:
        __schema__ = _fetchqry(
            "select sys_context('USERENV', 'CURRENT_SCHEMA') from dual")[0][0]
    return __schema__


def _desc(query, full_name=None, fetch=False):
    """Column description {"name": [...], "type": [...]} of a query's result.

    The query is executed once; with ``fetch`` its first row is fetched too, so that errors
    that the server raises only while producing rows come out.  With a ``full_name`` (the
    object being described) a statement that the server rejects gives None instead of the
    driver's ``DatabaseError``."""
    cur = _methods().cursor()
    try:
        try:
            cur.execute(query)
            if fetch:
                cur.fetchone()
        except Exception as e:
            cx = sys.modules.get("cx_Tarvex")
            if full_name and cx is not None and isinstance(e, cx.DatabaseError):
                return None
            raise
        description = cur.description
    finally:
        cur.close()
    if description is None:
        return None
    return {"name": [d[0] for d in description],
            "type": [_type_name(d[1]) for d in description]}


def _fetch(proxy, columns=False):
    """All rows of a proxy's query, each a tuple of column values; with ``columns``, the
    values column by column as the driver's columnar fetch gives them (numeric columns as
    numpy arrays, others as lists of values).

    A proxy whose extra information carries a random seed (its random column) has the
    server's random generator seeded with it first, so that every statement over the same
    proxy sees the same random values."""
    qry = _genQry(proxy._dataQry, proxy._sarnow)
    extra = proxy._sqlExtra
    seed = extra.get("seed") if isinstance(extra, dict) else None
    cur = _methods().cursor()
    try:
        if seed is not None:
            cur.execute("begin DBMS_RANDOM.SEED(:1); end;", (seed,))
        cur.execute(qry)
        return cur._fetch_columns() if columns else cur.fetchall()
    finally:
        cur.close()


# --- quoting --------------------------------------------------------------------------------

def _ident(text):
    # the inside of a double-quoted identifier: an embedded double quote is doubled
    return str(text).replace('"', '""')


def _dQuote(name, schema=None):
    """Double-quoted name, schema-qualified when a schema is given; for a list of names, the
    list of quoted names."""
    if isinstance(name, list):
        return [_dQuote(n, schema) for n in name]
    quoted = '"%s"' % _ident(name)
    if schema is not None:
        quoted = '"%s".%s' % (_ident(schema), quoted)
    return quoted


def _plain_str(text):
    # the text itself, also for a str subclass that renders itself differently
    return str.__str__(text) if isinstance(text, str) else str(text)


def _sQuote(text):
    """Single-quoted SQL literal that denotes exactly the text."""
    return "'%s'" % _plain_str(text).replace("'", "''")


def _float_literal(x):
    if math.isnan(x):
        return "to_binary_double('NaN')"
    if math.isinf(x):
        return "to_binary_double('Inf')" if x > 0 else "-to_binary_double('Inf')"
    return repr(float(x))


def _to_query_string(value):
    """SQL literal of a plain value: None as NULL, numbers as decimal text, text as a
    single-quoted literal, bytes as a RAW literal, a date-time as a TIMESTAMP literal (a
    date as a DATE literal, NaT as NULL)."""
    if type(value) is int:      # the usual literals first
        return str(value)
    if type(value) is float:
        return _float_literal(value)
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return _sQuote(value)
    if isinstance(value, numbers.Integral):   # bool included: 1 and 0
        return str(int(value))
    if isinstance(value, numbers.Real):
        return _float_literal(float(value))
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            return _float_literal(float(value))
        return decimal.Decimal.__str__(value)
    if isinstance(value, (bytes, bytearray)):
        return "hextoraw('%s')" % bytes(value).hex().upper()
    if isinstance(value, datetime.date) or type(value).__name__ == "datetime64":
        return _datetime_literal(value)
    raise TypeError("Cannot write a value of %s into SQL" % type(value))


def _datetime_literal(value):
    # a date-time constant (datetime, date, pandas' Timestamp, numpy's datetime64): a
    # TIMESTAMP literal, a DATE literal for a date without a time of day; NULL for NaT
    if value != value:
        return "NULL"
    if type(value).__name__ == "datetime64":
        import numpy as np
        if np.isnat(value):
            return "NULL"
        pandas = sys.modules.get("pandas")
        if pandas is not None:
            value = pandas.Timestamp(value)
        else:
            value = value.astype("datetime64[us]").item()
            if not isinstance(value, datetime.date):
                raise TypeError("Cannot write the date-time %r into SQL" % (value,))
    if not isinstance(value, datetime.datetime):
        return "DATE '%04d-%02d-%02d'" % (value.year, value.month, value.day)
    if value.tzinfo is not None and value.utcoffset() is not None:
        raise TypeError("Cannot write the time-zone-aware date-time %s into SQL: compare with "
                        "a date-time without a time zone" % (value,))
    text = "%04d-%02d-%02d %02d:%02d:%02d" % (value.year, value.month, value.day, value.hour,
                                              value.minute, value.second)
    nano = getattr(value, "nanosecond", 0)
    if nano:
        text += ".%06d%03d" % (value.microsecond, nano)
    elif value.microsecond:
        text += ".%06d" % value.microsecond
    return "TIMESTAMP '%s'" % text


def _check_table_name(name):
    """Raise for a name that cannot name a table or view."""
    if not isinstance(name, str) or not name:
        raise TypeError("a table or view name must be a non-empty str")
    if '"' in name or "\0" in name:
        raise ValueError("invalid table or view name %r: it cannot contain a double quote "
                         "or a NUL character" % name)
    if len(name.encode("utf-8")) > 128:
        raise ValueError("invalid table or view name %r: longer than 128 bytes" % name)


# --- values ---------------------------------------------------------------------------------

def _tolist(x):
    """A list: a list or tuple as a new list, any other value as a list of one."""
    if isinstance(x, (list, tuple)):
        return list(x)
    return [x]


def _isinstance(x, module, cls):
    """Whether x is an instance of the class named ``cls`` of module ``module`` (tested on
    its class and bases, without importing the module)."""
    return any(c.__module__ == module and c.__name__ == cls for c in type(x).__mro__)


def _vector_class():
    mod = sys.modules.get("vek.core.vector")
    return getattr(mod, "_Vector", None) if mod is not None else None


def _isqen(x):
    """Whether x is a data proxy of the package."""
    vector = _vector_class()
    return vector is not None and isinstance(x, vector)


def _isvect(x):
    """Whether x is a column proxy: a data proxy that is not a frame."""
    if not _isqen(x):
        return False
    frame = sys.modules.get("vek.core.frame")
    return not (frame is not None and isinstance(x, getattr(frame, "DataFrame", ())))


# --- select lists ---------------------------------------------------------------------------

def _alias(position):
    # the name under which a level exposes its column at a 1-based position
    return '"VAL%03d"' % position


def _genAlias(values, reverse=False):
    """Select-list text of a level: each expression followed by its positional alias.

    With ``reverse`` the values are column names: the select list reads the columns of the
    level below by position and names them, quoted (an unnamed column becomes COL<n>).

    The text goes into a level's template, so a percent sign in it (a column named "50%",
    a literal '%') is written doubled."""
    values = _tolist(values)
    if reverse:
        text = ", ".join(
            "%s %s" % (_alias(i), _dQuote("COL%d" % i if name is None else name))
            for i, name in enumerate(values, 1))
    else:
        text = ", ".join("%s %s" % (v, _alias(i)) for i, v in enumerate(values, 1))
    return _tmplText(text)


def _tmplText(text):
    """A text as it is written into a level's template: every percent sign (a column named
    "50%", a literal '5%' in a condition, grouping or order) doubled, so that the template's
    own placeholders are the only ones."""
    return str(text).replace("%", "%%")


_aliases = []    # the aliases made so far, in position order


def _genValue(values):
    """The expressions by which a new level reads the columns of the level below."""
    n = len(values) if isinstance(values, (list, tuple)) else 1
    while len(_aliases) < n:
        _aliases.append(_alias(len(_aliases) + 1))
    return _aliases[:n]


# --- source chains --------------------------------------------------------------------------

# Mark of a reference root in a level's argument: a NUL character cannot occur in any
# identifier, so no table, view or schema name is ever taken for it.
_REF = "\0ref:"


def _is_level(entry):
    return isinstance(entry[0], str)


def _is_position(x):
    return isinstance(x, numbers.Integral) and not isinstance(x, bool)


def _ref_mark(positions):
    return _REF + ",".join(str(int(p)) for p in positions)


def _ref_positions(mark):
    return [int(p) for p in mark[len(_REF):].split(",")]


def _ref_object(sarnow, position):
    try:
        ref = sarnow[position]
    except (IndexError, TypeError):
        raise ValueError("reference position %r is not in the reference list" % (position,))
    return ref._sqlschema, ref._sqlname


def _root_object(entry, sarnow):
    first = entry[0][0]
    if _is_position(first):
        return _ref_object(sarnow, first)
    schema, name = first
    return schema, name


def _qryTable(sqlTable):
    """The source that a new level over the chain selects from: the key of its last level,
    the (schema, name) pair of a bare table or view root, or the mark of a reference root."""
    last = sqlTable[-1]
    if _is_level(last):
        return last[0]
    first = last[0][0]
    if _is_position(first):
        return _ref_mark(last[0])
    return (first[0], first[1])


def _qryQuery(dataQry):
    """A new list of the chain's entries, to which a caller appends its own level."""
    return list(dataQry)


def _shift(arg, n):
    if _is_position(arg):
        return arg + n
    if isinstance(arg, str):
        return _ref_mark([p + n for p in _ref_positions(arg)]) if arg.startswith(_REF) else arg
    if isinstance(arg, (list, tuple)):
        return type(arg)(_shift(a, n) for a in arg)
    return arg


def _updateSqlTable(sqlTable, n):
    """A copy of the chain with every reference position raised by n."""
    out = []
    for entry in sqlTable:
        if _is_level(entry):
            template, arg = entry[1]
            out.append((entry[0], (template, _shift(arg, n))))
        else:
            out.append((_shift(entry[0], n), entry[1]))
    return out


_PLACEHOLDER = re.compile(r"%(.)", re.S)

# kinds of placeholders in a level's template
_SINGLE = "single"      # %s: a source, or a text
_QUOTED = "quoted"      # "%s": a part of a quoted name
_PAIR = "pair"          # "%s"."%s": schema and name of one object
_SCRIPT = "script"      # %s.%s: schema.name of one object, inside a string literal


def _placeholders(template):
    """The placeholders of a template in text order, each as (kind, number of %s it takes):
    a pair ``"%s"."%s"`` and a script reference ``%s.%s`` take two, every other one one."""
    spots = []
    for m in _PLACEHOLDER.finditer(template):
        if m.group(1) == "%":
            continue
        start, end = m.span()
        spots.append((start, end))
    found = []
    i = 0
    while i < len(spots):
        start, end = spots[i]
        quoted = template[start - 1:start] == '"' and template[end:end + 1] == '"'
        nxt = spots[i + 1] if i + 1 < len(spots) else None
        if nxt is not None and quoted and template[end:nxt[0]] == '"."' and \
                template[nxt[1]:nxt[1] + 1] == '"':
            found.append((_PAIR, 2))
            i += 2
            continue
        if nxt is not None and not quoted and template[end:nxt[0]] == "." and \
                template[start - 1:start] != '"':
            found.append((_SCRIPT, 2))
            i += 2
            continue
        found.append((_QUOTED if quoted else _SINGLE, 1))
        i += 1
    return found


def _arguments(arg):
    if arg is None:
        return []
    if isinstance(arg, (list, tuple)):
        return list(arg)
    return [arg]


@functools.lru_cache(maxsize=4096)
def _template_parts(template):
    """A template as (texts, conversions): the literal texts around its placeholders (one
    more than there are placeholders; ``%%`` already written as ``%``) and the conversion
    letter of each placeholder.  Kept for the templates seen last, with their kinds
    (``_placeholders``), so a chain resolved again is not parsed again."""
    texts, convs, buf = [], [], []
    at = 0
    for m in _PLACEHOLDER.finditer(template):
        start, end = m.span()
        buf.append(template[at:start])
        if m.group(1) == "%":
            buf.append("%")
        else:
            texts.append("".join(buf))
            buf = []
            convs.append(m.group(1))
        at = end
    buf.append(template[at:])
    texts.append("".join(buf))
    return tuple(texts), tuple(convs), tuple(_placeholders(template))


class _Resolver:
    """Resolves the levels of one chain into SQL text.

    The work is done with an explicit stack, not by recursion, so a chain of any depth
    resolves, and the text is written once into a list of fragments that is joined at the
    end: the cost is linear in the length of the statement."""

    def __init__(self, chain, sarnow):
        self.chain = chain
        self.sarnow = sarnow
        self._levels = None

    def level_before(self, index, key):
        """Position of the nearest level before ``index`` whose key is ``key``, or None."""
        if self._levels is None:
            # the positions of each key's levels, in chain order
            self._levels = {}
            for j, entry in enumerate(self.chain):
                if _is_level(entry):
                    self._levels.setdefault(entry[0], []).append(j)
        found = self._levels.get(key)
        if not found:
            return None
        k = bisect.bisect_left(found, index)
        return found[k - 1] if k else None

    def _source_items(self, index, arg):
        # what one source of the entry at ``index`` writes: texts, and ("level", j) for the
        # statement of an earlier level
        if _is_position(arg):
            schema, name = _ref_object(self.sarnow, arg)
            return [_dQuote(name, schema)]
        if isinstance(arg, (list, tuple)) and len(arg) == 2 \
                and all(isinstance(a, str) for a in arg):
            return [_dQuote(arg[1], arg[0])]
        if isinstance(arg, str):
            if arg.startswith(_REF):
                schema, name = _ref_object(self.sarnow, _ref_positions(arg)[0])
                return [_dQuote(name, schema)]
            j = self.level_before(index, arg)
            if j is not None:
                return ["(", ("level", j), ") " + arg]
            return [arg]
        raise TypeError("invalid source %r in a query level" % (arg,))

    def _level_items(self, index):
        entry = self.chain[index]
        if not _is_level(entry):
            schema, name = _root_object(entry, self.sarnow)
            return ["select * from " + _dQuote(name, schema)]
        template, arg = entry[1]
        args = _arguments(arg)
        texts, convs, spots = _template_parts(template)
        if len(spots) != len(args):
            # the same placeholders read one by one: a text per %s
            single = sum(n for _, n in spots)
            if single == len(args) and not any(_is_position(a) for a in args):
                spots = [(_QUOTED, 1)] * single
            else:
                raise ValueError("query level %s has %d placeholders for %d arguments"
                                 % (entry[0], len(spots), len(args)))
        fills = []          # what each placeholder writes
        for a, (kind, _) in zip(args, spots):
            if kind in (_PAIR, _SCRIPT) and _is_position(a):
                # one reference fills both parts, schema then name
                schema, name = _ref_object(self.sarnow, a)
                if kind == _PAIR:
                    fills += [[_ident(schema)], [_ident(name)]]
                else:
                    fills += [[str(schema).replace("'", "''")], [str(name).replace("'", "''")]]
            elif kind in (_PAIR, _SCRIPT):
                raise ValueError("query level %s: a reference position fills %s"
                                 % (entry[0], "\"%s\".\"%s\"" if kind == _PAIR else "%s.%s"))
            elif kind == _QUOTED and not _is_position(a):
                # inside double quotes a text is a part of a quoted name
                fills.append([_ident(a)])
            else:
                # everything else, reference positions always, is a source
                fills.append(self._source_items(index, a))
        items = [texts[0]]
        for fill, conv, text in zip(fills, convs, texts[1:]):
            if conv == "s":
                items.extend(fill)
            else:
                items.append(("%" + conv) % ("".join(self._write(fill)),))
            items.append(text)
        return items

    def _write(self, items):
        out = []
        stack = list(reversed(items))
        while stack:
            item = stack.pop()
            if isinstance(item, str):
                out.append(item)
            else:
                stack.extend(reversed(self._level_items(item[1])))
        return out

    def statement(self, index):
        """The SQL text of the entry at ``index``."""
        return "".join(self._write([("level", index)]))

    def source(self, index, arg):
        """The from-clause text of one source that the entry at ``index`` reads."""
        return "".join(self._write(self._source_items(index, arg)))


def _genQry(dataQry, sarnow):
    """The SQL statement that the last entry of a chain stands for, every placeholder
    filled; reference positions name the objects of ``sarnow``."""
    chain = list(dataQry)
    if not chain:
        raise ValueError("empty query chain")
    return _Resolver(chain, sarnow).statement(len(chain) - 1)


def _source_of(proxy):
    # the resolved source of a proxy's own level, with its condition and grouping
    chain = list(proxy._sqlTable)
    text = _Resolver(chain, proxy._sarnow).source(len(chain), _qryTable(chain))
    return text, proxy._sqlPred or "", _grouping(proxy)


def _grouping(proxy):
    return list(proxy._sqlGrpby) if proxy._sqlGrpby else []


def _ref_names(sarnow):
    return [(r._sqlschema, r._sqlname) for r in sarnow]


def _same_structure(x, y):
    """True when two proxies plainly read the same source: equal chains over references
    to the same objects, the same condition and grouping.  Equal chains resolve to equal
    text, so this answers without writing any SQL."""
    tx, ty = x._sqlTable, y._sqlTable
    if not (tx is ty or list(tx) == list(ty)):
        return False
    rx, ry = x._sarnow, y._sarnow
    if not (rx is ry or (not rx and not ry) or _ref_names(rx) == _ref_names(ry)):
        return False
    return (x._sqlPred or "") == (y._sqlPred or "") and _grouping(x) == _grouping(y)


def _checkObject(x, y):
    """Return True when y can be combined with x in one select list: both read the same
    source with the same condition and grouping.  Raise otherwise."""
    try:
        if _same_structure(x, y):
            return True
        # chains that differ in form can still read the same source (references at other
        # positions to the same objects): compare what they resolve to
        sx, sy = _source_of(x), _source_of(y)
    except AttributeError:
        raise TypeError("VEK objects are required")
    if sx != sy:
        raise ValueError("VEK objects must be derived from the same data source")
    return True


def _getFullName(proxy, separate=False):
    """The table or view that a proxy reads directly: (schema, name) with ``separate``,
    otherwise the quoted, schema-qualified name."""
    last = proxy._sqlTable[-1]
    if _is_level(last):
        raise ValueError("VEK object does not read a table or view directly")
    schema, name = _root_object(last, proxy._sarnow)
    if separate:
        return schema, name
    return _dQuote(name, schema)
