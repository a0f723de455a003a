"""Which server session the temporaries of a process are registered under: a forked child
and a new connection register under their own session, and a process killed at any point
after making an object leaves nothing once its user cleans up."""
import os
import textwrap
import warnings

import pandas as pd
import pytest

import cx_Tarvex as cx
import vek.core  # noqa: F401
from vek.core import methods as m
from vek.core import util as ut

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
        ut.__session__ = None
        ut.__schema__ = None


@pytest.fixture(autouse=True)
def clean_state():
    reset_session_state()
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reset_session_state()


def connect(u):
    m.connect(u["user"], u["password"], dsn=descriptor(u))


@pytest.fixture
def session(tarvex_user):
    connect(tarvex_user)
    return tarvex_user


def registrations(admin, user):
    return [tuple(r) for r in admin.execute(
        "select session_id, object_name from tarvex.session_objects where owner = %s "
        "order by seq", (user,)).fetchall()]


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
                connect(session)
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
    assert (int(parent_sid), table) in registrations(tarvex_admin, user)
    assert sorted(kept.pull()) == [1, 2, 3]


def test_a_new_connection_registers_under_its_own_session(session, tarvex_admin):
    user = session["user"]
    old = m.push([1])
    old_table, old_sid = old._sarnow[0]._sqlname, ut._session()
    kill_backend(tarvex_admin, old_sid)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        connect(session)
    new = m.push([2])
    new_sid = server_sid()
    assert new_sid != int(old_sid) and int(ut._session()) == new_sid
    assert (new_sid, new._sarnow[0]._sqlname) in registrations(tarvex_admin, user)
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
    trigger = %(trigger)r
    real = cx.Cursor.execute
    def execute(self, statement, *args, **kwargs):
        out = real(self, statement, *args, **kwargs)
        if re.search(trigger, str(statement or ""), re.I):
            os._exit(9)   # killed right after the object was made
        return out
    cx.Cursor.execute = execute
    %(action)s
    os._exit(0)
"""


@pytest.mark.parametrize("trigger, action", [
    (r"create\s+table", "m.push([1, 2])"),
    (r"create\s+table .* as", "m.push([(1, 'a')])[['COL1']].materialize()"),
    (r"create\s+view", "m.push([(1, 'a')]).create_view()"),
    ("CREATE_MODEL2", "from vek.algo.km import km\n"
                      "km(2).fit(m.push(pd.DataFrame({'ID': range(6), 'X': [0., 1, 2, 7, 8, 9]})),"
                      " case_id='ID')"),
])
def test_a_process_killed_after_making_an_object_leaves_nothing(tarvex_user, tarvex_admin,
                                                                trigger, action):
    u = tarvex_user
    code = textwrap.dedent(KILLED_AFTER) % dict(user=u["user"], password=u["password"],
                                                dsn=descriptor(u), trigger=trigger,
                                                action=action)
    r = run_python(code)
    assert r.returncode == 9, r.stderr
    clean_up_as(u)
    assert user_tables(tarvex_admin, u["user"]) == []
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
