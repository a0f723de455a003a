"""vek.core.zul.dbExec: one statement on the AutoML pool, or on the process's connection."""
import pytest

cx = pytest.importorskip("cx_Tarvex")


def test_on_the_process_connection(vek_session):
    import vek.core.zul as zul
    assert zul.dbExec("select 1, 'a' from dual") == [(1, "a")]
    assert zul.dbExec("create table DBX (A number)") == []
    assert zul.dbExec("select count(*) from DBX", False) == [(0,)]
    assert zul.dbExec("select * from NO_SUCH_TABLE", ignoreError=True) is None
    with pytest.raises(cx.DatabaseError):
        zul.dbExec("select * from NO_SUCH_TABLE")


def test_on_a_session_of_the_automl_pool(vek_session, tarvex_user, monkeypatch):
    import vek.core.zul as zul
    pool = cx.SessionPool(user=tarvex_user["user"], password=tarvex_user["password"],
                          dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user,
                          min=0, max=1, increment=1)
    try:
        monkeypatch.setattr(zul, "__dbconn__", zul._PooledConnection(pool))
        mine = vek_session.cursor()
        mine.execute("select sys_context('USERENV', 'SID') from dual")
        own_sid = mine.fetchall()[0][0]
        mine.close()
        sid = zul.dbExec("select sys_context('USERENV', 'SID') from dual")[0][0]
        assert sid != own_sid
        assert zul.dbExec("select * from NO_SUCH_TABLE", True) is None
        # the one session of the pool went back each time
        assert zul.dbExec("select sys_context('USERENV', 'SID') from dual")[0][0] == sid
    finally:
        pool.close()
