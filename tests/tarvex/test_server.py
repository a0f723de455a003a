"""The server side of the Tarvex stand-in, in plain PostgreSQL SQL through psycopg: the names
are quoted upper case, as the driver emits them after folding (tarvex/README.md)."""
import secrets
from collections import Counter

import psycopg
import pytest


def connect(u, autocommit=True):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=autocommit)


@pytest.fixture
def conn(tarvex_user):
    c = connect(tarvex_user)
    yield c
    c.close()


@pytest.fixture
def other_user(tarvex_admin, tarvex_credentials):
    """A second fresh user, removed afterwards."""
    user = "T_" + secrets.token_hex(6).upper()
    password = secrets.token_urlsafe(18)
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (user, password))
    yield {"user": user, "password": password, "host": tarvex_credentials["host"],
           "port": tarvex_credentials["port"],
           "service_name": tarvex_credentials["service_name"]}
    tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (user,))


def _admin(cred, autocommit=True):
    return psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                           user=cred["admin"]["user"], password=cred["admin"]["password"],
                           autocommit=autocommit)


def rows(c, sql, params=None):
    return c.execute(sql, params).fetchall()


def one(c, sql, params=None):
    return c.execute(sql, params).fetchone()[0]


# ---------------------------------------------------------------- users

def test_user_has_schema_and_path(conn, tarvex_user):
    u = tarvex_user["user"]
    assert one(conn, "SELECT current_schema()") == u
    assert one(conn, "SELECT session_user") == u
    conn.execute('CREATE TABLE "T1" ("A" numeric)')
    assert one(conn, "SELECT to_regclass(%s)::text", (f'"{u}"."T1"',)) is not None
    # the catalog views and functions resolve unqualified
    assert one(conn, 'SELECT "DUMMY" FROM "DUAL"') == "X"
    assert one(conn, 'SELECT "DUMMY" FROM "SYS"."DUAL"') == "X"


def test_user_cannot_call_admin_functions(conn):
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        conn.execute("SELECT tarvex.create_user('T_EVIL', 'x')")
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        conn.execute("SELECT tarvex.drop_user('VEK_TEST')")


def test_user_cannot_write_to_shared_schemas(conn):
    for schema in ("public", "tarvex", "ZEQSYS", "DBMS_LOB"):
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute(f'CREATE TABLE "{schema}"."X" (a int)')


def test_create_and_drop_user_leave_nothing(tarvex_admin, tarvex_credentials):
    user = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_urlsafe(18)
    a = tarvex_admin
    a.execute("SELECT tarvex.create_user(%s, %s)", (user.lower(), pw))  # name upper-cased
    a.execute("SELECT tarvex.create_user(%s, %s)", (user, pw))          # again: idempotent
    u = {"user": user, "password": pw, "host": tarvex_credentials["host"],
         "port": tarvex_credentials["port"], "service_name": tarvex_credentials["service_name"]}
    c = connect(u)
    sid = one(c, "SELECT sys_context('USERENV', 'SID')")
    c.execute('CREATE TABLE "T1" ("A" numeric)')
    c.execute('CREATE VIEW "V1" AS SELECT * FROM "T1"')
    c.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)', (sid, "T1", "table", "purge", user))
    c.execute("INSERT INTO tarvex.zeq_datastores (name) VALUES ('ds1')")
    c.execute("INSERT INTO tarvex.zeq_scripts (name, script) VALUES ('s1', 'def f(): pass')")
    c.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("ds1", "datastore"))
    c.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s, %s)', ("s1", "zeqscript", "vek_test"))
    c.execute("INSERT INTO tarvex.mining_models (model_name, mining_function, algorithm) "
              "VALUES ('M1', 'CLASSIFICATION', 'ALGO_DECISION_TREE')")
    # an open session does not keep the user alive
    a.execute("SELECT tarvex.drop_user(%s)", (user,))
    assert c.closed or pytest.raises(psycopg.OperationalError, c.execute, "SELECT 1")
    assert one(a, "SELECT count(*) FROM pg_roles WHERE rolname = %s", (user,)) == 0
    assert one(a, "SELECT count(*) FROM pg_namespace WHERE nspname = %s", (user,)) == 0
    for t in ("session_objects", "zeq_grants", "zeq_scripts", "zeq_datastores", "mining_models"):
        assert one(a, f"SELECT count(*) FROM tarvex.{t} WHERE owner = %s", (user,)) == 0, t
    assert one(a, "SELECT count(*) FROM tarvex.zeq_grants WHERE grantee = %s", (user,)) == 0
    # dropping a user that is gone is no error
    a.execute("SELECT tarvex.drop_user(%s)", (user,))


def test_drop_user_waits_for_a_session_still_holding_a_registration(
        tarvex_admin, tarvex_credentials, other_user):
    """A session that still holds one of the user's registrations when the user is dropped (one
    that was slow to end, or another role's) locks the row, then the object it names, as the
    release of a temporary object does.  The drop waits for it and does not deadlock with it."""
    import threading
    import time
    u = other_user["user"]
    c = connect(other_user)
    sid = one(c, "SELECT sys_context('USERENV', 'SID')")
    c.execute('CREATE TABLE "QEN$T1" ("A" numeric)')
    c.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
              (sid, "QEN$T1", "table", "purge", u))
    holder = _admin(tarvex_credentials, autocommit=False)
    dropper = _admin(tarvex_credentials)
    errors = []
    # the holder has the registration before its session ends: the sweeper, which lets go of
    # an ended session's registrations, cannot take it from under the test
    assert len(holder.execute("SELECT 1 FROM tarvex.session_objects WHERE owner = %s FOR UPDATE",
                              (u,)).fetchall()) == 1
    c.close()

    def drop():
        try:
            dropper.execute("SELECT tarvex.drop_user(%s)", (u,))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    try:
        pid = dropper.info.backend_pid
        t = threading.Thread(target=drop)
        t.start()
        for _ in range(200):  # until the drop waits on a lock the holder has
            if one(tarvex_admin, "SELECT wait_event_type FROM pg_stat_activity WHERE pid = %s",
                   (pid,)) == "Lock":
                break
            time.sleep(0.05)
        holder.execute(f'LOCK TABLE "{u}"."QEN$T1" IN ACCESS SHARE MODE')
        holder.commit()
        t.join(60)
        assert not t.is_alive() and errors == []
    finally:
        holder.close()
        dropper.close()
    assert one(tarvex_admin, "SELECT count(*) FROM pg_roles WHERE rolname = %s", (u,)) == 0
    assert one(tarvex_admin, "SELECT count(*) FROM tarvex.session_objects WHERE owner = %s",
               (u,)) == 0


def test_create_user_refuses_bad_and_reserved_names(tarvex_admin):
    for name in ("1ABC", "A B", 'X"; DROP ROLE "VEKADMIN', "ZEQSYS", "VEKADMIN", ""):
        with pytest.raises(psycopg.Error):
            tarvex_admin.execute("SELECT tarvex.create_user(%s, 'pw')", (name,))
    with pytest.raises(psycopg.Error):
        tarvex_admin.execute("SELECT tarvex.drop_user('VEKADMIN')")


def test_password_with_quotes_is_taken_literally(tarvex_admin, tarvex_credentials):
    user = "T_" + secrets.token_hex(6).upper()
    pw = "it's a \"pw\"; --"
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (user, pw))
    try:
        u = {"user": user, "password": pw, "host": tarvex_credentials["host"],
             "port": tarvex_credentials["port"],
             "service_name": tarvex_credentials["service_name"]}
        with connect(u) as c:
            assert one(c, "SELECT 1") == 1
        with pytest.raises(psycopg.OperationalError):
            connect(dict(u, password="wrong"))
    finally:
        tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (user,))


def test_a_wrong_password_is_answered_at_once_and_the_right_one_then_logs_in(tarvex_user,
                                                                            hostile_user):
    """A wrong password (a guess at another user's) is refused at once, holding no server
    connection while anyone waits, and the right one given next logs in at once (a typing
    mistake locks nobody out); so also while another session changes many tables (the server
    then signals every backend to catch up with its catalogue changes)."""
    import threading
    import time
    import vek

    def log_in(u, password):
        t0 = time.monotonic()
        try:
            vek.connect(user=u["user"], password=password, host=u["host"], port=u["port"],
                        service_name=u["service_name"])
        except Exception as e:  # noqa: BLE001 - checked by the caller
            return time.monotonic() - t0, e
        vek.disconnect()
        return time.monotonic() - t0, None

    def guess_then_log_in():
        wrong, error = log_in(hostile_user, "wrong")
        assert error is not None and "password authentication failed" in str(error)
        right, error = log_in(hostile_user, hostile_user["password"])
        assert error is None
        return wrong - right

    for password in ("wrong", tarvex_user["password"]):
        _, error = log_in(hostile_user, password)
        assert error is not None and "password authentication failed" in str(error)
    stop = threading.Event()

    def change_tables():
        with connect(tarvex_user) as c:
            while not stop.is_set():
                c.execute("DO $$ BEGIN FOR i IN 1..50 LOOP "
                          "EXECUTE 'CREATE TABLE churn(a int)'; EXECUTE 'DROP TABLE churn'; "
                          "END LOOP; END $$")
    churn = threading.Thread(target=change_tables)
    churn.start()
    try:
        time.sleep(0.5)
        # a refusal takes no longer than a login (the best of three, on a busy machine)
        assert min(guess_then_log_in() for _ in range(3)) < 0.5
        assert churn.is_alive()
    finally:
        stop.set()
        churn.join()


def test_roles_exist_and_are_not_granted(conn, tarvex_admin, tarvex_user):
    r = rows(tarvex_admin, "SELECT rolname, rolcanlogin FROM pg_roles "
                           "WHERE rolname IN ('ZEQADMIN', 'VEK_DEVELOPER') ORDER BY 1")
    assert r == [("VEK_DEVELOPER", False), ("ZEQADMIN", False)]
    q = ('SELECT 1 FROM "USER_ROLE_PRIVS" '
         "WHERE \"GRANTED_ROLE\" IN ('ZEQADMIN', 'VEK_DEVELOPER')")
    assert rows(conn, q) == []
    tarvex_admin.execute(f'GRANT "ZEQADMIN" TO "{tarvex_user["user"]}"')
    assert rows(conn, q) == [(1,)]
    assert rows(conn, 'SELECT "USERNAME", "GRANTED_ROLE", "ADMIN_OPTION" FROM "USER_ROLE_PRIVS"') \
        == [(tarvex_user["user"], "ZEQADMIN", "NO")]


# ---------------------------------------------------------------- catalog views

ALL_TYPES = ('CREATE TABLE "T1" ("N" numeric, "N52" numeric(5,2), "D" float8, "F" float4, '
             '"V" varchar(20), "C" char(3), "R" bytea, "B" tarvex.blob, "L" tarvex.clob, '
             '"DT" timestamp(0), "TS" timestamp, "BO" boolean, "TX" text NOT NULL)')

EXPECTED_COLUMNS = [
    ("N", "NUMBER", 22, None, None, "Y", 1),
    ("N52", "NUMBER", 22, 5, 2, "Y", 2),
    ("D", "BINARY_DOUBLE", 8, None, None, "Y", 3),
    ("F", "BINARY_FLOAT", 4, None, None, "Y", 4),
    ("V", "VARCHAR2", 20, None, None, "Y", 5),
    ("C", "CHAR", 3, None, None, "Y", 6),
    ("R", "RAW", 2000, None, None, "Y", 7),
    ("B", "BLOB", 4000, None, None, "Y", 8),
    ("L", "CLOB", 4000, None, None, "Y", 9),
    ("DT", "DATE", 7, None, None, "Y", 10),
    ("TS", "TIMESTAMP(6)", 11, None, 6, "Y", 11),
    ("BO", "BOOLEAN", 1, None, None, "Y", 12),
    ("TX", "VARCHAR2", 4000, None, None, "N", 13),
]


def test_catalog_tables_views_columns(conn, tarvex_user):
    u = tarvex_user["user"]
    conn.execute(ALL_TYPES)
    conn.execute('CREATE VIEW "V1" AS SELECT "N", "V", "B" FROM "T1"')
    conn.execute('CREATE TABLE "lower" ("x" numeric)')
    assert rows(conn, 'SELECT "OWNER", "TABLE_NAME" FROM "ALL_TABLES" WHERE "OWNER" = %s '
                      'ORDER BY 2', (u,)) == [(u, "T1"), (u, "lower")]
    assert one(conn, 'SELECT count(1) FROM "ALL_TABLES" WHERE "OWNER" = %s AND "TABLE_NAME" = %s',
               (u, "T1")) == 1
    assert one(conn, 'SELECT count(1) FROM "ALL_TABLES" WHERE "OWNER" = %s AND "TABLE_NAME" = %s',
               (u, "V1")) == 0
    assert rows(conn, 'SELECT "TABLE_NAME" FROM "USER_TABLES" ORDER BY 1') == [("T1",), ("lower",)]
    v = rows(conn, 'SELECT "OWNER", "VIEW_NAME", "TEXT" FROM "ALL_VIEWS" WHERE "OWNER" = %s', (u,))
    assert len(v) == 1 and v[0][:2] == (u, "V1") and '"T1"' in v[0][2]
    assert rows(conn, 'SELECT "VIEW_NAME" FROM "USER_VIEWS"') == [("V1",)]
    cols = rows(conn, 'SELECT "COLUMN_NAME", "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", '
                      '"DATA_SCALE", "NULLABLE", "COLUMN_ID" FROM "USER_TAB_COLUMNS" '
                      'WHERE "TABLE_NAME" = %s ORDER BY "COLUMN_ID"', ("T1",))
    assert cols == EXPECTED_COLUMNS
    allcols = rows(conn, 'SELECT "COLUMN_NAME", "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION", '
                         '"DATA_SCALE", "NULLABLE", "COLUMN_ID" FROM "ALL_TAB_COLUMNS" '
                         'WHERE "OWNER" = %s AND "TABLE_NAME" = %s ORDER BY "COLUMN_ID"', (u, "T1"))
    assert allcols == EXPECTED_COLUMNS
    # views have columns too, and they count
    assert one(conn, """select count(*) from "USER_TAB_COLUMNS" where "TABLE_NAME" = 'V1'""") == 3
    assert rows(conn, 'SELECT "COLUMN_NAME", "DATA_TYPE" FROM "USER_TAB_COLUMNS" '
                      'WHERE "TABLE_NAME" = %s ORDER BY "COLUMN_ID"', ("V1",)) \
        == [("N", "NUMBER"), ("V", "VARCHAR2"), ("B", "BLOB")]
    # column ids stay dense after a column is dropped
    conn.execute('ALTER TABLE "T1" DROP COLUMN "D"')
    assert one(conn, 'SELECT max("COLUMN_ID") FROM "USER_TAB_COLUMNS" WHERE "TABLE_NAME" = %s',
               ("T1",)) == 12
    # the name-pattern query that sync sends
    assert rows(conn, 'SELECT "TABLE_NAME" FROM "ALL_TABLES" WHERE "OWNER" = %s AND '
                      "REGEXP_LIKE(\"TABLE_NAME\", %s) AND NOT REGEXP_LIKE(\"TABLE_NAME\", '^QEN\\$')",
                (u, "^T")) == [("T1",)]


def test_catalog_types_of_function_results(conn):
    conn.execute('CREATE TABLE "T2" AS SELECT to_blob(%s::bytea) "B", to_clob(%s) "C", '
                 '"DBMS_LOB"."SUBSTR"(to_blob(%s::bytea)) "R", qzr_hash(%s, 10) "H", '
                 'nanvl(1.5::float8, null) "D"', (b"\x01", "x", b"\x02", "k"))
    assert rows(conn, 'SELECT "COLUMN_NAME", "DATA_TYPE" FROM "USER_TAB_COLUMNS" '
                      'WHERE "TABLE_NAME" = %s ORDER BY "COLUMN_ID"', ("T2",)) == [
        ("B", "BLOB"), ("C", "CLOB"), ("R", "RAW"), ("H", "NUMBER"), ("D", "BINARY_DOUBLE")]


def test_catalog_shows_nothing_of_other_users(conn, tarvex_user, other_user):
    me, other = tarvex_user["user"], other_user["user"]
    with connect(other_user) as oc:
        oc.execute('CREATE TABLE "SECRET" ("A" numeric)')
        oc.execute('CREATE VIEW "SECRETV" AS SELECT * FROM "SECRET"')
        oc.execute('CREATE PROCEDURE "MYPROC"() LANGUAGE sql AS $$ SELECT 1 $$')
        for view in ("ALL_TABLES", "ALL_VIEWS", "ALL_TAB_COLUMNS", "ALL_OBJECTS",
                     "ALL_PROCEDURES"):
            assert one(conn, f'SELECT count(*) FROM "{view}" WHERE "OWNER" = %s', (other,)) == 0
        for view in ("USER_TABLES", "USER_VIEWS", "USER_TAB_COLUMNS", "USER_OBJECTS"):
            assert one(conn, f'SELECT count(*) FROM "{view}"') == 0
        assert one(oc, 'SELECT count(*) FROM "USER_PROCEDURES" WHERE "OBJECT_NAME" = %s',
                   ("MYPROC",)) == 1
        # a read grant makes the table visible in ALL_ views, never in USER_ views
        oc.execute(f'GRANT USAGE ON SCHEMA "{other}" TO "{me}"')
        oc.execute(f'GRANT SELECT ON "SECRET" TO "{me}"')
        assert rows(conn, 'SELECT "OWNER", "TABLE_NAME" FROM "ALL_TABLES" WHERE "OWNER" = %s',
                    (other,)) == [(other, "SECRET")]
        assert one(conn, 'SELECT count(*) FROM "ALL_TAB_COLUMNS" WHERE "OWNER" = %s',
                   (other,)) == 1
        assert one(conn, 'SELECT count(*) FROM "ALL_VIEWS" WHERE "OWNER" = %s', (other,)) == 0
        assert one(conn, 'SELECT count(*) FROM "USER_TABLES"') == 0


def test_all_procedures_probe_and_packages(conn):
    # check_embed's probe
    r = rows(conn, "select \"OBJECT_NAME\" from \"ALL_PROCEDURES\" where \"OWNER\" = 'ZEQSYS' "
                   "and \"OBJECT_NAME\" like 'ZEQ%EVAL'")
    assert len(r) >= 1
    got = set(rows(conn, 'SELECT "OWNER", "OBJECT_NAME", "PROCEDURE_NAME", "OBJECT_TYPE" '
                         'FROM "ALL_PROCEDURES"'))
    assert ("ZEQSYS", "ZEQGRANT", None, "PROCEDURE") in got
    assert ("ZEQSYS", "ZEQREVOKE", None, "PROCEDURE") in got
    assert ("SYS", "DBMS_LOB", "SUBSTR", "PACKAGE") in got
    assert ("SYS", "DBMS_LOB", None, "PACKAGE") in got
    assert ("SYS", "DBMS_RANDOM", "RANDOM", "PACKAGE") in got
    assert ("SYS", "UTL_RAW", "LENGTH", "PACKAGE") in got
    # the probe finds the engine itself
    assert ("ZEQSYS", "ZEQ$EVAL", None, "FUNCTION") in got


def test_user_mining_models(conn, other_user):
    assert rows(conn, 'select "MODEL_NAME" from "USER_MINING_MODELS"') == []
    conn.execute("INSERT INTO tarvex.mining_models (model_name, mining_function, algorithm) "
                 "VALUES ('M1', 'CLASSIFICATION', 'ALGO_DECISION_TREE')")
    r = rows(conn, 'SELECT "MODEL_NAME", "MINING_FUNCTION", "ALGORITHM", "CREATION_DATE" '
                   'FROM "USER_MINING_MODELS"')
    assert [x[:3] for x in r] == [("M1", "CLASSIFICATION", "ALGO_DECISION_TREE")]
    assert r[0][3] is not None
    assert rows(conn, """select "MODEL_NAME" from "USER_MINING_MODELS" where "MODEL_NAME" = 'M1'""")
    with connect(other_user) as oc:
        assert rows(oc, 'SELECT * FROM "USER_MINING_MODELS"') == []
        assert rows(oc, "SELECT * FROM tarvex.mining_models") == []
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            oc.execute("INSERT INTO tarvex.mining_models (owner, model_name, mining_function, "
                       "algorithm) VALUES (%s, 'M2', 'X', 'Y')", (conn.info.user,))


# ---------------------------------------------------------------- functions

def test_qzr_hash_range_determinism_and_nulls(conn, tarvex_admin):
    r = rows(conn, "SELECT qzr_hash(i::text, 9) FROM generate_series(1, 2000) i")
    vals = [x[0] for x in r]
    assert min(vals) == 0 and max(vals) == 9          # 0..max_bucket inclusive, all reached
    again = [x[0] for x in rows(tarvex_admin, "SELECT tarvex.qzr_hash(i::text, 9) "
                                              "FROM generate_series(1, 2000) i")]
    assert vals == again                               # deterministic across sessions
    seeded = [x[0] for x in rows(conn, "SELECT qzr_hash(i::text, 9, 12345) "
                                       "FROM generate_series(1, 2000) i")]
    assert seeded != vals                              # the seed changes the hash
    assert one(conn, "SELECT qzr_hash('abc', 0)") == 0
    big = one(conn, "SELECT max(qzr_hash(i::text)) FROM generate_series(1, 1000) i")
    assert 2 ** 31 < big <= 4294967295                  # default max bucket 2^32 - 1
    assert one(conn, "SELECT qzr_hash(NULL::text, 10)") is None
    assert one(conn, "SELECT qzr_hash(NULL, 10)") is None
    assert one(conn, "SELECT qzr_hash('a', 10, NULL)") is None
    assert one(conn, "SELECT qzr_hash('a', NULL)") is None
    with pytest.raises(psycopg.errors.DivisionByZero):
        conn.execute("SELECT qzr_hash('a', -1)")
    # any type; numbers by value; nested as the stratified split writes it
    assert one(conn, "SELECT qzr_hash(1.50, 100) = qzr_hash(1.5, 100)") is True
    assert one(conn, "SELECT qzr_hash(3, 100) = qzr_hash(3.0, 100) AND "
                     "qzr_hash(3::bigint, 100) = qzr_hash('3', 100)") is True
    assert one(conn, "SELECT qzr_hash(%s::bytea, 100) BETWEEN 0 AND 100", (b"\x00\xff",)) is True
    assert one(conn, "SELECT qzr_hash(now()::date, 100) BETWEEN 0 AND 100") is True
    assert one(conn, "SELECT qzr_hash('a' || 'b', 1000, qzr_hash('s', 1000, 12345)) "
                     "BETWEEN 0 AND 1000") is True
    assert isinstance(one(conn, "SELECT qzr_hash(%s, %s, %s)", ("x", 1000, 5)), int)


@pytest.mark.parametrize("max_bucket", ["0", "1", "2", "9", "0.6", "1.5", "199999", "4294967295",
                                        "4294967295.4", "1e15", "4611686018427387902",
                                        "4611686018427387903", "9e18"])
def test_qzr_hash_equals_the_hash_reduced_in_numeric(conn, max_bucket):
    # the reduction in 64-bit integers against (h + 2^63) mod (max_bucket + 1) in numeric
    for seed in ("0", "7", "-3", "123456789012"):
        differ = one(conn, "SELECT count(*) FILTER (WHERE qzr_hash(g::text, %s::numeric, %s::numeric) "
                           "IS DISTINCT FROM ((hashtextextended(g::text, round(%s::numeric)::bigint)::numeric "
                           "+ 9223372036854775808) %% (round(%s::numeric) + 1))::bigint) "
                           "FROM generate_series(1, 3000) g", (max_bucket, seed, seed, max_bucket))
        assert differ == 0, (max_bucket, seed)


def test_qzr_hash_kfold_balance(conn):
    n, k = 5000, 5
    r = rows(conn, "SELECT qzr_hash(i::text || 'x', %s, 12345) FROM generate_series(1, %s) i",
             (n, n))
    size, rem = divmod(n, k)
    lows = [i * size + min(i, rem) for i in range(k)] + [n]
    counts = Counter()
    for (h,) in r:
        for i in range(k):
            if lows[i] <= h < lows[i + 1]:
                counts[i] += 1
    for i in range(k):
        assert abs(counts[i] - n / k) < 0.1 * n / k, counts


def test_nvl_nvl2_nanvl(conn):
    assert one(conn, "SELECT nvl(NULL::numeric, 0)") == 0
    assert one(conn, "SELECT nvl(2::numeric, 0)") == 2
    assert one(conn, "SELECT nvl(NULL, 'x')") == "x"
    assert one(conn, "SELECT nvl(NULL::text, 0)") == "0"
    nan = one(conn, "SELECT nvl(NULL::numeric, 'NaN'::float8)")
    assert nan != nan                                   # NULL of a number becomes NaN
    assert one(conn, "SELECT nvl2(NULL, 0, 1)") == 1
    assert one(conn, "SELECT nvl2(5.0, 0, 1)") == 0
    assert one(conn, "SELECT nvl2('a', 'y', 'n')") == "y"
    assert one(conn, "SELECT nanvl('NaN'::float8, NULL)") is None
    assert one(conn, "SELECT nanvl(1.5::float8, NULL)") == 1.5
    assert one(conn, "SELECT nanvl(NULL::float8, 0)") is None
    assert one(conn, "SELECT nanvl('NaN'::float4, 0)") == 0
    assert one(conn, "SELECT nanvl(3::numeric, NULL)") == 3
    v = one(conn, "SELECT to_binary_double('NaN')")
    assert v != v
    assert one(conn, "SELECT to_binary_double('-INF')") == float("-inf")


def test_stats_mode(conn):
    conn.execute('CREATE TABLE "M" ("A" numeric, "S" varchar(5), "D" float8)')
    conn.execute("""INSERT INTO "M" VALUES (1, 'a', 1.5), (2, 'b', 1.5), (2, 'b', NULL),
                    (NULL, NULL, NULL), (NULL, NULL, 2.5), (3, 'c', NULL)""")
    assert rows(conn, 'SELECT stats_mode("A"), stats_mode("S"), stats_mode("D") FROM "M"') \
        == [(2, "b", 1.5)]
    assert one(conn, 'SELECT stats_mode("A") FROM "M" WHERE false') is None
    assert rows(conn, 'SELECT "S", stats_mode("A") FROM "M" WHERE "S" IS NOT NULL '
                      'GROUP BY "S" ORDER BY 1') == [("a", 1), ("b", 2), ("c", 3)]


def test_lob_and_raw_functions(conn):
    conn.execute('CREATE TABLE "L" ("B" tarvex.blob, "C" tarvex.clob, "R" bytea)')
    conn.execute('INSERT INTO "L" VALUES (to_blob(%s), to_clob(%s), hextoraw(%s))',
                 (b"\x01\x02\x03\x04\x05", "hello world", "0A0B0C"))
    r = rows(conn, 'SELECT "DBMS_LOB"."SUBSTR"("B"), "DBMS_LOB"."SUBSTR"("B", 2, 3), '
                   '"DBMS_LOB"."SUBSTR"("C", 5), "DBMS_LOB"."SUBSTR"("C", 5, 7), '
                   '"DBMS_LOB"."GETLENGTH"("B"), "DBMS_LOB"."GETLENGTH"("C"), '
                   '"UTL_RAW"."LENGTH"("R"), "R", rawtohex("R") FROM "L"')
    assert r == [(b"\x01\x02\x03\x04\x05", b"\x03\x04", "hello", "world", 5, 11, 3,
                  b"\x0a\x0b\x0c", "0A0B0C")]
    assert one(conn, 'SELECT "DBMS_LOB"."SUBSTR"("B", 0) FROM "L"') is None
    assert one(conn, 'SELECT "DBMS_LOB"."GETLENGTH"(NULL::tarvex.blob)') is None
    assert one(conn, "SELECT hextoraw('ABC')") == b"\x0a\xbc"


def test_regexp_like_and_sys_context(conn, tarvex_user):
    assert one(conn, "SELECT regexp_like('QEN$ABC', '^QEN\\$')") is True
    assert one(conn, "SELECT regexp_like('ABC', '^QEN\\$')") is False
    assert one(conn, "SELECT regexp_like('abc', 'B', 'i')") is True
    assert one(conn, "SELECT sys_context('USERENV', 'SID') = pg_backend_pid()::text") is True
    assert one(conn, "SELECT sys_context('userenv', 'sessionid')") == str(conn.info.backend_pid)
    assert one(conn, "SELECT sys_context('USERENV', 'CURRENT_SCHEMA')") == tarvex_user["user"]
    assert one(conn, "SELECT sys_context('USERENV', 'SESSION_USER')") == tarvex_user["user"]
    with pytest.raises(psycopg.errors.InvalidParameterValue):
        conn.execute("SELECT sys_context('USERENV', 'NO_SUCH_THING')")


def test_dbms_random(conn):
    vals = [x[0] for x in rows(conn, 'SELECT "DBMS_RANDOM"."RANDOM"() FROM generate_series(1, 2000)')]
    assert all(-2 ** 31 <= v < 2 ** 31 for v in vals)
    assert min(vals) < 0 < max(vals)                    # signed 32-bit integers
    assert len(set(vals)) > 1900
    conn.execute('CALL "DBMS_RANDOM"."SEED"(42)')
    a = rows(conn, 'SELECT "DBMS_RANDOM"."RANDOM"() FROM generate_series(1, 5)')
    conn.execute('CALL "DBMS_RANDOM"."SEED"(42)')
    assert rows(conn, 'SELECT "DBMS_RANDOM"."RANDOM"() FROM generate_series(1, 5)') == a
    v = one(conn, 'SELECT "DBMS_RANDOM"."VALUE"()')
    assert 0 <= v < 1


# ---------------------------------------------------------------- session references

def registered(c):
    return rows(c, "SELECT session_id, object_schema, object_name, object_type, drop_option "
                   "FROM tarvex.session_objects ORDER BY seq")


def exists(c, schema, name):
    return one(c, "SELECT to_regclass(format('%%I.%%I', %s::text, %s::text)) IS NOT NULL",
               (schema, name))


def test_session_reference_register_and_drop(conn, tarvex_user):
    u = tarvex_user["user"]
    sid = one(conn, "SELECT sys_context('USERENV', 'SID')")
    conn.execute('CREATE TABLE "QEN$T1" ("A" numeric)')
    conn.execute('CREATE VIEW "QEN$V1" AS SELECT * FROM "QEN$T1"')
    # the session id bound as text and as a number
    conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                 (sid, "QEN$T1", "table", "purge", u))
    conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                 (int(sid), "QEN$V1", "view", "purge", u))
    # registering again is no error and no second row
    conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                 (sid, "QEN$V1", "view", "purge", u))
    assert registered(conn) == [(int(sid), u, "QEN$T1", "table", "purge"),
                                (int(sid), u, "QEN$V1", "view", "purge")]
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)', (sid, "QEN$V1", "view", u))
    assert not exists(conn, u, "QEN$V1") and exists(conn, u, "QEN$T1")
    assert registered(conn) == [(int(sid), u, "QEN$T1", "table", "purge")]
    # the object is already gone: no error
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)', (sid, "QEN$V1", "view", u))
    conn.execute('DROP TABLE "QEN$T1"')
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)', (int(sid), "QEN$T1", "table", u))
    assert registered(conn) == []


def test_session_reference_whole_session_clean_up(conn, tarvex_user):
    u = tarvex_user["user"]
    sid = one(conn, "SELECT sys_context('USERENV', 'SID')")
    conn.execute('CREATE TABLE "QEN$T1" ("A" numeric)')
    conn.execute('CREATE TABLE "QEN$T2" ("A" numeric)')
    conn.execute('CREATE VIEW "QEN$V1" AS SELECT * FROM "QEN$T1"')
    conn.execute('CREATE TABLE "KEEP" ("A" numeric)')
    conn.execute("INSERT INTO tarvex.zeq_scripts (name, script) VALUES ('QEN$S1', 'x')")
    conn.execute('CREATE FUNCTION "QEN$F1"() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$')
    for name, kind, opt in (("QEN$T1", "table", "purge"), ("QEN$T2", "table", "purge"),
                            ("QEN$V1", "view", "purge"), ("QEN$S1", "zeqScript", " "),
                            ("QEN$F1", "function", " "), ("QEN$GONE", "table", "purge")):
        conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                     (sid, name, kind, opt, u))
    # in a transaction, as the driver runs "begin ...; commit; end;"
    with connect(tarvex_user, autocommit=False) as c2:
        c2.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (sid,))
        c2.commit()
    for name in ("QEN$T1", "QEN$T2", "QEN$V1"):
        assert not exists(conn, u, name), name
    assert exists(conn, u, "KEEP")
    # (other tests of this user may keep scripts of their own meanwhile)
    assert ("QEN$S1",) not in rows(conn, "SELECT name FROM tarvex.zeq_scripts")
    assert one(conn, """SELECT count(*) FROM pg_proc WHERE proname = 'QEN$F1'""") == 0
    assert [r for r in registered(conn) if str(r[0]) == str(sid)] == []
    # nothing registered: no error
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (int(sid),))


def test_session_reference_other_users_object_untouched(conn, tarvex_user, other_user):
    me, other = tarvex_user["user"], other_user["user"]
    with connect(other_user) as oc:
        oc.execute('CREATE TABLE "THEIRS" ("A" numeric)')
        oc.execute(f'GRANT USAGE ON SCHEMA "{other}" TO "{me}"')
        osid = one(oc, "SELECT sys_context('USERENV', 'SID')")
        oc.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                   (osid, "THEIRS", "table", "purge", other))
        sid = one(conn, "SELECT sys_context('USERENV', 'SID')")
        # the other user's registrations are invisible and cannot be removed
        assert registered(conn) == []
        conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (osid,))
        assert exists(oc, other, "THEIRS")
        assert len(registered(oc)) == 1
        # registering another user's table and dropping it fails for lack of rights
        conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                     (sid, "THEIRS", "table", "purge", other))
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)',
                         (sid, "THEIRS", "table", other))
        conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (sid,))   # warns, goes on
        assert exists(oc, other, "THEIRS")


def test_session_reference_kept_while_another_session_holds_it(conn, tarvex_user):
    u = tarvex_user["user"]
    sid = one(conn, "SELECT sys_context('USERENV', 'SID')")
    conn.execute('CREATE TABLE "QEN$SHARED" ("A" numeric)')
    conn.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                 (sid, "QEN$SHARED", "table", "purge", u))
    with connect(tarvex_user) as c2:
        sid2 = one(c2, "SELECT sys_context('USERENV', 'SID')")
        c2.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                   (sid2, "QEN$SHARED", "table", "purge", u))
        c2.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (sid2,))
        assert exists(conn, u, "QEN$SHARED")       # the first session still holds it
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)',
                 (sid, "QEN$SHARED", "table", u))
    assert not exists(conn, u, "QEN$SHARED")


def test_session_reference_of_ended_session_is_cleaned(conn, tarvex_user):
    u = tarvex_user["user"]
    with connect(tarvex_user) as c2:
        sid2 = one(c2, "SELECT sys_context('USERENV', 'SID')")
        c2.execute('CREATE TABLE "QEN$ORPHAN" ("A" numeric)')
        c2.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                   (sid2, "QEN$ORPHAN", "table", "purge", u))
    import time
    for _ in range(50):
        if not one(conn, "SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (int(sid2),)):
            break
        time.sleep(0.05)
    conn.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (one(conn, "SELECT pg_backend_pid()"),))
    assert not exists(conn, u, "QEN$ORPHAN")
    assert registered(conn) == []



def test_whole_session_clean_up_waits_a_few_seconds_for_a_lock_and_leaves_the_rest_to_the_sweeper(
        conn, tarvex_user, tarvex_credentials):
    """A table that another session holds locked does not hold the clean-up a client runs as it
    disconnects: the call waits about 3 s in all for locks, drops what it can, and leaves the
    locked table registered; once the session has ended and the lock is let go, the sweeper
    drops it."""
    import threading
    import time
    u = tarvex_user["user"]
    c = connect(tarvex_user)
    sid = one(c, "SELECT sys_context('USERENV', 'SID')")
    for name in ("QEN$LOCKED", "QEN$FREE1", "QEN$FREE2"):
        c.execute(f'CREATE TABLE "{name}" ("A" numeric)')
        c.execute('CALL "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                  (sid, name, "table", "purge", u))
    holder = _admin(tarvex_credentials, autocommit=False)
    holder.execute(f'LOCK TABLE "{u}"."QEN$LOCKED" IN ACCESS SHARE MODE')
    took, errors = [], []

    def clean_up():
        t0 = time.monotonic()
        try:
            with connect(tarvex_user, autocommit=False) as c2:   # as the driver runs the block
                c2.execute('CALL "ZEQ$DELETEULKREFDBOBJECT"(%s)', (sid,))
                c2.commit()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        took.append(time.monotonic() - t0)
    try:
        t = threading.Thread(target=clean_up)
        t.start()
        t.join(20)
        assert took and took[0] < 6.0, took
        assert errors == []
        assert not exists(conn, u, "QEN$FREE1") and not exists(conn, u, "QEN$FREE2")
        assert exists(conn, u, "QEN$LOCKED")
        assert [r[2] for r in registered(conn) if str(r[0]) == str(sid)] == ["QEN$LOCKED"]
        c.close()                          # the session ends, the lock is let go
        holder.rollback()
        for _ in range(100):
            if not exists(conn, u, "QEN$LOCKED"):
                break
            time.sleep(0.2)
        assert not exists(conn, u, "QEN$LOCKED")
        assert [r for r in registered(conn) if str(r[0]) == str(sid)] == []
    finally:
        holder.rollback()
        holder.close()
        t.join(60)


# ---------------------------------------------------------------- grants

def test_grants_are_real_and_listed(conn, tarvex_user, other_user):
    me, other = tarvex_user["user"], other_user["user"]
    conn.execute("INSERT INTO tarvex.zeq_scripts (name, script) VALUES ('s1', 'def f(): 1')")
    conn.execute("INSERT INTO tarvex.zeq_datastores (name, description) VALUES ('ds1', 'd')")
    with connect(other_user) as oc:
        def visible():
            return (rows(oc, 'SELECT "OWNER", "NAME" FROM "ALL_ZEQ_SCRIPTS"'),
                    rows(oc, 'SELECT "DSOWNER", "DSNAME" FROM "ALL_ZEQ_DATASTORES"'))
        assert visible() == ([], [])
        # to everyone
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("s1", "zeqscript"))
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("s1", "zeqscript"))   # twice: one row
        assert rows(conn, 'SELECT "NAME", "GRANTEE" FROM "USER_ZEQ_SCRIPT_PRIVS"') \
            == [("s1", "PUBLIC")]
        assert visible() == ([(me, "s1")], [])
        # to one user, name folded to upper case
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s, %s)', ("ds1", "datastore", other.lower()))
        assert rows(conn, 'SELECT "DSNAME", "GRANTEE" FROM "USER_ZEQ_DATASTORE_PRIVS"') \
            == [("ds1", other)]
        assert visible() == ([(me, "s1")], [(me, "ds1")])
        # the grantee cannot change what it reads
        oc.execute("UPDATE tarvex.zeq_scripts SET script = 'evil'")
        assert one(conn, "SELECT script FROM tarvex.zeq_scripts") == "def f(): 1"
        # revokes
        conn.execute('CALL "ZEQSYS"."ZEQREVOKE"(%s, %s)', ("s1", "zeqscript"))
        conn.execute('CALL "ZEQSYS"."ZEQREVOKE"(%s, %s, %s)', ("ds1", "datastore", f'"{other}"'))
        assert visible() == ([], [])
        assert rows(conn, 'SELECT * FROM "USER_ZEQ_SCRIPT_PRIVS"') == []
        assert rows(conn, 'SELECT * FROM "USER_ZEQ_DATASTORE_PRIVS"') == []
        # the grantee cannot grant the owner's objects
        with pytest.raises(psycopg.errors.UndefinedObject):
            oc.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("s1", "zeqscript"))


def test_grant_errors(conn, tarvex_user):
    with pytest.raises(psycopg.errors.UndefinedObject):
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("nosuch", "datastore"))
    with pytest.raises(psycopg.errors.UndefinedObject):
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("nosuch", "zeqscript"))
    conn.execute("INSERT INTO tarvex.zeq_datastores (name) VALUES ('ds1')")
    with pytest.raises(psycopg.errors.UndefinedObject):
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s, %s)', ("ds1", "datastore", "NO_SUCH_USER"))
    with pytest.raises(psycopg.errors.InvalidParameterValue):
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s)', ("ds1", "table"))
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        conn.execute('CALL "ZEQSYS"."ZEQGRANT"(%s, %s, %s)', ("ds1", "datastore",
                                                             tarvex_user["user"]))
