"""feature_compare of the 150 iris rows (22,500 pairs, one server call) pulled, against one
pull of the rows and the pairwise cosine similarities of their four measurements computed
with numpy in the client: the ratio (the server's call should stay within 1.5x).

Run with the built package on the path, for example
    /opt/vek/venv/bin/python bench/bench_feature_compare.py
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS or
/opt/vek/credentials.json)."""

import numpy as np
import pandas as pd
from _common import best, connect, credentials

TABLE = "BENCH_FC_IRIS"
FEATURES = ["SL", "SW", "PL", "PW"]


def main():
    c = credentials()
    from sklearn import datasets
    from vek.algo.nmf import nmf
    from vek.core import methods as mt
    connect(mt, c)
    try:
        cur = mt.cursor()
        try:
            cur.execute("drop table %s purge" % TABLE)
        except Exception:
            pass
        cur.close()
        df = pd.DataFrame(datasets.load_iris().data, columns=FEATURES)
        df.insert(0, "ID", range(1, len(df) + 1))
        mt.create(df, TABLE)
        frame = mt.sync(table=TABLE)
        model = nmf(feat_num_features=3).fit(frame[FEATURES])

        def server():
            got = model._feature_compare(frame, FEATURES, ["ID"]).pull()
            assert len(got) == len(df) ** 2

        def client():
            rows = frame.pull()
            x = rows[FEATURES].to_numpy(dtype=float)
            n = np.linalg.norm(x, axis=1)
            sims = (x @ x.T) / np.outer(n, n)
            ids = rows["ID"].to_numpy()
            got = pd.DataFrame({"ID_A": np.repeat(ids, len(ids)), "ID_B": np.tile(ids, len(ids)),
                                "SIMILARITY": sims.ravel()})
            assert len(got) == len(df) ** 2

        t_server = best(server)
        t_client = best(client)
        del model
        mt.drop(table=TABLE)
    finally:
        mt.disconnect()
    print("rows: %d, pairs: %d" % (len(df), len(df) ** 2))
    print("feature_compare vs one pull + numpy in the client: %.2fx (%.3fs vs %.3fs)"
          % (t_server / t_client, t_server, t_client))


if __name__ == "__main__":
    main()
