"""Array DML as one COPY: ``executemany`` of a plain ``INSERT INTO t [(cols)] VALUES (binds)``
into a table sends its rows with ``COPY t (cols) FROM STDIN`` instead of one INSERT per row.

The rows go through the column types' input functions, where an INSERT converts its bound
values to the column types.  The two give the same values only for some pairs of value and
column type, so the COPY is used only when every value of every column is of such a kind
(below); any other batch runs row by row as before.  Values are the ones the driver's value
rules (``_values``) made already: floats of a DML statement are ``ExactFloat`` (their
shortest round-trip text, as the INSERT binds them).

A COPY is one statement: a failing row fails it whole, so nothing of the batch stays, and
the error is the server's error for that row.
"""

import datetime
import decimal
import re

from . import _values

# the translated form of a plain INSERT of binds only
_PLAIN_INSERT = re.compile(
    r'INSERT INTO ((?:"(?:[^"]|"")+"\.)?"(?:[^"]|"")+")'
    r'(?: \(("(?:[^"]|"")+"(?:, "(?:[^"]|"")+")*)\))? VALUES \(%s(?:, %s)*\)\Z')
_COLUMN = re.compile(r'"((?:[^"]|"")+)"')

_NONE = type(None)
# (a plain float comes here only from a DML batch, where it is written as an ExactFloat)
_NUMBERS = frozenset((_NONE, int, float, _values.ExactFloat, decimal.Decimal))
# Python value types whose text a column type reads as the INSERT converts the value
_FITS = {
    "numeric": _NUMBERS,
    "double precision": _NUMBERS,
    "real": _NUMBERS,
    "smallint": frozenset((_NONE, int)),
    "integer": frozenset((_NONE, int)),
    "bigint": frozenset((_NONE, int)),
    "character varying": frozenset((_NONE, str)),
    "text": frozenset((_NONE, str)),
    "character": frozenset((_NONE, str)),
    "bytea": frozenset((_NONE, bytes)),
    "timestamp without time zone": frozenset((_NONE, datetime.datetime, datetime.date)),
    "date": frozenset((_NONE, datetime.date)),
    "boolean": frozenset((_NONE, bool)),
}

# the least number of rows worth the catalog look-up
MIN_ROWS = 16

_TARGET = """
SELECT a.attname, format_type(coalesce(nullif(t.typbasetype, 0), a.atttypid), NULL)
FROM pg_class c
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
JOIN pg_type t ON t.oid = a.atttypid
WHERE c.oid = to_regclass(%s) AND c.relkind IN ('r', 'p')
  AND NOT c.relrowsecurity AND NOT c.relhasrules
ORDER BY a.attnum"""


def statement(st):
    """(table, column list or None) of a plain INSERT of binds only, else None."""
    m = _PLAIN_INSERT.match(st.sql)
    if m is None or len(st.names) != st.sql.count("%s"):
        return None
    cols = m.group(2)
    return m.group(1), None if cols is None else [c.replace('""', '"')
                                                  for c in _COLUMN.findall(cols)]


def columns(pg, table):
    """[(column name, type)] of a plain table (to_regclass: an unknown table is no error
    here, the INSERT reports it), empty for anything else."""
    return pg.execute(_TARGET, (table,)).fetchall()


def plan(target, found, values):
    """The COPY statement for ``values`` (a list of columns) into ``target`` (from
    ``statement``) whose columns are ``found`` (from ``columns``), or None when a
    row-by-row INSERT must run: the table is not a plain table, or a value is not of a
    kind whose text the column reads as the INSERT converts it."""
    table, names = target
    types = dict(found)
    if not types:
        return None
    if names is None:
        names = [name for name, _ in found]
    ncol = len(values)
    if ncol > len(names) or any(c not in types for c in names[:ncol]):
        return None
    names = names[:ncol]
    for name, col in zip(names, values):
        fits = _FITS.get(types[name])
        if fits is None or not fits.issuperset(map(type, col)):
            return None
        if types[name].startswith("timestamp") and any(
                type(v) is datetime.datetime and v.tzinfo is not None for v in col):
            return None
    return "COPY %s (%s) FROM STDIN" % (table, ", ".join(
        '"%s"' % c.replace('"', '""') for c in names))


class Batch:
    """The values of an array DML statement, column by column, that go as one COPY."""

    __slots__ = ("sql", "cols", "nrows")

    def __init__(self, sql, cols, nrows):
        self.sql = sql
        self.cols = cols
        self.nrows = nrows


# the INSERT binds a float as NUMBER text, which has no negative zero
_SPECIAL_FLOATS = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity", "-0.0": "0.0"}
_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})


def _decimal_text(v):
    t = decimal.Decimal.__str__(v)
    return t[1:] if t[0] == "-" and v.is_zero() else t


def _float_text(v):
    t = float.__repr__(v)
    return _SPECIAL_FLOATS.get(t, t)


# the COPY text of a value of each kind, as the INSERT's binding writes it
_TEXT = {
    int: int.__repr__,
    _values.ExactFloat: _float_text,
    float: _float_text,
    decimal.Decimal: _decimal_text,
    str: lambda v: v.translate(_ESCAPES),
    bytes: lambda v: "\\\\x" + v.hex(),
    datetime.datetime: datetime.datetime.isoformat,
    datetime.date: datetime.date.isoformat,
    bool: lambda v: "t" if v else "f",
}


def _column_text(col):
    """The COPY text of a column's values: NULL as \\N, texts escaped."""
    kinds = set(map(type, col))
    has_null = _NONE in kinds
    kinds.discard(_NONE)
    if len(kinds) == 1:
        kind = kinds.pop()
        if kind is str:
            joined = "".join([v for v in col if v is not None] if has_null else col)
            if not any(c in joined for c in "\\\t\n\r"):
                return ["\\N" if v is None else v for v in col] if has_null else list(col)
            return ["\\N" if v is None else v.translate(_ESCAPES) for v in col]
        fn = _TEXT[kind]
        if (kind is _values.ExactFloat or kind is float) and not has_null:
            out = list(map(float.__repr__, col))
            joined = "".join(out)
            if "n" in joined or "f" in joined or "-0.0" in joined:
                out = [_SPECIAL_FLOATS.get(t, t) for t in out]
            return out
        if not has_null:
            return list(map(fn, col))
        return ["\\N" if v is None else fn(v) for v in col]
    if not kinds:
        return ["\\N"] * len(col)
    out = []
    for v in col:
        if v is None:
            out.append("\\N")
        else:
            out.append(_TEXT[type(v)](v))
    return out


def run(pgcur, batch, chunk=20000):
    """Sends the rows of a ``Batch`` through its COPY, as text written column by column."""
    with pgcur.copy(batch.sql) as cp:
        for start in range(0, batch.nrows, chunk):
            cols = [_column_text(c[start:start + chunk]) for c in batch.cols]
            lines = "\n".join(map("\t".join, zip(*cols)))
            cp.write((lines + "\n").encode())
