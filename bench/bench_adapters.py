"""The AutoML adapter over an in-database decision tree on 100,000 rows, against the wrapped
model itself, side by side in one run:

- scoring: `vek_model_score` with "accuracy" (one scoring query, the target and PREDICTION
  pulled, the metric computed in the client) / the model's own `score` on the same rows (the
  accuracy computed by SQL). Target <= 1.5x.
- fitting: the adapter's `fit` on a ZULDataset / the bare model's `fit` on the same proxies
  with the same settings. Target <= 1.05x.

Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json, else /opt/vek/credentials.json)."""
import random

from _common import best, connect, credentials

N = 100_000
TABLE = "BENCH_ADAPTERS"


def fill(mt):
    cur = mt.cursor()
    try:
        cur.execute("drop table %s purge" % TABLE)
    except Exception:
        pass
    cur.execute("create table %s (ID NUMBER, A NUMBER, B BINARY_DOUBLE, C NUMBER, T NUMBER)" % TABLE)
    cur.prepare("insert into %s values (:1, :2, :3, :4, :5)" % TABLE)
    rnd = random.Random(5)
    data = []
    for i in range(N):
        a, b, c = rnd.gauss(0, 1), rnd.gauss(0, 1), rnd.randrange(10)
        data.append((i, round(a, 4), b, c, int(a + 0.5 * b + 0.1 * c + rnd.gauss(0, 0.5) > 0.5)))
    for s in range(0, N, 10000):
        cur.executemany(None, data[s:s + 10000])
    mt.commit()
    cur.close()


def main():
    c = credentials()
    from vek.algo.dt import dt
    from vek.automl.core import get_config
    from vek.automl.dataset import ZULDataset
    from vek.automl.models import zul
    from vek.automl.models.vek_scorers import vek_model_score
    from vek.core import methods as mt
    get_config().set(task="classification")
    connect(mt, c)
    try:
        fill(mt)
        f = mt.sync(table=TABLE)
        ds = ZULDataset(f[["A", "B", "C"]], f["T"], f["ID"])
        settings = {"TREE_TERM_MAX_DEPTH": 5}
        adapter = zul.vekDT(**settings)
        adapter.fit(ds.X, ds.y)
        built = adapter.get_model()
        x_full = f[["ID", "A", "B", "C"]]

        s_ours = best(lambda: vek_model_score(adapter, ds, "accuracy"), repeat=3)
        s_anchor = best(lambda: built.score(f[["A", "B", "C"]], f["T"]), repeat=3)
        assert abs(vek_model_score(adapter, ds, "accuracy") - built.score(f[["A", "B", "C"]], f["T"])) < 1e-9

        def adapter_fit():
            adapter.fit(ds.X, ds.y)

        bare = dt(**{k: v for k, v in built.settings.items() if k != "algo_name2"})

        def bare_fit():
            bare.fit(x_full, f["T"], case_id="ID")

        f_ours = best(adapter_fit, repeat=3)
        f_anchor = best(bare_fit, repeat=3)
        cur = mt.cursor()
        cur.execute("drop table %s purge" % TABLE)
        cur.close()
    finally:
        mt.disconnect()
    print("rows: %d, decision tree" % N)
    print("vek_model_score (accuracy) / the model's own score: %.2fx (target <= 1.5x)  [%.2fs vs %.2fs]"
          % (s_ours / s_anchor, s_ours, s_anchor))
    print("adapter fit / bare model fit: %.2fx (target <= 1.05x)  [%.2fs vs %.2fs]"
          % (f_ours / f_anchor, f_ours, f_anchor))


if __name__ == "__main__":
    main()
