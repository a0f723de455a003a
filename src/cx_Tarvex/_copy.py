"""Array DML as one COPY: ``executemany`` of a plain ``INSERT INTO t [(cols)] VALUES (binds)``
into a table sends its rows with ``COPY t (cols) FROM STDIN`` instead of one INSERT per row.

The rows go through the column types' input functions, where an INSERT converts its bound
values to the column types.  The two give the same values only for some pairs of value and
column type, so the COPY is used only when every value of every column is of such a kind
(below); any other batch runs row by row as before.  Values are the ones the driver's value
rules (``_values``) made already, but floats stay floats: a COPY writes them as the INSERT
binds them, as their shortest round-trip text (the digits of ``repr``; orjson writes the
same digits several times faster); a negative zero keeps its sign (a BINARY_DOUBLE column
keeps it, a NUMBER column reads it as 0).

The rows are checked, bound and written a part at a time (``Batch``): the server reads one
part while the driver makes the next.  A part holding a value that the COPY cannot take
aborts it, and the batch goes row by row.

A COPY is one statement: a failing row fails it whole, so nothing of the batch stays, and
the error is the server's error for that row.
"""

import datetime
import decimal
import re

import orjson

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


def plan(target, found, nrows, ncol):
    """How ``nrows`` rows of ``ncol`` values go by COPY into ``target`` (from
    ``statement``) whose columns are ``found`` (from ``columns``): (the statement, per
    bound column the value types whose text the column reads as the INSERT converts them,
    per bound column True for a timestamp column); None when the target is not a plain
    table or the values do not meet its columns one to one."""
    table, names = target
    types = dict(found)
    if not types:
        return None
    if names is None:
        names = [name for name, _ in found][:ncol]
    if len(names) != ncol or any(c not in types for c in names):
        return None
    accepts = [_FITS.get(types[c]) for c in names]
    stamps = [types[c].startswith("timestamp") for c in names]
    sql = "COPY %s (%s) FROM STDIN" % (table, ", ".join(
        '"%s"' % c.replace('"', '""') for c in names))
    return sql + _ROW_BY_ROW if nrows <= ROW_BY_ROW_ROWS else sql, accepts, stamps


# The server buffers the rows of a COPY and inserts them a page at a time, but setting up
# its buffer costs it time that grows with the square of the rows it holds (up to 1000):
# about 1.5 ms for a COPY of 1000 rows, as much as reading the rows themselves.  A WHERE
# condition that calls a volatile function (always true here) makes it insert each row as
# it comes instead, which is cheaper for a COPY of up to about 1500 rows and dearer above.
_ROW_BY_ROW = " WHERE pg_catalog.random() >= 0"
ROW_BY_ROW_ROWS = 1500


def fits(how, values, kinds):
    """True when every value of ``values`` (a list of columns, ``kinds`` the set of value
    types of each) goes through the COPY planned as ``how`` (from ``plan``) as the INSERT
    converts it."""
    _, accepts, stamps = how
    if len(kinds) != len(accepts):
        return False
    for col, kind, ok, stamp in zip(values, kinds, accepts, stamps):
        if ok is None or not ok.issuperset(kind):
            return False
        if stamp and datetime.datetime in kind and any(
                type(v) is datetime.datetime and v.tzinfo is not None for v in col):
            return False
    return True


class NoCopy(Exception):
    """A part of a batch holds values that its COPY cannot take as the INSERT would."""


class Batch:
    """The rows of an array DML statement that go as one COPY.  They are checked, bound
    and written a part at a time, so that the server reads one part while the next is
    made: ``prepare(rows, first)`` gives the values of a part column by column and the set
    of value types of each column (``first``: the part's first row number).  The first
    part (``head`` rows, fewer than the others so that the server starts early) is
    prepared already (the COPY is planned on it)."""

    __slots__ = ("how", "rows", "nrows", "step", "head", "first", "prepare")

    def __init__(self, how, rows, step, first, prepare, head=None):
        self.how = how
        self.rows = rows
        self.nrows = len(rows)
        self.step = step
        self.head = step if head is None else head
        self.first = first
        self.prepare = prepare

    @property
    def sql(self):
        return self.how[0]

    def parts(self):
        """(values column by column, value types of each column) of each part in turn;
        raises ``NoCopy`` at a part that the COPY cannot take."""
        yield self.first
        for start in range(self.head, self.nrows, self.step):
            cols, kinds = self.prepare(self.rows[start:start + self.step], start)
            if not fits(self.how, cols, kinds):
                raise NoCopy()
            yield cols, kinds


def part_rows(nrows):
    """Rows prepared and written at a time: the server reads one part while the next is
    made."""
    return min(2048, max(256, -(-nrows // 4)))


def head_rows(nrows):
    """Rows of the first part: the server has nothing to read until it is made."""
    return min(256, part_rows(nrows))


# a negative zero as the INSERT binds it, a double: "-0" (BINARY_DOUBLE keeps the sign, a
# NUMBER reads 0 of scale 0, as the cast of the double gives)
_SPECIAL_FLOATS = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity", "-0.0": "-0"}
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


def _texts_of(kinds):
    """The function that gives the COPY texts of a sequence of values whose types are all
    in ``kinds``: NULL as \\N, texts escaped."""
    kinds = kinds - {_NONE}
    if not kinds:
        return lambda vals: ["\\N"] * len(vals)
    if len(kinds) > 1:
        return _mixed_texts
    kind = next(iter(kinds))
    if kind is int:
        return _int_texts
    if kind is float:
        return _float_texts
    if kind is str:
        return _str_texts
    fn = _TEXT[kind]
    return lambda vals: ["\\N" if v is None else fn(v) for v in vals]


def _mixed_texts(vals):
    text = _TEXT
    return ["\\N" if v is None else text[type(v)](v) for v in vals]


def _int_texts(vals):
    # orjson writes ints of up to 64 bits as Python does, and None as null
    try:
        return orjson.dumps(vals)[1:-1].replace(b"null", b"\\N").decode().split(",")
    except orjson.JSONEncodeError:
        return ["\\N" if v is None else int.__repr__(v) for v in vals]


def _float_texts(vals):
    # orjson writes a float as the shortest text that reads back as the same float (the
    # digits of Python's repr), NaN, infinities and None as null
    body = orjson.dumps(vals)[1:-1]
    nulls = body.count(b"null")
    if nulls:
        if nulls != vals.count(None):
            return ["\\N" if v is None else _float_text(v) for v in vals]
        body = body.replace(b"null", b"\\N")
    if b"-0.0" in body:
        body = b"," + body + b","
        while b",-0.0," in body:
            body = body.replace(b",-0.0,", b",-0,")
        body = body[1:-1]
    return body.decode().split(",")


def _str_texts(vals):
    if None in vals:
        joined = "".join([v for v in vals if v is not None])
        if not any(c in joined for c in "\\\t\n\r"):
            return ["\\N" if v is None else v for v in vals]
        return ["\\N" if v is None else v.translate(_ESCAPES) for v in vals]
    joined = "".join(vals)
    if not any(c in joined for c in "\\\t\n\r"):
        return vals
    return [v.translate(_ESCAPES) for v in vals]


def run(pgcur, batch):
    """Sends the rows of a ``Batch`` through its COPY, as text written column by column,
    a part at a time."""
    with pgcur.copy(batch.sql) as cp:
        for cols, kinds in batch.parts():
            texts = [_texts_of(k)(c) for k, c in zip(kinds, cols)]
            lines = "\n".join(map("\t".join, zip(*texts)))
            cp.write((lines + "\n").encode())
