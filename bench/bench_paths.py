"""The data paths against their anchors, each measured side by side in one run (medians of
repeats) on the stand-in server:

1. pull of a 100,000 x 10 frame against a binary COPY TO STDOUT of the same query whose
   rows (psycopg's C loaders) are made numpy columns, against psycopg's fetchall +
   pandas.DataFrame, and against that COPY only received (the cost of moving the data);
2. one small statement with literals (a 1-row lookup), and one with binds only, through the
   driver against psycopg with the same text;
3. a chain of derivations (row filters, selections, added columns, sorts): the cost per
   derivation at several depths, in the first chain of the process (one-off costs of the
   first steps included) and in the same chain made again, the SQL text of the
   1,000-derivation chain and its translation by the driver.

Bulk insert has its line in bench_create.py, scoring and builds in bench_models.py.
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS or
/opt/vek/credentials.json)."""
import statistics
import time

import numpy as np
import psycopg

import cx_Tarvex as cx
from cx_Tarvex import _fast, _translate
from vek.core import methods as mt
from vek.core import util as ut

from bench_vector import rows   # the same 100,000 rows of 10 mixed columns
from _common import credentials

N = 100_000
TABLE = "BENCH_PATHS"
DDL = ('create table "%s" ("I1" NUMBER, "I2" NUMBER, "F1" BINARY_DOUBLE, "F2" BINARY_DOUBLE, '
       '"N1" NUMBER, "S1" VARCHAR2(40), "S2" VARCHAR2(40), "S3" VARCHAR2(10), '
       '"F3" BINARY_DOUBLE, "I3" NUMBER)' % TABLE)
PG_TYPES = ["numeric", "numeric", "float8", "float8", "numeric", "text", "text", "text",
            "float8", "numeric"]


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def ratio(ours, anchor, repeat=5):
    """Median times of two functions run in turn, and the median of their ratios."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours))
        b.append(timed(anchor))
    return statistics.median(a), statistics.median(b), \
        statistics.median(x / y for x, y in zip(a, b))


def interleaved(ours, anchor, n, repeat=21):
    """Per-call median times of two functions that each make ``n`` calls, run in turn
    ``repeat`` times (which of them goes first alternates), and the median of the ratios of
    each pair: a burst of load on the machine falls on both sides of a pair alike."""
    a, b = [], []
    for i in range(repeat):
        if i % 2:
            b.append(timed(anchor))
            a.append(timed(ours))
        else:
            a.append(timed(ours))
            b.append(timed(anchor))
    return statistics.median(a) / n, statistics.median(b) / n, \
        statistics.median(x / y for x, y in zip(a, b))


def chain_step(x, i):
    k = i % 4
    if k == 0:
        return x[x["I1"] > i % 3 - 1]
    if k == 1:
        return x[["I1", "F1", "S1"]]
    if k == 2:
        return x.concat({"D": x["I1"]})[["I1", "F1", "S1"]]
    return x.sort_values("F1")


def chain(frame, depth=1000, marks=(10, 100, 1000)):
    """The last proxy of a chain of `depth` derivations from `frame`, and the mean cost of a
    derivation (microseconds) in each stretch up to a mark: [(mark, cost), ...]."""
    at = {}
    x = frame
    t0 = time.perf_counter()
    for i in range(depth):
        x = chain_step(x, i)
        if i + 1 in marks:
            at[i + 1] = time.perf_counter()
    prev_n, prev_t, per = 0, t0, []
    for n in sorted(at):
        per.append((n, (at[n] - prev_t) / (n - prev_n) * 1e6))
        prev_n, prev_t = n, at[n]
    return x, per


def main():
    c = credentials()
    u, pw = c["test"]["user"], c["test"]["password"]
    mt.connect(user=u, password=pw, host=c["host"], port=c["port"],
               service_name=c["service_name"])
    pg = psycopg.connect(host=c["host"], port=c["port"], dbname=c["service_name"], user=u,
                         password=pw, autocommit=True)
    cur = mt.cursor()
    try:
        cur.execute('drop table "%s" purge' % TABLE)
    except cx.DatabaseError:
        pass
    cur.execute(DDL)
    cur.executemany('insert into "%s" values (%s)' % (TABLE, ", ".join(
        ":%d" % i for i in range(1, 11))), rows())
    mt.commit()
    pg.execute('create index "BENCH_PATHS_I1" on "%s" ("I1")' % TABLE)
    pg.execute('analyze "%s"' % TABLE)
    try:
        frame = mt.sync(table=TABLE)
        query = ut._genQry(frame._dataQry, frame._sarnow)
        pg_query = 'select * from "%s"' % TABLE

        # 1. pull
        def pull():
            assert len(frame.pull()) == N

        def copy_numpy():
            # psycopg's binary COPY with its C loaders; the rows transposed and each column
            # made one numpy array without a loop over values in Python
            with pg.cursor() as pc:
                with pc.copy("copy (%s) to stdout (format binary)" % pg_query) as cp:
                    cp.set_types(PG_TYPES)
                    got = list(cp.rows())
            out = [np.array(col, dtype=float if t != "text" else object)
                   for col, t in zip(zip(*got), PG_TYPES)]
            assert len(out[0]) == N

        def copy_bytes():
            # the same COPY received and not parsed: what moving the data costs at least
            with pg.cursor() as pc:
                with pc.copy("copy (%s) to stdout (format binary)" % pg_query) as cp:
                    assert sum(map(len, cp)) > N

        def fetch_frame():
            import pandas as pd
            with pg.cursor() as pc:
                pc.execute(pg_query)
                got = pd.DataFrame(pc.fetchall())
            assert len(got) == N

        p_ours, p_anchor, p_ratio = ratio(pull, copy_numpy, repeat=3)
        f_ours, f_anchor, f_ratio = ratio(pull, fetch_frame, repeat=3)
        r_ours, r_anchor, r_ratio = ratio(pull, copy_bytes, repeat=3)

        # 2. small statements
        lookup = 'select "S1", "F1" from "%s" where "I1" = 4321' % TABLE
        bound = 'select "S1", "F1" from "%s" where "I1" = :1' % TABLE

        # every statement with literals is a new text (a new value each time, as a client
        # that writes its values into the text sends them), so none is translated before
        fresh = iter(range(1, 1 << 30))

        def small(text, binds, pg_text, n=100, prepare=None):
            # the same work on both sides: the text made, the statement run, its row fetched
            def ours():
                for _ in range(n):
                    cur.execute(text % next(fresh) if binds is None else text, binds)
                    cur.fetchall()

            def anchor():
                with pg.cursor() as pc:
                    for _ in range(n):
                        pc.execute(pg_text % next(fresh) if binds is None else pg_text, binds,
                                   prepare=prepare)
                        pc.fetchall()
            ours()      # the form of the statement translated once, as in a running client
            anchor()
            return interleaved(ours, anchor, n)

        lit = lookup.replace("4321", "%d")
        s_lit = small(lit, None, lit)
        s_bind = small(bound, [4321], bound.replace(":1", "%s"))
        # the driver prepares no statement on the server (each runs against the objects as
        # they are when it runs): the same anchor without prepared statements
        s_unprep = small(bound, [4321], bound.replace(":1", "%s"), prepare=False)

        # 3. chains (composing runs no statement): the first chain of the process pays the
        # one-off costs of the first steps (first calls of each code path); a second chain,
        # the same 1,000 derivations from the same frame, shows the cost per derivation alone
        x, per = chain(frame)
        _, per_warm = chain(frame)
        t_sql = statistics.median(
            timed(lambda: ut._genQry(x._dataQry, x._sarnow)) for _ in range(5))
        sql = ut._genQry(x._dataQry, x._sarnow)
        # texts not in the driver's cache, nor of a form it translated before

        def translate_new(k):
            _fast._shapes.clear()
            _translate.translate(sql + " " * k)
        t_tr = statistics.median(timed(lambda k=k: translate_new(k)) for k in range(1, 4))
    finally:
        try:
            cur.execute('drop table "%s" purge' % TABLE)
        except cx.DatabaseError:
            pass   # keep the error that ended the run in view
        mt.disconnect()
        pg.close()

    print("rows: %d, columns: 10" % N)
    print("pull / binary COPY TO into numpy columns: %.2fx (%.3fs vs %.3fs)"
          % (p_ratio, p_ours, p_anchor))
    print("pull / psycopg fetchall + pandas.DataFrame: %.2fx (%.3fs vs %.3fs)"
          % (f_ratio, f_ours, f_anchor))
    print("pull / binary COPY TO received without parsing: %.2fx (%.3fs vs %.3fs)"
          % (r_ratio, r_ours, r_anchor))
    print("1-row lookup with literals / psycopg: %.2fx (%.0f us vs %.0f us per statement)"
          % (s_lit[2], s_lit[0] * 1e6, s_lit[1] * 1e6))
    print("1-row lookup with binds only / psycopg: %.2fx (%.0f us vs %.0f us per statement)"
          % (s_bind[2], s_bind[0] * 1e6, s_bind[1] * 1e6))
    print("1-row lookup with binds only / psycopg without prepared statements: %.2fx "
          "(%.0f us vs %.0f us per statement)" % (s_unprep[2], s_unprep[0] * 1e6,
                                                   s_unprep[1] * 1e6))
    print("chain derivation cost, first chain of the process: " + ", ".join(
        "%.0f us each up to depth %d" % (us, n) for n, us in per))
    print("chain derivation cost, the same chain again: " + ", ".join(
        "%.0f us each up to depth %d" % (us, n) for n, us in per_warm))
    print("chain of 1000 derivations (%d query levels): SQL text %.1f ms, translation %.0f ms"
          % (len(x._dataQry), t_sql * 1e3, t_tr * 1e3))


if __name__ == "__main__":
    main()
