"""Driver overhead: 100,000 rows of 10 mixed columns inserted through cx_Tarvex executemany,
psycopg executemany and COPY, and fetched back through cx_Tarvex and psycopg.

Run alone: PYTHONPATH=src /opt/vek/venv/bin/python bench/bench_driver.py
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS or
/opt/vek/credentials.json)."""
import os
import random
import sys

import psycopg

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
import cx_Tarvex as cx  # noqa: E402
from _common import best, credentials

N = 100_000
TABLE = "BENCH_DRIVER"
DDL = ('create table "%s" (I1 NUMBER, I2 NUMBER, F1 BINARY_DOUBLE, F2 BINARY_DOUBLE, '
       'N1 NUMBER, S1 VARCHAR2(40), S2 VARCHAR2(40), S3 VARCHAR2(10), F3 BINARY_DOUBLE, '
       'I3 NUMBER)' % TABLE)
COLS = "I1, I2, F1, F2, N1, S1, S2, S3, F3, I3"
QCOLS = ", ".join('"%s"' % n for n in COLS.split(", "))


def rows():
    rnd = random.Random(7)
    out = []
    for i in range(N):
        out.append((i, rnd.randint(-10**6, 10**6), rnd.random(), rnd.gauss(0, 1),
                    round(rnd.random() * 1000, 2), "name-%d" % i,
                    None if i % 7 == 0 else "v%08d" % rnd.randint(0, 10**8),
                    rnd.choice(("a", "bb", "ccc")), float(i) / 3, i % 10))
    return out


def main():
    c = credentials()
    u, pw = c["test"]["user"], c["test"]["password"]
    data = rows()
    dsn = "%s:%s/%s" % (c["host"], c["port"], c["service_name"])
    con = cx.connect(user=u, password=pw, dsn=dsn)
    pg = psycopg.connect(host=c["host"], port=c["port"], dbname=c["service_name"], user=u,
                         password=pw)
    cur = con.cursor()
    ins = "insert into %s (%s) values (%s)" % (TABLE, COLS,
                                              ", ".join(":%d" % i for i in range(1, 11)))
    pg_ins = 'insert into "%s" (%s) values (%s)' % (TABLE, QCOLS, ", ".join(["%s"] * 10))

    def reset():
        try:
            cur.execute('drop table "%s" purge' % TABLE)
        except cx.DatabaseError:
            pass
        cur.execute(DDL)

    def cx_insert():
        reset()
        cur.execute('select * from "%s"' % TABLE)
        cur.setinputsizes(*[d[1] for d in cur.description])
        cur.prepare(ins)
        cur.bindarraysize = 10000
        for s in range(0, N, 10000):
            cur.executemany(None, data[s:s + 10000])
        con.commit()

    def pg_insert():
        reset()
        with pg.cursor() as pc:
            for s in range(0, N, 10000):
                pc.executemany(pg_ins, data[s:s + 10000])
        pg.commit()

    def pg_copy():
        reset()
        with pg.cursor() as pc:
            with pc.copy('copy "%s" (%s) from stdin' % (TABLE, QCOLS)) as cp:
                for r in data:
                    cp.write_row(r)
        pg.commit()

    t_cx = best(cx_insert)
    t_pg = best(pg_insert)
    t_copy = best(pg_copy)

    def cx_fetch():
        cur.execute('select * from "%s"' % TABLE)
        got = cur.fetchall()
        assert len(got) == N

    def pg_fetch():
        with pg.cursor() as pc:
            pc.execute('select * from "%s"' % TABLE)
            assert len(pc.fetchall()) == N
        pg.commit()

    f_cx = best(cx_fetch)
    f_pg = best(pg_fetch)
    cur.execute('drop table "%s" purge' % TABLE)
    con.close()
    pg.close()
    print("rows: %d, columns: 10" % N)
    print("driver insert executemany vs psycopg: %.2fx (%.2fs vs %.2fs)" % (t_cx / t_pg, t_cx, t_pg))
    print("driver insert executemany vs COPY: %.2fx (%.2fs vs %.2fs)" % (t_cx / t_copy, t_cx, t_copy))
    print("psycopg insert executemany vs COPY: %.2fx" % (t_pg / t_copy))
    print("driver fetch vs psycopg: %.2fx (%.2fs vs %.2fs)" % (f_cx / f_pg, f_cx, f_pg))


if __name__ == "__main__":
    main()
