"""Temporary tables that a user's function pushes inside a pool of the client runner and
returns: the runner reads them in the caller, and they go once it has, in thread and
process pools alike."""
import gc

import pandas as pd
import pytest

from _cloud import cloud, mt  # noqa: F401

import vek.embed.eval as ev


def pushed(i):
    from vek.core import methods
    return methods.push(pd.DataFrame({"I": [i, 10 * i]}))


def temporaries(admin, user):
    """The user's temporary tables, listed through another connection (no statement of the
    session runs)."""
    rows = admin.execute("select tablename from pg_tables where schemaname = %s", (user,)).fetchall()
    return {r[0] for r in rows if r[0].startswith("QEN$T")}


@pytest.mark.parametrize("threaded", [True, False], ids=["threads", "processes"])
def test_pushed_table_returned_by_a_pool_run_lives_with_its_proxy(cloud, tarvex_admin, threaded):
    def temporaries_now():
        return temporaries(tarvex_admin, cloud["user"])
    before = temporaries_now()
    out = ev.index_apply(3, pushed, parallel=3, threaded=threaded)
    # the runner reads each returned proxy: its table must still be there
    assert [sorted(d["I"].tolist()) for d in out] == [[1, 10], [2, 20], [3, 30]]
    gc.collect()
    # and once read and let go, it goes
    assert temporaries_now() == before


def session_id(i):
    from vek.core import util
    return util._session()


def test_pool_threads_register_under_the_process_session(cloud):
    """Every thread of a thread-pool run registers its objects under the session of the
    process's own connection, whichever thread asks first: a reference dropped by another
    thread must meet its registration."""
    from vek.core import util
    util.__session__ = None
    out = ev.index_apply(6, session_id, parallel=3, threaded=True)
    cur = mt.cursor()
    try:
        cur.execute("select sys_context('USERENV', 'SID') from dual")
        own = cur.fetchall()[0][0]
    finally:
        cur.close()
    assert set(map(str, out)) == {str(own)}
    assert str(util.__session__) == str(own)
