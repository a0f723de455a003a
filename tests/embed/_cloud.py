"""Shared by the client runner's tests: a session of a fresh test user in the managed cloud
mode (the user holds ZEQADMIN, the session pool of the user is installed), small frames
pushed as tables, and the runner's private functions by name."""
import signal

import pytest

import vek.core  # noqa: F401  (loads the proxy modules in their order)
from vek.core import methods as mt
from vek.core import util as ut
from vek.core import zul

k = pytest.importorskip("vek.embed.kesper")

DOP = 4


def fn(name):
    """The runner's module function `name` (names with two leading underscores too)."""
    return getattr(k, name)


def dsn_of(u):
    return getattr(mt, "__make_dsn")(u["host"], u["port"], service_name=u["service_name"])


@pytest.fixture
def cloud(tarvex_user, tarvex_admin):
    """Connected as a fresh user with ZEQADMIN, cloud mode on (limit 4), session pool
    installed; everything undone afterwards."""
    tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % tarvex_user["user"])
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"],
               host=tarvex_user["host"], port=tarvex_user["port"],
               service_name=tarvex_user["service_name"])
    handler = signal.getsignal(signal.SIGINT)
    previous = ut._set_tolby(True, dop=DOP)
    zul._start_pool(tarvex_user["user"], tarvex_user["password"], dsn_of(tarvex_user))
    try:
        yield tarvex_user
    finally:
        zul._stop_pool()
        ut._set_tolby(*previous)
        ut.__session__ = None
        ut.__schema__ = None
        mt.disconnect()
        k.__thread_lock__ = None
        setattr(k, "__nopush__", True)
        setattr(k, "__embedded_parallel__", False)
        # a pool run leaves the runner's Ctrl+C handler installed: not beyond the test
        signal.signal(signal.SIGINT, handler)


def query(sql, binds=()):
    cur = mt.cursor()
    try:
        cur.execute(sql, binds) if binds else cur.execute(sql)
        return cur.fetchall()
    finally:
        cur.close()


def user_tables():
    return {r[0] for r in query("select table_name from user_tables")}


def user_scripts():
    return {r[0] for r in query("select name from user_zeq_scripts")}


def pool():
    return zul.__dbconn__._TDBConn__session_pool()
