"""Tables from local data: `create` of 100,000 rows x 10 mixed columns and the driver's own
`executemany` of the same rows into a table of the same column types, against the anchor:
PostgreSQL's binary COPY FROM STDIN of the same rows into the same table, side by side in
one run on the stand-in server. Prints the times and the ratios.

The data is chosen so that the type guess of `create` (20 rows drawn at random) always reads
it right: every column holds values of its type in most rows; the draw is seeded too.

    python bench/bench_create.py [rows]

Uses the stand-in's test user (credentials file of tarvex/README.md); its tables are
dropped again. Each time is the best of three runs."""
import random
import sys
import time

import pandas as pd
import psycopg

import cx_Tarvex as cx
from _common import credentials
from vek.core import methods as m

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
TYPES = ["NUMBER", "NUMBER", "NUMBER", "NUMBER", "VARCHAR2(4000)", "VARCHAR2(4000)",
         "VARCHAR2(4000)", "NUMBER", "NUMBER", "VARCHAR2(4000)"]

COPY_TYPES = {int: "numeric", float: "float8", str: "varchar"}


def make_rows(n):
    rnd = random.Random(7)
    rows = []
    for i in range(n):
        rows.append((i, rnd.randint(-10**6, 10**6), rnd.random(), rnd.random() * 1e6,
                     "name%d" % i, rnd.choice(["red", "green", "blue"]), None if i % 7 == 0 else "x",
                     float(i % 13), bool(i % 2), "%08x" % rnd.getrandbits(32)))
    return rows


def main():
    cred = credentials()
    user = cred["test"]
    dsn = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVICE_NAME=%s)))" % (
        cred["host"], cred["port"], cred["service_name"])
    rows = make_rows(ROWS)
    frame = pd.DataFrame(rows, columns=["C%d" % i for i in range(10)])
    plain = [tuple(int(v) if isinstance(v, bool) else v for v in r) for r in rows]

    m.connect(user["user"], user["password"], dsn=dsn)
    raw = cx.connect(user=user["user"], password=user["password"], dsn=dsn)
    rc = raw.cursor()
    pg = psycopg.connect(host=cred["host"], port=cred["port"], user=user["user"],
                         password=user["password"], dbname=cred["service_name"])
    # the anchor's table: each column in the binary type of its Python values (binary
    # numeric takes no float: float columns go as float8)
    pg_types = [COPY_TYPES.get(type(v), "varchar") for v in plain[0]]
    pg_types[6] = "varchar"

    def drop(t):
        try:
            rc.execute('drop table "%s"' % t)
        except cx.DatabaseError:
            pass

    def driver():
        # the driver alone: a new table, one executemany of the rows, one commit
        drop("BENCH_CREATE_RAW")
        rc.execute('create table "BENCH_CREATE_RAW" (%s)' % ", ".join(
            '"C%d" %s' % (i, t) for i, t in enumerate(TYPES)))
        t0 = time.perf_counter()
        rc.executemany('insert into "BENCH_CREATE_RAW" values (%s)' % ", ".join(
            ":%d" % (i + 1) for i in range(10)), plain)
        raw.commit()
        return time.perf_counter() - t0

    def anchor():
        with pg.cursor() as pc:
            pc.execute('drop table if exists "BENCH_CREATE_COPY"')
            pc.execute('create table "BENCH_CREATE_COPY" (%s)' % ", ".join(
                '"C%d" %s' % (i, t) for i, t in enumerate(pg_types)))
            pg.commit()
            t0 = time.perf_counter()
            with pc.copy('copy "BENCH_CREATE_COPY" from stdin (format binary)') as cp:
                cp.set_types(pg_types)
                for r in plain:
                    cp.write_row(r)
            pg.commit()
            return time.perf_counter() - t0

    def create():
        drop("BENCH_CREATE_VEK")
        random.seed(20)
        t0 = time.perf_counter()
        proxy = m.create(frame, "BENCH_CREATE_VEK")
        t = time.perf_counter() - t0
        assert proxy.shape[0] == ROWS
        return t

    times = {"copy": [], "driver": [], "create": []}
    try:
        # side by side, each the best of three
        for _ in range(3):
            times["copy"].append(anchor())
            times["driver"].append(driver())
            times["create"].append(create())
    finally:
        for t in ("BENCH_CREATE_VEK", "BENCH_CREATE_RAW"):
            drop(t)
        with pg.cursor() as pc:
            pc.execute('drop table if exists "BENCH_CREATE_COPY"')
        pg.commit()
        pg.close()
        raw.close()
        m.disconnect()
    t_copy, t_raw, t_vek = (min(times[k]) for k in ("copy", "driver", "create"))
    print("rows: %d x 10 columns (best of 3)" % ROWS)
    print("binary COPY:        %.3f s" % t_copy)
    print("driver executemany: %.3f s" % t_raw)
    print("vek create:         %.3f s" % t_vek)
    print("create / binary COPY: %.2fx" % (t_vek / t_copy))
    print("executemany / binary COPY: %.2fx" % (t_raw / t_copy))
    print("create / driver executemany: %.2fx" % (t_vek / t_raw))


if __name__ == "__main__":
    main()
