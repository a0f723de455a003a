"""Server runs of user functions and stored results: what they cost over their anchors.

1. A table run over 100,000 rows x 10 mixed columns whose function returns the column
   means (the server run plus pull() of its stored result) against pull() of the input
   proxy and the same function run in the client: the ratio.
2. Object.pull() of a 10 MB value against the driver's own fetchall of its chunk rows,
   a sort by chunk, the join and pickle.loads: the ratio.

Run with the built package on the path, for example
    /opt/vek/venv/bin/python bench/bench_embed.py
Makes a throw-away user with the admin credentials of the stand-in's credentials file
($VEK_CREDENTIALS or $VEK_HOME/credentials.json) and removes it afterwards."""
import json
import os
import pickle
import random
import secrets

import numpy as np
import pandas as pd
from _common import best

N = 100_000
VALUE_BYTES = 10 * 1024 * 1024


def means(d):
    import pandas as pd
    return d.select_dtypes("number").apply(pd.to_numeric).mean().to_dict()


def frame():
    rnd = np.random.default_rng(7)
    return pd.DataFrame({
        "I1": np.arange(N), "I2": rnd.integers(-10**6, 10**6, N), "F1": rnd.random(N),
        "F2": rnd.normal(size=N), "N1": np.round(rnd.random(N) * 1000, 2),
        "S1": ["name-%d" % i for i in range(N)], "S2": rnd.choice(["a", "bb", "ccc"], N),
        "F3": np.arange(N) / 3.0, "I3": np.arange(N) % 10, "S3": ["v%d" % (i % 97) for i in range(N)],
    })


def chunk_table(mt, ut, value):
    """A result-layout chunk table of one value, written with one array insert, and its
    reference."""
    from vek.core.sarnow import _Sarnow
    data = pickle.dumps(value)
    name = ut._temp_name(ut._get_obj_num())
    cur = mt.cursor()
    cur.execute("create table %s (name varchar2(4000), total number, chunk number, "
                "value raw(2000))" % name)
    rows = [(None, len(data), k, data[o:o + 2000]) for k, o in enumerate(range(0, len(data), 2000))]
    random.Random(3).shuffle(rows)
    cur.executemany("insert into %s values (:1, :2, :3, :4)" % name, rows)
    cur.close()
    mt.commit()
    return _Sarnow(name, "table", "purge")


def main():
    import psycopg
    home = os.environ.get("VEK_HOME", "/opt/vek")
    with open(os.environ.get("VEK_CREDENTIALS", os.path.join(home, "credentials.json"))) as f:
        c = json.load(f)
    user = "B_" + secrets.token_hex(5).upper()
    password = secrets.token_urlsafe(18)
    admin = psycopg.connect(host=c["host"], port=c["port"], dbname=c["service_name"],
                            user=c["admin"]["user"], password=c["admin"]["password"],
                            autocommit=True)
    admin.execute("select tarvex.create_user(%s, %s)", (user, password))
    admin.execute('grant "ZEQADMIN" to "%s"' % user)

    import vek.core  # noqa: F401
    from vek.core import methods as mt
    from vek.core import util as ut
    import vek.embed.dovrin as dv
    from vek.embed.object import Object
    run = vars(dv)["__eval"]
    try:
        mt.connect(user=user, password=password, host=c["host"], port=c["port"],
                   service_name=c["service_name"])
        local = frame()
        proxy = mt.push(local)

        # 1. a table run against pull() and the function in the client
        def server():
            got = run("zeq$TableEval_in", proxy, means, None, None).pull()
            assert len(got) == 7

        def client():
            got = means(proxy.pull())
            assert len(got) == 7

        t_server = best(server)
        t_client = best(client)

        # 2. Object.pull() against the driver's own read
        value = np.random.default_rng(1).bytes(VALUE_BYTES)
        ref = chunk_table(mt, ut, value)
        obj = Object._create([([0], "table")], sarnow=[ref])
        query = 'select name, total, chunk, value from "%s"."%s"' % (ref._sqlschema, ref._sqlname)

        def ours():
            assert len(obj.pull()) == VALUE_BYTES

        def driver():
            cur = mt.cursor()
            cur.execute(query)
            rows = cur.fetchall()
            cur.close()
            rows.sort(key=lambda r: r[2])
            assert len(pickle.loads(b"".join(r[3] for r in rows))) == VALUE_BYTES

        t_obj = best(ours)
        t_drv = best(driver)
        del obj, ref, proxy
        mt.disconnect()
    finally:
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s",
                      (user,))
        admin.execute("select tarvex.drop_user(%s)", (user,))
        admin.close()

    print("rows: %d, columns: 10" % N)
    print("table run + pull vs pull + the function in the client: %.2fx (%.2fs vs %.2fs)"
          % (t_server / t_client, t_server, t_client))
    print("value: %d bytes" % VALUE_BYTES)
    print("Object.pull vs driver fetchall + sort + join + loads: %.2fx (%.3fs vs %.3fs)"
          % (t_obj / t_drv, t_obj, t_drv))


if __name__ == "__main__":
    main()
