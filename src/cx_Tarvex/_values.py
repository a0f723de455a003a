"""Value rules of the driver: how Python values are bound and how NUMBER values are fetched.

Everything that decides what a value becomes on its way to or from the server lives here, so
that every execution path (``execute``, ``executemany``, blocks) applies the same rules:

- Binding (``bind_value``, ``bind_row``, ``bind_columns``):
  - a missing date (pandas' ``NaT``, numpy's ``datetime64('NaT')``) binds as NULL, any
    other ``datetime64`` as the ``datetime`` it stands for;
  - a float NaN bound for a NUMBER target (declared with ``setinputsizes``) binds as NULL:
    NUMBER holds no NaN, and NaN is how pandas marks a missing float;
  - in a DML statement every other float binds as a NUMBER literal of its shortest
    round-trip text (``ExactFloat``), so that a float written to a NUMBER column reads back
    as the same float; a BINARY_DOUBLE target gets the same float, NaN and infinities too
    (the server refuses NaN and infinities for NUMBER columns); a negative zero, which a
    NUMBER text cannot carry, binds as the double it is (BINARY_DOUBLE keeps its sign);
  - bools bound for number targets become 1 and 0.
- Fetching (``NumberLoader``, ``fractional_columns``): a NUMBER value is an int when it is a
  whole number within the 64-bit range and its column has no fractional scale (NUMBER(p,s)
  with s > 0 gives floats), else a float; so a fetched NUMBER column is one numeric dtype in
  pandas (int64 when every value is a whole number, float64 otherwise).
- Fetching column by column (``fetched_column``): the same values, a numeric column as one
  numpy array (int64 when every value is an int and none is NULL, else float64 with NULL
  as NaN), converted in whole-column steps.
- Fetching rows in bulk (``load_rows``): the same values, the NUMBER values of a block of
  rows read first by the compiled integer loader, which takes a whole number's text only;
  a block that holds any other NUMBER text, or a whole number beyond 64 bits, is read
  again by ``NumberLoader``.
"""

import datetime
import functools
import itertools
import math
import operator

import numpy as np
from psycopg.adapt import AdaptersMap, Loader, Transformer
from psycopg.types.numeric import FloatDumper, IntLoader
from psycopg.pq import ExecStatus, Format

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1
_NUMERIC_OID = 1700
# result columns whose values are Python floats or ints: float8, float4, int8, int2, int4
_INT_OIDS = frozenset((20, 21, 23))
_FLOAT_OIDS = frozenset((701, 700)) | _INT_OIDS


class ExactFloat(float):
    """A float bound as a NUMBER value (its shortest round-trip text)."""

    __slots__ = ()


class ExactFloatDumper(FloatDumper):
    """Dumps an ``ExactFloat`` as numeric text: exact for NUMBER and BINARY_DOUBLE targets
    alike (numeric text converts to float8 exactly)."""

    oid = _NUMERIC_OID
    format = Format.TEXT
    _special = {
        b"inf": b"'Infinity'::numeric",
        b"-inf": b"'-Infinity'::numeric",
        b"nan": b"'NaN'::numeric",
    }

    def dump(self, obj):
        text = float.__repr__(obj)
        if text == "nan":
            return b"NaN"
        if text == "inf":
            return b"Infinity"
        if text == "-inf":
            return b"-Infinity"
        return text.encode()


def register(pg):
    """Installs the value rules on a psycopg connection; gives the context that
    ``load_rows`` reads results in."""
    pg.adapters.register_loader("numeric", NumberLoader)
    pg.adapters.register_dumper(ExactFloat, ExactFloatDumper)
    return WholeNumberContext(pg)


class WholeNumberContext:
    """The loaders of a connection, but NUMBER texts read by the compiled integer loader
    (the int of a whole number's text, of any size; any other text refused with a
    ValueError)."""

    __slots__ = ("adapters", "connection")

    def __init__(self, pg):
        self.adapters = AdaptersMap(pg.adapters)
        self.adapters.register_loader("numeric", IntLoader)
        self.connection = pg


# rows read at once by the integer loader: a block refused costs at most this many rows
# read twice; fewer rows than _FEW are read by the cursor alone
_BLOCK = 8192
_FEW = 64
_TUPLES_OK = ExecStatus.TUPLES_OK
# the result column types whose loaders read no NUMBER value (not arrays, ranges or rows,
# whose loaders read their elements with the NUMBER loader): bool, bytea, "char", name,
# int8, int2, int4, text, oid, json, float4, float8, bpchar, varchar, date, time,
# timestamp, timestamptz, interval, timetz, numeric, uuid, jsonb
_PLAIN_OIDS = frozenset((16, 17, 18, 19, 20, 21, 23, 25, 26, 114, 700, 701, 1042, 1043, 1082,
                         1083, 1114, 1184, 1186, 1266, _NUMERIC_OID, 2950, 3802))


def load_rows(pgcur, context, size=None):
    """The next ``size`` rows (None: all the remaining rows) of the psycopg cursor's
    result, as its ``fetchmany``/``fetchall`` give them (its position moved past them),
    read faster where the result has NUMBER columns: blocks of rows are read in
    ``context`` (``WholeNumberContext``) as long as each block's NUMBER values are whole
    numbers within 64 bits (the values the cursor's own loader gives them); from the
    first block that holds another value on, the cursor reads the rows itself."""
    res = pgcur.pgresult
    if res is None or res.status != _TUPLES_OK or pgcur.closed:
        return pgcur.fetchall() if size is None else pgcur.fetchmany(size)
    start = pgcur.rownumber or 0
    end = res.ntuples if size is None else min(res.ntuples, start + size)
    types = list(map(res.ftype, range(res.nfields)))
    numbers = [j for j, oid in enumerate(types) if oid == _NUMERIC_OID]
    if not numbers or end - start < _FEW or not _PLAIN_OIDS.issuperset(types):
        return pgcur.fetchall() if size is None else pgcur.fetchmany(size)
    tx = Transformer(context)
    tx.set_pgresult(res)
    rows = []
    pos = start
    while pos < end:
        stop = min(end, pos + _BLOCK)
        try:
            block = tx.load_rows(pos, stop, tuple)
        except ValueError:      # a fraction, NaN, an infinity, or too many digits
            break
        if not _whole_within_64_bits(block, numbers):
            break
        if rows:
            rows.extend(block)
        else:
            rows = block
        pos = stop
    if pos < end:
        pgcur.scroll(pos, "absolute")
        rest = pgcur.fetchall() if size is None else pgcur.fetchmany(end - pos)
        if rows:
            rows.extend(rest)
        else:
            rows = rest
    else:
        # past the last row read (a scroll stops at the last row of the result)
        pgcur.scroll(end - 1, "absolute")
        pgcur.fetchone()
    return rows


def _whole_within_64_bits(rows, cols):
    """True when every value of the columns ``cols`` of ``rows`` (ints, NULLs) is within
    the 64-bit range."""
    for j in cols:
        col = list(map(operator.itemgetter(j), rows))
        if None in col:
            col = list(filter(_present, col))
            if not col:
                continue
        if min(col) < _INT64_MIN or max(col) > _INT64_MAX:
            return False
    return True


def is_missing_date(v):
    """True for pandas' NaT and numpy's datetime64 NaT (values that are not equal to
    themselves among dates)."""
    if isinstance(v, datetime.date):
        return v != v
    return type(v).__name__ == "datetime64" and v != v


def bind_value(v, number_target, dml):
    """The value to send for ``v``: ``number_target`` is True for a declared NUMBER
    target, ``dml`` for a bind of a DML statement."""
    t = type(v)
    if t is float or (isinstance(v, float) and t is not ExactFloat):
        if v != v and number_target:
            return None
        return ExactFloat(v) if dml and not _negative_zero(v) else v
    if t is bool:
        return int(v) if number_target else v
    if v is not None and not isinstance(v, (int, str, bytes)) and is_missing_date(v):
        return None
    if t.__name__ == "datetime64":
        return _datetime64_value(v)
    return v


def _datetime64_value(v):
    # numpy's date-time as the datetime it stands for (to the microsecond, as the server's
    # timestamps keep it; a date-time outside datetime's years stays as it is)
    w = v.astype("datetime64[us]").item()
    return w if isinstance(w, datetime.date) else v


def _negative_zero(v):
    return v == 0.0 and math.copysign(1.0, v) < 0


def _exact_floats(col):
    """The floats (and NULLs) of a DML column as ``ExactFloat``, but a negative zero."""
    out = [v if v is None else ExactFloat(v) for v in col]
    if 0.0 in col:
        for i, v in enumerate(col):
            if v is not None and _negative_zero(v):
                out[i] = v
    return out


def _needs_work(v):
    return isinstance(v, float) or v is not None and not isinstance(v, (int, str, bytes))


def bind_row(params, number_targets, dml):
    """``params`` with the rules applied; ``number_targets`` gives, per placeholder, True
    for a declared NUMBER target (or is None: nothing declared)."""
    out = None
    for j, v in enumerate(params):
        if type(v) in _PLAIN_KINDS or not _needs_work(v):
            continue
        nt = bool(number_targets and number_targets[j])
        w = bind_value(v, nt, dml)
        if w is not v:
            if out is None:
                out = list(params)
            out[j] = w
    return out if out is not None else params


_NONE = type(None)
_PLAIN_KINDS = frozenset((int, str, bytes, _NONE))
_FLOAT_KINDS = frozenset((float, type(None)))
_FLOAT_ONLY = {float}
_BOOL_INT_KINDS = frozenset((bool, int, type(None)))


def bind_columns(rows, number_targets, dml):
    """The rows of an array execution with the rules applied, column by column: a column
    without floats, dates or other special values is left as it is."""
    if not rows:
        return rows
    cols = list(zip(*rows))
    out = bind_column_values(cols, number_targets, dml)
    return rows if out is cols else list(zip(*out))


def bind_column_values(cols, number_targets, dml, exact=True, kinds=None):
    """``bind_columns`` for the values of an array execution given column by column (a
    list of sequences); the list itself when nothing changes.  Without ``exact`` the floats
    of a column of floats (and NULLs) stay floats (NaN NULL for a declared NUMBER target):
    a COPY writes them as an ``ExactFloat`` binds them (``_copy``).  ``kinds``, when given,
    holds the set of value types of each column, and is kept up to date."""
    out = cols
    for j, col in enumerate(cols):
        kinds_j = set(map(type, col)) if kinds is None else kinds[j]
        new = _bind_column(col, kinds_j, bool(number_targets and number_targets[j]), dml,
                           exact)
        if new is None:
            continue
        if out is cols:
            out = list(cols)
        out[j] = new
        if kinds is not None:
            kinds[j] = set(map(type, new))
    return out


def _bind_column(col, kinds, nt, dml, exact):
    """The values of one column with the rules applied, or None when they stay."""
    if kinds <= _PLAIN_KINDS:
        return None
    if kinds <= _BOOL_INT_KINDS:
        if not nt:
            return None         # bools stay bools where no number is declared
        if _NONE not in kinds:
            return list(map(int, col))
        return [int(v) if type(v) is bool else v for v in col]
    if not exact and dml and kinds <= _FLOAT_KINDS:
        if not nt:
            return None
        if _NONE not in kinds:
            total = sum(col, 0.0)
            if total - total == 0.0:
                return None     # a finite sum: no NaN among the values
        if not any(v != v for v in col):
            return None
        return [None if v != v else v for v in col]
    if dml and kinds == _FLOAT_ONLY and not nt:
        if 0.0 in col:
            return _exact_floats(col)
        return list(map(ExactFloat, col))
    if dml and kinds <= _FLOAT_KINDS:
        # the common case, written out: floats (and NULLs) of a DML statement
        if 0.0 in col:
            return [None if nt and v is not None and v != v else v
                    for v in _exact_floats(col)]
        return [v if v is None else None if nt and v != v else ExactFloat(v) for v in col]
    return [bind_value(v, nt, dml) if _needs_work(v) else v for v in col]


class NumberLoader(Loader):
    """numeric text -> int when it is a whole number within the 64-bit range, else float
    (NaN and infinities included)."""

    def load(self, data):
        s = bytes(data)
        if len(s) < 19 and 46 not in s:
            # (the common case: a whole number of at most 18 digits, within 64 bits; the
            # server writes no sign but "-", no spaces and no "_")
            try:
                return int(s)
            except ValueError:      # NaN, Infinity
                pass
        if 46 in s:   # "."
            t = s.rstrip(b"0")
            if t[-1] != 46:
                return float(s)
            s = t[:-1] or b"0"
            if s == b"-":
                s = b"0"
        if s.isdigit() or s[:1] == b"-" and s[1:].isdigit():
            if len(s) < 19:
                return int(s)
            if len(s) <= 20:        # beyond 19 digits a number is beyond 64 bits
                v = int(s)
                if _INT64_MIN <= v <= _INT64_MAX:
                    return v
        # the float of the text: beyond the float range an infinity, as for a fraction
        return float(s)


_load_number = NumberLoader(_NUMERIC_OID).load
_present = functools.partial(operator.is_not, None)


def fetched_column(raw, oid, load, fractional):
    """One column of a result given as the raw text of its values (None for NULL) in the
    values that fetching it row by row gives: a column of numbers (NUMBER, BINARY_DOUBLE,
    BINARY_FLOAT, integers) as one numpy array, int64 when every value is an int and none
    is NULL, else float64 with NULL as NaN; a column of other values, or of only NULLs, as
    a list.  ``load`` is the column's loader, ``fractional`` True for a NUMBER(p,s) with
    s > 0."""
    n = len(raw)
    nulls = raw.count(None)
    if nulls == n:
        return raw
    vals = list(filter(_present, raw)) if nulls else raw
    if oid == _NUMERIC_OID:
        f = _number_column(vals, fractional or nulls > 0)
    elif oid in _FLOAT_OIDS:
        f = np.fromiter(map(load, vals), np.int64 if oid in _INT_OIDS else np.float64,
                        len(vals))
    else:
        if not nulls:
            return list(map(load, vals))
        out = np.empty(n, object)     # None where nothing is assigned
        out[_mask(raw)] = np.fromiter(map(load, vals), object, len(vals))
        return out.tolist()
    if not nulls:
        return f
    out = np.full(n, np.nan)
    out[_mask(raw)] = f
    return out


def _mask(raw):
    n = len(raw)
    return np.fromiter(map(operator.is_not, raw, itertools.repeat(None, n)), bool, n)


def _number_column(vals, floats):
    """NUMBER texts (none NULL) as int64 when every one is an int by the per-value rules
    and ``floats`` is False, else as float64 (a whole number the float of its int, a
    fraction ``float(text)``)."""
    n = len(vals)
    if not floats:
        try:
            return np.fromiter(map(int, vals), np.int64, n)
        except OverflowError:
            floats = True       # a whole number beyond 64 bits: floats
        except ValueError:
            pass                # a fraction, a whole number with a scale, NaN, infinities
    f = np.fromiter(map(float, vals), np.float64, n)
    if not floats and np.all(f == np.trunc(f)):
        # whole floats: whole numbers with a scale ("3.00"), or fractions that round to one
        ints = _whole_numbers(vals)
        if ints is not None:
            return ints
    # float(text) is the float of a whole number's int too, but for the sign of zero
    for i in np.flatnonzero((f == 0) & np.signbit(f)):
        f[i] = float(_load_number(vals[i]))
    return f


def _whole_numbers(vals):
    """The texts ``vals`` as int64 when every one is a whole number within 64 bits (its
    fraction digits zeros), else None."""
    n = len(vals)
    parts = list(map(bytes.partition, vals, itertools.repeat(b".", n)))
    if any(map(bytes.rstrip, map(operator.itemgetter(2), parts), itertools.repeat(b"0", n))):
        return None
    try:
        return np.fromiter(map(int, map(operator.itemgetter(0), parts)), np.int64, n)
    except (OverflowError, ValueError):
        return None     # beyond 64 bits, NaN, infinities


def fractional_number_column(oid, scale):
    """True for a NUMBER(p,s) result column with s > 0: its values fetch as floats."""
    return oid == _NUMERIC_OID and scale is not None and scale > 0


def fractional_columns(rows, cols):
    """The rows with the whole-number ints of the columns ``cols`` made floats."""
    out = []
    for r in rows:
        if any(type(r[i]) is int for i in cols):
            r = list(r)
            for i in cols:
                if type(r[i]) is int:
                    r[i] = float(r[i])
            r = tuple(r)
        out.append(r)
    return out
