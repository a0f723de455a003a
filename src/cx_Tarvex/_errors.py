"""Exception classes and the error object that each exception carries as args[0]."""

import psycopg


class _Error:
    """The error object: ``message`` is the text, ``code`` the server's SQLSTATE (or a
    driver code), ``offset`` is always 0, ``context`` names where it arose."""

    __slots__ = ("message", "code", "offset", "context", "isrecoverable", "full_code")

    def __init__(self, message, code="", context=""):
        self.message = message
        self.code = code
        self.full_code = code
        self.offset = 0
        self.context = context
        self.isrecoverable = False

    def __str__(self):
        return self.message

    def __repr__(self):
        return "<cx_Tarvex._Error %r>" % (self.message,)


class Warning(Exception):  # noqa: A001 - DB-API name
    pass


class Error(Exception):
    def __init__(self, arg="", *rest):
        if not isinstance(arg, _Error):
            arg = _Error(str(arg))
        super().__init__(arg, *rest)

    def __str__(self):
        return self.args[0].message if self.args else ""


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


_PG_MAP = (
    (psycopg.errors.UndefinedTable, ProgrammingError),
    (psycopg.InterfaceError, InterfaceError),
    (psycopg.OperationalError, OperationalError),
    (psycopg.IntegrityError, IntegrityError),
    (psycopg.DataError, DataError),
    (psycopg.ProgrammingError, ProgrammingError),
    (psycopg.NotSupportedError, NotSupportedError),
    (psycopg.InternalError, InternalError),
    (psycopg.DatabaseError, DatabaseError),
    (psycopg.Error, DatabaseError),
)


# the head of the message of a statement whose session lost its link to the server
LINK_LOST = "the connection to the server was lost: "


def _message_of(exc):
    diag = getattr(exc, "diag", None)
    primary = diag.message_primary if diag is not None else None
    if primary:
        text = primary
        if diag.message_detail:
            text += "\nDETAIL: " + diag.message_detail
        if diag.message_hint:
            text += "\nHINT: " + diag.message_hint
        return text
    return str(exc).strip() or type(exc).__name__


def from_psycopg(exc, context=""):
    """The driver exception for a psycopg exception (to be raised ``from`` it)."""
    for pgcls, cls in _PG_MAP:
        if isinstance(exc, pgcls):
            break
    else:  # pragma: no cover - every psycopg error is a psycopg.Error
        cls = DatabaseError
    text = _message_of(exc)
    lost = isinstance(exc, psycopg.OperationalError) and exc.sqlstate is None
    if lost and context != "connect":
        # no answer of the server's: the session's link is gone (closed, or given up after
        # the link's time-out, see _dsn.link_options)
        text = LINK_LOST + text
    err = _Error(text, getattr(exc, "sqlstate", None) or "", context)
    if lost:
        err.isrecoverable = True
    return cls(err)


def interface_error(message, code="CXT-0001"):
    return InterfaceError(_Error(message, code))


def database_error(message, code="CXT-0002"):
    return DatabaseError(_Error(message, code))
