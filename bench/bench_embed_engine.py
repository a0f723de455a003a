"""The stand-in's embedded Python engine against the driver, side by side in one run:

1. a table run over 100,000 rows x 10 mixed columns whose function returns the frame's
   shape, stored by a create-table-as-select through the driver, against the driver's fetch
   of the same view plus `pandas.DataFrame` of the rows;
2. the same frame returned through an output query into a table (create-table-as-select),
   against the driver's `executemany` of the frame's rows into a table of the same types;
3. an empty `do_eval` (a function of no input returning None), the median of 30 calls: the
   fixed cost of one call of the engine, its sandbox included.

Both engine sides include the hand-over to the isolated worker processes and back.

    python bench/bench_embed_engine.py [rows]

Makes a throw-away user with the ZEQADMIN role through the admin credentials of the
credentials file (tarvex/README.md) and drops it again."""
import json
import os
import pickle
import random
import secrets
import statistics
import sys
import time

import pandas as pd
import psycopg

import cx_Tarvex as cx
from _common import best

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
COLS = [("C0", "NUMBER"), ("C1", "NUMBER"), ("C2", "BINARY_DOUBLE"), ("C3", "NUMBER"),
        ("C4", "VARCHAR2(4000)"), ("C5", "VARCHAR2(4000)"), ("C6", "VARCHAR2(4000)"),
        ("C7", "BINARY_DOUBLE"), ("C8", "NUMBER"), ("C9", "VARCHAR2(4000)")]
DUMMY = {"NUMBER": "1", "BINARY_DOUBLE": "1D",
         "VARCHAR2(4000)": "cast(''a'' as varchar2(4000))"}


def make_rows(n):
    rnd = random.Random(7)
    return [(i, rnd.randint(-10**6, 10**6), rnd.random(), round(rnd.random() * 1e6, 2),
             "name%d" % i, rnd.choice(["red", "green", "blue"]), None if i % 7 else "x",
             float(i % 13), i % 2, "%08x" % rnd.getrandbits(32)) for i in range(n)]


def main():
    with open(os.environ.get("VEK_CREDENTIALS", os.path.join(
            os.environ.get("VEK_HOME", "/opt/vek"), "credentials.json"))) as f:
        cred = json.load(f)
    admin = psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                            user=cred["admin"]["user"], password=cred["admin"]["password"],
                            autocommit=True)
    user, pw = "BENCH_" + secrets.token_hex(4).upper(), secrets.token_urlsafe(18)
    admin.execute("select tarvex.create_user(%s, %s)", (user, pw))
    admin.execute('grant "ZEQADMIN" to "%s"' % user)
    try:
        con = cx.connect(user=user, password=pw, dsn="%s:%s/%s" % (
            cred["host"], cred["port"], cred["service_name"]))
        cur = con.cursor()
        cols = ", ".join('"%s" %s' % c for c in COLS)
        cur.execute("create table SRC (%s)" % cols)
        cur.executemany("insert into SRC values (%s)" % ", ".join(":%d" % (i + 1) for i in
                                                                 range(len(COLS))),
                        make_rows(ROWS))
        cur.execute("commit")
        cur.execute("create view V as select * from SRC")
        names = [c for c, _ in COLS]
        inp = "cursor( select %s from \"%s\".\"V\" t )" % (
            ", ".join('"%s" "%s"' % (c, c) for c in names), user)
        cur.execute("begin zeqsys.zeq$QENScriptCreate( 'SHAPE','lambda df: df.shape'); end;")
        cur.execute("begin zeqsys.zeq$QENScriptCreate( 'SAME','lambda df: df'); end;")
        cur.execute("commit")
        out = "'select %s from sys.dual'" % ", ".join('%s "%s"' % (DUMMY[t], c)
                                                      for c, t in COLS)
        state = {"n": 0}

        def fresh():
            state["n"] += 1
            return "R%d" % state["n"]

        # 1. the shape of the frame, computed by the engine, against fetch + DataFrame
        def engine_shape():
            t = fresh()
            cur.execute("create table %s as select name, total, chunk, value from table( "
                        "zeq$TableEval_in ( %s, NULL , NULL, 'SHAPE' ))" % (t, inp))
            cur.execute("select value from %s" % t)
            assert pickle.loads(cur.fetchall()[0][0]) == (ROWS, len(COLS))

        def driver_fetch():
            cur.execute("select * from V")
            rows = cur.fetchall()
            frame = pd.DataFrame.from_records(rows, columns=range(len(COLS)))
            frame.columns = names
            assert frame.shape == (ROWS, len(COLS))

        # 2. the frame itself back into a table, against executemany of its rows
        frame = pd.DataFrame.from_records(make_rows(ROWS), columns=names)
        plain = [tuple(None if isinstance(v, float) and v != v else v for v in r)
                 for r in frame.itertuples(index=False, name=None)]

        def engine_out():
            t = fresh()
            cur.execute("create table %s as select * from table( zeq$TableEval_in ( %s, NULL , "
                        "%s, 'SAME' ))" % (t, inp, out))

        def driver_insert():
            t = fresh()
            cur.execute("create table %s (%s)" % (t, cols))
            cur.executemany("insert into %s values (%s)" % (t, ", ".join(
                ":%d" % (i + 1) for i in range(len(COLS)))), plain)
            cur.execute("commit")

        # 3. the fixed cost of one call
        cur.execute("begin zeqsys.zeq$QENScriptCreate( 'EMPTY','lambda: None'); end;")
        cur.execute("commit")

        def empty_eval():
            cur.execute("select name, total, chunk, value from table( zeq$Eval_in ( NULL, NULL, "
                        "'EMPTY' ))")
            cur.fetchall()

        empty_eval()
        times = []
        for _ in range(30):
            t0 = time.perf_counter()
            empty_eval()
            times.append(time.perf_counter() - t0)

        a1, b1 = best(engine_shape), best(driver_fetch)
        a2, b2 = best(engine_out), best(driver_insert)
        print("rows: %d x %d columns" % (ROWS, len(COLS)))
        print("table run returning the shape %.3fs, driver fetch + DataFrame %.3fs" % (a1, b1))
        print("engine shape vs fetch: %.2fx" % (a1 / b1))
        print("output query into a table %.3fs, driver executemany %.3fs" % (a2, b2))
        print("engine output vs executemany: %.2fx" % (a2 / b2))
        print("empty do_eval: median %.1f ms, best %.1f ms"
              % (statistics.median(times) * 1e3, min(times) * 1e3))
        con.close()
    finally:
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                      "WHERE usename = %s", (user,))
        admin.execute("select tarvex.drop_user(%s)", (user,))
        admin.close()


if __name__ == "__main__":
    main()
