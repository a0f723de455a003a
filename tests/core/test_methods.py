"""vek.core.methods against the stand-in server: connecting, the registry, cursors and
commits, clean-up of session temporaries, proxies over server objects, tables from local
data, drops, listings, grants and the embedded-execution probe."""
import atexit
import json
import os
import sys
import threading
import types
import warnings

import numpy as np
import pandas as pd
import pytest

import cx_Tarvex as cx
import vek.core  # noqa: F401  (the package imports methods first)
from vek.core import methods as m
from vek.core import util as ut
from vek.core import zul
from vek.core.sarnow import _Sarnow
from vek.core.vector import _Vector

from _session import descriptor, run_python, user_tables

set_conn = getattr(m, "__set_conn")
make_dsn = getattr(m, "__make_dsn")


def reset_session_state():
    """Leaves the process as if nothing had connected."""
    try:
        if m._get_conn() is not None and m.isconnected():
            m.disconnect(cleanup=False)
    finally:
        set_conn(None)
        atexit.unregister(m._clear_temp_objs)
        m.session_pool(None)
        zul.__dbconn__ = None
        ut.__session__ = None
        ut.__schema__ = None
        ut.__tolby__ = False
        getattr(m, "__reset_embed")()


@pytest.fixture(autouse=True)
def clean_state():
    reset_session_state()
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reset_session_state()


@pytest.fixture
def session(tarvex_user):
    u = tarvex_user
    m.connect(u["user"], u["password"], host=u["host"], port=u["port"],
              service_name=u["service_name"])
    return u


@pytest.fixture
def raw_conn(tarvex_user):
    """A driver connection of the test user that the package does not know of."""
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn=descriptor(tarvex_user))
    yield c
    try:
        c.close()
    except cx.Error:
        pass


def column_types(admin, user, table):
    rows = admin.execute(
        'select "COLUMN_NAME", "DATA_TYPE" from tarvex."ALL_TAB_COLUMNS" '
        'where "OWNER" = %s and "TABLE_NAME" = %s order by "COLUMN_ID"', (user, table)).fetchall()
    return [tuple(r) for r in rows]


def registrations(admin, user):
    return admin.execute("select object_name, object_type, drop_option from "
                         "tarvex.session_objects where owner = %s order by seq",
                         (user,)).fetchall()


class ExitRegistry:
    """Stands for the module's `atexit`: passes every call on and counts the registrations
    of the session clean-up (unregistering removes all of them)."""

    def __init__(self):
        self.runs = 0

    def register(self, f, *a, **k):
        atexit.register(f, *a, **k)
        self.runs += f is m._clear_temp_objs
        return f

    def unregister(self, f):
        atexit.unregister(f)
        if f is m._clear_temp_objs:
            self.runs = 0


@pytest.fixture(autouse=True)
def exits(monkeypatch):
    reg = ExitRegistry()
    monkeypatch.setattr(m, "atexit", reg)
    return reg


def atexit_runs():
    return m.atexit.runs


# ------------------------------------------------------------------------------ registry

def test_import_binds_the_reference_and_proxy_classes_and_starts_empty():
    r = run_python("""
        import vek.core.methods as m, vek.core.sarnow as s, vek.core.vector as v
        assert m._Sarnow is s._Sarnow and m._Vector is v._Vector
        assert s.mth is m and v.mt is m
        assert m._get_conn() is None and m.session_pool() is None
        assert m.__dict__["__embed__"] is None and m.__dict__["__con__"] == {}
        assert m.check_embed() is None
        import atexit, cx_Tarvex, vek.core.util
        assert m.atexit is atexit and m.cx is cx_Tarvex and m.ut is vek.core.util
        print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


def test_set_conn_replaces_without_closing_and_none_is_harmless(raw_conn, tarvex_user):
    set_conn(None)
    assert m._get_conn() is None
    other = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                       dsn=descriptor(tarvex_user))
    set_conn(raw_conn)
    set_conn(other)
    assert m._get_conn() is other
    assert raw_conn.ping() is None  # the replaced connection still works
    set_conn(None)
    assert m._get_conn() is None
    other.close()


def test_session_pool_reads_and_sets(tarvex_user):
    pool = cx.SessionPool(tarvex_user["user"], tarvex_user["password"], descriptor(tarvex_user),
                          min=0, max=1)
    assert m.session_pool() is None
    assert m.session_pool(pool) is None
    assert m.session_pool() is pool
    assert m.session_pool("not a pool") is pool and m.session_pool() is pool
    assert m.session_pool(None) is None
    assert m.session_pool() is None


def test_forked_child_has_no_connection(session):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        try:
            os.write(w, b"none" if m._get_conn() is None else b"conn")
        finally:
            os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    assert os.read(r, 10) == b"none"
    os.close(r)
    assert m.isconnected()


# ------------------------------------------------------------------------------ connect

@pytest.mark.parametrize("kwargs, exc, message", [
    ({}, ValueError, "user and password must both be str."),
    (dict(user="u", password=None, dsn="x"), ValueError, "user and password must both be str."),
    (dict(user="u", password="p", host="h", port=1, sid="s", service_name="v"), ValueError,
     "sid and service_name are exclusive. Only one can be specified."),
    (dict(user="u", password="p", host="h", port=1, service_name="v", dsn="d"), ValueError,
     "(host, port, sid/service_name) and dsn are exclusive or. Must specify one and only one, "
     "along with user and password."),
    (dict(user="u", password="p", host="h", port=1), ValueError,
     "(host, port, sid/service_name) and dsn are exclusive or. Must specify one and only one, "
     "along with user and password."),
    (dict(user="u", password="p", host="h", port=0, service_name="v"), ValueError,
     "(host, port, sid/service_name) and dsn are exclusive or. Must specify one and only one, "
     "along with user and password."),
    (dict(user="u", password="p", dsn="d", automl=True), ValueError,
     "Argument automl can be set to logical value True only when arguments "
     "(host, port, sid/service_name) are specified."),
    (dict(user="u", password="p", dsn="d", timeout=5), TypeError,
     "connect() got unexpected keyword arguments ['timeout']"),
    (dict(conn_str="u/p@d", foo=1), TypeError,
     "connect() got unexpected keyword arguments ['foo']"),
])
def test_connect_refuses_bad_arguments_before_anything_happens(kwargs, exc, message):
    with pytest.raises(exc) as ei:
        m.connect(**kwargs)
    assert str(ei.value) == message
    assert m._get_conn() is None and atexit_runs() == 0


@pytest.mark.parametrize("shape", ["int port", "str port", "dsn, host ignored", "port 0 and dsn",
                                   "conn_str overrides", "CONN_STR", "empty extras"])
def test_connect_shapes(tarvex_user, shape):
    u = tarvex_user
    d = descriptor(u)
    args = {
        "int port": dict(user=u["user"], password=u["password"], host=u["host"],
                         port=int(u["port"]), service_name=u["service_name"]),
        "str port": dict(user=u["user"], password=u["password"], host=u["host"],
                         port=str(u["port"]), service_name=u["service_name"]),
        "dsn, host ignored": dict(user=u["user"], password=u["password"], host="nowhere", dsn=d),
        "port 0 and dsn": dict(user=u["user"], password=u["password"], host="nowhere", port=0,
                               service_name="x", dsn=d),
        "conn_str overrides": dict(user=5, host=3, conn_str="%s/%s@%s" % (u["user"], u["password"], d)),
        "CONN_STR": dict(CONN_STR="%s/%s@%s" % (u["user"], u["password"], d)),
        "empty extras": dict(user=u["user"], password=u["password"], dsn=d, timeout=None, foo=""),
    }[shape]
    m.connect(**args)
    assert m.isconnected() is True
    assert ut._schema() == u["user"]
    assert m.check_embed() is True
    assert atexit_runs() == 1


@pytest.mark.parametrize("args, want", [
    (("db1", 1521, None, "sales"),
     "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=sales)))"),
    (("db1", "1521", "orcl", None),
     "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SID=orcl)))"),
    (("db1", 1521, "orcl", "sales", True),
     "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=db1)(PORT=1521))"
     "(CONNECT_DATA=(SERVICE_NAME=sales)(SERVER=pooled)))"),
])
def test_make_dsn(args, want):
    assert make_dsn(*args) == want


def test_make_dsn_needs_text_parts():
    with pytest.raises(TypeError):
        make_dsn(b"db1", 1521, service_name="s")
    with pytest.raises(TypeError):
        make_dsn("db1", 15.21, service_name="s")


@pytest.mark.parametrize("name, want", [("[bob]", True), ("[]", True), ("bob", False),
                                        ("[bob", False), ("bob]", False)])
def test_proxy_wallet_names(name, want):
    assert getattr(m, "__chk_proxy_wallet")(name) is want


def test_connect_while_live_cleans_up_first_and_registers_once(session, tarvex_admin):
    p = m.push([(1, 2)])
    table = p._sarnow[0]._sqlname
    assert table in user_tables(tarvex_admin, session["user"])
    m.connect(session["user"], session["password"], dsn=descriptor(session))
    assert table not in user_tables(tarvex_admin, session["user"])
    assert atexit_runs() == 1 and m.isconnected()


def test_connect_after_the_connection_died_replaces_it_without_clean_up(session, tarvex_admin):
    old = m._get_conn()
    tarvex_admin.execute("select pg_terminate_backend(%s)", (int(ut._session()),))
    with pytest.warns(UserWarning, match="^(OperationalError|InterfaceError): "):
        assert m.isconnected() is False
    assert m._get_conn() is old  # a dead connection stays registered
    with pytest.warns(UserWarning):
        with pytest.raises(ValueError, match="^No connection in main$"):
            m.cursor()
    with pytest.warns(UserWarning):
        m.connect(session["user"], session["password"], dsn=descriptor(session))
    assert m._get_conn() is not old and m.isconnected()
    assert atexit_runs() == 2


def test_statements_on_a_live_session_send_no_ping_and_an_ended_one_fails_as_before(session, tarvex_admin,
                                                                                   monkeypatch):
    pings = []
    real = cx.Connection.ping
    monkeypatch.setattr(cx.Connection, "ping", lambda self: pings.append(1) or real(self))
    p = m.push([(1, 2), (3, 4)])
    assert len(p.pull()) == 2
    cur = m.cursor()
    cur.execute("select 1 from dual")
    cur.close()
    m.commit()
    del p
    assert pings == []
    raw = m._get_conn()
    tarvex_admin.execute("select pg_terminate_backend(%s)", (int(raw.session_id),))
    import time
    end = time.monotonic() + 10
    while raw.is_healthy() and time.monotonic() < end:
        time.sleep(0.02)
    with pytest.warns(UserWarning, match="^(OperationalError|InterfaceError): "):
        with pytest.raises(ValueError, match="^No connection in main$"):
            m.cursor()
    assert pings == [1]


# ---- AutoML: the interface module is replaced by doubles that record their calls

@pytest.fixture
def automl(monkeypatch):
    calls = []
    iface = types.ModuleType("vek.automl.interface")

    def init(**kw):
        calls.append(("init", kw))
        if iface.fail:
            raise RuntimeError("pool cannot be set up")

    def disconnect():
        calls.append(("disconnect",))
        zul.__dbconn__ = None  # the AutoML session has ended

    iface.init, iface.disconnect, iface.fail = init, disconnect, False
    pkg = types.ModuleType("vek.automl")
    pkg.__path__ = []
    pkg.interface = iface
    monkeypatch.setitem(sys.modules, "vek.automl", pkg)
    monkeypatch.setitem(sys.modules, "vek.automl.interface", iface)
    iface.calls = calls
    return iface


def test_automl_true_initialises_over_the_pooled_descriptor(tarvex_user, automl):
    u = tarvex_user
    m.connect(u["user"], u["password"], host=u["host"], port=u["port"],
              service_name=u["service_name"], automl=1)
    assert automl.calls == [("init", dict(user=u["user"], password=u["password"],
                                          dsn=descriptor(u, pooled=True)))]


def test_automl_pool_name_reaches_init_unchanged(tarvex_user, automl):
    u = tarvex_user
    m.connect(u["user"], u["password"], dsn=descriptor(u), automl="MYPOOL")
    assert automl.calls == [("init", dict(user=u["user"], password=u["password"], dsn="MYPOOL"))]


def test_automl_with_a_plain_connect_string_only_warns(tarvex_user, automl):
    u = tarvex_user
    with pytest.warns(UserWarning, match="^ automl is not enabled while conn_str is not using "
                                         "Tarvex Wallet$"):
        m.connect(conn_str="%s/%s@%s" % (u["user"], u["password"], descriptor(u)), automl=True)
    assert automl.calls == [] and m.isconnected()


def test_automl_wallet_login_passes_the_wallet_user(tarvex_user, automl, tmp_path, monkeypatch):
    u = tarvex_user
    wallet = tmp_path / "wallet.json"
    wallet.write_text(json.dumps({"vekw": {"user": u["user"], "password": u["password"],
                                           "dsn": descriptor(u)}}))
    wallet.chmod(0o600)
    monkeypatch.setenv(cx.WALLET_ENV, str(wallet))
    m.connect("", "", dsn="vekw", automl="vekw_pool")
    assert m._get_conn().username == ""
    assert automl.calls == [("init", dict(user="", password="", dsn="vekw_pool",
                                          tarvex_wallet=True))]


def test_failed_automl_set_up_restores_the_registry_and_raises(session, automl, tarvex_admin):
    p = m.push([1, 2])
    table = p._sarnow[0]._sqlname
    automl.fail = True
    with pytest.raises(RuntimeError, match="pool cannot be set up"):
        m.connect(session["user"], session["password"], dsn=descriptor(session), automl="P")
    # the live connection was disconnected first: nothing is registered, its temporaries went
    assert m._get_conn() is None
    assert table not in user_tables(tarvex_admin, session["user"])
    assert atexit_runs() == 0


def test_an_active_automl_session_ends_before_connecting_and_at_disconnect(session, automl):
    pool = cx.SessionPool(session["user"], session["password"], descriptor(session), min=0, max=1)
    m.session_pool(pool)
    zul.__dbconn__ = zul._PooledConnection(pool)
    assert m.isconnected(check_automl=True) is True
    m.connect(session["user"], session["password"], dsn=descriptor(session))
    assert automl.calls == [("disconnect",)]
    zul.__dbconn__ = zul._PooledConnection(pool)
    m.disconnect()
    assert automl.calls == [("disconnect",), ("disconnect",)]
    assert m._get_conn() is None


def test_automl_test_is_for_the_main_thread_only(session):
    err = []
    t = threading.Thread(target=lambda: err.append(pytest.raises(AssertionError, m.isconnected,
                                                                  check_automl=True)))
    t.start()
    t.join()
    assert str(err[0].value) == "check_automl argument shall be used in main"


def test_automl_test_needs_the_automl_package(session, monkeypatch):
    pool = cx.SessionPool(session["user"], session["password"], descriptor(session), min=0, max=1)
    m.session_pool(pool)
    zul.__dbconn__ = zul._PooledConnection(pool)
    # (put back afterwards: a package imported again beside its loaded submodules would have
    # none of them as attributes, for every later test of this process)
    monkeypatch.delitem(sys.modules, "vek.automl", raising=False)
    assert m.isconnected(True) is False
    assert m.isconnected(check_automl=1) is True  # only True itself selects the AutoML test


# ------------------------------------------------------------------------------ disconnect

def test_disconnect_without_cleanup_keeps_proxies_but_drops_temporaries(session, tarvex_admin,
                                                                        main_module):
    main = main_module
    p = m.push([(1, "a")])
    table = p._sarnow[0]._sqlname
    main.vek_test_proxy = p
    sid = ut._session()
    m.disconnect(cleanup=False)
    assert main.vek_test_proxy is p and ut.__session__ == sid
    assert table not in user_tables(tarvex_admin, session["user"])
    assert m._get_conn() is None and atexit_runs() == 0 and m.check_embed() is None
    with pytest.raises(ValueError, match="^No connection in main$"):
        m.cursor()
    with pytest.raises(ValueError, match="^No connection$"):
        m.commit()
    m.disconnect()  # a second call finds nothing to do


@pytest.fixture
def main_module(monkeypatch):
    """The main module, without a notebook name space; the names a test sets go again."""
    main = sys.modules["__main__"]
    monkeypatch.delattr(main, "_zcUserQueryNameSpace", raising=False)
    before = set(vars(main))
    yield main
    for name in set(vars(main)) - before:
        delattr(main, name)


def test_disconnect_deletes_the_main_modules_proxies(session, tarvex_admin, main_module):
    main_module.vek_test_proxy = m.push([1, 2, 3])
    main_module.vek_test_plain = 42
    assert "vek_test_proxy" in m.dir() and "vek_test_plain" not in m.dir()
    m.disconnect()
    assert not hasattr(main_module, "vek_test_proxy") and main_module.vek_test_plain == 42
    assert ut.__session__ is None and ut.__schema__ is None
    assert [t for t in user_tables(tarvex_admin, session["user"]) if t.startswith("QEN$")] == []


def test_disconnect_leaves_an_adopted_connection_open(raw_conn):
    m.set_connection(raw_conn)
    m.disconnect()
    assert m._get_conn() is None
    cur = raw_conn.cursor()
    cur.execute("select 1 from dual")
    assert cur.fetchall() == [(1,)]


def test_a_rejected_clean_up_is_a_warning(session, monkeypatch):
    monkeypatch.setattr(ut, "__session__", "not a session")
    with pytest.warns(RuntimeWarning, match="^Could not clean up temporary tables due to "):
        m.disconnect(cleanup=False)
    assert m._get_conn() is None


def test_exit_drops_the_session_temporaries(tarvex_user, tarvex_admin):
    u = tarvex_user
    r = run_python("""
        import vek.core.methods as m
        m.connect(%r, %r, dsn=%r)
        keep = m.push([(1, 2), (3, 4)])
        print(keep._sarnow[0]._sqlname)
    """ % (u["user"], u["password"], descriptor(u)))
    assert r.returncode == 0, r.stderr
    assert "Exception ignored" not in r.stderr and "Error" not in r.stderr, r.stderr
    table = r.stdout.strip()
    assert table.startswith("QEN$")
    assert table not in user_tables(tarvex_admin, u["user"])
    assert registrations(tarvex_admin, u["user"]) == []


# ------------------------------------------------------------------------------ set_connection

@pytest.mark.parametrize("value", ["conn", 1, object(), [None]])
def test_set_connection_takes_only_driver_connections(value, raw_conn):
    set_conn(raw_conn)
    with pytest.raises(ValueError) as ei:
        m.set_connection(value)
    assert str(ei.value) == "argument conn must be an Tarvex database Connection object or None"
    assert m._get_conn() is raw_conn


def test_set_connection_adopts_and_returns_the_previous(raw_conn, tarvex_user):
    other = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                       dsn=descriptor(tarvex_user))
    assert m.set_connection(raw_conn) is None
    assert m.isconnected() and ut._schema() == tarvex_user["user"]
    assert m.set_connection(other) is raw_conn
    assert atexit_runs() == 2
    assert m.set_connection(None) is other
    assert m.isconnected() is False and atexit_runs() == 2
    assert raw_conn.ping() is None and other.ping() is None
    other.close()


def test_set_connection_reset(raw_conn, session, tarvex_admin):
    p = m.push([1])
    table = p._sarnow[0]._sqlname
    m.set_connection(raw_conn, reset=True)
    assert table not in user_tables(tarvex_admin, session["user"])
    assert m._get_conn() is raw_conn and atexit_runs() == 1
    m.set_connection(None)
    ut.__session__ = "stale"
    m.set_connection(raw_conn, reset=True)  # nothing to disconnect: the session cache still goes
    assert ut.__session__ is None


def test_set_connection_reset_is_for_the_main_thread(raw_conn):
    err = []
    t = threading.Thread(target=lambda: err.append(
        pytest.raises(AssertionError, m.set_connection, raw_conn, True)))
    t.start()
    t.join()
    assert str(err[0].value) == "reset connection in main thread only"
    assert m._get_conn() is None


# ------------------------------------------------------------------------------ cursors and commits

def test_isconnected_without_a_connection_is_silent():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.isconnected() is False


class _Broken:
    """A registered connection whose ping fails in a way the driver does not describe."""

    def ping(self):
        raise RuntimeError("wire cut")


def test_an_unexpected_ping_failure_is_a_warning():
    set_conn(_Broken())
    with pytest.warns(UserWarning) as w:
        assert m.isconnected() is False
    text = str(w[0].message)
    assert text.startswith("Unexpected Error: (<class 'RuntimeError'>, RuntimeError('wire cut')")


def test_connect_is_for_the_main_thread(tarvex_user):
    u = tarvex_user
    err = []
    t = threading.Thread(target=lambda: err.append(pytest.raises(
        AssertionError, m.connect, u["user"], u["password"], dsn=descriptor(u))))
    t.start()
    t.join()
    assert str(err[0].value) == "check_automl argument shall be used in main"
    assert m._get_conn() is None


def test_commit_in_autocommit_mode_sends_nothing(session, monkeypatch):
    m._get_conn().autocommit = True
    monkeypatch.setattr(m, "cursor", lambda: pytest.fail("commit made a cursor"))
    assert m.commit() is None


def test_commit_makes_writes_durable(session, tarvex_admin):
    cur = m.cursor()
    cur.execute("create table T_COMMIT (a number)")
    cur.execute("insert into T_COMMIT values (1)")
    cur.close()
    schema = session["user"]
    assert tarvex_admin.execute('select count(*) from "%s"."T_COMMIT"' % schema).fetchone()[0] == 0
    m.commit()
    assert tarvex_admin.execute('select count(*) from "%s"."T_COMMIT"' % schema).fetchone()[0] == 1


def test_a_thread_reacquires_a_pooled_session(tarvex_user):
    u = tarvex_user
    pool = cx.SessionPool(u["user"], u["password"], descriptor(u), min=0, max=1)
    zul.__dbconn__ = zul._PooledConnection(pool)
    out = {}

    def work():
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            cur = m.cursor()
            cur.execute("select 1 from dual")
            out["rows"] = cur.fetchall()
            cur.close()
            m.cursor().close()  # now registered and live: no second warning
        out["warnings"] = [str(x.message) for x in w]

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert out["rows"] == [(1,)]
    assert out["warnings"] == ["Reacquiring connection for %s" % os.getpid()]
    assert m._get_conn() is not None and pool.busy == 1


def test_a_thread_without_a_pool_fails_after_the_warning():
    err = []

    def work():
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            try:
                m.cursor()
            except AttributeError as e:
                err.append((e, [str(x.message) for x in w]))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert err and err[0][1] == ["Reacquiring connection for %s" % os.getpid()]


# ------------------------------------------------------------------------------ sync

@pytest.fixture
def objects(session):
    cur = m.cursor()
    for stmt in ['create table "T1" (A number, B varchar2(10))',
                 'create table "t1" (x number)',
                 "insert into T1 values (1, 'a')", "insert into T1 values (2, 'b%c')",
                 'create view "V1" as select A from T1',
                 'create view "DM$VX" as select A from T1',
                 'create table "QEN$HIDDEN" (a number)', 'create table "ZEQ$HIDDEN" (a number)',
                 'create table "T2" (a number)']:
        cur.execute(stmt)
    cur.close()
    m.commit()
    return session


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(), ValueError, "one and only one argument of table, view, and query can be not None."),
    (dict(table=""), ValueError, "one and only one argument of table, view, and query can be not None."),
    (dict(table="T1", view="V1"), ValueError,
     "one and only one argument of table, view, and query can be not None."),
    (dict(tab="T1"), TypeError, "Argument name must be 'table', 'view', or 'query'"),
    (dict(table="T9"), TypeError, "table T9 does not exist"),
    (dict(view="T1"), TypeError, "view T1 does not exist"),
    (dict(table="v1"), TypeError, "table v1 does not exist"),
])
def test_sync_refusals(objects, kwargs, exc, message):
    with pytest.raises(exc) as ei:
        m.sync(**kwargs)
    assert str(ei.value) == message


@pytest.mark.parametrize("kwargs, columns, rows", [
    (dict(table="T1"), ["A", "B"], 2),
    (dict(TABLE="T1", view=None), ["A", "B"], 2),
    (dict(table="t1"), ["X"], 0),
    (dict(view="V1"), ["A"], 2),
    (dict(view="DM$VX"), ["A"], 2),
    (dict(query="select B from T1 where B like 'b%'"), ["B"], 1),
])
def test_sync_table_view_and_query(objects, kwargs, columns, rows):
    p = m.sync(**kwargs)
    assert list(p._desc["name"]) == columns
    assert len(p.pull()) == rows


def test_sync_roots(objects):
    p = m.sync(table="T1")
    assert p._sqlTable == [([(objects["user"], "T1")], "table")] and p._sarnow == []
    q = m.sync(query="select B from T1 where B like '%c'", regex_match=True)
    alias, (template, arg) = q._sqlTable[0]
    assert alias.startswith("OBJ") and template == "select B from T1 where B like '%%c'%s"
    assert arg == "" and list(q.pull()["B"]) == ["b%c"]


def test_sync_patterns(objects):
    got = m.sync(table="^T", regex_match=True)
    assert sorted(got) == ["T1", "T2"]
    assert sorted(m.sync(table="HIDDEN", regex_match=True)) == []
    assert m.sync(table="^nothing$", regex_match=True) == {}
    assert sorted(m.sync(view=".", regex_match=True)) == ["V1"]  # DM$ views stay hidden
    assert sorted(m.sync(table="1", regex_match=True)) == ["T1", "t1"]


def test_sync_other_schema_and_server_errors(objects):
    with pytest.raises(TypeError, match="does not exist"):
        m.sync(schema="NOBODY", table="T1")
    with pytest.raises(cx.DatabaseError):
        m.sync(table="[", regex_match=True)
    with pytest.raises(cx.DatabaseError):
        m.sync(query="select nothing from nowhere")


def test_private_sync_forms(objects):
    ref = _Sarnow("T2", "table", "purge")
    p = m._sync(x="T1", dbtype="table", sarnow=[ref, ref])
    assert p._sqlTable == [([1], "table")] and p._sarnow == [ref, ref]
    p = m._sync(x="T1", dbtype="table", sarnow=[ref], refIdx=[0])
    assert p._sqlTable == [([0], "table")]
    assert m._sync(x="NOPE", dbtype="table", raise_error=False) is None
    with pytest.raises(cx.DatabaseError):
        m._sync(x="NOPE", dbtype="table")
    for bad in (dict(x="T1", dbtype="table", sarnow=[ref], refIdx=[]),
                dict(x="T1", dbtype="table", sarnow=[ref], refIdx=0),
                dict(x="select 1 from dual", dbtype="query"),
                dict(x="T1", dbtype="tabel", desc={"name": ["A"], "type": ["NUMBER"]})):
        with pytest.raises(AssertionError):
            m._sync(**bad)


# ------------------------------------------------------------------------------ drops

def test_drops(objects, tarvex_admin):
    user = objects["user"]
    m.drop()
    with pytest.raises(cx.DatabaseError):
        m.drop(table="t1", view="NOVIEW")
    assert "t1" not in user_tables(tarvex_admin, user) and "T1" in user_tables(tarvex_admin, user)
    m.drop(view="V1")
    m.drop(table="T2")
    assert "T2" not in user_tables(tarvex_admin, user)
    with pytest.raises(ValueError):
        m.drop(table='a"b', view="V1")


@pytest.mark.parametrize("model, message", [
    ("qen$dm_x", "qen$dm_x is a reserved model name."),
    ("QEN$DMfoo", "QEN$DMfoo is a reserved model name."),
    ("nomodel", "Model nomodel does not exist"),
])
def test_model_drop_refusals(session, model, message):
    with pytest.raises(ValueError) as ei:
        m.drop(model=model)
    assert str(ei.value) == message


def test_model_drop_upper_cases_the_name(session):
    m.create([(i, float(i % 5), float(i % 3)) for i in range(1, 41)], "T_KM")
    cur = m.cursor()
    for name in ("km_one", '"km_Two"'):
        cur.execute("begin DBMS_DATA_MINING.CREATE_MODEL2(model_name => %s, mining_function => "
                    "'CLUSTERING', data_query => :1, set_list => :2, case_id_column_name => "
                    "'COL1'); end;" % ut._sQuote(name), ('select * from "T_KM"', "{}"))
    cur.close()
    assert sorted(r[0] for r in ut._fetchqry("select model_name from user_mining_models")) == [
        "KM_ONE", "km_Two"]
    m.drop(model="km_one")
    with pytest.raises(ValueError, match="^Model km_Two does not exist$"):
        m.drop(model="km_Two")
    assert [r[0] for r in ut._fetchqry("select model_name from user_mining_models")] == ["km_Two"]


# ------------------------------------------------------------------------------ create and push

@pytest.mark.parametrize("data, kind, columns", [
    ([(1, "a"), (2, "b"), (3, "c")], "frame", ["COL1", "COL2"]),
    ([[1.5, 2], [3.5, 4]], "frame", ["COL1", "COL2"]),
    ([1, 2, 3], "column", ["COL1"]),
    (pd.Series([1, 2]), "column", ["COL1"]),
    (np.array([1.0, 2.0, 3.0]), "column", ["COL1"]),
    (np.arange(6).reshape(3, 2), "frame", ["COL1", "COL2"]),
    (pd.DataFrame({"x": [1, 2], "y": ["a", "b"]}), "frame", ["x", "y"]),
])
def test_push_shapes(session, data, kind, columns):
    p = m.push(data)
    assert p._desc["name"] == columns
    assert isinstance(p, _Vector)
    assert (type(p).__name__ == "DataFrame") == (kind == "frame")
    assert p._sarnow[-1]._sqltype == "table" and p._sarnow[-1]._sqlparam == "purge"


@pytest.mark.parametrize("data, exc, message", [
    (np.zeros((2, 2, 2)), TypeError, "The dimension of input cannot be 3"),
    (np.array([]), ValueError, "When input dataset is empty, it must be a pandas.DataFrame."),
    (np.zeros((0, 2)), ValueError, "When input dataset is empty, it must be a pandas.DataFrame."),
    ([], ValueError, "input data has inconsistent length across columns"),
    ([(1, 2), (1, 2, 3)], ValueError, "input data has inconsistent length across columns"),
    ([(1, 2), 3], ValueError, "input data has inconsistent length across columns"),
    ([None, None], ValueError,
     "Cannot determine a default type for column(s) \"COL1\". Use argument 'dbtypes' to "
     "explicitly set them."),
    ([(1, "a"), ("b", None)], ValueError,
     "Cannot determine a default type for column(s) \"COL1\". Use argument 'dbtypes' to "
     "explicitly set them."),
    # labels longer than the server's names (63 bytes here), in characters or in bytes
    (pd.DataFrame({"ID": [1, 2], "C" * 64: [1.0, 2.0]}), ValueError,
     "The name of column '%s' has 64 bytes: the server's names hold at most 63 bytes; rename "
     "the column" % ("C" * 64)),
    (pd.DataFrame({"x" * 200: [1, 2]}), ValueError,
     "The name of column '%s' has 200 bytes: the server's names hold at most 63 bytes; rename "
     "the column" % ("x" * 200)),
    (pd.DataFrame({"A": [1, 2], "\u00e9" * 32: ["a", "b"]}), ValueError,
     "The name of column '%s' has 64 bytes: the server's names hold at most 63 bytes; rename "
     "the column" % ("\u00e9" * 32)),
])
def test_push_refusals_leave_nothing(session, tarvex_admin, data, exc, message):
    before = user_tables(tarvex_admin, session["user"])
    with pytest.raises(exc) as ei:
        m.push(data)
    assert str(ei.value) == message
    assert user_tables(tarvex_admin, session["user"]) == before


def test_push_takes_names_as_long_as_the_servers(session):
    # 63 bytes: in characters, and in two-byte characters with one more
    names = ["C" * 63, "\u00e9" * 31 + "x"]
    frame = pd.DataFrame({names[0]: [1, 2], names[1]: [3.5, 4.5]})
    p = m.push(frame)
    assert list(p.columns) == names
    pd.testing.assert_frame_equal(p.pull(), frame)


def test_proxies_are_refused(session):
    p = m.push([1, 2])
    with pytest.raises(TypeError, match="^data cannot be a VEK object$"):
        m.push(p)
    with pytest.raises(TypeError, match="^x cannot be a VEK object$"):
        m.create(p, "T_X")


@pytest.mark.parametrize("frame, kwargs, want", [
    (pd.DataFrame({"i": [1, 2], "f": [1.5, np.nan], "b": [True, False], "s": ["x", None],
                   "y": [b"\x00", b"\x01"]}), {},
     [("i", "NUMBER"), ("f", "NUMBER"), ("b", "NUMBER"), ("s", "VARCHAR2"), ("y", "BLOB")]),
    (pd.DataFrame({"f": [1.5, np.nan], "i": [1, 2]}), dict(qzrnumber=False),
     [("f", "BINARY_DOUBLE"), ("i", "BINARY_DOUBLE")]),
    (pd.DataFrame({"A": [1, 2], "B": ["x", "y"]}), dict(dbtypes={"B": "VARCHAR2(10)", "C": "DATE"}),
     [("A", "NUMBER"), ("B", "VARCHAR2")]),
    (pd.DataFrame({"A": [1, 2], "B": ["x", "y"]}), dict(dbtypes=["NUMBER(10, 2)", "CLOB"]),
     [("A", "NUMBER"), ("B", "CLOB")]),
    (pd.DataFrame({"A": [1, 2]}), dict(dbtypes=[]), [("A", "NUMBER")]),
    (pd.DataFrame({"o": pd.Series([], dtype=object), "i": pd.Series([], dtype="int64"),
                   "f": pd.Series([], dtype="float64")}), {},
     [("o", "VARCHAR2"), ("i", "NUMBER"), ("f", "NUMBER")]),
    (pd.DataFrame({"d": pd.Series([], dtype="datetime64[ns]")}), dict(dbtypes={"d": "DATE"}),
     [("d", "DATE")]),
])
def test_create_column_types(session, tarvex_admin, frame, kwargs, want):
    p = m.create(frame, "T_TYPES", **kwargs)
    assert column_types(tarvex_admin, session["user"], "T_TYPES") == want
    assert len(p.pull()) == len(frame)
    assert p._sarnow == [] and p._sqlTable == [([(session["user"], "T_TYPES")], "table")]


@pytest.mark.parametrize("frame, kwargs, message", [
    (pd.DataFrame({"A": [1], "B": [2]}), dict(dbtypes=["NUMBER"]),
     "When argument 'dbtypes' is specified with a list, its length must be equal to the number "
     "of columns."),
    (pd.DataFrame({"d": pd.Series([], dtype="datetime64[ns]"), "e": pd.Series([], dtype="category"),
                   "f": pd.Series([], dtype="category")}), {},
     "Cannot determine a default type for column(s) \"e\", \"f\". Use argument 'dbtypes' to "
     "explicitly set them."),
    (pd.DataFrame({"A": [1]}), dict(dbtypes={"A": "NUMBER); drop table T_KEEP; --"}),
     "Argument 'dbtypes' gives column \"A\" the type 'NUMBER); drop table T_KEEP; --', which is "
     "not a SQL type."),
    (pd.DataFrame({"A": [1]}), dict(dbtypes=["NUMBER DEFAULT 1"]),
     "Argument 'dbtypes' gives column \"A\" the type 'NUMBER DEFAULT 1', which is not a SQL type."),
    (pd.DataFrame({"A": [1]}), dict(dbtypes={"A": 5}),
     "Argument 'dbtypes' gives column \"A\" the type 5, which is not a SQL type."),
])
def test_create_type_refusals_send_nothing(session, tarvex_admin, frame, kwargs, message):
    m.create(pd.DataFrame({"k": [1]}), "T_KEEP")
    with pytest.raises(ValueError) as ei:
        m.create(frame, "T_NEW", **kwargs)
    assert str(ei.value) == message
    assert user_tables(tarvex_admin, session["user"]) == ["T_KEEP"]


def test_type_sample_is_at_most_twenty_rows(session, monkeypatch):
    import random
    drawn = []
    real = random.sample
    monkeypatch.setattr(random, "sample", lambda pop, k: drawn.append(k) or real(pop, k))
    m.push([(i,) for i in range(20)])
    assert drawn == []
    m.push([(i,) for i in range(21)])
    assert drawn == [20]


@pytest.mark.parametrize("nrow, batches", [(7, [3, 3, 1]), (6, [3, 3]), (2, [2]), (0, [0])])
def test_rows_go_in_batches(session, monkeypatch, nrow, batches):
    sizes = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, rows, **kw: sizes.append(len(rows)) or real(self, st, rows, **kw))
    monkeypatch.setattr(ut, "__arraysize__", 3)
    frame = pd.DataFrame({"a": pd.Series(range(nrow), dtype="int64")})
    p = m.push(frame)
    assert sizes == batches
    assert len(p.pull()) == nrow


def test_rows_go_in_batches_of_a_hundred_thousand_by_default(session, monkeypatch):
    sizes = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, rows, **kw: sizes.append(len(rows)) or real(self, st, rows, **kw))
    p = m.push(pd.DataFrame({"a": np.arange(200001), "s": ["x"] * 200001}))
    assert sizes == [100000, 100000, 1]
    assert p.shape == (200001, 2)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("rows", [[(1, "a"), (2, "b")], [(1, "a"), ("x", "b")]])  # ok, refused
def test_the_collector_rests_while_rows_go_and_is_left_as_found(session, monkeypatch,
                                                                 enabled, rows):
    """No collection pass walks the batch's row lists while they are sent; afterwards the
    cyclic collector is on or off as the caller had it, also when the insert fails."""
    import gc
    seen = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, r, **kw: seen.append(gc.isenabled()) or real(self, st, r, **kw))
    monkeypatch.setattr(ut, "__arraysize__", 1)
    (gc.enable if enabled else gc.disable)()
    try:
        if isinstance(rows[1][0], str):
            with pytest.raises(TypeError):
                m.push(rows, dbtypes=["NUMBER", "VARCHAR2(5)"])
        else:
            assert m.push(rows).shape == (2, 2)
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
    assert seen == [False, False]


_STAMP = pd.Timestamp("2021-03-04 05:06:07")


@pytest.mark.parametrize("data, rows", [
    # numbers of a frame with text stay what they are; a frame of ints and floats is floats
    (pd.DataFrame({"i": range(7), "f": [i / 2 for i in range(7)], "s": list("abcdefg")}),
     [[i, i / 2, "abcdefg"[i]] for i in range(7)]),
    (pd.DataFrame({"i": range(7), "f": [i / 2 for i in range(7)]}),
     [[float(i), i / 2] for i in range(7)]),
    # text with ints beyond 32 bits, special floats and bools: each value as its Python
    # object, missing text None
    (pd.DataFrame({"s": ["a", None] * 3 + ["b"], "i": [2 ** 40 + i for i in range(7)],
                   "f": [-0.0, np.nan, 1e300, 0.1, -2.5, 3.0, 5e-324],
                   "b": [True, False] * 3 + [True]}),
     [[(["a", None] * 3 + ["b"])[i], 2 ** 40 + i,
       [-0.0, np.nan, 1e300, 0.1, -2.5, 3.0, 5e-324][i], i % 2 == 0] for i in range(7)]),
    # date-times become datetime values, NaT None
    (pd.DataFrame({"t": [_STAMP, pd.NaT] * 3 + [_STAMP], "n": range(7)}),
     [[_STAMP.to_pydatetime() if i % 2 == 0 else None, i] for i in range(7)]),
    (np.arange(7) / 4, [[i / 4] for i in range(7)]),
    (np.arange(14).reshape(7, 2), [[2 * i, 2 * i + 1] for i in range(7)]),
])
def test_batches_hold_the_rows_of_the_whole_input(session, monkeypatch, data, rows):
    sent = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, r, **kw: sent.extend(r) or real(self, st, r, **kw))
    monkeypatch.setattr(ut, "__arraysize__", 3)
    p = m.push(data)
    # (as texts: a NaN equals a NaN, and a negative zero differs from a zero)
    assert [list(map(repr, r)) for r in sent] == [list(map(repr, r)) for r in rows]
    assert [[type(v) for v in r] for r in sent] == [[type(v) for v in r] for r in rows]
    assert all(type(r) is list for r in sent)
    assert len(p.pull()) == 7


@pytest.fixture
def sent(monkeypatch):
    """The rows that the batch inserts hand to the driver, in order."""
    rows = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, r, **kw: rows.extend(r) or real(self, st, r, **kw))
    return rows


def _with_text(frame, text):
    frame["s"] = text
    return frame


_INTS = np.array([[2 ** 40 + i, -i] for i in range(7)], dtype=np.int64)
_FLOATS = np.array([[-0.0, np.nan, 1.0], [1e300, 0.1, 2.0], [5e-324, -2.5, 3.0]] * 5)
_BOOLS = np.array([[True, False], [False, False], [True, True]] * 5)
_OBJECTS = np.array([["x", 1], ["y", None], ["z", 2 ** 70]] * 3, dtype=object)


# frames whose columns are views into 2-D arrays: read with a step between values, backwards
# or from an offset
@pytest.mark.parametrize("frame", [
    _with_text(pd.DataFrame(_INTS, columns=["i", "j"]), list("abcdefg")),
    _with_text(pd.DataFrame(_INTS[::-1], columns=["i", "j"]), [None, "b"] * 3 + ["c"]),
    _with_text(pd.DataFrame(_FLOATS[1::2], columns=["f", "g", "h"]), ["t%d" % i for i in range(7)]),
    _with_text(pd.DataFrame(_BOOLS[::-2], columns=["p", "q"]), [None] * 7 + ["u"]),
    _with_text(pd.DataFrame(_OBJECTS[::-1], columns=["o", "n"]), [np.nan, "v"] * 4 + ["w"]),
], ids=["rows of a 2-D array", "reversed", "every other row", "backwards by two", "objects"])
def test_rows_of_columns_in_any_layout_are_the_values_of_their_tolist(session, monkeypatch,
                                                                       sent, frame):
    monkeypatch.setattr(ut, "__arraysize__", 3)
    columns = [frame[c].tolist() for c in frame.columns]
    columns[-1] = [None if isinstance(v, float) else v for v in columns[-1]]  # missing text
    rows = [list(r) for r in zip(*columns)]
    p = m.create(frame, "T_LAYOUT")
    # (as texts: a NaN equals a NaN, and a negative zero differs from a zero)
    assert [list(map(repr, r)) for r in sent] == [list(map(repr, r)) for r in rows]
    assert [[type(v) for v in r] for r in sent] == [[type(v) for v in r] for r in rows]
    assert all(type(r) is list for r in sent)
    got = p.pull()
    assert len(got) == len(frame)
    assert sorted(map(repr, got["s"])) == sorted(map(repr, columns[-1]))


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA, pd.NaT], ids=repr)
def test_missing_values_of_a_text_column_go_as_null_wherever_they_are(session, monkeypatch,
                                                                      missing):
    n = 40
    at = (0, 17, n - 1)
    frame = pd.DataFrame({"k": range(n),
                          "s": [missing if i in at else "t%d" % i for i in range(n)],
                          "all": ["a%d" % i for i in range(n)],
                          "sub": [np.str_("u%d" % i) for i in range(n)]})
    sent = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, r, **kw: sent.extend(r) or real(self, st, r, **kw))
    p = m.create(frame, "T_TEXT_MISSING")
    assert [r[1] for r in sent] == [None if i in at else "t%d" % i for i in range(n)]
    assert [r[2:] for r in sent] == [["a%d" % i, "u%d" % i] for i in range(n)]
    got = p.pull().sort_values("k")
    assert got["s"].tolist() == [None if i in at else "t%d" % i for i in range(n)]
    assert got["all"].tolist() == frame["all"].tolist()


@pytest.mark.parametrize("values", [
    ["a", None, np.nan, "b", None], [None, "a", pd.NA, None, "b"], ["a", "b", None, None, pd.NaT],
    [None, None, None, "c", None], [np.nan, "a", "b", "c", "d"],
], ids=["None and NaN", "None and NA", "None and NaT", "None alone", "NaN first"])
def test_a_text_column_with_none_and_other_missing_values_sends_none(session, sent, values):
    frame = pd.DataFrame({"k": range(5), "s": pd.Series(values, dtype=object)})
    want = [v if isinstance(v, str) else None for v in values]
    p = m.create(frame, "T_TEXT_NONE")
    assert [r[1] for r in sent] == want
    assert all(r[1] is None or type(r[1]) is str for r in sent)
    assert p.pull().sort_values("k")["s"].tolist() == want


@pytest.mark.parametrize("missing", [np.nan, pd.NA, pd.NaT], ids=repr)
def test_a_missing_value_first_met_in_a_later_batch_goes_as_null(session, monkeypatch, sent,
                                                                 missing):
    """Batches of 10 of 50 rows; the text column holds None in the first batch, and the
    other missing value only in a row of a later batch that the type draw does not read."""
    import random
    random.seed(9)
    picks = set(random.sample(list(range(50)), 20))
    at = next(i for i in range(35, 50) if i not in picks)
    values = ["t%d" % i for i in range(50)]
    values[3] = None
    values[at] = missing
    monkeypatch.setattr(ut, "__arraysize__", 10)
    random.seed(9)
    p = m.create(pd.DataFrame({"k": range(50), "s": pd.Series(values, dtype=object)}),
                 "T_LATE_MISSING")
    want = [None if i in (3, at) else "t%d" % i for i in range(50)]
    assert [r[1] for r in sent] == want
    assert p.pull().sort_values("k")["s"].tolist() == want


def test_column_types_are_read_from_the_rows_of_the_random_draw(session):
    import random
    # the draw picks the rows that random.sample of the row list picks
    random.seed(4)
    picks = random.sample(list(range(50)), 20)
    after = random.random()
    missed = next(i for i in range(50) if i not in picks)
    for n, at in enumerate((picks[0], missed)):
        # one text among NULLs: typed from the text whether or not the draw meets it
        frame = pd.DataFrame({"a": ["x" if i == at else None for i in range(50)]})
        random.seed(4)
        assert m.create(frame, "T_DRAW%d" % n).shape == (50, 1)
        assert random.random() == after


def test_create_existing_and_append(session, tarvex_admin):
    conn = m._get_conn()
    conn.stmtcachesize = 17
    m.create([(1, "a")], "T_APP")
    assert conn.stmtcachesize == 17
    with pytest.raises(cx.DatabaseError):
        m.create([(2, "b")], "T_APP")
    p = m.create([(2, "b"), (3, "c")], "T_APP", qzrnumber=False, dbtypes=["CLOB", "CLOB"],
                 append=True)
    assert sorted(p.pull()["COL1"]) == [1, 2, 3]
    assert column_types(tarvex_admin, session["user"], "T_APP") == [("COL1", "NUMBER"),
                                                                    ("COL2", "VARCHAR2")]
    with pytest.raises(ValueError, match="^Table T_NONE does not exist$"):
        m.create([(1, 2)], "T_NONE", append=True)


def test_mixed_content_is_named_and_the_table_dropped(session, tarvex_admin):
    frame = pd.DataFrame({"b": [1, 2, "x"], "a": [1.0, "y", 2.0], "n": [1, 2, 3]})
    with pytest.raises(TypeError) as ei:
        m.create(frame, "T_MIX", dbtypes={"a": "NUMBER", "b": "NUMBER"})
    assert str(ei.value) == ("Among columns 'a','b' of input data set, some contain data of "
                             "different types. Each column must have data of same type. ")
    assert isinstance(ei.value.__cause__, TypeError)
    assert "T_MIX" not in user_tables(tarvex_admin, session["user"])


def test_mixed_content_late_in_a_large_batch_drops_the_table(session, tarvex_admin):
    # the batch goes by COPY in parts; the text in the last part fails it mid-way
    frame = pd.DataFrame({"n": list(range(999)) + ["x"], "s": ["v"] * 1000})
    with pytest.raises(TypeError) as ei:
        m.create(frame, "T_MIX", dbtypes={"n": "NUMBER"})
    assert str(ei.value).startswith("Among columns 'n','s' of input data set")
    assert "row 1000" in str(ei.value.__cause__)
    assert "T_MIX" not in user_tables(tarvex_admin, session["user"])
    # a value the server refuses late in a large batch: the same
    with pytest.raises(cx.DatabaseError, match="too long"):
        m.create([("short",)] * 999 + [("far too long",)], "T_LONG", dbtypes=["VARCHAR2(5)"])
    assert "T_LONG" not in user_tables(tarvex_admin, session["user"])


_HARD_FLOATS = [0.1 + 0.2, 1e-7, 1e22, 123456789.0, 5e-324, 1.7976931348623157e308,
                -1.5e-300, 2.0 ** 60 + 256]
_HARD_TEXTS = ["tab\there", "new\nline", "back\\slash", "\\N", "crlf\r\n", "", None, "plain"]


@pytest.mark.parametrize("size", [15, 16, 1000])    # row by row, one COPY a batch, one batch
def test_batches_keep_values_and_a_late_refusal_drops_only_its_table(session, tarvex_admin,
                                                                   monkeypatch, size):
    monkeypatch.setattr(ut, "__arraysize__", size)
    n = 100
    frame = pd.DataFrame({"k": range(n), "i": [(-1) ** k * 10 ** (k % 19) for k in range(n)],
                          "f": [_HARD_FLOATS[k % 8] * (-1) ** (k // 8) for k in range(n)],
                          "s": [_HARD_TEXTS[k % 8] for k in range(n)]})
    types = {"k": "NUMBER", "i": "NUMBER", "f": "NUMBER", "s": "VARCHAR2(20)"}
    got = m.create(frame, "T_OK", dbtypes=types).pull().sort_values("k")
    for c in ("k", "i", "f", "s"):
        assert got[c].tolist() == frame[c].tolist(), c
    # an infinity in a late batch: the server refuses it, the new table goes
    bad = frame.copy()
    bad.loc[n - 30, "f"] = float("inf")
    with pytest.raises(cx.DatabaseError, match="numeric overflow"):
        m.create(bad, "T_BAD", dbtypes=types)
    # the session goes on: another table of several batches, and the first one stays
    assert m.create(frame, "T_AFTER", dbtypes=types).shape == (n, 4)
    assert sorted(user_tables(tarvex_admin, session["user"])) == ["T_AFTER", "T_OK"]
    count = 'select count(*) from "%s"."%s"'
    assert [tarvex_admin.execute(count % (session["user"], t)).fetchone()[0]
            for t in ("T_OK", "T_AFTER")] == [n, n]


def test_a_server_refusal_of_rows_drops_the_table(session, tarvex_admin):
    with pytest.raises(cx.DatabaseError):
        m.create([("short",), ("far too long",)], "T_LONG", dbtypes=["VARCHAR2(5)"])
    assert "T_LONG" not in user_tables(tarvex_admin, session["user"])


def test_a_failure_after_creating_drops_the_table(session, tarvex_admin, monkeypatch):
    monkeypatch.setattr(ut, "_type_map", {})
    for call in (lambda: m.create([(1,)], "T_HALF"), lambda: m.push([(1,)])):
        with pytest.raises(KeyError):
            call()
        assert user_tables(tarvex_admin, session["user"]) == []


def test_a_failed_append_commits_nothing_later(session, tarvex_admin, monkeypatch):
    m.create([(1,)], "T_ROWS")
    monkeypatch.setattr(ut, "__arraysize__", 2)
    with pytest.raises(TypeError):
        m.create([(2,), (3,), ("x",)], "T_ROWS", append=True)
    m.commit()
    assert tarvex_admin.execute('select count(*) from "%s"."T_ROWS"' % session["user"]).fetchone()[0] == 1
    assert "T_ROWS" in user_tables(tarvex_admin, session["user"])


@pytest.mark.parametrize("bad", [("x", "v"), (1, "far too long")], ids=["client", "server"])
@pytest.mark.parametrize("at", [0, 12345, 30000])
def test_a_refusal_within_a_large_batch_leaves_no_row(session, tarvex_admin, bad, at):
    """30,001 rows go as one statement (a new table's one batch; an append's whole input):
    a value refused by the driver or by the server at its start, middle or end leaves none
    of them, and the error is the refusal of that value."""
    m.create([(0, "old")], "T_BIG", dbtypes=["NUMBER", "VARCHAR2(5)"])
    rows = [(i, "v") for i in range(1, 30002)]
    rows[at] = bad
    expect = (TypeError, "^Among columns 'COL1'") if bad[0] == "x" else (cx.DatabaseError, "too long")
    with pytest.raises(expect[0], match=expect[1]):
        m.create(rows, "T_BIG", append=True)
    with pytest.raises(expect[0], match=expect[1]):
        m.create(rows, "T_NEW", dbtypes=["NUMBER", "VARCHAR2(5)"])
    m.commit()
    count = 'select count(*), max("COL1") from "%s"."T_BIG"' % session["user"]
    assert tarvex_admin.execute(count).fetchone() == (1, 0)
    assert sorted(user_tables(tarvex_admin, session["user"])) == ["T_BIG"]
    # the session goes on
    rows[at] = (at + 1, "v")
    assert m.create(rows, "T_BIG", append=True).shape == (30002, 2)


def test_a_failed_append_undoes_no_other_callers_work(session, tarvex_admin, monkeypatch):
    """Another thread's statement on the shared connection, run while an append sends its
    rows, stays when the append fails."""
    m.create([(1,)], "T_ROWS")
    m.create([(0,)], "T_OTHER")
    monkeypatch.setattr(ut, "__arraysize__", 2)
    real = cx.Cursor.executemany
    others = []

    def executemany(self, statement, rows, **kwargs):
        other = m.cursor()
        other.execute("insert into T_OTHER values (5)")
        other.close()
        others.append(1)
        return real(self, statement, rows, **kwargs)
    monkeypatch.setattr(cx.Cursor, "executemany", executemany)
    with pytest.raises(TypeError):
        m.create([(2,), (3,), ("x",)], "T_ROWS", append=True)
    m.commit()
    count = 'select count(*) from "%s"."%s"'
    assert tarvex_admin.execute(count % (session["user"], "T_ROWS")).fetchone()[0] == 1
    assert tarvex_admin.execute(count % (session["user"], "T_OTHER")).fetchone()[0] == \
        1 + len(others)


def test_pushed_table_lives_as_long_as_its_proxies(session, tarvex_admin):
    p = m.push(pd.DataFrame({"a": [1, 2], "b": [3, 4]}))
    table = p._sarnow[0]._sqlname
    col = p["a"] if hasattr(p, "__getitem__") else None
    assert registrations(tarvex_admin, session["user"]) == [(table, "table", "purge")]
    del p
    assert table in user_tables(tarvex_admin, session["user"])  # the column proxy holds it
    del col
    assert table not in user_tables(tarvex_admin, session["user"])
    assert registrations(tarvex_admin, session["user"]) == []


# ------------------------------------------------------------------------------ listing

def test_dir_lists_the_main_modules_proxies(session, main_module):
    main = main_module
    p = m.push([1])
    main.vek_a = p
    main.vek_b = pd.DataFrame({"a": [1]})
    main._zcUserQueryNameSpace = None
    assert "vek_a" in m.dir() and "vek_b" not in m.dir()
    main._zcUserQueryNameSpace = {"x": p, "y": 3, "z": p}
    assert m.dir() == ["x", "z"]


# ------------------------------------------------------------------------------ embedded execution and roles

def test_check_embed_probes_once_per_connection(session, monkeypatch):
    sent = []
    real = cx.Cursor.execute
    monkeypatch.setattr(cx.Cursor, "execute",
                        lambda self, st, *a, **k: sent.append(st) or real(self, st, *a, **k))
    getattr(m, "__reset_embed")()
    assert m.check_embed() is True and m.check_embed() is True
    assert sum("all_procedures" in s for s in sent) == 1


def test_managed_cloud_mode_needs_no_queries(session, monkeypatch):
    getattr(m, "__reset_embed")()
    ut.__tolby__ = True
    monkeypatch.setattr(ut, "_fetchqry", lambda q: pytest.fail("sent " + q))
    assert m.check_embed() is True
    assert getattr(m, "__checkRole")("ANY") is None


@pytest.mark.parametrize("roles, is_embed, message", [
    ([], False, "'ZEQADMIN' role is required to perform this method"),
    ([], True, "'ZEQADMIN' role is required to execute a Python function"),
    (["ZEQADMIN"], False, None),
    (["VEK_DEVELOPER"], True, None),
])
def test_check_role(session, tarvex_admin, roles, is_embed, message):
    for r in roles:
        tarvex_admin.execute('grant "%s" to "%s"' % (r, session["user"]))
    check = getattr(m, "__checkRole")
    if message is None:
        assert check("ZEQADMIN", is_embed=is_embed) is None
    else:
        with pytest.raises(ValueError) as ei:
            check(role="ZEQADMIN", is_embed=is_embed)
        assert str(ei.value) == message


def test_check_role_quotes_the_role(session):
    with pytest.raises(ValueError):
        getattr(m, "__checkRole")("X') or ('1' = '1")


# ------------------------------------------------------------------------------ grants

@pytest.fixture
def grants(session, tarvex_admin):
    user = session["user"]
    tarvex_admin.execute('grant "ZEQADMIN" to "%s"' % user)
    tarvex_admin.execute("insert into tarvex.zeq_datastores (owner, name) values (%s, 'ds1')", (user,))
    tarvex_admin.execute("insert into tarvex.zeq_scripts (owner, name, script) values (%s, 'sc1', 'x')",
                         (user,))

    def listed():
        return sorted(tuple(r) for r in tarvex_admin.execute(
            "select object_type, object_name, grantee from tarvex.zeq_grants where owner = %s",
            (user,)).fetchall())
    return listed


@pytest.mark.parametrize("args, message", [
    (dict(name=""), "argument 'name' must be non-empty str"),
    (dict(name=5, user=3, typ="x"), "argument 'name' must be non-empty str"),
    (dict(name="ds1", user=3, typ="x"), "argument 'user' must be non-empty str"),
    (dict(name="ds1", typ="Datastore"), "argument 'typ' must be 'zeqscript' or 'datastore'"),
])
@pytest.mark.parametrize("call", ["grant", "revoke"])
def test_grant_argument_errors(args, message, call):
    with pytest.raises(TypeError) as ei:
        getattr(m, call)(**args)
    assert str(ei.value) == message


def test_grants_need_the_role(session):
    with pytest.raises(ValueError, match="'ZEQADMIN' role is required to perform this method"):
        m.grant("ds1")


def test_grant_and_revoke(grants, tarvex_admin):
    schema = ut._schema()
    tarvex_admin.execute("select tarvex.create_user('BOB_' || %s, 'pw-x-1')", (schema[-6:],))
    bob = "BOB_" + schema[-6:]
    try:
        m.grant("ds1")
        with pytest.warns(UserWarning) as w:
            m.grant("ds1")
        assert str(w[0].message) == ("User %s has already granted read privilege of datastore ds1 "
                                     "to PUBLIC." % schema)
        m.grant("sc1", typ="zeqscript", user=bob.lower())
        with pytest.warns(UserWarning) as w:
            m.grant("sc1", "zeqscript", bob.lower())
        assert str(w[0].message) == ("User %s has already granted read privilege of script 'sc1' "
                                     "to user %s." % (schema, bob.lower()))
        assert grants() == [("datastore", "ds1", "PUBLIC"), ("zeqscript", "sc1", bob)]
        m.revoke("sc1", typ="zeqscript", user='"%s"' % bob)
        with pytest.warns(UserWarning) as w:
            m.revoke("ds1", user=bob)
        assert str(w[0].message) == ("User %s did not grant the read privilege of datastore ds1 "
                                     "to user %s." % (schema, bob))
        m.revoke("ds1")
        assert grants() == []
    finally:
        tarvex_admin.execute("select tarvex.drop_user(%s)", (bob,))


def test_function_defaults_are_introspectable():
    import inspect

    from vek.core import methods

    shared = methods.session_pool.__defaults__[0]
    assert shared == [] and methods._sync.__defaults__[1] is inspect.signature(methods._sync).parameters["sarnow"].default
    assert str(inspect.signature(methods.connect)) == (
        "(user=None, password=None, host=None, port=None, sid=None, service_name=None, dsn=None, "
        "encoding='UTF-8', nencoding='UTF-8', automl=None, **kwargs)")
    assert str(inspect.signature(methods.create)) == "(x, table, qzrnumber=True, dbtypes=None, append=False)"
    assert methods.session_pool.__defaults__[0] is shared  # one list, made at import


# ------------------------------------------------------------------------------ plain mistakes

def _generator():
    yield (1, 2)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.push(pd.DataFrame()), ValueError, "Argument 'x' has no columns."),
    (lambda: m.push(np.zeros((3, 0))), ValueError, "Argument 'x' has no columns."),
    (lambda: m.push(_generator()), TypeError,
     "Argument 'x' must be a pandas DataFrame, a numpy array or a sequence of rows, not generator"),
    (lambda: m.create(iter([(1,)]), "T_IT"), TypeError,
     "Argument 'x' must be a pandas DataFrame, a numpy array or a sequence of rows, not list_iterator"),
    (lambda: m.drop(model=123), TypeError, "Argument 'model' must be a model name (str), not int"),
    (lambda: m.drop(table="T_KEEP", model=123), TypeError,
     "Argument 'model' must be a model name (str), not int"),
])
def test_plain_mistakes_are_named_before_anything_is_sent(session, tarvex_admin, call, exc,
                                                          message):
    m.create([(1,)], "T_KEEP")
    with pytest.raises(exc) as ei:
        call()
    assert str(ei.value) == message
    assert user_tables(tarvex_admin, session["user"]) == ["T_KEEP"]


@pytest.mark.parametrize("size", [0, -1, 2.5, None, True])
def test_a_batch_size_below_one_is_refused_before_anything_is_sent(session, tarvex_admin,
                                                                   monkeypatch, size):
    monkeypatch.setattr(ut, "__arraysize__", size)
    for call in (lambda: m.push([1, 2]), lambda: m.create([(1,)], "T_B"),
                 lambda: m.create([(1,)], "T_B", append=True)):
        with pytest.raises(ValueError, match="__arraysize__ must be an integer of at least 1"):
            call()
    assert user_tables(tarvex_admin, session["user"]) == []


def test_date_time_columns_keep_their_type(session, tarvex_admin):
    when = pd.to_datetime(["2024-01-02 03:04:05", None, "1999-12-31 00:00:00"])
    frame = pd.DataFrame({"T": when, "N": [1.5, 2.5, 3.5]})
    m.create(frame, "T_WHEN")
    assert column_types(tarvex_admin, session["user"], "T_WHEN") == [("T", "TIMESTAMP(6)"),
                                                                     ("N", "NUMBER")]
    only = m.push(pd.DataFrame({"T": when}))
    got = only.pull()["T"]
    assert list(pd.to_datetime(got)[[0, 2]]) == list(when[[0, 2]]) and pd.isna(got[1])


@pytest.mark.parametrize("text", [
    "delete from T1",
    "update T1 set A = 0",
    "begin delete from T1; end;",
    "select * from T1; delete from T1",
    "drop table T1",
])
def test_sync_query_runs_only_queries(objects, tarvex_admin, text):
    with pytest.raises(ValueError, match="^Argument 'query' must be one SELECT statement; "
                                         "nothing was run.$"):
        m.sync(query=text)
    m.push([1])  # the next write commits: nothing of the refused text may be pending
    assert tarvex_admin.execute('select count(*) from "%s"."T1"' % objects["user"]).fetchone()[0] == 2
