"""Several processes at once: a forked child opens its own connection and cannot use the
parent's."""
import multiprocessing as mp
import os

import cx_Tarvex as cx



def child(u, dsn, inherited, q):
    try:
        try:
            inherited.cursor()
            q.put("inherited connection usable")
            return
        except cx.InterfaceError:
            pass
        c = cx.connect(user=u["user"], password=u["password"], dsn=dsn)
        cur = c.cursor()
        cur.execute("insert into mp values (:1)", (os.getpid(),))
        c.commit()
        q.put(("ok", c.session_id))
        c.close()
    except Exception as e:  # noqa: BLE001
        q.put(repr(e))


def test_forked_children_open_own_connections(tarvex_user, con, descriptor):
    cur = con.cursor()
    cur.execute("create table mp (pid NUMBER)")
    ctx = mp.get_context("fork")
    q = ctx.Queue()
    procs = [ctx.Process(target=child, args=(tarvex_user, descriptor(tarvex_user), con, q)) for _ in range(4)]
    for p in procs:
        p.start()
    results = [q.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(60)
    assert all(isinstance(r, tuple) and r[0] == "ok" for r in results), results
    sessions = {r[1] for r in results}
    assert len(sessions) == 4 and con.session_id not in sessions
    # the parent's session survived its children
    assert cur.execute("select count(*) from mp").fetchone() == (4,)
    assert con.ping() is None
