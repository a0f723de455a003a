"""Extended feature selection against scikit-learn's feature selectors.

Tasks: two generated ones (50 features, 6 informative and 6 redundant, binary and 4-class)
and breast_cancer and diabetes, each with 30 noise columns; vekDT for classification,
vekGLM for regression; 25 % of the rows held out. Ours: ``ExtendedFS`` with grown subsets
and, where a subset-size meta-model exists for the metric, with predicted subsets. Anchors
in the same run and budget: ``SelectKBest`` (F test) with k chosen from the same k list by
the same evaluator, folds and rule, and ``RFECV`` with the matching scikit-learn estimator
on the pulled training part. For each chosen subset the algorithm is built again on all
training rows and scored on the held-out part. Prints held-out score ratios, size ratios,
informative-feature recall, and builds and wall-clock of predicted against grown subsets.

Set BENCH_FS_ROWS to use fewer rows for the generated tasks, BENCH_FS_CV for other folds.
Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json)."""
import os
import time

import numpy as np

ROWS = int(os.environ.get("BENCH_FS_ROWS", "5000"))
CV = int(os.environ.get("BENCH_FS_CV", "3"))
SCORE_DIFF = 0.0


def tasks():
    from sklearn import datasets
    out = []
    for name, classes in (("gen_binary", 2), ("gen_4class", 4)):
        X, y = datasets.make_classification(n_samples=ROWS, n_features=50, n_informative=6,
                                            n_redundant=6, n_classes=classes, shuffle=False,
                                            random_state=31 + classes)
        out.append((name, "classification", X, y, set(range(12))))
    rng = np.random.RandomState(9)
    X, y = datasets.load_breast_cancer(return_X_y=True)
    out.append(("breast_cancer_noise", "classification",
                np.hstack([X, rng.normal(size=(len(X), 30))]), y, set(range(30))))
    X, y = datasets.load_diabetes(return_X_y=True)
    out.append(("diabetes_noise", "regression",
                np.hstack([X, rng.normal(size=(len(X), 30))]), y, set(range(10))))
    return out


def evaluator(ds, cv=CV, ds_valid=None):
    from vek.automl.feature_selection.evaluator import SubsetEvaluator
    return SubsetEvaluator(ds, ds_valid=ds_valid, cv=cv, train_sample_size=5000,
                           valid_sample_size=5000, random_state=7)


def held_out(ds_train, ds_test, algo, ids):
    """The algorithm built on all training rows of the subset, scored on the held-out rows."""
    ev = evaluator(ds_train, cv=None, ds_valid=ds_test)
    return float(ev.get_scores([(algo, "held_out", sorted(int(i) for i in ids))])[0])


def k_list(n):
    """The subset sizes the growth along a ranking of n features without zero scores takes."""
    from vek.automl.feature_selection.grellin import FeatureRanking
    from vek.automl.feature_selection.wendal import ExtendedFS
    r = FeatureRanking(name="k", values=list(range(n, 0, -1)), runtime=0.0)
    return [len(t[2]) for t in ExtendedFS._get_growing_subsets([r], n, 1.2, "a", 1)]


def select_k_best(ds, X, y, kind, algo):
    from sklearn.feature_selection import SelectKBest, f_classif, f_regression
    from vek.automl.feature_selection.wendal import ExtendedFS
    import logging
    score_func = f_classif if kind == "classification" else f_regression
    fsel = SelectKBest(score_func, k="all").fit(X, y)
    order = list(np.argsort(-np.nan_to_num(fsel.scores_), kind="stable"))
    ev = evaluator(ds)
    cases = [(algo, "kbest", sorted(int(i) for i in order[:k])) for k in k_list(X.shape[1])]
    ev.get_scores(cases)
    recs = list(ev.execution_results.values())
    best = recs[ExtendedFS._choose_best_subset(recs, SCORE_DIFF, logging.getLogger("bench"))]
    return best[1]


def rfecv(X, y, kind):
    from sklearn.feature_selection import RFECV
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeClassifier
    est = DecisionTreeClassifier(random_state=7) if kind == "classification" else LinearRegression()
    sel = RFECV(est, cv=CV, scoring="accuracy" if kind == "classification" else "r2").fit(X, y)
    return list(np.flatnonzero(sel.support_))


def ours(ds, algo, meta):
    from vek.automl.feature_selection.wendal import ExtendedFS
    fs = ExtendedFS(use_meta_learning=meta, train_sample_size=5000, valid_sample_size=5000)
    start = time.time()
    subset, _, _ = fs.run_wendal(ds, [algo], score_diff=SCORE_DIFF, cv=CV)
    return subset, fs._state["subset_evaluator"]["builds"], time.time() - start, fs.use_meta_learning


def main():
    from sklearn.model_selection import train_test_split
    from vek.automl.core import get_config
    from vek.automl.dataset import create_dataset
    from vek.automl.metafeatures.corpus import connect
    connect()
    ratios = {}
    for name, kind, X, y, informative in tasks():
        X = np.round(X, 5)
        algo = "vekDT" if kind == "classification" else "vekGLM"
        scoring = "accuracy" if kind == "classification" else "r2"
        get_config().set(task=kind, scoring=scoring, backend="zul", xengine="threading",
                         xengine_opts={"n_jobs": 4, "shared_dir": None})
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=7,
                                              stratify=y if kind == "classification" else None)
        ds, ds_test = create_dataset(Xtr, ytr), create_dataset(Xte, yte)
        grown, g_builds, g_time, _ = ours(ds, algo, False)
        pred, p_builds, p_time, used = ours(ds, algo, True)
        kbest = select_k_best(ds, Xtr, ytr, kind, algo)
        rfe = rfecv(Xtr, ytr, kind)
        s = {k: held_out(ds, ds_test, algo, v) for k, v in
             (("grown", grown), ("pred", pred), ("kbest", kbest), ("rfecv", rfe))}

        def recall(sub):
            return len(set(int(i) for i in sub) & informative) / len(informative)

        print("%s: ours %d features (held-out %.4f), predicted %d (%.4f%s), SelectKBest %d (%.4f), "
              "RFECV %d (%.4f); recall ours %.2f, SelectKBest %.2f, RFECV %.2f"
              % (name, len(grown), s["grown"], len(pred), s["pred"], "" if used else ", grown: no model",
                 len(kbest), s["kbest"], len(rfe), s["rfecv"], recall(grown), recall(kbest), recall(rfe)))
        r = ratios.setdefault(name, {})
        r["score vs SelectKBest"] = s["grown"] / s["kbest"]
        r["size vs SelectKBest"] = len(grown) / len(kbest)
        r["score vs RFECV"] = s["grown"] / s["rfecv"]
        if used:
            r["predicted builds vs grown"] = p_builds / g_builds
            r["predicted time vs grown"] = p_time / g_time
            r["predicted score vs grown"] = s["pred"] / s["grown"]
        del ds, ds_test
    for name, r in ratios.items():
        for what, v in r.items():
            print("%s %s: %.3fx" % (name, what, v))


if __name__ == "__main__":
    main()
