"""Embedded execution inside the client (managed cloud mode) on 100,000 rows x 10 numeric
columns: a row run in chunks of 10,000 rows on 4 threads and a group run over 20 groups,
each call computing the column means, against the driver's own fetchall into a pandas
frame followed by the same function per slice or per pandas group, side by side in one
run on the stand-in server. Prints the times and their ratios; the process-pool figures
too.

    python bench/bench_kesper.py [rows]

Uses the stand-in's test user (credentials file of tarvex/README.md, $VEK_CREDENTIALS or
$VEK_HOME/credentials.json); its table is dropped again."""
import json
import os
import sys
import time

import numpy as np
import pandas as pd

import cx_Tarvex as cx
import vek.core  # noqa: F401  (loads the proxy modules in their order)
from vek.core import methods as m
from vek.core import util as ut
from vek.core import zul
import vek.embed.kesper as kesper

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
CHUNK = 10_000
GROUPS = 20
PARALLEL = 4
REPEAT = 3


def means(d):
    """Column means of a chunk or group, one row."""
    return np.asarray(d, dtype=float).mean(axis=0, keepdims=True)


def best(f):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    home = os.environ.get("VEK_HOME", "/opt/vek")
    with open(os.environ.get("VEK_CREDENTIALS", os.path.join(home, "credentials.json"))) as f:
        cred = json.load(f)
    user = cred["test"]
    dsn = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVICE_NAME=%s)))" % (
        cred["host"], cred["port"], cred["service_name"])
    rnd = np.random.default_rng(7)
    data = pd.DataFrame(rnd.normal(size=(ROWS, 10)), columns=["C%d" % i for i in range(10)])
    data["C0"] = (np.arange(ROWS) % GROUPS).astype(float)     # the group key

    m.connect(user["user"], user["password"], dsn=dsn)
    ut._set_tolby(True, dop=PARALLEL)
    zul._start_pool(user["user"], user["password"], dsn)
    ev = getattr(kesper, "__eval")
    try:
        x = m.push(data, dbtypes=["BINARY_DOUBLE"] * 10)
        qry = ut._genQry(x._dataQry, x._sarnow)
        raw = cx.connect(user=user["user"], password=user["password"], dsn=dsn)

        def anchor_frame():
            cur = raw.cursor()
            cur.execute(qry)
            frame = pd.DataFrame(cur.fetchall(), columns=list(data.columns))
            cur.close()
            return frame

        def anchor_rows():
            frame = anchor_frame()
            return pd.DataFrame(np.vstack([means(frame.iloc[i:i + CHUNK].values)
                                           for i in range(0, len(frame), CHUNK)]))

        def anchor_groups():
            frame = anchor_frame()
            return {k: means(g.values) for k, g in frame.groupby("C0", sort=False)}

        def rows_run(threaded):
            return lambda: ev("zeq$RowEval", x, means, None, rows=CHUNK, parallel=PARALLEL,
                              func_param={"threaded": threaded})

        def groups_run(threaded):
            return lambda: ev("zeq$GrpEval", x, means, None, groupby=["C0"], parallel=PARALLEL,
                              func_param={"threaded": threaded})

        t_anchor_rows, a_rows = best(anchor_rows)
        t_rows, r_rows = best(rows_run(True))
        t_rows_p, _ = best(rows_run(False))
        t_anchor_grp, a_grp = best(anchor_groups)
        t_grp, r_grp = best(groups_run(True))
        t_grp_p, _ = best(groups_run(False))
        # the same numbers, whatever the order of the rows in the chunks
        assert np.allclose(np.sort(r_rows.values, axis=0), np.sort(a_rows.values, axis=0))
        assert len(r_grp) == GROUPS == len(a_grp)
        raw.close()
    finally:
        zul._stop_pool()
        ut._set_tolby(False)
        m.disconnect()

    print("rows: %d x 10, chunks of %d, %d groups, parallel=%d" % (ROWS, CHUNK, GROUPS, PARALLEL))
    print("row run, threads: %.3fs; fetchall + pandas + per slice: %.3fs" % (t_rows, t_anchor_rows))
    print("row run (threads) / anchor: %.2fx" % (t_rows / t_anchor_rows))
    print("row run (processes) / anchor: %.2fx" % (t_rows_p / t_anchor_rows))
    print("group run, threads: %.3fs; fetchall + pandas groupby: %.3fs" % (t_grp, t_anchor_grp))
    print("group run (threads) / anchor: %.2fx" % (t_grp / t_anchor_grp))
    print("group run (processes) / anchor: %.2fx" % (t_grp_p / t_anchor_grp))


if __name__ == "__main__":
    main()
