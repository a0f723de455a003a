"""Mining models built and applied in the stand-in server versus in the client.

On 100,000 rows of 10 numeric attributes and a 3-class target: building a decision tree and
a random forest in the server (DBMS_DATA_MINING.CREATE_MODEL2) against pulling the rows and
fitting the same scikit-learn estimator in the client; and scoring the rows in the server
(one tarvex.dm_apply call) against pulling them and predicting in the client; and
``PREDICTION(m USING *)`` through the driver (one server call for the whole query) against
the row function called once per row; and what a model's ``predict`` runs in the database
(the whole query through the driver) against pulling the rows and predicting with the
same kind of scikit-learn estimator, for the tree, the forest, GLM, linear SVM, naive Bayes
and k-means (5 pairs or more, the order alternating, medians). The server
session is warmed first (its libraries loaded), as the client's is. Each ratio is
client time / server time (above 1: the server is faster). Runs as a throw-away user that it
removes again; talks to the stand-in on loopback only."""
import json
import os
import secrets
import sys
import time

import numpy as np
import psycopg
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier
from sklearn.tree import DecisionTreeClassifier

N = int(os.environ.get("VEK_BENCH_ROWS", "100000"))
CRED = os.environ.get("VEK_CREDENTIALS", os.path.join(os.environ.get("VEK_HOME", "/opt/vek"),
                                                      "credentials.json"))
COLS = ["X%d" % i for i in range(10)]
REPEATS = int(os.environ.get("VEK_BENCH_REPEATS", "5"))


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    with open(CRED) as f:
        cred = json.load(f)
    common = dict(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                  autocommit=True)
    user, pw = "B_" + secrets.token_hex(5).upper(), secrets.token_urlsafe(18)
    admin = psycopg.connect(user=cred["admin"]["user"], password=cred["admin"]["password"], **common)
    admin.execute("SELECT tarvex.create_user(%s, %s)", (user, pw))
    try:
        conn = psycopg.connect(user=user, password=pw, **common)
        X, y = make_classification(n_samples=N, n_features=10, n_informative=6, n_classes=3,
                                   random_state=0)
        conn.execute('CREATE TABLE "DATA" ("ID" numeric, %s, "TARGET" text)'
                     % ", ".join('"%s" float8' % c for c in COLS))
        with conn.cursor() as cur, cur.copy('COPY "DATA" FROM STDIN') as cp:
            for i, (row, t) in enumerate(zip(X, y)):
                cp.write_row((i + 1, *map(float, row), "C%d" % t))
        conn.execute('ANALYZE "DATA"')
        query = 'SELECT * FROM "DATA"'

        def pull():
            rows = conn.execute('SELECT %s, "TARGET" FROM "DATA" ORDER BY "ID"'
                                % ", ".join('"%s"' % c for c in COLS)).fetchall()
            return np.array([r[:-1] for r in rows], dtype=float), [r[-1] for r in rows]

        def server_build(name, settings):
            conn.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"("MODEL_NAME" => %s, '
                         '"MINING_FUNCTION" => \'CLASSIFICATION\', "DATA_QUERY" => %s, '
                         '"SET_LIST" => %s, "CASE_ID_COLUMN_NAME" => \'ID\', '
                         '"TARGET_COLUMN_NAME" => \'TARGET\')', (name, query, json.dumps(settings)))

        cases = [
            ("decision tree", "DT", {"ALGO_NAME": "ALGO_DECISION_TREE"},
             lambda: DecisionTreeClassifier(max_depth=7, min_samples_split=100,
                                            min_samples_leaf=50, random_state=0)),
            ("random forest", "RF", {"ALGO_NAME": "ALGO_RANDOM_FOREST"},
             lambda: RandomForestClassifier(n_estimators=20, max_samples=0.5, max_depth=16,
                                            random_state=0, n_jobs=1)),
        ]
        # the server session loads its libraries once, as the client has already done
        for label, name, settings, make in cases:
            server_build("WARM", settings)
            conn.execute('SELECT count(*) FROM tarvex.dm_apply(\'WARM\', \'SELECT * FROM "DATA" '
                         'WHERE "ID" <= 100\')')
            conn.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(\'WARM\')')
        client_scoring = {}
        estimators = {}
        for label, name, settings, make in cases:
            ts, _ = timed(lambda: server_build(name, settings))

            def client():
                Xc, yc = pull()
                return make().fit(Xc, yc)
            tc, est = timed(client)
            estimators[name] = est
            print("%s build, %d rows, client pull+fit / server: %.2fx  (client %.2fs, server %.2fs)"
                  % (label, N, tc / ts, tc, ts), flush=True)
            ts, _ = timed(lambda: conn.execute(
                'SELECT "ROW_NUM", "LABEL", "VALUE" FROM tarvex.dm_apply(%s, %s)',
                (name, query + ' ORDER BY "ID"')).fetchall())
            tc, _ = timed(lambda: est.predict_proba(pull()[0]))
            client_scoring[name] = tc
            print("%s scoring, %d rows, client pull+predict / server: %.2fx  (client %.2fs, "
                  "server %.2fs)" % (label, N, tc / ts, tc, ts), flush=True)
        # the model functions over the row through the driver: the whole query in one server
        # call, against the row function called once per row (on fewer rows: it is slow)
        import cx_Tarvex
        dcon = cx_Tarvex.connect(user=user, password=pw, dsn="%s:%s/%s" % (
            cred["host"], cred["port"], cred["service_name"]))
        dcur = dcon.cursor()
        # this session too loads its libraries and the model first
        dcur.execute('select PREDICTION(DT USING *) from "DATA" where "ID" <= 10').fetchall()
        tw, rows = timed(lambda: dcur.execute(
            'select "ID", PREDICTION(DT USING *) from "DATA"').fetchall())
        n_row = min(N, 10000)
        tr, _ = timed(lambda: dcur.execute(
            "select d.id, prediction('DT', to_jsonb(d)) from \"DATA\" d, dual "
            "where d.id <= :n", [n_row]).fetchall())
        print("PREDICTION(m USING *), %d rows: whole query %.2fs (%.0f rows/s); row function "
              "per row %.2fs for %d rows (%.0f rows/s): %.1fx"
              % (len(rows), tw, len(rows) / tw, tr, n_row, n_row / tr,
                 (n_row / tr and (len(rows) / tw) / (n_row / tr))), flush=True)
        # what a model's predict runs: the whole query, against pulling and predicting, side
        # by side: REPEATS pairs, the order alternating, medians and the median of the
        # pairwise ratios (the machine may be shared: the pairs see the same load)
        # the models that score as SQL expressions: built in the server, and the same kind
        # of estimator fitted in the client on the pulled rows
        from sklearn.cluster import KMeans
        from sklearn.linear_model import LogisticRegression
        from sklearn.naive_bayes import GaussianNB
        from sklearn.svm import LinearSVC
        Xc, yc = pull()
        more = [
            ("GLM", "GLM", "CLASSIFICATION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"},
             LogisticRegression(max_iter=100)),
            ("linear SVM", "SVM", "CLASSIFICATION", {
                "ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"},
             LinearSVC()),
            ("naive Bayes", "NB", "CLASSIFICATION", {"ALGO_NAME": "ALGO_NAIVE_BAYES"},
             GaussianNB()),
            ("k-means", "KM", "CLUSTERING", {"ALGO_NAME": "ALGO_KMEANS"},
             KMeans(n_clusters=10, n_init=1, random_state=0)),
        ]
        for label, name, function, settings, est in more:
            conn.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"("MODEL_NAME" => %s, '
                         '"MINING_FUNCTION" => %s, "DATA_QUERY" => %s, "SET_LIST" => %s, '
                         '"CASE_ID_COLUMN_NAME" => \'ID\', "TARGET_COLUMN_NAME" => %s)',
                         (name, function, query, json.dumps(settings),
                          "TARGET" if function == "CLASSIFICATION" else None))
            estimators[name] = est.fit(Xc, yc) if function == "CLASSIFICATION" else est.fit(Xc)
        for label, name in (("decision tree", "DT"), ("random forest", "RF"), ("GLM", "GLM"),
                            ("linear SVM", "SVM"), ("naive Bayes", "NB"), ("k-means", "KM")):
            est = estimators[name]
            db_t, cl_t = [], []
            fn = "CLUSTER_ID" if name == "KM" else "PREDICTION"
            q = 'select "ID", %s(%s USING *) from "DATA"' % (fn, name)
            dcur.execute(q).fetchall()
            for i in range(REPEATS):
                pair = [lambda: dcur.execute(q).fetchall(), lambda: est.predict(pull()[0])]
                order = (0, 1) if i % 2 == 0 else (1, 0)
                for k in order:
                    t, _ = timed(pair[k])
                    (db_t if k == 0 else cl_t).append(t)
            ratios = [a / b for a, b in zip(db_t, cl_t)]
            print("%s predict, %d rows, in the database / pull + scikit-learn predict: %.2fx "
                  "(median of %d pairs; medians: database %.3fs, client %.3fs)"
                  % (label, N, float(np.median(ratios)), REPEATS, float(np.median(db_t)),
                     float(np.median(cl_t))), flush=True)
        dcon.close()
        conn.close()
    finally:
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s",
                      (user,))
        admin.execute("SELECT tarvex.drop_user(%s)", (user,))
        admin.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
