"""A session whose statement waits on a lock of another session: its ping from another
thread answers without waiting for the statement, and its cancel, from any thread, ends the
statement with the server's cancel error."""
import threading
import time

import psycopg
import pytest

import cx_Tarvex as cx


@pytest.fixture
def blocked(con, cur, tarvex_credentials, tarvex_user):
    """`con` running, on a thread of its own, a query of a table that an admin session holds
    in ACCESS EXCLUSIVE mode; yields (thread, outcome), the outcome filled as the query ends.
    The lock goes at the end of the test, so nothing stays blocked."""
    cur.execute("create table LK (A number)")
    cred = tarvex_credentials
    admin = psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                            user=cred["admin"]["user"], password=cred["admin"]["password"])
    admin.execute('LOCK TABLE "%s"."LK" IN ACCESS EXCLUSIVE MODE' % tarvex_user["user"])
    outcome = {}

    def query():
        c = con.cursor()
        try:
            c.execute("select count(*) from LK")
            outcome["rows"] = c.fetchall()
        except cx.DatabaseError as e:
            outcome["error"] = e
        outcome["ended"] = time.time()

    thread = threading.Thread(target=query, daemon=True)
    thread.start()
    deadline = time.time() + 3
    while getattr(con, "_statement_thread", None) is None and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    try:
        yield thread, outcome
    finally:
        admin.rollback()
        admin.close()
        thread.join(10)


def in_thread(fn, timeout):
    """fn() on a thread of its own: (True, its result) when it returns within `timeout`."""
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()), daemon=True)
    t.start()
    t.join(timeout)
    return (not t.is_alive(), out.get("r"))


def test_a_ping_does_not_wait_for_a_blocked_statement(con, blocked):
    thread, outcome = blocked
    assert thread.is_alive()
    start = time.time()
    assert in_thread(con.ping, 5) == (True, None)
    assert time.time() - start < 3
    assert outcome == {}            # the statement still waits


def test_cancel_ends_a_blocked_statement_with_the_servers_error(con, blocked):
    thread, outcome = blocked
    sent = time.time()
    assert in_thread(con.cancel, 5) == (True, None)
    thread.join(5)
    assert not thread.is_alive()
    assert outcome["ended"] - sent < 3
    assert "cancel" in str(outcome["error"]).lower()
    assert con._statement_thread is None
    # the session goes on
    c = con.cursor()
    c.execute("select 1 from dual")
    assert c.fetchall() == [(1,)]


class Interrupted(BaseException):
    """What the test's SIGINT handler raises: an interrupt, as Ctrl+C's KeyboardInterrupt."""


@pytest.mark.parametrize("autocommit", [True, False])
def test_a_statement_broken_off_by_ctrl_c_leaves_the_session_as_it_was(con, autocommit):
    """Ctrl+C at any moment of a statement (before it is sent, as it runs, as its result
    comes): the statement ends with the interrupt, and the session takes the next statement
    at once and still looks alive."""
    import os
    import signal
    con.autocommit = autocommit

    def interrupt(signum, frame):
        raise Interrupted()
    old = signal.signal(signal.SIGINT, interrupt)
    broken = 0
    try:
        for i in range(60):
            timer = threading.Timer((i % 30) * 0.002, os.kill, (os.getpid(), signal.SIGINT))
            c = con.cursor()
            try:
                timer.start()
                c.execute("select count(*) from (select pg_sleep(0.03) from dual) x")
                c.fetchall()
                time.sleep(1)             # the interrupt comes here when the statement was quicker
            except Interrupted:
                broken += 1
            timer.join()
            assert con.is_healthy(), i
            c = con.cursor()
            c.execute("select 1 from dual")
            assert c.fetchall() == [(1,)], i
    finally:
        signal.signal(signal.SIGINT, old)
    assert broken == 60


def test_a_cancel_meant_for_one_thread_never_ends_another_threads_statement(con):
    """Two threads take turns on one session while a third keeps cancelling the statements of
    the first (as the engine cancels its workers' statements after a Ctrl+C, while the
    program goes on on the same sessions): the first's statements may fail, the second's
    never do."""
    sql = "select count(*) from (select pg_sleep(0.002) from dual) x"
    stop = threading.Event()
    first = {}

    def turns():
        first["ident"] = threading.get_ident()
        while not stop.is_set():
            try:
                c = con.cursor()
                c.execute(sql)
                c.fetchall()
            except cx.DatabaseError:
                first["cancelled"] = first.get("cancelled", 0) + 1

    def cancels():
        while not stop.is_set():
            if "ident" in first:
                con._cancel_for(first["ident"])
            time.sleep(0.0005)
    threads = [threading.Thread(target=turns, daemon=True),
               threading.Thread(target=cancels, daemon=True)]
    for t in threads:
        t.start()
    failed = []
    try:
        for i in range(300):
            try:
                c = con.cursor()
                c.execute(sql)
                c.fetchall()
            except cx.DatabaseError as e:
                failed.append((i, str(e)))
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    assert failed == []
    assert first.get("cancelled", 0) > 0          # the cancels did reach the first's statements
