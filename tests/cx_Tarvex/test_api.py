"""The driver's API: connect forms, wallet, cursor, binds, types, errors, transactions, pool."""
import datetime
import json
import os
import threading

import psycopg
import pytest

import cx_Tarvex as cx



def plain(u):
    return "%s:%s/%s" % (u["host"], u["port"], u["service_name"].upper())


@pytest.mark.parametrize("form", ["service", "sid", "pooled", "plain", "conn_str",
                                  "lower_user"])
def test_connect_forms(tarvex_user, form, descriptor):
    u = tarvex_user
    if form == "conn_str":
        c = cx.connect("%s/%s@%s" % (u["user"], u["password"], plain(u)),
                       encoding="UTF-8", nencoding="UTF-8")
    else:
        dsn = {"service": descriptor(u), "pooled": descriptor(u, pooled=True),
               "sid": descriptor(u).replace("SERVICE_NAME", "SID"),
               "plain": plain(u), "lower_user": plain(u)}[form]
        user = u["user"].lower() if form == "lower_user" else u["user"]
        c = cx.connect(user=user, password=u["password"], dsn=dsn)
    cur = c.cursor()
    assert cur.execute("select user from dual").fetchone() == (u["user"],)
    assert c.ping() is None
    assert int(c.version.split(".")[0]) >= 21
    c.close()


def test_wrong_password_is_operational_error_without_secret(tarvex_user):
    secret = "Wrong-Secret-123"
    with pytest.raises(cx.DatabaseError) as ei:
        cx.connect(user=tarvex_user["user"], password=secret, dsn=plain(tarvex_user))
    assert isinstance(ei.value, cx.OperationalError)
    assert secret not in ei.value.args[0].message
    assert secret not in repr(ei.value)


def write_wallet(path, entries, mode=0o600):
    with open(path, "w") as f:
        json.dump(entries, f)
    os.chmod(path, mode)


def test_wallet_login(tarvex_user, tmp_path, monkeypatch, descriptor):
    u = tarvex_user
    path = tmp_path / "wallet.json"
    write_wallet(path, {"vekpool": {"user": u["user"], "password": u["password"],
                                    "dsn": descriptor(u, pooled=True)}})
    c = cx.connect(user="", password="", dsn="vekpool", wallet_location=str(path))
    assert c.username == ""
    assert c.cursor().execute("select user from dual").fetchone()[0] == u["user"]
    c.close()
    monkeypatch.setenv(cx.WALLET_ENV, str(tmp_path))
    c = cx.connect("/@vekpool")
    assert c.username == ""
    c.close()


def test_wallet_readable_by_others_is_refused(tarvex_user, tmp_path):
    u = tarvex_user
    path = tmp_path / "wallet.json"
    write_wallet(path, {"w": {"user": u["user"], "password": u["password"],
                              "dsn": plain(u)}}, mode=0o644)
    with pytest.raises(cx.InterfaceError) as ei:
        cx.connect(user="", password="", dsn="w", wallet_location=str(path))
    assert "owner only" in ei.value.args[0].message
    assert u["password"] not in ei.value.args[0].message


def test_description_and_values(cur):
    cur.execute("create table d (n NUMBER(10,2), f BINARY_DOUBLE, s VARCHAR2(12), r RAW(4), "
                "b BLOB, c CLOB)")
    cur.execute("insert into d values (:1, :2, :3, :4, :5, :6)",
                (1.25, 2.0, "x", b"\x00\xff", b"\x01\x02", "long text"))
    cur.execute("select n, f, s, r, b, c, 3 n3, 2.50 n4 from d")
    desc = cur.description
    assert [d[1] for d in desc] == [cx.NUMBER, cx.NATIVE_FLOAT, cx.STRING, cx.BINARY, cx.BLOB,
                                    cx.CLOB, cx.NUMBER, cx.NUMBER]
    assert desc[2][2] == 12
    row = cur.fetchone()
    assert row[:4] == (1.25, 2.0, "x", b"\x00\xff")
    assert isinstance(row[3], bytes)
    assert isinstance(row[4], cx.LOB) and row[4].read() == b"\x01\x02"
    assert row[5].read() == "long text"
    assert row[6] == 3 and type(row[6]) is int
    assert row[7] == 2.5
    assert cur.fetchone() is None
    assert cur.rowcount == 1


def test_text_columns_of_a_table_are_told_from_lobs_with_one_look_up(con, cur, monkeypatch):
    """The columns of a table that could be CLOB or BLOB are told apart with one catalog
    look-up for the table, whichever column is asked for first; a column added afterwards
    is looked up when it is first asked for."""
    cur.execute("create table e (v1 VARCHAR2(5), c1 CLOB, r RAW(2), n NUMBER, b BLOB, "
                "v2 VARCHAR2(5), c2 CLOB)")
    looked = []
    make = con._pg.cursor
    monkeypatch.setattr(con._pg, "cursor", lambda *a, **k: looked.append(1) or make(*a, **k))
    for cols, want in [("c2, v1", [cx.CLOB, cx.STRING]),
                       ("v1, c1, r, n, b, v2, c2", [cx.STRING, cx.CLOB, cx.BINARY, cx.NUMBER,
                                                    cx.BLOB, cx.STRING, cx.CLOB])]:
        cur.execute("select %s from e" % cols)
        assert [d[1] for d in cur.description] == want
    assert len(looked) == 1
    cur.execute("alter table e add c3 CLOB")
    cur.execute("select c3, v2 from e")
    assert [d[1] for d in cur.description] == [cx.CLOB, cx.STRING]


def test_values_fetched_before_the_description(cur):
    # each column alone: a fetch that no one described first still makes LOBs and the
    # floats of a fractional NUMBER, and leaves other values as they come
    cur.execute("create table d (n NUMBER(10,2), f BINARY_DOUBLE, s VARCHAR2(12), r RAW(4), "
                "b BLOB, c CLOB, k NUMBER(4), t TIMESTAMP, dt DATE)")
    cur.execute("insert into d values (:1, :2, :3, :4, :5, :6, :7, :8, :9)",
                (3, 2.0, "x", b"\x00\xff", b"\x01\x02", "long text", 7,
                 datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(2024, 1, 2, 3, 4, 5)))
    cases = [("n", 3.0, float, cx.NUMBER), ("f", 2.0, float, cx.NATIVE_FLOAT),
             ("s", "x", str, cx.STRING), ("r", b"\x00\xff", bytes, cx.BINARY),
             ("b", b"\x01\x02", cx.LOB, cx.BLOB), ("c", "long text", cx.LOB, cx.CLOB),
             ("k", 7, int, cx.NUMBER), ("t", datetime.datetime(2024, 1, 2, 3, 4, 5),
                                        datetime.datetime, cx.TIMESTAMP),
             ("dt", datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime, cx.DATETIME)]
    for col, value, kind, code in cases:
        for fetch in (lambda: cur.fetchall()[0], cur.fetchone, lambda: cur.fetchmany(5)[0]):
            cur.execute("select %s from d" % col)
            (got,) = fetch()
            assert type(got) is kind, col
            assert (got.read() if kind is cx.LOB else got) == value
            assert cur.description[0][1] is code
    cur.execute("select s, f, k, n from d")
    assert cur.fetchall() == [("x", 2.0, 7, 3.0)]
    assert [type(v) for v in cur.execute("select s, n from d").fetchone()] == [str, float]


def test_fetch_methods_and_rowcount(cur):
    cur.execute("create table f (k NUMBER)")
    cur.prepare("insert into f values (:k)")
    cur.executemany(None, [{"k": i} for i in range(7)])
    assert cur.rowcount == 7
    cur.arraysize = 3
    assert cur.execute("select k from f order by k") is cur
    assert cur.fetchone() == (0,)
    assert cur.fetchmany() == [(1,), (2,), (3,)]
    assert cur.fetchmany(2) == [(4,), (5,)]
    assert cur.rowcount == 6
    assert cur.fetchall() == [(6,)]
    assert cur.rowcount == 7
    assert cur.execute("update f set k = k + 1 where k > 4") is None
    assert cur.rowcount == 2
    cur.close()
    with pytest.raises(cx.InterfaceError):
        cur.execute("select 1 from dual")


@pytest.mark.parametrize("declare", [True, False])
def test_value_not_fitting_column_is_type_error(cur, declare):
    cur.execute("create table m (a NUMBER, b VARCHAR2(10))")
    cur.execute("select * from m")
    if declare:
        cur.setinputsizes(*[d[1] for d in cur.description])
    cur.prepare("insert into m(a, b) values (:1, :2)")
    with pytest.raises(TypeError):
        cur.executemany(None, [(1, "x"), (2.5, "y"), ("three", "z")])
    assert cur.execute("select count(*) from m").fetchone() == (0,)


def test_bools_and_none_bind_into_number(cur):
    cur.execute("create table bn (a NUMBER)")
    cur.execute("select * from bn")
    cur.setinputsizes(cx.NUMBER)
    cur.prepare("insert into bn values (:1)")
    cur.bindarraysize = 2
    cur.executemany(None, [(True,), (None,), (False,), (3,)])
    assert cur.execute("select a from bn order by a nulls last").fetchall() == \
        [(0,), (1,), (3,), (None,)]


def test_binds_are_never_pasted(cur):
    evil = "x'); drop table q; --"
    cur.execute("create table q (s VARCHAR2(100))")
    cur.execute("insert into q values (:1)", (evil,))
    assert cur.execute("select s from q where s = :s", {"s": evil}).fetchall() == [(evil,)]


@pytest.mark.parametrize("binds,message", [((1, 2), "expected 1 bind values"),
                                            ({"other": 1}, ":V is not bound")])
def test_bind_mismatch(cur, binds, message):
    with pytest.raises(cx.DatabaseError) as ei:
        cur.execute("select :v from dual", binds)
    assert message in ei.value.args[0].message


def test_server_error_message_and_class(cur):
    with pytest.raises(cx.DatabaseError) as ei:
        cur.execute("select * from no_such_table")
    err = ei.value.args[0]
    assert 'NO_SUCH_TABLE' in err.message and err.code == "42P01"
    assert len(ei.value.args) == 1


def test_failed_statement_keeps_transaction(con, cur):
    cur.execute("create table tx (k NUMBER)")
    cur.execute("insert into tx values (1)")
    with pytest.raises(cx.DatabaseError):
        cur.execute("insert into tx values ('not a number')")
    with pytest.raises(cx.DatabaseError):
        cur.execute("select * from missing_table")
    cur.execute("insert into tx values (2)")
    con.commit()
    assert cur.execute("select k from tx order by k").fetchall() == [(1,), (2,)]


def test_rollback_and_ddl_commits(con, cur):
    cur.execute("create table rb (k NUMBER)")
    cur.execute("insert into rb values (1)")
    con.rollback()
    assert cur.execute("select count(*) from rb").fetchone() == (0,)
    cur.execute("insert into rb values (2)")
    cur.execute("create table rb2 (k NUMBER)")   # DDL commits the open insert
    con.rollback()
    assert cur.execute("select k from rb").fetchall() == [(2,)]


def test_uncommitted_rows_invisible_to_other_session(tarvex_user, con, cur):
    cur.execute("create table vis (k NUMBER)")
    cur.execute("insert into vis values (1)")
    other = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                       dsn=plain(tarvex_user))
    oc = other.cursor()
    assert oc.execute("select count(*) from vis").fetchone() == (0,)
    cur.execute("commit")
    assert oc.execute("select count(*) from vis").fetchone() == (1,)
    other.close()


def test_autocommit_and_stmtcachesize(con, cur):
    assert con.autocommit is False
    con.autocommit = True
    cur.execute("create table ac (k NUMBER)")
    cur.execute("insert into ac values (1)")
    assert not con.transaction_in_progress
    con.autocommit = False
    size = con.stmtcachesize
    con.stmtcachesize = 0
    assert con.stmtcachesize == 0
    cur.execute("select k from ac")
    con.stmtcachesize = size
    assert con.stmtcachesize == size


def test_ping_closed_and_dead_sessions(tarvex_user, tarvex_admin, con):
    pid = con.session_id
    tarvex_admin.execute("select pg_terminate_backend(%s)", (pid,))
    with pytest.raises(cx.OperationalError) as ei:
        con.ping()
    assert ei.value.args[0].message
    con.close()
    with pytest.raises(cx.InterfaceError) as ei:
        con.ping()
    assert ei.value.args[0].message == "not connected"


def _until(cond, seconds=10.0):
    import time
    end = time.monotonic() + seconds
    while not cond() and time.monotonic() < end:
        time.sleep(0.02)
    return cond()


def test_is_healthy_tells_an_ended_session_without_a_round_trip(tarvex_admin, con, monkeypatch):
    cur = con.cursor()
    cur.execute("select 1 from dual")
    assert cur.fetchall() == [(1,)]
    with monkeypatch.context() as mp:
        mp.setattr(con._pg, "execute", lambda *a, **k: pytest.fail("a round trip"))
        assert con.is_healthy() is True
    tarvex_admin.execute("select pg_terminate_backend(%s)", (con.session_id,))
    assert _until(lambda: con.is_healthy() is False)
    with pytest.raises(cx.OperationalError):
        con.ping()
    assert con.is_healthy() is False
    con.close()
    assert con.is_healthy() is False


def test_session_pool(tarvex_user, descriptor):
    u = tarvex_user
    pool = cx.SessionPool(user=u["user"], password=u["password"],
                          dsn=descriptor(u, pooled=True), min=1, max=2, increment=1)
    assert isinstance(pool, cx.SessionPool)
    a = pool.acquire()
    b = pool.acquire()
    assert isinstance(a, cx.Connection) and a.session_id != b.session_id
    assert pool.busy == 2
    a.cursor().execute("select 1 from dual")
    pool.release(a)
    c = pool.acquire()
    assert c is a
    pool.release(b)
    pool.release(c)
    pool.close()


def test_threads_share_one_connection(con):
    con.cursor().execute("create table th (t NUMBER, i NUMBER)")
    errors = []

    def work(t):
        try:
            cur = con.cursor()
            for i in range(20):
                cur.execute("insert into th values (:1, :2)", (t, i))
                cur.execute("select count(*) from th where t = :1", (t,)).fetchall()
            cur.execute("commit")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    con.commit()
    assert con.cursor().execute("select count(*) from th").fetchone() == (120,)


def test_threads_with_own_connections(tarvex_user):
    u = tarvex_user
    results = []

    def work(t):
        c = cx.connect(user=u["user"], password=u["password"], dsn=plain(u))
        results.append(c.cursor().execute("select :1 * 2 from dual", (t,)).fetchone()[0])
        c.close()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [t * 2 for t in range(8)]


def test_translation_cache_reuses_statement():
    from cx_Tarvex import _translate
    a = _translate.translate("select k from t where k = :1")
    assert _translate.translate("select k from t where k = :1") is a


def test_deeply_nested_statements_translate(cur):
    # hundreds of nested sub-queries, as long chains of derived proxies make them
    q = "select 1 a from dual"
    for i in range(700):
        q = "select a from (%s) q%d where a > 0" % (q, i)
    cur.execute(q)
    assert cur.fetchall() == [(1,)]
