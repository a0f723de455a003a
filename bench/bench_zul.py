"""The AutoML dataset's statistics in the database against moving the data out.

100,000 rows x 20 numeric features (10 NUMBER, 10 BINARY_DOUBLE) and a target of 5
classes. Ours: a fresh ZULDataset's class counts, F-ratios, target correlations and the
four per-feature moments, all by SQL. Anchor, in the same run: the driver's execute +
fetchall + pandas.DataFrame of the dataset's combined frame, then pandas and SciPy for the
same numbers. The ratio is ours over the anchor (below 1: faster than fetching the data).

Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json, else /opt/vek/credentials.json)."""
import random

import numpy as np
import pandas as pd
from scipy import stats

from _common import best, connect, credentials

N = 100_000
NF = 20
TABLE = "BENCH_ZUL"
FEATURES = ["F%d" % i for i in range(1, NF + 1)]


def rows():
    rnd = random.Random(11)
    out = []
    for i in range(N):
        t = rnd.randrange(5)
        out.append((i, t) + tuple(round(rnd.gauss(t * 0.1 * (k % 4), 1 + k % 3), 6)
                                  for k in range(NF)))
    return out


def fill(mt):
    cur = mt.cursor()
    try:
        cur.execute("drop table %s purge" % TABLE)
    except Exception:
        pass
    cols = ", ".join("%s %s" % (f, "NUMBER" if i < NF // 2 else "BINARY_DOUBLE")
                     for i, f in enumerate(FEATURES))
    cur.execute("create table %s (ID NUMBER, T NUMBER, %s)" % (TABLE, cols))
    cur.execute("select * from %s" % TABLE)
    cur.setinputsizes(*[d[1] for d in cur.description])
    cur.prepare("insert into %s values (%s)" % (TABLE, ", ".join(":%d" % i for i in range(1, NF + 3))))
    cur.bindarraysize = 10000
    data = rows()
    for s in range(0, N, 10000):
        cur.executemany(None, data[s:s + 10000])
    mt.commit()
    cur.close()


def main():
    c = credentials()
    from vek.core import methods as mt
    from vek.core import util as ut
    from vek.automl.dataset.zul import ZULDataset
    connect(mt, c)
    try:
        fill(mt)
        frame = mt.sync(table=TABLE)
        results = {}

        def ours():
            ds = ZULDataset(frame[FEATURES], frame["T"], frame["ID"])
            results["ours"] = (ds.class_counts(return_dict=True), ds.features_f_classif(),
                               ds.features_mutual_info(), ds.features_mean(), ds.features_stddev(),
                               ds.features_skew(), ds.features_kurtosis())

        combined = ZULDataset(frame[FEATURES], frame["T"], frame["ID"])._get_combined_qen_df()
        query = ut._genQry(combined._dataQry, combined._sarnow)
        names = list(combined._desc["name"])

        def anchor():
            cur = mt.cursor()
            cur.execute(query)
            df = pd.DataFrame(cur.fetchall(), columns=names)
            cur.close()
            X = df[FEATURES].astype(float)
            y = df["T"]
            groups = [X[y == k] for k in sorted(y.unique())]
            f = stats.f_oneway(*[g.to_numpy() for g in groups]).statistic
            corr = [np.corrcoef(X[col], y.astype(float))[0, 1] for col in FEATURES]
            results["anchor"] = (y.value_counts().to_dict(), list(f), corr, list(X.mean()),
                                 list(X.std()), list(stats.skew(X)), list(stats.kurtosis(X)))

        t_ours = best(ours)
        t_anchor = best(anchor)
        a, b = results["ours"], results["anchor"]
        assert a[0] == b[0]
        for got, want in zip(a[1:], b[1:]):
            assert np.allclose(got, want, rtol=1e-6, atol=1e-9), (got, want)

        cur = mt.cursor()
        cur.execute("drop table %s purge" % TABLE)
        cur.close()
    finally:
        mt.disconnect()

    print("rows: %d, numeric features: %d, classes: 5" % (N, NF))
    print("dataset statistics in SQL vs fetchall + pandas/SciPy: %.2fx (%.2fs vs %.2fs)"
          % (t_ours / t_anchor, t_ours, t_anchor))


if __name__ == "__main__":
    main()
