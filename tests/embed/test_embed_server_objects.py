"""Server objects of embedded execution with two users at once, one of them hostile: the
registries of generated packages and functions, drops on a user's behalf, the run indexes
of index runs and the clean-up of sessions that ended without one; and values that must
cross a server run unchanged."""
import datetime
import os
import secrets
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import cx_Tarvex as cx
from _embed_tables import engine, session, user_objects  # noqa: F401
from vek.core import util as ut  # noqa: E402

import vek  # noqa: E402
from vek.core import methods as mt  # noqa: E402


def dsn(u):
    return "%(host)s:%(port)s/%(service_name)s" % u


@pytest.fixture
def other(hostile_user, tarvex_admin):
    """A second login holding ZEQADMIN: {"user", "password", host...}."""
    tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % hostile_user["user"])
    return hostile_user


def login(u):
    return cx.connect(user=u["user"], password=u["password"], dsn=dsn(u))


def raw(u):
    """A plain PostgreSQL session of the user: what a hostile user may send as it stands."""
    import psycopg
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


def rows(cur, sql, binds=()):
    cur.execute(sql, binds)
    return cur.fetchall()


# ---------------------------------------------------------------- registries

def test_no_registry_row_names_another_users_schema(engine, other):
    """B can neither take a name in A's schema (which would make A's package fail and tell B
    which names A has) nor see A's rows."""
    a = engine["user"]
    b = raw(other)
    for sql in ["insert into tarvex.zeq_packages (owner, schema, name, fields) "
                "values (current_user, '%s', 'P1', '[]')" % a,
                "insert into tarvex.zeq_functions (owner, schema, name, pkg_schema, pkg_name, "
                "partition_cols, order_kind, order_cols, impl) values (current_user, '%s', 'F1', '%s', "
                "'P1', '[]', 'none', '[]', 'x')" % (a, a)]:
        with pytest.raises(Exception, match="row-level security"):
            b.execute(sql)
    cur = mt.cursor()
    cur.execute('create package P1 as  type rec is record ( "A" NUMBER);  type cur is ref '
                'cursor return rec;  end P1;')
    cur.execute('create function F1 (inp_cur P1.cur,  par_cur sys_refcursor, out_qry varchar2,'
                '  grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet pipelined '
                'parallel_enable (partition inp_cur by hash ("A")) cluster inp_cur by ("A") '
                'using zeqsys.zeq$GroupEvalImpl_in; ')
    assert user_objects(engine["admin"], a)["packages"] == ["P1"]
    for t in ("zeq_packages", "zeq_functions"):
        assert b.execute("select count(*) from tarvex.%s where schema = %%s" % t,
                         (a,)).fetchone() == (0,)
    # and a group run of A goes on (all columns numeric: each group comes as one array)
    df = mt.push(pd.DataFrame({"K": [1, 2, 1], "V": [1.0, 2.0, 3.0]}))
    got = vek.group_apply(df, df["K"], lambda d: float(d[:, 1].sum())).pull()
    assert {str(k): v for k, v in got.items()} == {"1": 4.0, "2": 2.0}


# ---------------------------------------------------------------- drops

def test_clean_up_never_drops_another_users_objects(engine, other):
    """B's clean-up of its own table leaves A's view over it (and so the table): drops on a
    user's behalf take the user's own dependants only."""
    a = engine["user"]
    bcon = login(other)
    b = bcon.cursor()
    b.execute("create table T (X number)")
    b.execute("insert into T values (1)")
    b.execute("commit")
    b.execute("create view BV as select * from T")
    b.execute('grant select on T to "%s"' % a)
    engine["admin"].execute('grant usage on schema "%s" to "%s"' % (other["user"], a))
    cur = mt.cursor()
    cur.execute('create view AV as select * from "%s".T' % other["user"])
    sid = bcon.session_id
    b.execute("begin zeq$AddPySessionRefDBObj(:1, 'T', 'table', ' '); end;", [sid])
    b.execute("commit")
    b.execute("begin zeq$DeleteULKRefDBObject(:1); end;", [sid])
    b.execute("commit")
    assert rows(cur, "select * from AV") == [(1,)]
    bp = raw(other)
    with pytest.raises(Exception, match='objects of other users depend on it: view "%s"."AV"'
                       % a):
        bp.execute("select tarvex.drop_object(current_user, 'T', 'table', 'CASCADE')")
    assert "AV" in user_objects(engine["admin"], a)["relations"]
    # without another user's dependant, the drop takes the owner's own view along
    cur.execute("drop view AV")
    assert bp.execute("select tarvex.drop_object(current_user, 'T', 'table', ' ')"
                      ).fetchone() == (True,)
    assert user_objects(engine["admin"], other["user"])["relations"] == []


def _points():
    return mt.push(pd.DataFrame({"ID": list(range(1, 21)),
                                 "X": [float(i % 4) for i in range(20)],
                                 "Y": [float(i % 3) for i in range(20)]}))


def _models(admin, user):
    return sorted(r[0] for r in admin.execute(
        "select model_name from tarvex.mining_models where owner = %s", (user,)).fetchall())


def test_dropping_a_model_never_drops_another_users_objects(engine, other):
    """B's view over a detail table of A's model keeps the model: a drop by name, A's
    session clean-up and the sweeper refuse (naming B's view) or report and go on, and leave
    B's view and A's model as they were; without B's view the model goes."""
    admin, a, b = engine["admin"], engine["user"], other["user"]
    pts = _points()
    named = vek.km(2).fit(pts, "M1", "ID")
    generated = vek.km(2).fit(pts, None, "ID")
    gen = generated._model_name
    cur = mt.cursor()
    cur.execute('grant usage on schema "%s" to "%s"' % (a, b))
    for m in ("M1", gen):
        cur.execute('grant select on "DM$VG%s" to "%s"' % (m, b))
    bcur = login(other).cursor()
    bcur.execute('create view BV as select * from "%s"."DM$VGM1"' % a)
    bcur.execute('create view BG as select * from "%s"."DM$VG%s"' % (a, gen))
    with pytest.raises(cx.DatabaseError, match='cannot drop model M1: objects of other users '
                       'depend on its details: view "%s"."BV" of %s' % (b, b)):
        vek.drop(model="M1")
    # a second session of A registers M1 and a table, and ends without its clean-up: the
    # sweeper drops the table and leaves M1
    con = raw(engine)
    con.execute('create table "QEN$SWEPT" ("A" numeric)')
    for name, kind in (("QEN$SWEPT", "table"), ("M1", "model")):
        con.execute('call "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s)',
                    (con.info.backend_pid, name, kind, " "))
    pid = con.info.backend_pid
    con.close()
    assert wait_for(lambda: not registered(admin, pid), 30)
    assert "QEN$SWEPT" not in user_objects(admin, a)["relations"]
    # A's own clean-up takes its pushed table and views and leaves the generated model
    mt.disconnect()
    assert _models(admin, a) == sorted(["M1", gen])
    left = user_objects(admin, a)
    assert {"DM$VGM1", "DM$VG" + gen} <= set(left["relations"])
    assert [t for t in left["relations"] if not t.startswith("DM$")] == []
    assert left["references"] == []
    for view in ("BV", "BG"):
        assert rows(bcur, "select count(*) from " + view)[0][0] > 0
    # without another user's view the drops go ahead, B's other objects untouched
    mt.connect(user=a, password=engine["password"], host=engine["host"], port=engine["port"],
               service_name=engine["service_name"])
    bcur.execute("drop view BV")
    vek.drop(model="M1")
    assert _models(admin, a) == [gen]
    assert rows(bcur, "select count(*) from BG")[0][0] > 0
    bcur.execute("drop view BG")
    del named, generated        # the generated model goes with its object
    assert _models(admin, a) == []
    assert rows(bcur, "select count(*) from user_views") == [(0,)]


@pytest.mark.parametrize("name, homonym", [("lowm", "LOWM"), ("a.b", "B")])
def test_the_session_clean_up_drops_exactly_the_registered_model(engine, name, homonym):
    """A model registered under a name in lower case, or holding a period, is the one the
    clean-up drops; a model whose name differs only in case or is a part of it stays."""
    admin, a = engine["admin"], engine["user"]
    pts = _points()
    vek.km(2).fit(pts, '"%s"' % name, "ID")
    vek.km(2).fit(pts, homonym, "ID")
    cur = mt.cursor()
    cur.execute("begin zeq$AddPySessionRefDBObj(:1, :2, 'model', ' '); commit; end;",
                [ut._session(), name])
    mt.disconnect()
    assert _models(admin, a) == [homonym]
    assert not [t for t in user_objects(admin, a)["relations"] if t.endswith(name)]


# ---------------------------------------------------------------- run indexes

def test_run_indexes_need_the_role_and_belong_to_each_user(engine, other, tarvex_user,
                                                           tarvex_admin, tarvex_credentials):
    plain = {"user": "T_N" + secrets.token_hex(6).upper(), "password": secrets.token_urlsafe(18)}
    tarvex_admin.execute("select tarvex.create_user(%s, %s)", (plain["user"], plain["password"]))
    plain.update({k: tarvex_credentials[k] for k in ("host", "port", "service_name")})
    try:
        p = login(plain).cursor()
        with pytest.raises(cx.DatabaseError, match="ZEQADMIN or VEK_DEVELOPER role is required"):
            p.execute("begin zeqForeachUpdate(5); end;")
        with pytest.raises(Exception, match="row-level security"):
            raw(plain).execute("insert into tarvex.zeq_foreach (id) values (1)")
    finally:
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (plain["user"],))
        tarvex_admin.execute("select tarvex.drop_user(%s)", (plain["user"],))
    b = login(other).cursor()
    b.execute("begin zeqForeachUpdate(7); end;")
    b.execute("commit")
    assert rows(b, "select count(*) from zeqForeach where id <= 7") == [(7,)]
    # bounded: past the limit by the procedure or by hand
    with pytest.raises(cx.DatabaseError, match="invalid number of runs"):
        b.execute("begin zeqForeachUpdate(1000001); end;")
    with pytest.raises(Exception, match="row-level security"):
        raw(other).execute("insert into tarvex.zeq_foreach (id) values (5000000)")
    # A sees none of B's, and A's index run sees its own
    cur = mt.cursor()
    assert rows(cur, "select count(*) from zeqForeach") == [(0,)]
    assert sorted(vek.index_apply(3, lambda i: i * 10).pull()) == [10, 20, 30]
    assert rows(cur, "select count(*) from zeqForeach") == [(3,)]


# ---------------------------------------------------------------- ended sessions

CLIENT = """
import sys, time
import pandas as pd
import vek
user, pw, host, port, service = sys.argv[1:6]
vek.connect(user=user, password=pw, host=host, port=int(port), service_name=service)
df = vek.push(pd.DataFrame({"K": [1, 2, 1], "V": [1.0, 2.0, 3.0]}))
def slow(d):
    import time
    time.sleep(6)
    return len(d)
print("running", flush=True)
vek.group_apply(df, df["K"], slow)
"""

HOSTILE = """
import sys, time
import cx_Tarvex as cx
user, pw, dsn, victim, table = sys.argv[1:6]
con = cx.connect(user=user, password=pw, dsn=dsn)
cur = con.cursor()
cur.execute("begin zeq$AddPySessionRefDBObj(:1, :2, 'table', 'CASCADE', :3); end;",
            [con.session_id, table, victim])
cur.execute("commit")
print(con.session_id, flush=True)
time.sleep(600)
"""


def registered(admin, pid):
    return admin.execute("select object_type, object_name from tarvex.session_objects where "
                         "session_id = %s", (pid,)).fetchall()


def wait_for(what, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(0.2)
    return what()


def test_a_killed_clients_objects_are_swept(engine, other, tmp_path):
    """A client killed during a group run leaves a view, a script, a package and a function
    (and its pushed table) registered: the server removes them within seconds, while another
    live session of the same user keeps its own; a hostile user who registered A's table for
    its own session and was killed takes nothing of A's."""
    admin, a = engine["admin"], engine["user"]
    env = dict(os.environ)
    # the live session's own objects: a pushed table and a frame proxy over a group run
    keep = mt.push(pd.DataFrame({"K": [1, 2], "V": [1.0, 2.0]}))
    shaped = vek.group_apply(keep, keep["K"], lambda d: d[:, 1:] * 2,
                             func_value=pd.DataFrame({"V": [1.0]}))
    live_pid = admin.execute("select pid from pg_stat_activity where usename = %s",
                             (a,)).fetchall()
    assert len(live_pid) == 1
    live_pid = live_pid[0][0]
    mine = registered(admin, live_pid)
    assert {k for k, _ in mine} >= {"table", "view", "zeqscript", "function", "package"}

    # the engine ships a function by its source: the client is a script file, as a user's is
    script = tmp_path / "client.py"
    script.write_text(CLIENT)
    client = subprocess.Popen([sys.executable, str(script), a, engine["password"],
                               engine["host"], str(engine["port"]), engine["service_name"]],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    hostile = subprocess.Popen([sys.executable, "-c", HOSTILE, other["user"], other["password"],
                                dsn(other), a, [n for k, n in mine if k == "table"][0]],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def in_engine():
            return admin.execute("select pid from pg_stat_activity where usename = %s and "
                                 "state = 'active' and query like '%%ZEQ$EVAL%%'",
                                 (a,)).fetchall()
        running = wait_for(in_engine, 120)
        assert running, client.stderr.read1().decode() if client.poll() is not None else ""
        dead = running[0][0]
        left = registered(admin, dead)
        assert {k for k, _ in left} >= {"table", "view", "zeqscript", "function", "package"}
        hostile_pid = int(hostile.stdout.readline())
        client.send_signal(signal.SIGKILL)
        hostile.send_signal(signal.SIGKILL)
        client.wait()
        hostile.wait()
        t0 = time.monotonic()
        assert wait_for(lambda: not registered(admin, dead) and not registered(admin, hostile_pid),
                        60)
        assert time.monotonic() - t0 < 60
    finally:
        for p in (client, hostile):
            if p.poll() is None:
                p.kill()
                p.wait()
    objects = user_objects(admin, a)
    gone = {n for _, n in left}
    kept = {n for _, n in mine}
    for kind in ("relations", "functions", "packages", "scripts"):
        assert not gone & set(objects[kind]), kind
    assert kept <= set(objects["relations"] + objects["functions"] + objects["packages"]
                       + objects["scripts"])
    assert sorted(registered(admin, live_pid)) == sorted(mine)
    assert sorted(shaped.pull()["V"]) == [2.0, 4.0]


PUSHER = """
import sys, time
import pandas as pd
import vek
user, pw, host, port, service = sys.argv[1:6]
vek.connect(user=user, password=pw, host=host, port=int(port), service_name=service)
df = vek.push(pd.DataFrame({"K": [1, 2]}))
print("pushed", flush=True)
time.sleep(600)
"""


def _sweeper_pid():
    path = "/var/run/postgresql/vek-sweeper-%s.pid" % os.environ.get("VEK_CLUSTER", "vek")
    try:
        pid = int(open(path).read())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return pid if b"vekembed.sweeper" in f.read().split(b"\0") else None
    except (OSError, ValueError):
        return None


@pytest.mark.skipif(os.geteuid() != 0, reason="ends the server's sweeper as root")
def test_the_sweeper_is_started_again_and_sweeps(engine, tmp_path):
    """The session sweeper killed outright is back within about a second, and a client
    killed afterwards still loses its pushed table."""
    admin, a = engine["admin"], engine["user"]
    pid = _sweeper_pid()
    assert pid is not None
    os.kill(pid, signal.SIGKILL)
    t0 = time.monotonic()
    again = wait_for(lambda: (_sweeper_pid() or pid) != pid and _sweeper_pid(), 10)
    assert again and time.monotonic() - t0 < 2.5
    script = tmp_path / "pusher.py"
    script.write_text(PUSHER)
    client = subprocess.Popen([sys.executable, str(script), a, engine["password"],
                               engine["host"], str(engine["port"]), engine["service_name"]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    before = set(user_objects(admin, a)["relations"])
    try:
        assert client.stdout.readline() == b"pushed\n", client.stderr.read1().decode()
        pushed = set(user_objects(admin, a)["relations"]) - before
        assert len(pushed) == 1
        client.send_signal(signal.SIGKILL)
        client.wait()
        assert wait_for(lambda: not pushed & set(user_objects(admin, a)["relations"]), 30)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def _ended_session_swept(u, admin, name):
    """Seconds until the sweeper removes the table ``name`` that a session of ``u``
    registered and then left without its clean-up (None: not within 10 s)."""
    con = raw(u)
    con.execute('create table "%s" ("A" numeric)' % name)
    con.execute('call "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s)',
                (con.info.backend_pid, name, "table", " "))
    con.close()
    t0 = time.monotonic()
    if wait_for(lambda: name not in user_objects(admin, u["user"])["relations"], 10):
        return time.monotonic() - t0
    return None


def _hold_lock(u, stop, ready):
    """A session of ``u`` that holds a lock on its table QEN$LOCKED until ``stop`` is set."""
    con = raw(u)
    con.autocommit = False
    con.execute('lock table "QEN$LOCKED" in access share mode')
    ready.set()
    stop.wait(120)
    con.close()


def _register_again_and_again(u, stop, ready):
    """Sessions of ``u`` that each register 3,000 objects and end, one every 1.5 s."""
    while not stop.is_set():
        con = raw(u)
        con.execute("insert into tarvex.session_objects (session_id, object_schema, "
                    "object_name, object_type) select pg_backend_pid(), current_user, "
                    "'QEN$NONE' || g, 'table' from generate_series(1, 3000) g")
        con.close()
        ready.set()
        stop.wait(1.5)


@pytest.mark.parametrize("hold", ["lock", "registrations"])
def test_one_user_does_not_hold_up_the_sweeper_for_another(engine, other, hold):
    """While A holds a lock on a table that A's ended session registered, or ends sessions
    of 3,000 registrations again and again, B's ended sessions are still swept within about
    a second each; A's locked table stays registered and goes once the lock is let go, and
    A's first ended session goes before its later ones."""
    import threading
    admin, a = engine["admin"], engine["user"]
    stop, ready = threading.Event(), threading.Event()
    con = raw(engine)
    con.execute('create table "QEN$LOCKED" ("A" numeric)')
    con.execute('call "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s)',
                (con.info.backend_pid, "QEN$LOCKED", "table", " "))
    pid = con.info.backend_pid
    worker = threading.Thread(target={"lock": _hold_lock,
                                      "registrations": _register_again_and_again}[hold],
                              args=(engine, stop, ready))
    worker.start()
    try:
        assert ready.wait(30)
        con.close()
        took = []
        while len(took) < 4 and (not took or took[-1] is not None and took[-1] < 3.0):
            took.append(_ended_session_swept(other, admin, "QEN$B%d" % len(took)))
        assert all(t is not None and t < 3.0 for t in took), took
        if hold == "lock":
            assert registered(admin, pid) == [("table", "QEN$LOCKED")]
            assert "QEN$LOCKED" in user_objects(admin, a)["relations"]
    finally:
        stop.set()
        worker.join(60)
    assert wait_for(lambda: "QEN$LOCKED" not in user_objects(admin, a)["relations"], 30)
    # both users' sessions go on
    assert sorted(vek.index_apply(2, lambda i: i).pull()) == [1, 2]
    assert rows(login(other).cursor(), "select count(*) from user_tables") == [(0,)]


def test_objects_are_registered_only_for_a_running_session_of_ones_own(engine, other):
    """No user registers objects for another user's session, a session that ended or one
    that never was: neither through the procedure nor by writing the rows itself."""
    admin, a = engine["admin"], engine["user"]
    theirs = raw(other)
    ended = raw(engine)
    gone = ended.info.backend_pid
    ended.close()
    wait_for(lambda: not admin.execute("select 1 from pg_stat_activity where pid = %s",
                                       (gone,)).fetchall(), 5)
    cur = mt.cursor()
    for sid in (theirs.info.backend_pid, gone, 2 ** 40):
        with pytest.raises(cx.DatabaseError, match="invalid session id: %d is not a running "
                           "session of %s" % (sid, a)):
            cur.execute("begin zeq$AddPySessionRefDBObj(:1, 'QEN$X', 'table', ' '); end;",
                        [sid])
        with pytest.raises(Exception, match="row-level security"):
            raw(engine).execute("insert into tarvex.session_objects (session_id, object_schema, "
                                "object_name, object_type) values (%s, current_user, 'QEN$X', "
                                "'table')", (sid,))
    assert user_objects(admin, a)["references"] == []
    # a session's own registrations go on, B's too
    df = mt.push(pd.DataFrame({"K": [1, 2]}))
    assert len(user_objects(admin, a)["references"]) == 1
    theirs.execute('call "ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s)',
                   (theirs.info.backend_pid, "QEN$Y", "table", " "))
    assert user_objects(admin, other["user"])["references"] == ["QEN$Y"]
    assert sorted(df.pull()["K"]) == [1, 2]


# ---------------------------------------------------------------- values of a run

def test_group_apply_on_a_column_whose_name_holds_parentheses(engine):
    df = mt.push(pd.DataFrame({"f(x)": ["a", "b", "a"], "V (kg)": [1.0, 2.0, 3.0]}))
    got = vek.group_apply(df, df["f(x)"], lambda d: float(d["V (kg)"].sum()),
                          orderby=df[["V (kg)"]]).pull()
    assert got == {"a": 4.0, "b": 2.0}


def test_group_apply_keeps_a_missing_key_and_the_text_none_apart(engine):
    df = mt.push(pd.DataFrame({"K": [None, "None", "a", None, "\\None"],
                               "V": [1.0, 2.0, 3.0, 4.0, 5.0]}))
    got = vek.group_apply(df, df["K"], lambda d: float(d["V"].sum())).pull()
    assert sorted(got.values()) == [2.0, 3.0, 5.0, 5.0]
    assert got["None"] == 5.0 and got["a"] == 3.0
    assert len(got) == 4


def dated(d):
    import pandas as pd
    return pd.DataFrame({"D": [pd.Timestamp("2024-02-29 13:05:07"), pd.NaT],
                         "T": [pd.Timestamp("2001-01-01 00:00:00.25"),
                               pd.Timestamp("1999-12-31 23:59:59")]})


def test_output_template_with_date_and_timestamp_columns(engine, tarvex_admin):
    df = mt.push(pd.DataFrame({"A": [1, 2]}))
    cur = mt.cursor()
    cur.execute("create table TPL (D date, T timestamp)")
    template = vek.sync(table="TPL")
    got = vek.table_apply(df, dated, func_value=template).pull()
    assert list(got.columns) == ["D", "T"]
    assert got["D"][0] == pd.Timestamp("2024-02-29 13:05:07") and pd.isna(got["D"][1])
    assert list(got["T"]) == [pd.Timestamp("2001-01-01 00:00:00.25"),
                              pd.Timestamp("1999-12-31 23:59:59")]


def text_of(n):
    import pandas as pd
    return pd.DataFrame({"S": ["x" * n]})


def test_a_text_longer_than_its_varchar2_output_column_is_refused(engine):
    template = pd.DataFrame({"S": ["a"]})
    with pytest.raises(cx.DatabaseError, match="5000 characters is too long for the output "
                                               "column S of type VARCHAR2.4000."):
        vek.do_eval(text_of, n=5000, func_value=template).pull()
    got = vek.do_eval(text_of, n=4000, func_value=template).pull()
    assert got["S"][0] == "x" * 4000


@pytest.mark.parametrize("n", [10 ** 20 + 1, -(10 ** 30) - 7, 2 ** 63])
def test_a_whole_number_past_64_bits_reaches_the_function_exactly(engine, n):
    assert vek.do_eval(lambda n: (n, type(n).__name__), n=n).pull() == (n, "int")


def _pushed(values, how):
    frame = pd.DataFrame({"X": values})
    if how == "qzrnumber":
        return mt.push(frame, qzrnumber=False)
    if how == "rows":
        return mt.push([(v,) for v in values], dbtypes=["BINARY_DOUBLE"])
    cur = mt.cursor()
    cur.execute("create table NZ (X binary_double)")
    vek.create(frame, table="NZ", append=True)
    return vek.sync(table="NZ")


@pytest.mark.parametrize("how", ["qzrnumber", "rows", "append"])
@pytest.mark.parametrize("rows", [2, 40])     # row by row, and one COPY
def test_negative_zero_keeps_its_sign_in_binary_double(engine, rows, how):
    values = [-0.0, 1.5] * (rows // 2)
    got = _pushed(values, how).pull().iloc[:, 0].to_numpy()
    np.testing.assert_array_equal(np.signbit(got), np.signbit(values))
    # a NUMBER column has no negative zero: it reads 0
    num = mt.push(pd.DataFrame({"X": values})).pull()["X"].to_numpy()
    assert list(num[:2]) == [0.0, 1.5] and not np.signbit(num).any()
