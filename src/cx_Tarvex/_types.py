"""Type objects, LOB values and the loaders that turn PostgreSQL results into driver values."""

import datetime
import decimal



class DbType:
    """A column type as reported at position 1 of ``Cursor.description``."""

    __slots__ = ("name", "num")

    def __init__(self, num, name):
        self.num = num
        self.name = name

    def __repr__(self):
        return "<cx_Tarvex.DbType %s>" % self.name

    def __reduce__(self):
        return (_by_name, (self.name,))


_ALL = {}


def _make(name):
    t = DbType(len(_ALL) + 1, name)
    _ALL[name] = t
    return t


def _by_name(name):
    return _ALL[name]


NUMBER = _make("NUMBER")
NATIVE_FLOAT = _make("NATIVE_FLOAT")
NATIVE_INT = _make("NATIVE_INT")
STRING = _make("STRING")
FIXED_CHAR = _make("FIXED_CHAR")
NCHAR = _make("NCHAR")
FIXED_NCHAR = _make("FIXED_NCHAR")
LONG_STRING = _make("LONG_STRING")
BINARY = _make("BINARY")
LONG_BINARY = _make("LONG_BINARY")
BLOB = _make("BLOB")
CLOB = _make("CLOB")
NCLOB = _make("NCLOB")
DATETIME = _make("DATETIME")
TIMESTAMP = _make("TIMESTAMP")
INTERVAL = _make("INTERVAL")
BOOLEAN = _make("BOOLEAN")
ROWID = _make("ROWID")
CURSOR = _make("CURSOR")
OBJECT = _make("OBJECT")

# PostgreSQL type OIDs of result columns -> type object
OID_TYPES = {
    1700: NUMBER,        # numeric
    20: NUMBER, 21: NUMBER, 23: NUMBER, 26: NUMBER,  # int8, int2, int4, oid
    700: NATIVE_FLOAT, 701: NATIVE_FLOAT,
    25: STRING, 1043: STRING, 19: STRING, 705: STRING, 18: FIXED_CHAR,
    1042: FIXED_CHAR,
    17: BINARY,
    16: BOOLEAN,
    1114: DATETIME, 1082: DATETIME, 1184: TIMESTAMP, 1083: STRING,
    1186: INTERVAL,
    114: CLOB, 3802: CLOB,
}

# domain names (schema.type) that carry a type of their own
DOMAIN_TYPES = {
    ("tarvex", "blob"): BLOB,
    ("tarvex", "clob"): CLOB,
}

# display sizes of types without a length modifier
_DISPLAY = {NUMBER: 127, NATIVE_FLOAT: 127, BOOLEAN: 5, DATETIME: 23, TIMESTAMP: 32,
            BINARY: 2000, STRING: 4000, FIXED_CHAR: 2000, INTERVAL: 40}


def display_size(tp, pg_display):
    if tp in (BLOB, CLOB, NCLOB):
        return None
    if pg_display:
        return pg_display
    return _DISPLAY.get(tp, 4000)


class LOB:
    """A large-object value as fetched: ``read()`` gives its content (bytes for BLOB,
    str for CLOB), ``size()`` its length."""

    __slots__ = ("_value", "type")

    def __init__(self, value, tp):
        self._value = value
        self.type = tp

    def read(self, offset=1, amount=None):
        start = max(offset, 1) - 1
        if amount is None:
            return self._value[start:]
        return self._value[start:start + amount]

    def size(self):
        return len(self._value)

    def getvalue(self):
        return self._value

    def __str__(self):
        return str(self._value)

    def __repr__(self):
        return "<cx_Tarvex.LOB %s of size %d>" % (self.type.name, len(self._value))

    def __eq__(self, other):
        if isinstance(other, LOB):
            return self._value == other._value
        return NotImplemented

    __hash__ = None

    def __reduce__(self):
        return (LOB, (self._value, self.type))


# Python types accepted for each declared bind type
_NUM_TYPES = frozenset((int, float, decimal.Decimal, bool))
_STR_TYPES = frozenset((str,))
_BIN_TYPES = frozenset((bytes, bytearray, memoryview))
_DATE_TYPES = frozenset((datetime.datetime, datetime.date))

ACCEPTS = {
    NUMBER: _NUM_TYPES, NATIVE_FLOAT: _NUM_TYPES, NATIVE_INT: _NUM_TYPES,
    STRING: _STR_TYPES, FIXED_CHAR: _STR_TYPES, NCHAR: _STR_TYPES, FIXED_NCHAR: _STR_TYPES,
    LONG_STRING: _STR_TYPES, CLOB: _STR_TYPES, NCLOB: _STR_TYPES,
    BINARY: _BIN_TYPES, LONG_BINARY: _BIN_TYPES, BLOB: _BIN_TYPES,
    DATETIME: _DATE_TYPES, TIMESTAMP: _DATE_TYPES,
    BOOLEAN: frozenset((bool, int)),
}

_PY_DECLARED = {int: NUMBER, float: NATIVE_FLOAT, decimal.Decimal: NUMBER, str: STRING,
                bytes: BINARY, bytearray: BINARY, bool: BOOLEAN,
                datetime.datetime: DATETIME, datetime.date: DATETIME}


def declared_type(spec):
    """The type object for a ``setinputsizes`` argument, or None (no constraint)."""
    if isinstance(spec, DbType):
        return spec
    if isinstance(spec, type):
        return _PY_DECLARED.get(spec)
    if isinstance(spec, int) and not isinstance(spec, bool):
        return STRING  # a maximum string size
    return None


def kind_of_value(v):
    """The type object a bound Python value stands for, or None for None/unknown."""
    if v is None:
        return None
    if isinstance(v, bool):
        return BOOLEAN
    if isinstance(v, (int, decimal.Decimal)):
        return NUMBER
    if isinstance(v, float):
        return NATIVE_FLOAT
    if isinstance(v, str):
        return STRING
    if isinstance(v, (bytes, bytearray, memoryview)):
        return BINARY
    if isinstance(v, (datetime.datetime, datetime.date)):
        return DATETIME
    return None


_FAMILY = {NUMBER: "number", NATIVE_FLOAT: "number", NATIVE_INT: "number",
           STRING: "string", FIXED_CHAR: "string", NCHAR: "string", FIXED_NCHAR: "string",
           LONG_STRING: "string", CLOB: "string", NCLOB: "string",
           BINARY: "bytes", LONG_BINARY: "bytes", BLOB: "bytes",
           DATETIME: "datetime", TIMESTAMP: "datetime", BOOLEAN: "boolean"}


def family(tp):
    return _FAMILY.get(tp)


from ._values import NumberLoader  # noqa: E402,F401 - kept importable from here
