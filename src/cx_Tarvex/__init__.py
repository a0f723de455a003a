"""cx_Tarvex: the DB-API driver of the Tarvex stand-in (Tarvex SQL over PostgreSQL)."""

import datetime as _dt

from ._connection import (Connection, Cursor, SessionPool, POOL_GETMODE_FORCEGET,
                          POOL_GETMODE_NOWAIT, POOL_GETMODE_TIMEDWAIT, POOL_GETMODE_WAIT,
                          SPOOL_ATTRVAL_FORCEGET, SPOOL_ATTRVAL_NOWAIT,
                          SPOOL_ATTRVAL_TIMEDWAIT, SPOOL_ATTRVAL_WAIT)
from ._errors import (DatabaseError, DataError, Error, IntegrityError, InterfaceError,
                      InternalError, NotSupportedError, OperationalError, ProgrammingError,
                      Warning, _Error)
from ._types import (BINARY, BLOB, BOOLEAN, CLOB, CURSOR, DATETIME, DbType, FIXED_CHAR,
                     FIXED_NCHAR, INTERVAL, LOB, LONG_BINARY, LONG_STRING, NATIVE_FLOAT,
                     NATIVE_INT, NCHAR, NCLOB, NUMBER, OBJECT, ROWID, STRING, TIMESTAMP)
from ._dsn import WALLET_ENV

apilevel = "2.0"
threadsafety = 2
paramstyle = "named"
version = "1.0.0"
__version__ = version

Binary = bytes
Date = _dt.date
Time = _dt.time
Timestamp = _dt.datetime
DateFromTicks = _dt.date.fromtimestamp
TimestampFromTicks = _dt.datetime.fromtimestamp


def connect(user=None, password=None, dsn=None, encoding="UTF-8", nencoding="UTF-8",
            **kwargs):
    """Opens a session: ``connect("user/password@dsn")`` or
    ``connect(user=..., password=..., dsn=...)``; an empty user and password log in with the
    wallet's credentials for ``dsn``."""
    return Connection(user, password, dsn, encoding=encoding, nencoding=nencoding, **kwargs)


def makedsn(host, port, sid=None, service_name=None):
    if service_name:
        part = "(SERVICE_NAME=%s)" % service_name
    else:
        part = "(SID=%s)" % sid
    return "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=%s))" % (
        host, port, part)


__all__ = [
    "connect", "makedsn", "Connection", "Cursor", "SessionPool", "LOB", "DbType",
    "Error", "Warning", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "NUMBER", "NATIVE_FLOAT", "NATIVE_INT", "STRING", "FIXED_CHAR", "NCHAR", "FIXED_NCHAR",
    "LONG_STRING", "BINARY", "LONG_BINARY", "BLOB", "CLOB", "NCLOB", "DATETIME", "TIMESTAMP",
    "INTERVAL", "BOOLEAN", "ROWID", "CURSOR", "OBJECT",
    "POOL_GETMODE_WAIT", "POOL_GETMODE_NOWAIT", "POOL_GETMODE_FORCEGET",
    "POOL_GETMODE_TIMEDWAIT", "SPOOL_ATTRVAL_WAIT", "SPOOL_ATTRVAL_NOWAIT",
    "SPOOL_ATTRVAL_FORCEGET", "SPOOL_ATTRVAL_TIMEDWAIT", "WALLET_ENV",
    "apilevel", "threadsafety", "paramstyle", "version",
]
