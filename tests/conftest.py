"""Fixtures shared by every test of the project: the Tarvex stand-in's credentials, an admin
connection and a fresh throw-away user per test.

The stand-in is provisioned by ``bash tarvex/standin.sh up`` (see tarvex/README.md)."""
import contextlib
import json
import os
import secrets
import signal

import pytest

CREDENTIALS = os.environ.get("VEK_CREDENTIALS",
                             os.path.join(os.environ.get("VEK_HOME", "/opt/vek"),
                                          "credentials.json"))


# A run started in the background of a shell (`cmd &`, as a CI job may be) ignores Ctrl+C, and
# the user programs that the tests start, Ctrl+C tests among them, would inherit that: here
# Ctrl+C is handled as a terminal's program handles it, so that they start with it as such a
# program does.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# Under pytest-xdist every worker is a process of its own ("gw0", "gw1", ...): the users it
# makes carry its name, so that what a worker leaves on the server is told apart.
_WORKER = (os.environ.get("PYTEST_XDIST_WORKER", "").upper() + "_").lstrip("_")


@pytest.fixture(scope="session")
def tarvex_credentials():
    """The parsed credentials file: host, port, service_name, and admin/test/demo
    ({"user", "password"})."""
    try:
        with open(CREDENTIALS) as f:
            return json.load(f)
    except OSError as e:
        pytest.fail(f"cannot read the Tarvex stand-in credentials {CREDENTIALS} ({e}); "
                    f"run `bash tarvex/standin.sh up` first", pytrace=False)


def _admin_connect(cred):
    import psycopg
    return psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                           user=cred["admin"]["user"], password=cred["admin"]["password"],
                           autocommit=True)


@pytest.fixture
def tarvex_admin(tarvex_credentials):
    """A psycopg connection as the superuser VEKADMIN, autocommit."""
    conn = _admin_connect(tarvex_credentials)
    try:
        yield conn
    finally:
        conn.close()


@contextlib.contextmanager
def _fresh_user(cred, prefix="T_"):
    user = prefix + _WORKER + secrets.token_hex(6).upper()
    password = secrets.token_urlsafe(18)
    with _admin_connect(cred) as conn:
        conn.execute("SELECT tarvex.create_user(%s, %s)", (user, password))
    try:
        yield {"user": user, "password": password, "host": cred["host"],
               "port": cred["port"], "service_name": cred["service_name"]}
    finally:
        with _admin_connect(cred) as conn:
            conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = %s", (user,))
            conn.execute("SELECT tarvex.drop_user(%s)", (user,))


@pytest.fixture
def tarvex_user(tarvex_credentials):
    """A fresh Tarvex user (login role and schema "T_<hex>", "T_GW<n>_<hex>" in a parallel
    worker) made for this test and removed
    afterwards with everything it owns. Yields {"user", "password", "host", "port",
    "service_name"}."""
    with _fresh_user(tarvex_credentials) as u:
        yield u


@pytest.fixture(scope="module")
def module_user(tarvex_credentials):
    """A fresh user ("T_M...") shared by the tests of one module (by those that one worker
    runs), for data that the module builds once; removed after them like ``tarvex_user``."""
    with _fresh_user(tarvex_credentials, prefix="T_M") as u:
        yield u


@pytest.fixture
def hostile_user(tarvex_credentials):
    """A second fresh user ("T_H..."), for tests of what one user can do to another's objects;
    removed afterwards like ``tarvex_user``."""
    with _fresh_user(tarvex_credentials, prefix="T_H") as u:
        yield u


@pytest.fixture
def vek_session(tarvex_user):
    """The session layer connected as a fresh user; yields the module vek.core.methods."""
    import vek.core.methods as mt
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"],
               host=tarvex_user["host"], port=tarvex_user["port"],
               service_name=tarvex_user["service_name"])
    try:
        yield mt
    finally:
        mt.disconnect()


@pytest.fixture
def zeq_users(tarvex_credentials, tarvex_admin):
    """Two fresh users holding ZEQADMIN, for what the embedded engine runs for one user
    while another (possibly hostile) runs too: a list of two dicts like ``tarvex_user``'s;
    removed afterwards with everything they own."""
    with contextlib.ExitStack() as stack:
        made = [stack.enter_context(_fresh_user(tarvex_credentials)) for _ in range(2)]
        for u in made:
            tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % u["user"])
        yield made


@pytest.fixture
def sent(monkeypatch):
    """The statements sent through the driver (``cx_Tarvex`` cursors) while the test runs."""
    import cx_Tarvex as cx
    statements = []
    for name in ("execute", "executemany"):
        original = getattr(cx.Cursor, name)

        def record(self, statement, *args, __original=original, **kwargs):
            statements.append(statement)
            return __original(self, statement, *args, **kwargs)
        monkeypatch.setattr(cx.Cursor, name, record)
    return statements
