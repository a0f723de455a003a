"""A wrong argument costs nothing however large the proxy: a mistyped keyword on a column
proxy of 1,000,000 rows against the same mistake on a proxy of an empty table (the ratio
should stay near 1: no statement is sent, no data enters the message).

Run with the built package on the path, for example
    /opt/vek/venv/bin/python bench/bench_wrong_argument.py
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS or
/opt/vek/credentials.json)."""
from _common import best, connect, credentials

CALLS = 2_000
BIG, EMPTY, SEED = "BENCH_WRONG_BIG", "BENCH_WRONG_EMPTY", "BENCH_WRONG_SEED"


def run(mt, statements):
    cur = mt.cursor()
    for s in statements:
        try:
            cur.execute(s)
        except Exception:
            if not s.startswith("drop"):
                raise
    cur.close()
    mt.commit()


def wrong_calls(column):
    def go():
        for _ in range(CALLS):
            try:
                column.dropna(how="all")
            except TypeError:
                pass
            else:
                raise AssertionError("the wrong keyword was taken")
    return go


def main():
    c = credentials()
    from vek.core import methods as mt
    connect(mt, c)
    try:
        run(mt, ["drop table %s purge" % t for t in (BIG, EMPTY, SEED)])
        mt.create([(i,) for i in range(1000)], SEED, dbtypes=["NUMBER"])
        # 1,000 x 1,000 rows made by the server
        run(mt, ['create table %s as select a.COL1 * 1000 + b.COL1 N from %s a cross join %s b'
                 % (BIG, SEED, SEED), "create table %s (N number)" % EMPTY])
        big, empty = mt.sync(table=BIG)["N"], mt.sync(table=EMPTY)["N"]
        rows = len(big)
        t_big = best(wrong_calls(big), repeat=5)
        t_empty = best(wrong_calls(empty), repeat=5)
        run(mt, ["drop table %s purge" % t for t in (BIG, EMPTY, SEED)])
    finally:
        mt.disconnect()
    print("rows: %d; calls: %d; a wrong keyword costs %.1f us" % (rows, CALLS, t_big / CALLS * 1e6))
    print("wrong keyword, 1,000,000 rows vs empty: %.2fx (%.4fs vs %.4fs)"
          % (t_big / t_empty, t_big, t_empty))


if __name__ == "__main__":
    main()
