"""The embedded engine per login, with two users: a function runs only as a user (not under
a role that a session set and that cannot log in), the engine's share of call slots counts
logins whatever role a session sets, and a dropped user's log of its calls goes with it."""
import os
import pickle
import threading
import time

import pytest

import cx_Tarvex as cx
import vek


def _dsn(u):
    return "%(host)s:%(port)s/%(service_name)s" % u


def _connect(u):
    from vek.core import util as ut
    ut.__session__ = None
    ut.__schema__ = None
    vek.connect(user=u["user"], password=u["password"], host=u["host"], port=u["port"],
                service_name=u["service_name"])


@pytest.fixture
def a_then_b(zeq_users):
    """The two users; vek is disconnected afterwards."""
    yield zeq_users
    if vek.isconnected():
        vek.disconnect()


def _eval(con, script):
    cur = con.cursor()
    cur.execute("select name, total, chunk, value from table( zeq$Eval_in ( NULL, NULL, '%s' ))"
                % script)
    parts = sorted((chunk, bytes(v)) for _, _, chunk, v in cur.fetchall())
    return pickle.loads(b"".join(v for _, v in parts))


def _script(con, name, text):
    cur = con.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate('%s', '%s'); end;" % (name, text))
    cur.execute("commit")


def test_no_function_runs_under_a_role_that_cannot_log_in(zeq_users):
    """Under ``SET ROLE "ZEQADMIN"`` (a role, no user) the server neither stores a script nor
    runs one, not even one granted to everyone; back as the user, both work."""
    a, b = zeq_users
    con = cx.connect(user=a["user"], password=a["password"], dsn=_dsn(a))
    _script(con, "S1", "lambda: ''as a user''")
    con.cursor().execute("begin zeqsys.zeqGrant('S1', 'zeqscript'); end;")
    cur = con.cursor()
    cur.execute("select set_config('role', 'ZEQADMIN', 'false') from dual")
    refused = "Python in the database runs only as a user: the current role ZEQADMIN cannot " \
              "log in"
    with pytest.raises(cx.DatabaseError, match=refused):
        _script(con, "S2", "lambda: ''as ZEQADMIN''")
    with pytest.raises(cx.DatabaseError, match=refused):
        _eval(con, "%s.S1" % a["user"])
    cur.execute("select set_config('role', 'none', 'false') from dual")
    assert _eval(con, "S1") == "as a user"
    other = cx.connect(user=b["user"], password=b["password"], dsn=_dsn(b))
    assert _eval(other, "%s.S1" % a["user"]) == "as a user"


@pytest.mark.skipif(os.geteuid() != 0, reason="times the engine's slots, which the root "
                                              "service hands out")
def test_the_slot_share_counts_the_login_not_the_role_it_set(zeq_users, tarvex_admin):
    """A, holding as many slots as its share allows, sets the role of B (a login granted to
    A): its call under that role waits for A's own, as any other call of A does."""
    a, b = zeq_users
    tarvex_admin.execute('GRANT "%s" TO "%s"' % (b["user"], a["user"]))
    login = {u["user"]: cx.connect(user=u["user"], password=u["password"], dsn=_dsn(u))
             for u in (a, b)}
    _script(login[a["user"]], "SLEEP", "lambda: __import__(''time'').sleep(6) or ''a''")
    _script(login[b["user"]], "QUICK", "lambda: ''b''")
    errors, done = [], []

    def sleeper():
        try:
            c = cx.connect(user=a["user"], password=a["password"], dsn=_dsn(a))
            done.append(_eval(c, "SLEEP"))
            c.close()
        except Exception as e:  # noqa: BLE001 - checked below
            errors.append(e)
    threads = [threading.Thread(target=sleeper) for _ in range(12)]
    for t in threads:
        t.start()
    try:
        time.sleep(2.0)         # A's calls hold every slot its share gives it
        as_b = login[a["user"]]
        as_b.cursor().execute("select set_config('role', '%s', 'false') from dual" % b["user"])
        t0 = time.monotonic()
        assert _eval(as_b, "%s.QUICK" % b["user"]) == "b"
        # (A's calls end about 4 s after it asked)
        assert time.monotonic() - t0 > 2.5
    finally:
        for t in threads:
            t.join(120)
    assert not errors and done == ["a"] * 12
    # B's own login is served as before
    assert _eval(login[b["user"]], "QUICK") == "b"


def _log(user):
    return "/run/vek-engine/%s/log/%s.log" % (os.environ.get("VEK_CLUSTER", "vek"), user)


@pytest.mark.skipif(os.geteuid() != 0, reason="reads the engine's logs, which are root's")
def test_dropping_a_user_removes_the_log_of_its_calls(a_then_b, tarvex_admin):
    a, b = a_then_b
    for u in (a, b):
        _connect(u)
        mark = "mark of " + u["user"]
        assert vek.do_eval(lambda mark: print(mark) or 1, mark=mark).pull() == 1
        vek.disconnect()
        assert mark in open(_log(u["user"])).read()
    # the older part of a long log too
    with open(_log(a["user"]) + ".1", "w") as f:
        f.write("older output\n")
    tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = %s", (a["user"],))
    tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (a["user"],))
    assert not os.path.exists(_log(a["user"]))
    assert not os.path.exists(_log(a["user"]) + ".1")
    assert "mark of " + b["user"] in open(_log(b["user"])).read()
    _connect(b)
    assert vek.do_eval(lambda: "b").pull() == "b"
