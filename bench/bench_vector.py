"""Data proxies: the cost of composing, and of pulling.

1. A chain of 1,000 derived proxies (new select lists, orders, filters and sub-queries) and
   the SQL text of its last proxy, with no round trip: microseconds per derivation.
2. pull() of a frame proxy over 100,000 rows x 10 columns against the driver's own
   execute + fetchall + pandas.DataFrame of the same query: the ratio.

Run with the built package on the path, for example
    PYTHONPATH=/tmp/site-vector /opt/vek/venv/bin/python bench/bench_vector.py
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS or
/opt/vek/credentials.json)."""
import random

import pandas as pd
from _common import best, connect, credentials

N = 100_000
CHAIN = 1_000
TABLE = "BENCH_VECTOR"
DDL = ("create table %s (I1 NUMBER, I2 NUMBER, F1 BINARY_DOUBLE, F2 BINARY_DOUBLE, "
       "N1 NUMBER, S1 VARCHAR2(40), S2 VARCHAR2(40), S3 VARCHAR2(10), F3 BINARY_DOUBLE, "
       "I3 NUMBER)" % TABLE)


def rows():
    rnd = random.Random(7)
    return [(i, rnd.randint(-10**6, 10**6), rnd.random(), rnd.gauss(0, 1),
             round(rnd.random() * 1000, 2), "name-%d" % i,
             None if i % 7 == 0 else "v%08d" % rnd.randint(0, 10**8),
             rnd.choice(("a", "bb", "ccc")), float(i) / 3, i % 10) for i in range(N)]


def fill(mt):
    cur = mt.cursor()
    try:
        cur.execute("drop table %s purge" % TABLE)
    except Exception:
        pass
    cur.execute(DDL)
    cur.execute("select * from %s" % TABLE)
    cur.setinputsizes(*[d[1] for d in cur.description])
    cur.prepare("insert into %s values (%s)" % (TABLE, ", ".join(":%d" % i for i in range(1, 11))))
    cur.bindarraysize = 10000
    data = rows()
    for s in range(0, N, 10000):
        cur.executemany(None, data[s:s + 10000])
    mt.commit()
    cur.close()


def chain(frame):
    """CHAIN derivations: mostly on the same level, a new level every tenth."""
    from vek.core.frame import DataFrame
    x = frame
    values = list(frame._sqlValue)
    desc = frame._desc
    order = [(values[0], "ASC", "NULLS LAST")]
    for i in range(CHAIN):
        step = i % 10
        if step == 9:
            x = x._new(DataFrame, sqlPred="1 = 1")
            values = list(x._sqlValue)
            order = [(values[0], "ASC", "NULLS LAST")]
        elif step == 8:
            x = x._new(DataFrame, subQry=True)
            values = list(x._sqlValue)
            order = [(values[0], "ASC", "NULLS LAST")]
        elif step % 2:
            x = x._new(DataFrame, sqlOrdby=order)
        else:
            x = x._new(DataFrame, desc=desc, sqlValue=values)
    return x


def main():
    c = credentials()
    from vek.core import methods as mt
    from vek.core import util as ut
    connect(mt, c)
    try:
        fill(mt)
        frame = mt.sync(table=TABLE)

        # 1. composing: no statement may run
        fetched = []
        real_fetch = ut._fetch
        ut._fetch = lambda p, **kw: fetched.append(p) or real_fetch(p, **kw)
        try:
            t_chain = best(lambda: chain(frame))
            last = chain(frame)
            t_sql = best(lambda: ut._genQry(last._dataQry, last._sarnow))
        finally:
            ut._fetch = real_fetch
        assert not fetched, "composing ran a statement"
        sql = ut._genQry(last._dataQry, last._sarnow)

        # 2. pulling
        names = list(frame._desc["name"])
        query = ut._genQry(frame._dataQry, frame._sarnow)

        def ours():
            got = frame.pull()
            assert len(got) == N

        def driver():
            cur = mt.cursor()
            cur.execute(query)
            got = pd.DataFrame(cur.fetchall(), columns=names)
            cur.close()
            assert len(got) == N

        t_pull = best(ours)
        t_driver = best(driver)

        cur = mt.cursor()
        cur.execute("drop table %s purge" % TABLE)
        cur.close()
    finally:
        mt.disconnect()

    print("derivations: %d, query levels: %d, SQL text: %d characters"
          % (CHAIN, len(last._dataQry), len(sql)))
    print("derivation: %.1f us each; SQL text of the last proxy: %.1f us"
          % (t_chain / CHAIN * 1e6, t_sql * 1e6))
    print("rows: %d, columns: 10" % N)
    print("pull vs driver fetchall + pandas.DataFrame: %.2fx (%.2fs vs %.2fs)"
          % (t_pull / t_driver, t_pull, t_driver))


if __name__ == "__main__":
    main()
