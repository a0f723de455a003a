"""vek.core.sarnow against the stand-in server: references register their object with the
server session, drop it when the last holder lets go in the process that made them, and
survive pickling into datastores; a forked child and a new connection register under their
own session, and a process killed at any point after making an object leaves nothing once
its user cleans up."""
import copy
import gc
import os
import pickle
import sys
import textwrap
import threading
import warnings

import pandas as pd
import pytest

import cx_Tarvex as cx
import vek.core  # noqa: F401
from vek.core import methods as m
from vek.core import util as ut
from vek.core import sarnow
from vek.core.sarnow import _Sarnow, _SarnowBase
from vek.ds import persist

from _session import descriptor, run_python, user_tables

set_conn = getattr(m, "__set_conn")


def reset_session_state():
    try:
        if m._get_conn() is not None and m.isconnected():
            m.disconnect(cleanup=False)
    finally:
        set_conn(None)
        import atexit
        atexit.unregister(m._clear_temp_objs)
        m.session_pool(None)
        ut.__session__ = None
        ut.__schema__ = None
        ut.__VEK_VERBOSE__ = False


@pytest.fixture(autouse=True)
def clean_state():
    reset_session_state()
    persist._dssave, saved = False, persist._cursarnow
    persist._cursarnow = {}
    yield
    persist._dssave, persist._cursarnow = False, saved
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reset_session_state()


@pytest.fixture
def session(tarvex_user):
    u = tarvex_user
    m.connect(u["user"], u["password"], dsn=descriptor(u))
    return u


@pytest.fixture
def table(session):
    """A fresh table T_REF of the test user, made outside the references."""
    cur = m.cursor()
    cur.execute("create table T_REF (a number)")
    cur.close()
    return "T_REF"


def registrations(admin, user):
    return [tuple(r) for r in admin.execute(
        "select session_id, object_schema, object_name, object_type, drop_option "
        "from tarvex.session_objects where owner = %s order by seq", (user,)).fetchall()]


# ------------------------------------------------------------------------------ registration

@pytest.mark.parametrize("owner", [None, "SOMEONE"])
def test_fields_and_registration(session, tarvex_admin, table, owner):
    ref = _Sarnow(table, "table", "purge", owner=owner)
    schema = session["user"] if owner is None else owner
    assert ref.__dict__ == {"_sqlname": table, "_sqltype": "table", "_sqlparam": "purge",
                            "_sqlschema": schema, "_pid": os.getpid()}
    sid = int(ut._session())
    assert registrations(tarvex_admin, session["user"]) == [(sid, schema, table, "table", "purge")]
    if owner is not None:
        ref._pid = -1  # the drop would name another schema: keep it from being sent


def test_base_sets_fields_only(session, tarvex_admin):
    b = _SarnowBase("X", "view", "purge")
    assert b.__dict__ == {"_sqlname": "X", "_sqltype": "view", "_sqlparam": "purge",
                          "_sqlschema": session["user"]}
    assert registrations(tarvex_admin, session["user"]) == []
    assert _Sarnow.__mro__[1] is _SarnowBase
    assert "_Sarnow__addSessionRef" in _Sarnow.__dict__
    assert "_Sarnow__dropSessionRefs" in _Sarnow.__dict__


def test_registration_needs_a_connection():
    with pytest.raises(ValueError, match="^No connection in main$"):
        _Sarnow("T", "table", "purge", owner="X")


# ------------------------------------------------------------------------------ drops

def test_the_last_holder_drops_the_object(session, tarvex_admin, table, capsys):
    ut.__VEK_VERBOSE__ = True
    ref = _Sarnow(table, "table", "purge")
    holders = [ref], [ref]
    del ref
    holders[0].clear()
    assert table in user_tables(tarvex_admin, session["user"])
    holders[1].clear()
    assert table not in user_tables(tarvex_admin, session["user"])
    assert registrations(tarvex_admin, session["user"]) == []
    assert capsys.readouterr().out == "Session %s connected and table dropped %s.%s\n" % (
        ut._session(), session["user"], table)


def test_a_drop_from_another_thread(session, tarvex_admin, table):
    holder = [_Sarnow(table, "table", "purge")]
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    assert table not in user_tables(tarvex_admin, session["user"])


@pytest.mark.parametrize("holder", ["same user", "hostile user"])
def test_two_sessions_letting_go_at_once_drop_the_object(session, tarvex_admin, table, hostile_user, holder):
    """Another session lets go of the object in a transaction still open while this process
    drops its last reference: whichever commits last drops the object. A session of another
    user touches neither the registrations nor the drop."""
    import psycopg
    u = session if holder == "same user" else hostile_user
    ref = [_Sarnow(table, "table", "purge")]
    other = psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"], user=u["user"],
                            password=u["password"])
    try:
        sid = other.execute("select pg_backend_pid()").fetchone()[0]
        if holder == "same user":
            other.execute('call tarvex."ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                          (str(sid), table, "table", "purge", session["user"]))
            other.commit()
        try:
            # the release, not yet committed
            other.execute('call tarvex."ZEQ$DELETEULKREFDBOBJECT"(%s, %s, %s, %s)',
                          (str(sid), table, "table", session["user"]))
        except psycopg.Error:
            pass   # another user's object: refused
        dropper = threading.Thread(target=ref.clear)
        dropper.start()
        dropper.join(1.0)
        # the same user's drop waits for the other session's release; another user's open
        # transaction holds nothing of it
        assert dropper.is_alive() == (holder == "same user")
        other.commit()
        dropper.join(30)
        assert not dropper.is_alive()
    finally:
        other.close()
    assert table not in user_tables(tarvex_admin, session["user"])
    assert registrations(tarvex_admin, session["user"]) == []


def test_a_drop_without_connection_or_pool_sends_nothing(session, tarvex_admin, table, capsys):
    ut.__VEK_VERBOSE__ = True
    ref = _Sarnow(table, "table", "purge")
    old = m.set_connection(None)
    del ref
    assert capsys.readouterr().out == ""
    assert table in user_tables(tarvex_admin, session["user"])
    old.close()


def test_a_drop_through_the_pool_gives_the_session_back(session, tarvex_admin, table, capsys):
    ut.__VEK_VERBOSE__ = True
    pool = cx.SessionPool(session["user"], session["password"], descriptor(session), min=0, max=1)
    ref = _Sarnow(table, "table", "purge")
    sid = ut._session()
    old = m.set_connection(None)
    m.session_pool(pool)
    del ref
    assert capsys.readouterr().out == "Session %s re-connected and table dropped %s.%s\n" % (
        sid, session["user"], table)
    assert table not in user_tables(tarvex_admin, session["user"])
    assert pool.busy == 0
    pool.acquire()  # the only session of the pool is free again
    old.close()


def test_a_failed_drop_is_swallowed(session, tarvex_admin, table, capsys, monkeypatch):
    ut.__VEK_VERBOSE__ = True
    ref = _Sarnow(table, "table", "purge")
    monkeypatch.setattr(ut, "__session__", "not a session")
    del ref
    assert capsys.readouterr().out == "Session connected and failed to drop table %s.%s\n" % (
        session["user"], table)
    assert table in user_tables(tarvex_admin, session["user"])


def test_a_reference_whose_registration_failed_still_tries_the_drop(session, capsys):
    # what earlier tests left to the collector goes first
    gc.collect()
    ut.__VEK_VERBOSE__ = True
    capsys.readouterr()
    with pytest.raises(cx.DatabaseError):
        _Sarnow("", "table", "purge")
    gc.collect()
    # the drop is sent (the server takes a missing object as already dropped)
    assert capsys.readouterr().out == "Session %s connected and table dropped %s.\n" % (
        ut._session(), session["user"])


def test_a_forked_child_drops_nothing(session, tarvex_admin, table):
    ut.__VEK_VERBOSE__ = True
    holder = [_Sarnow(table, "table", "purge")]
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: lets go of the inherited reference
        try:
            sys.stdout.flush()
            holder.clear()
            gc.collect()
            os.write(w, b"done")
        finally:
            os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    assert os.read(r, 10) == b"done"
    os.close(r)
    assert table in user_tables(tarvex_admin, session["user"])
    holder.clear()
    assert table not in user_tables(tarvex_admin, session["user"])


def test_references_at_interpreter_exit(tarvex_user, tarvex_admin):
    u = tarvex_user
    r = run_python("""
        import vek.core.methods as m, vek.core.util as ut
        from vek.core.sarnow import _Sarnow
        ut.__VEK_VERBOSE__ = True
        m.connect(%r, %r, dsn=%r)
        cur = m.cursor()
        cur.execute("create table T_EXIT (a number)")
        cur.close()
        ref = _Sarnow("T_EXIT", "table", "purge")   # a module global: finalised at exit
        class Cycle:
            pass
        c = Cycle(); c.me = c; c.ref = ref
        del c
    """ % (u["user"], u["password"], descriptor(u)))
    assert r.returncode == 0, r.stderr
    assert "Exception ignored" not in r.stderr and "Traceback" not in r.stderr, r.stderr
    assert "T_EXIT" not in user_tables(tarvex_admin, u["user"])
    assert [x for x in registrations(tarvex_admin, u["user"])] == []


# ------------------------------------------------------------------------------ pickling

def test_pickled_state_has_no_process_id(session, table):
    ref = _Sarnow(table, "table", "purge")
    state = ref.__getstate__()
    assert state == {"_sqlname": table, "_sqltype": "table", "_sqlparam": "purge",
                     "_sqlschema": session["user"]}
    assert "_pid" in ref.__dict__


@pytest.mark.parametrize("roundtrip", [lambda o: pickle.loads(pickle.dumps(o)), copy.copy,
                                       copy.deepcopy])
def test_a_copy_in_the_same_process_is_a_second_owner(session, tarvex_admin, table, roundtrip):
    first = _Sarnow(table, "table", "purge")
    second = roundtrip(first)
    assert second is not first and second.__dict__ == first.__dict__
    del first
    assert table in user_tables(tarvex_admin, session["user"])  # the copy still uses it
    del second
    assert table not in user_tables(tarvex_admin, session["user"])


def test_unpickling_in_another_process_registers_there(session, tarvex_admin, table):
    ref = _Sarnow(table, "table", "purge")
    data = pickle.dumps(ref)
    u = session
    r = run_python("""
        import pickle, sys
        import vek.core.methods as m, vek.core.util as ut
        data = %r
        try:
            pickle.loads(data)
        except ValueError as e:
            print("refused:", e)
        m.connect(%r, %r, dsn=%r)
        ref = pickle.loads(data)
        print(ut._session(), ref._pid == __import__("os").getpid())
        sys.stdout.flush()
        import os; os._exit(0)   # keep the object: leave without finalising anything
    """ % (data, u["user"], u["password"], descriptor(u)))
    lines = r.stdout.splitlines()
    assert lines[0] == "refused: No connection in main", r.stderr
    sid, same_pid = lines[1].split()
    assert same_pid == "True"
    regs = registrations(tarvex_admin, u["user"])
    assert (int(sid), u["user"], table, "table", "purge") in regs
    assert len(regs) == 2


def test_datastore_save_mapping(session, table):
    cur = m.cursor()
    cur.execute("create view V_REF as select * from T_REF")
    cur.close()
    refs = [_Sarnow(table, "table", "purge"), _Sarnow("V_REF", "view", "purge")]
    persist._dssave = True
    states = [r.__getstate__() for r in refs]
    assert [(s["_sqlname"], s["_sqlschema"]) for s in states] == [("0", None), ("1", None)]
    assert persist._cursarnow == {(session["user"], table): ("0", "table", "purge"),
                                  (session["user"], "V_REF"): ("1", "view", "purge")}
    with pytest.raises(AssertionError) as ei:
        refs[0].__getstate__()
    assert str(ei.value) == "table %s.%s already exists" % (session["user"], table)
    assert len(persist._cursarnow) == 2
    assert refs[0]._sqlname == table  # the reference itself is unchanged


def _loaded(state):
    ref = _Sarnow.__new__(_Sarnow)
    ref.__setstate__(state)
    return ref


def test_datastore_load_mapping(session, tarvex_admin, table):
    persist._cursarnow = {"0": (table, session["user"], "table", "purge")}
    ref = _loaded({"_sqlname": "0", "_sqlschema": None, "_sqltype": "table", "_sqlparam": "purge"})
    assert (ref._sqlname, ref._sqlschema, ref._pid) == (table, session["user"], os.getpid())
    assert registrations(tarvex_admin, session["user"])[0][2] == table
    del ref
    assert table not in user_tables(tarvex_admin, session["user"])


@pytest.mark.parametrize("state_param, saved_param, ok", [
    ("purge", "purge", True), (" ", " ", True), (" ", "", False), ("", None, True),
    (None, "", True), ("", "purge", False), ("purge", "drop", False),
])
def test_datastore_load_checks_kind_and_option(session, table, state_param, saved_param, ok):
    persist._cursarnow = {"0": (table, session["user"], "table", saved_param)}
    state = {"_sqlname": "0", "_sqlschema": None, "_sqltype": "table", "_sqlparam": state_param}
    if ok:
        _loaded(state)
    else:
        with pytest.raises(AssertionError):
            _loaded(state)


def test_datastore_load_checks_the_kind(session, table):
    persist._cursarnow = {"0": (table, session["user"], "view", "purge")}
    with pytest.raises(AssertionError):
        _loaded({"_sqlname": "0", "_sqlschema": None, "_sqltype": "table", "_sqlparam": "purge"})


def test_module_aliases():
    assert sarnow.mth is m and sarnow.ut is ut


def test_a_collected_cycle_inside_a_driver_call_is_dropped_at_the_next_cursor(
        session, tarvex_admin, table, monkeypatch):
    import psycopg
    real_wait = psycopg.Connection.wait

    def wait_after_collecting(self, *a, **k):
        gc.collect()  # the collector runs while the driver holds its connection
        return real_wait(self, *a, **k)

    class Holder:
        pass

    h = Holder()
    h.me, h.ref = h, _Sarnow(table, "table", "purge")
    del h
    monkeypatch.setattr(psycopg.Connection, "wait", wait_after_collecting)
    done = []

    def work():
        cur = m._get_conn().cursor()
        cur.execute("select 1 from dual")
        done.append(cur.fetchall())
        cur.close()

    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join(60)
    assert done == [[(1,)]], "the driver call did not come back"
    monkeypatch.undo()
    assert table in user_tables(tarvex_admin, session["user"])
    m.cursor().close()
    assert table not in user_tables(tarvex_admin, session["user"])

# ------------------------------------------------------------------------------ sessions

def registered(admin, user):
    """(session id, object name) of each registration of the user."""
    return [(r[0], r[2]) for r in registrations(admin, user)]


def server_sid():
    """The session id of the live connection, asked of the server now."""
    return int(ut._fetchqry("select sys_context('USERENV', 'SID') from dual")[0][0])


def kill_backend(admin, sid):
    admin.execute("select pg_terminate_backend(%s)", (sid,))


def clean_up_as(u):
    """Another session of the user cleans up: its own and the ended sessions' temporaries."""
    c = cx.connect(user=u["user"], password=u["password"], dsn=descriptor(u))
    try:
        cur = c.cursor()
        sid = cur.execute("select sys_context('USERENV', 'SID') from dual").fetchone()[0]
        cur.execute("begin zeq$DeleteULKRefDBObject(:1); commit; end;", (sid,))
    finally:
        c.close()


def test_forked_children_register_under_their_own_sessions(session, tarvex_admin):
    user = session["user"]
    kept = m.push([1, 2, 3])
    table = kept._sarnow[0]._sqlname
    parent_sid = ut._session()
    children = []
    for _ in range(2):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # child: its own connection, a temporary, then a clean disconnect
            code = 1
            try:
                set_conn(None)
                m.connect(session["user"], session["password"], dsn=descriptor(session))
                mine = m.push([4])
                os.write(w, ("%s %s" % (ut._session(), mine._sarnow[0]._sqlname)).encode())
                del mine
                m.disconnect()
                code = 0
            finally:
                os._exit(code)
        os.close(w)
        _, status = os.waitpid(pid, 0)
        assert status == 0
        children.append(os.read(r, 200).decode().split())
        os.close(r)
    assert all(int(sid) != int(parent_sid) for sid, _ in children)
    assert table in user_tables(tarvex_admin, user)
    assert (int(parent_sid), table) in registered(tarvex_admin, user)
    assert sorted(kept.pull()) == [1, 2, 3]


def test_a_new_connection_registers_under_its_own_session(session, tarvex_admin):
    user = session["user"]
    old = m.push([1])
    old_table, old_sid = old._sarnow[0]._sqlname, ut._session()
    kill_backend(tarvex_admin, old_sid)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.connect(session["user"], session["password"], dsn=descriptor(session))
    new = m.push([2])
    new_sid = server_sid()
    assert new_sid != int(old_sid) and int(ut._session()) == new_sid
    assert (new_sid, new._sarnow[0]._sqlname) in registered(tarvex_admin, user)
    # another session of the user cleaning up ended sessions leaves the live one's alone
    clean_up_as(session)
    assert sorted(new.pull()) == [2]
    assert old_table not in user_tables(tarvex_admin, user)


KILLED_AFTER = """
    import os, re, sys
    import pandas as pd
    import cx_Tarvex as cx
    import vek.core.methods as m
    m.connect(%(user)r, %(password)r, dsn=%(dsn)r)
    m.create([(1, "a")], "T_BASE")   # a permanent table, for objects that read one
    trigger, at_commit = %(trigger)r, %(at_commit)r
    made = []
    real = cx.Cursor.execute
    def execute(self, statement, *args, **kwargs):
        out = real(self, statement, *args, **kwargs)
        text = str(statement or "")
        if re.search(trigger, text, re.I):
            made.append(1)
        # killed right after the object was made (and committed, where a commit makes it)
        if made and (not at_commit or text.strip().lower() == "commit"):
            os._exit(9)
        return out
    cx.Cursor.execute = execute
    %(action)s
    os._exit(0)
"""


@pytest.mark.parametrize("trigger, at_commit, action", [
    (r"create\s+table", False, "m.push([1, 2])"),
    (r"create\s+table .* as", False, "m.push([(1, 'a')])[['COL1']].materialize()"),
    (r"create\s+view", False, "m.sync(table='T_BASE').create_view()"),
    ("CREATE_MODEL2", True, "from vek.algo.km import km\n"
                            "km(2).fit(m.sync(table='T_BASE')[['COL1']])"),
])
def test_a_process_killed_after_making_an_object_leaves_nothing(tarvex_user, tarvex_admin,
                                                                trigger, at_commit, action):
    u = tarvex_user
    code = textwrap.dedent(KILLED_AFTER) % dict(user=u["user"], password=u["password"],
                                                dsn=descriptor(u), trigger=trigger,
                                                at_commit=at_commit, action=action)
    r = run_python(code)
    assert r.returncode == 9, r.stderr
    clean_up_as(u)
    assert user_tables(tarvex_admin, u["user"]) == ["T_BASE"]
    views = tarvex_admin.execute("select viewname from pg_views where schemaname = %s",
                                 (u["user"],)).fetchall()
    assert views == []
    models = tarvex_admin.execute("select model_name from tarvex.mining_models where owner = %s",
                                  (u["user"],)).fetchall()
    assert models == []


def test_a_lost_connection_during_create_is_the_error_raised(session, tarvex_admin, monkeypatch):
    sid = ut._session()
    real = cx.Cursor.executemany

    def executemany(self, statement, rows, **kwargs):
        kill_backend(tarvex_admin, sid)
        return real(self, statement, rows, **kwargs)
    monkeypatch.setattr(cx.Cursor, "executemany", executemany)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(cx.Error) as ei:
            m.create(pd.DataFrame({"A": [1, 2]}), "T_LOST")
    # the real cause is raised; the clean-up's own failure is chained to it (as its context,
    # or as a note when the driver's error has a context of its own)
    assert "No connection" not in str(ei.value)
    notes = " ".join(getattr(ei.value, "__notes__", []))
    assert str(ei.value.__context__) == "No connection in main" or \
        "No connection in main" in notes


# ------------------------------------------------------------------------------ pools and hand-over

def test_a_collected_cycle_outside_driver_calls_is_dropped_when_the_collection_ends(
        session, tarvex_admin, table):
    class Holder:
        pass

    h = Holder()
    h.me, h.ref = h, _Sarnow(table, "table", "purge")
    del h
    gc.collect()
    # no statement of the session in between
    assert table not in user_tables(tarvex_admin, session["user"])
    assert sarnow._pending == []


def test_a_worker_threads_reference_is_dropped_by_the_main_thread(session, tarvex_admin, table):
    made = []
    conn = m._get_conn()

    def worker():
        ut._set_worker_key(True)       # a pool worker thread's own registry key and session
        set_conn(conn)
        try:
            made.append(_Sarnow(table, "table", "purge"))
        finally:
            set_conn(None)
            ut._set_worker_key(False)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert made[0]._pid == (os.getpid(), t.ident)
    assert table in user_tables(tarvex_admin, session["user"])
    made.clear()
    assert table not in user_tables(tarvex_admin, session["user"])


def test_a_hand_over_forged_by_another_user_takes_nothing(session, tarvex_admin, table, hostile_user):
    ref = _Sarnow(table, "table", "purge")
    forged = dict(ref.__getstate__(), _from_session=ut._session())
    before = registrations(tarvex_admin, session["user"])
    h = hostile_user
    r = run_python("""
        import gc
        import vek.core.methods as m
        from vek.core import sarnow
        m.connect(%r, %r, dsn=%r)
        ref = sarnow._Sarnow.__new__(sarnow._Sarnow)
        ref.__setstate__(%r)
        del ref
        gc.collect()
        print("done")
    """ % (h["user"], h["password"], descriptor(h), forged))
    assert r.stdout.split() == ["done"], r.stderr
    assert table in user_tables(tarvex_admin, session["user"])
    assert registrations(tarvex_admin, session["user"]) == before
    del ref
    assert table not in user_tables(tarvex_admin, session["user"])
