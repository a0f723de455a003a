"""Connect strings, data source names, connect descriptors and the wallet.

Accepted data source names:

- connect descriptors ``(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=h)(PORT=p))
  (CONNECT_DATA=(SERVICE_NAME=s)|(SID=s)[(SERVER=pooled)]))`` (keywords in any case);
- plain names ``host[:port]/service``;
- wallet entries: a name looked up in the wallet file.

The service name or SID names the database (lower-cased: database names are kept in lower
case).  The wallet is a JSON file readable by its owner only, mapping an entry name to
``{"user": ..., "password": ..., "dsn": ...}`` (``dsn`` optional: when it is absent the entry
name itself must be a descriptor or plain name).  Its location is the ``wallet_location``
keyword of ``connect`` or, failing that, the environment variable ``CX_TARVEX_WALLET``.
"""

import json
import os
import re
import stat

from ._errors import _Error, InterfaceError

DEFAULT_PORT = 5432
WALLET_ENV = "CX_TARVEX_WALLET"
# A session's link to the server, when it is lost without a word (the peer gone, its packets
# dropped), is given up after about this many seconds: a statement sent then is not
# acknowledged within it, or a statement waited for has its keepalive probes unanswered
# for it and a probe interval more.  A statement that runs long on a live link is not cut:
# the server's system answers the probes.
LINK_TIMEOUT_ENV = "CX_TARVEX_LINK_TIMEOUT"
DEFAULT_LINK_TIMEOUT = 30

_KV = re.compile(r"\(\s*([A-Za-z_]+)\s*=\s*([^()]*?)\s*\)")
_PLAIN = re.compile(r"^\s*(?://)?(?P<host>\[[^\]]+\]|[^:/\s]+)(?::(?P<port>\d+))?"
                    r"/(?P<service>[^\s:/]+)(?::(?P<server>pooled|dedicated))?\s*$",
                    re.IGNORECASE)


class Address:
    __slots__ = ("host", "port", "database", "pooled")

    def __init__(self, host, port, database, pooled=False):
        self.host = host
        self.port = int(port)
        self.database = database.lower()
        self.pooled = pooled

    def __repr__(self):
        return "Address(%r, %r, %r, pooled=%r)" % (self.host, self.port, self.database,
                                                   self.pooled)


def _err(msg):
    return InterfaceError(_Error(msg, "CXT-1000"))


def parse_address(dsn):
    """Address of a descriptor or plain name, or None when ``dsn`` is neither."""
    if not isinstance(dsn, str):
        raise _err("dsn must be a string")
    text = dsn.strip()
    if text.startswith("("):
        kv = {}
        for k, v in _KV.findall(text):
            kv.setdefault(k.upper(), v)
        host = kv.get("HOST")
        service = kv.get("SERVICE_NAME") or kv.get("SID")
        if not host or not service:
            raise _err("connect descriptor lacks HOST or SERVICE_NAME/SID")
        port = kv.get("PORT") or DEFAULT_PORT
        if not str(port).isdigit():
            raise _err("connect descriptor has an invalid PORT")
        return Address(host, port, service, kv.get("SERVER", "").lower() == "pooled")
    m = _PLAIN.match(text)
    if m:
        host = m.group("host").strip("[]")
        return Address(host, m.group("port") or DEFAULT_PORT, m.group("service"),
                       (m.group("server") or "").lower() == "pooled")
    return None


class Secret:
    """A password held so that no repr, str or pickle shows it; ``reveal()`` gives it."""

    __slots__ = ("_value",)

    def __init__(self, value):
        self._value = value

    def reveal(self):
        return self._value

    def __repr__(self):
        return "Secret('********')" if self._value else "Secret('')"

    __str__ = __repr__

    def __reduce__(self):
        raise TypeError("a password cannot be pickled")


def without_credentials(dsn):
    """The data source name as it may be shown: a ``user/password@`` prefix is masked."""
    if isinstance(dsn, str) and "@" in dsn:
        return "********@" + dsn.rsplit("@", 1)[1]
    return dsn


def split_connect_string(conn_str):
    """``user/password@dsn`` -> (user, password, dsn); ``/@dsn`` and ``dsn`` give empty user
    and password (a wallet login)."""
    if not isinstance(conn_str, str):
        raise _err("connect string must be a string")
    if "@" in conn_str:
        cred, dsn = conn_str.rsplit("@", 1)
        if "/" in cred:
            user, password = cred.split("/", 1)
        else:
            user, password = cred, ""
        return user, password, dsn
    if "/" in conn_str and parse_address(conn_str) is None:
        user, password = conn_str.split("/", 1)
        return user, password, ""
    return "", "", conn_str


def wallet_path(wallet_location=None):
    loc = wallet_location or os.environ.get(WALLET_ENV)
    if not loc:
        return None
    if os.path.isdir(loc):
        loc = os.path.join(loc, "wallet.json")
    return loc


def read_wallet_entry(alias, wallet_location=None):
    """(user, password, dsn) for a wallet entry; refuses a wallet that others can read."""
    path = wallet_path(wallet_location)
    if path is None:
        raise _err("no wallet is configured for a login without user name and password")
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise _err("wallet cannot be opened: %s" % e.strerror) from None
    try:
        st = os.fstat(fd)
        if st.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise _err("wallet file must be accessible by its owner only")
        if hasattr(os, "getuid") and st.st_uid != os.getuid():
            raise _err("wallet file must belong to the user running the client")
        with os.fdopen(fd, "r", encoding="utf-8") as f:
            fd = None
            data = json.load(f)
    except ValueError:
        raise _err("wallet file is not valid JSON") from None
    finally:
        if fd is not None:
            os.close(fd)
    entries = data.get("entries", data) if isinstance(data, dict) else {}
    entry = entries.get(alias)
    if entry is None:
        low = {k.lower(): v for k, v in entries.items() if isinstance(k, str)}
        entry = low.get(alias.lower())
    if not isinstance(entry, dict) or not isinstance(entry.get("user"), str) or \
            not isinstance(entry.get("password"), str):
        raise _err("wallet has no credentials for this data source name")
    return entry["user"], entry["password"], entry.get("dsn") or alias


def link_options():
    """The connection options that bound how long a lost link goes unnoticed (see
    ``LINK_TIMEOUT_ENV``): keepalive probes after that many idle seconds, every sixth of it,
    and a user timeout of that many seconds for data sent and not acknowledged."""
    text = os.environ.get(LINK_TIMEOUT_ENV, "").strip()
    seconds = DEFAULT_LINK_TIMEOUT
    if text:
        try:
            seconds = float(text)
        except ValueError:
            seconds = 0
        if not 1 <= seconds <= 86400:
            raise _err("%s must be a number of seconds from 1 to 86400" % LINK_TIMEOUT_ENV)
    idle = max(1, int(round(seconds)))
    return {"keepalives": 1, "keepalives_idle": idle,
            "keepalives_interval": max(1, int(round(seconds / 6.0))), "keepalives_count": 6,
            "tcp_user_timeout": int(seconds * 1000)}


def fold_user(user):
    """User names fold to upper case unless double-quoted."""
    if len(user) >= 2 and user[0] == '"' and user[-1] == '"':
        return user[1:-1]
    return user.upper()
