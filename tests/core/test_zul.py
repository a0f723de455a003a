"""vek.core.zul: the pooled connection object through which a thread re-acquires a session
of the process."""
import sys
import types

import pytest

import vek.core.zul as zul
import vek.core.util as ut

cx = pytest.importorskip("cx_Tarvex")


@pytest.fixture
def registry(monkeypatch):
    """A connection registry as the connection module keeps it, keyed by process id."""
    con = {}
    fake = types.ModuleType("vek.core.methods")
    fake._get_conn = lambda: con.get(ut._getPID())

    def set_conn(c):
        if c is None:
            con.pop(ut._getPID(), None)
        else:
            con[ut._getPID()] = c

    setattr(fake, "__set_conn", set_conn)
    monkeypatch.setitem(sys.modules, "vek.core.methods", fake)
    return fake


def test_no_pooled_connection_until_set_up():
    assert zul.__dbconn__ is None


def test_acquire_registers_a_live_session_and_release_gives_it_back(registry, tarvex_user):
    pool = cx.SessionPool(user=tarvex_user["user"], password=tarvex_user["password"],
                          dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user,
                          min=0, max=1, increment=1)
    try:
        pc = zul._PooledConnection(pool)
        key = ut._getPID()
        pc.release_conn(key)                    # nothing registered: no error
        assert registry._get_conn() is None
        pc.acquire_conn(key)
        conn = registry._get_conn()
        assert conn is not None and conn.ping() is None
        cur = conn.cursor()
        cur.execute("select 1 from dual")
        assert cur.fetchall() == [(1,)]
        cur.close()
        pc.release_conn(key)
        assert registry._get_conn() is None
        # the session went back: the one-session pool hands out a session again
        pc.acquire_conn(key)
        assert registry._get_conn() is not None
        pc.release_conn(key)
    finally:
        pool.close()
