"""The model base vek.algo.model.brelModel against the server: every algorithm built on a
small real data set, its detail views consistent with the trained model, scoring in the
server against the server's own whole-query scoring, attaching, dropping, names and settings
that never become SQL, weighting tables, partitions, feature comparison and the summary.

A minimal subclass stands in for a model class: it names the algorithm, writes its build
routine into the settings, and points one frame per detail view at the view."""
import gc
import importlib.util

import numpy as np
import pytest

from vek.algo.model import brelModel

_missing = [m for m in ("vek.core.methods", "vek.core.sarnow")
            if importlib.util.find_spec(m) is None]
pytestmark = pytest.mark.skipif(bool(_missing), reason="the session layer is not built yet: "
                                + ", ".join(_missing))

# name: (algorithm, mining function, detail views)
ALGOS = {
    "dt": ("DECISION_TREE", "CLASSIFICATION", ("DM$VO", "DM$VI", "DM$VP")),
    "nb": ("NAIVE_BAYES", "CLASSIFICATION", ("DM$VP", "DM$VV")),
    "rf": ("RANDOM_FOREST", "CLASSIFICATION", ("DM$VA",)),
    "nn": ("NEURAL_NETWORK", "REGRESSION", ("DM$PS", "DM$VA")),
    "xgb": ("XGBOOST", "CLASSIFICATION", ("DM$VI",)),
    "km": ("KMEANS", "CLUSTERING", ("DM$VD", "DM$VA", "DM$VH", "DM$VR")),
    "em": ("EXPECTATION_MAXIMIZATION", "CLUSTERING", ("DM$VD", "DM$VA", "DM$VO")),
    "svd": ("SINGULAR_VALUE_DECOMP", "FEATURE_EXTRACTION", ("DM$VE", "DM$VV", "DM$VU")),
    "nmf": ("NONNEGATIVE_MATRIX_FACTOR", "FEATURE_EXTRACTION", ("DM$VE", "DM$VI")),
    "esa": ("EXPLICIT_SEMANTIC_ANALYS", "FEATURE_EXTRACTION", ("DM$VA",)),
    "ar": ("APRIORI_ASSOCIATION_RULES", "ASSOCIATION", ("DM$VI", "DM$VR")),
}


class Model(brelModel):
    """Stands in for a model class of vek.algo."""

    def __init__(self, kind, model_name=None, model_owner=None, mining_function=None,
                 **params):
        algorithm, function, views = ALGOS[kind]
        brelModel.__init__(self, algorithm, mining_function or function, model_name,
                           model_owner, **params)
        self._views = views
        self._routine = "dbms_data_mining.algo_" + algorithm.lower()
        self._reset()
        if model_name:
            brelModel._sync(self, modname=model_name, owner=model_owner)

    def _reset(self):
        self._algorithm_name = self._routine
        self.details = None
        self.case_id = None
        self._sarnow = []

    def _attrs(self):
        return ["details"]

    def _sync_details(self):
        self.details = {v: self._create_frame("SELECT * FROM " + self._addrefIdx(v))
                        for v in self._views}

    def fit(self, x, y=None, model_name=None, case_id=None, weighting=None,
            ctx_settings=None):
        self.settings["algo_name2"] = self._routine
        refs = None
        if self.mining_function in ("CLASSIFICATION", "REGRESSION"):
            refs = self._set_prior_cost_weight(self.settings, weighting)
        self._fit(x, y, model_name, self.mining_function, self.settings, case_id,
                  ctx_settings)
        if refs is not None:
            self._sarnow.extend(refs)
        return self


def rows(mt, sql, binds=()):
    cur = mt.cursor()
    try:
        cur.execute(sql, binds)
        return cur.fetchall()
    finally:
        cur.close()


def models(mt):
    return sorted(r[0] for r in rows(mt, "select model_name from user_mining_models"))


def detail_tables(mt):
    return sorted(r[0] for r in rows(
        mt, "select table_name from user_tables where table_name like 'DM$%'"))


def pulled(model, view):
    return model.details[view].pull()


# ---------------------------------------------------------------- every algorithm builds

def check_dt(m, ds):
    nodes = pulled(m, "DM$VO")
    assert list(nodes.columns[:4]) == ["PARENT", "NODE", "NODE_SUPPORT", "PREDICTED_TARGET_VALUE"]
    root = nodes[nodes.PARENT.isna()]
    assert len(root) == 1 and root.NODE_SUPPORT.iloc[0] == len(ds.data)
    kids = nodes.dropna(subset=["PARENT"]).groupby("PARENT").NODE_SUPPORT.sum()
    support = nodes.set_index("NODE").NODE_SUPPORT
    assert len(kids) > 0 and all(support[p] == n for p, n in kids.items())
    dist = pulled(m, "DM$VI").groupby("NODE").TARGET_SUPPORT.sum()
    assert all(support[n] == s for n, s in dist.items())


def check_nb(m, ds):
    cond = pulled(m, "DM$VV")
    sums = cond.groupby(["TARGET_VALUE", "ATTRIBUTE_NAME"]).CONDITIONAL_PROBABILITY.sum()
    assert np.allclose(sums, 1.0) and set(cond.ATTRIBUTE_NAME) == set(ds.features)
    priors = pulled(m, "DM$VP")
    assert np.isclose(priors.PRIOR_PROBABILITY.sum(), 1.0)
    assert priors.COUNT.sum() == len(ds.data)
    counts = ds.data[ds.target].value_counts().to_dict()
    assert dict(zip(priors.TARGET_VALUE, priors.COUNT)) == counts


def check_rf(m, ds):
    imp = pulled(m, "DM$VA")
    assert set(imp.ATTRIBUTE_NAME) == set(ds.features)
    assert (imp.ATTRIBUTE_IMPORTANCE >= 0).all()


def check_nn(m, ds):
    topo = pulled(m, "DM$PS")
    assert len(topo) >= 1 and (topo.NUM_NODE > 0).all()
    weights = pulled(m, "DM$VA")
    inputs = weights[weights.LAYER == 0]
    assert set(inputs.ATTRIBUTE_NAME.dropna()) == set(ds.features)


def check_xgb(m, ds):
    imp = pulled(m, "DM$VI")
    assert len(imp) > 0 and set(imp.ATTRIBUTE_NAME) <= set(ds.features)


def check_clusters(m, ds):
    tree = pulled(m, "DM$VD")
    leaves = tree[tree.LEFT_CHILD_ID.isna() & tree.RIGHT_CHILD_ID.isna()]
    assert len(leaves) == 3
    assert leaves.RECORD_COUNT.sum() == len(ds.data)
    assert tree[tree.PARENT.isna()].RECORD_COUNT.tolist() == [len(ds.data)]


def check_svd(m, ds):
    values = pulled(m, "DM$VE").sort_values("FEATURE_ID").VALUE.to_numpy()
    assert len(values) > 0 and (np.diff(values) <= 1e-9).all()
    assert sorted(pulled(m, "DM$VU").CASE_ID.unique()) == list(ds.data.ID)


def check_nmf(m, ds):
    coef = pulled(m, "DM$VE")
    assert len(coef) > 0 and (coef.COEFFICIENT >= -1e-12).all()


def check_esa(m, ds):
    feats = pulled(m, "DM$VA")
    assert set(feats.FEATURE_ID) == set(ds.data.ID)


def check_ar(m, ds):
    baskets = ds.data.groupby("ID").ITEM.apply(frozenset)
    itemsets = pulled(m, "DM$VI")
    assert len(itemsets) > 0
    for _, r in itemsets.iterrows():
        items = frozenset(x for x in ["bread", "milk", "butter", "jam", "coffee"]
                          if ">%s<" % x in str(r.ITEMSET))
        assert len(items) == r.NUMBER_OF_ITEMS
        count = sum(items <= b for b in baskets)
        assert np.isclose(r.SUPPORT, count / len(baskets))
    rules = pulled(m, "DM$VR")
    assert len(rules) > 0 and (rules.RULE_CONFIDENCE <= 1 + 1e-9).all()


BUILDS = [
    # kind, data set, target?, settings, check
    ("dt", "iris", True, {}, check_dt),
    ("nb", "wine", True, {}, check_nb),
    ("rf", "breast_cancer", True, {"rfor_num_trees": 5}, check_rf),
    ("nn", "diabetes", True, {"nnet_iterations": 50}, check_nn),
    ("xgb", "iris", True, {"xgboost_num_round": 5}, check_xgb),
    ("km", "iris", False, {"clus_num_clusters": 3}, check_clusters),
    ("em", "wine", False, {"clus_num_clusters": 3}, check_clusters),
    ("svd", "iris", False, {"svds_u_matrix_output": "svds_u_matrix_enable"}, check_svd),
    ("nmf", "iris", False, {"feat_num_features": 2}, check_nmf),
    ("esa", "iris", False, {}, check_esa),
    ("ar", "baskets", False, {"odms_item_id_column_name": "ITEM", "asso_min_support": 0.25},
     check_ar),
]


@pytest.mark.parametrize("kind, dataset, supervised, settings, check", BUILDS,
                         ids=[b[0] for b in BUILDS])
def test_every_algorithm_builds_with_consistent_details(request, vek_session, kind, dataset,
                                                       supervised, settings, check):
    ds = request.getfixturevalue(dataset)
    m = Model(kind, **settings)
    x = ds.frame[[ds.case_id] + ds.features]
    y = ds.frame[ds.target] if supervised else None
    assert m.fit(x, y, case_id=ds.case_id) is m
    assert m._model_name.startswith("QEN$DM") and models(vek_session) == [m._model_name]
    assert m._owner == rows(vek_session, "select user from dual")[0][0]
    assert (m.partition, m.case_id) == (False, ds.case_id)
    assert m.settings["algo_name2"] == m._routine
    assert m.get_params("ALGO_NAME") == "ALGO_" + ALGOS[kind][0]
    check(m, ds)
    del m
    gc.collect()
    assert models(vek_session) == [] and detail_tables(vek_session) == []


# ---------------------------------------------------------------- scoring

def server_scores(mt, model, table, kind="PREDICTION", arg=None):
    """The server's whole-query scoring of a table, by ID."""
    return {int(k): (lab, val) for _, k, lab, val in rows(
        mt, "select row_num, key, label, value from dm_apply(:1, :2, :3, NULL, :4, NULL, 'ID')",
        ('"%s"."%s"' % (model._owner, model._model_name),
         'SELECT * FROM "%s"."%s"' % (model._owner, table), kind, arg))}


SCORED = [
    ("dt", "iris", {}),
    ("nb", "wine", {}),
    ("nn", "diabetes", {"nnet_iterations": 50}),
    ("km", "iris", {"clus_num_clusters": 3}),
    ("nmf", "iris", {"feat_num_features": 2}),
]


@pytest.mark.parametrize("kind, dataset, settings", SCORED, ids=[s[0] for s in SCORED])
def test_predictions_match_the_servers_own_scoring(request, vek_session, kind, dataset,
                                                   settings):
    ds = request.getfixturevalue(dataset)
    m = Model(kind, **settings)
    x = ds.frame[ds.features]
    supervised = m.mining_function in ("CLASSIFICATION", "REGRESSION")
    m.fit(x, ds.frame[ds.target] if supervised else None)
    pred = m._predict(x, ds.frame["ID"], mode=["class", "proba"], supervised=supervised)
    regression = m.mining_function == "REGRESSION"
    assert pred.columns == ["ID", "PREDICTION"] + ([] if regression else ["PROBABILITY"])
    got = pred.pull().set_index("ID")
    want = server_scores(vek_session, m, ds.table)
    assert sorted(got.index) == sorted(want)
    for i, r in got.iterrows():
        label, value = want[i]
        if regression:
            assert np.isclose(r.PREDICTION, value)
        else:
            same = str(r.PREDICTION) == label if m.mining_function == "CLASSIFICATION" \
                else float(r.PREDICTION) == float(label)
            assert same and np.isclose(r.PROBABILITY, value)
    if not regression:
        raw = m._predict(x, ds.frame["ID"], mode="raw", supervised=supervised).pull()
        probs = raw.set_index("ID")
        assert all(c.startswith("PROBABILITY_OF_") for c in probs.columns)
        best = probs.idxmax(axis=1).str[len("PROBABILITY_OF_"):]
        if m.mining_function == "CLASSIFICATION":
            assert (best == got.PREDICTION.reindex(best.index)).all()
        else:
            assert (best.astype(float) == got.PREDICTION.reindex(best.index)).all()


@pytest.mark.parametrize("dataset, kind, settings", [
    ("iris", "dt", {}),
    ("breast_cancer", "nb", {}),
    ("diabetes", "nn", {"nnet_iterations": 50}),
])
def test_score_is_accuracy_or_r2_of_the_predictions(request, vek_session, dataset, kind,
                                                    settings):
    from sklearn.metrics import accuracy_score, r2_score
    ds = request.getfixturevalue(dataset)
    m = Model(kind, **settings)
    x, y = ds.frame[ds.features], ds.frame[ds.target]
    m.fit(x, y)
    got = m._predict(x, ds.frame[[ds.case_id, ds.target]]).pull().sort_values("ID")
    metric = r2_score if m.mining_function == "REGRESSION" else accuracy_score
    expected = metric(got[ds.target], got.PREDICTION)
    assert np.isclose(m._score(x, y), expected)
    assert np.isclose(m._score(ds.frame[ds.features + [ds.target]], ds.target), expected)


def test_numeric_class_values_predict_and_score_as_numbers(vek_session):
    import pandas as pd
    from sklearn import datasets
    bunch = datasets.load_iris()
    df = pd.DataFrame(bunch.data, columns=["A", "B", "C", "D"])
    df["T"] = bunch.target.astype(float)
    vek_session.create(df, table="IRISN")
    frame = vek_session.sync(table="IRISN")
    m = Model("dt").fit(frame[["A", "B", "C", "D"]], frame["T"])
    pred = m._predict(frame[["A", "B", "C", "D"]], frame["T"]).pull()
    assert pred.PREDICTION.dtype.kind in "if"
    assert np.isclose(m._score(frame[["A", "B", "C", "D"]], frame["T"]),
                      (pred.PREDICTION == pred["T"]).mean())


@pytest.mark.parametrize("top", [1, 2])
def test_raw_top_n_keeps_the_highest_per_row(iris, top):
    m = Model("nb").fit(iris.frame[iris.features], iris.frame[iris.target])
    full = m._predict(iris.frame[iris.features], iris.frame["ID"], mode="raw").pull()
    kept = m._predict(iris.frame[iris.features], iris.frame["ID"], mode="raw",
                      topN=top).pull()
    full, kept = full.set_index("ID").sort_index(), kept.set_index("ID").sort_index()
    assert (kept.notna().sum(axis=1) == top).all()
    for i in full.index:
        order = full.loc[i].sort_values(ascending=False, kind="stable")
        assert set(kept.loc[i].dropna().index) == set(order.index[:top])


@pytest.mark.parametrize("kind, dataset, n", [("dt", "iris", 2), ("nn", "diabetes", True)])
def test_top_n_attributes_name_the_weightiest_attributes(request, kind, dataset, n):
    ds = request.getfixturevalue(dataset)
    m = Model(kind, nnet_iterations=50) if kind == "nn" else Model(kind)
    m.fit(ds.frame[ds.features], ds.frame[ds.target])
    got = m._predict(ds.frame[ds.features], ds.frame["ID"], topN_attrs=n).pull()
    assert got.columns.tolist() == ["ID", "PREDICTION", "TOP_N_ATTRIBUTES"]
    want = 5 if n is True else n
    for text in got.TOP_N_ATTRIBUTES:
        items = [t.split("=") for t in text.split(", ")]
        assert len(items) == want and {a for a, _ in items} <= set(ds.features)
        sizes = [abs(float(w)) for _, w in items]
        assert sizes == sorted(sizes, reverse=True)


def test_top_n_attributes_rank_only_the_models_attributes_by_size(vek_session):
    """The case id and the target are columns of x but no attributes; the attribute that
    moves the prediction most comes first whichever way it moves it."""
    import pandas as pd
    rng = np.random.default_rng(7)
    a, b = rng.uniform(-1, 1, 120), rng.uniform(-1, 1, 120)
    df = pd.DataFrame({"ID": np.arange(1, 121), "A": a, "B": b, "T": 1.0 - 6 * b + 0.5 * a})
    vek_session.create(df, table="LIN")
    frame = vek_session.sync(table="LIN")
    m = Model("nn", nnet_iterations=200).fit(frame[["A", "B"]], frame["T"], case_id=None)
    got = m._predict(frame, topN_attrs=3).pull()
    names = [[t.split("=")[0] for t in text.split(", ")] for text in got.TOP_N_ATTRIBUTES]
    assert all(set(n) == {"A", "B"} for n in names)
    assert sum(n[0] == "B" for n in names) >= 0.9 * len(names)


@pytest.mark.parametrize("mode, topN, topN_attrs, message", [
    ("labels", None, False, "Invalid mode labels"),
    ("raw", 0, False, "topN must be a positive integer"),
    ("class", None, -1, "topN_attrs must be True, False or a positive integer"),
])
def test_predict_refuses_bad_arguments(iris, mode, topN, topN_attrs, message):
    m = Model("nb").fit(iris.frame[iris.features], iris.frame[iris.target])
    with pytest.raises(ValueError, match=message):
        m._predict(iris.frame[iris.features], None, mode=mode, topN=topN,
                   topN_attrs=topN_attrs)


def test_feature_compare_gives_every_pair_with_self_similarity_one(iris):
    m = Model("nmf", feat_num_features=2).fit(iris.frame[iris.features])
    few = iris.frame[iris.frame["ID"] <= 4, :]
    cmp = m._feature_compare(few, iris.features, ["ID"])
    assert cmp.columns == ["ID_A", "ID_B", "SIMILARITY"]
    got = cmp.pull()
    assert sorted(zip(got.ID_A, got.ID_B)) == [(a, b) for a in range(1, 5) for b in range(1, 5)]
    same = got[got.ID_A == got.ID_B]
    assert np.allclose(same.SIMILARITY, 1.0)
    assert ((got.SIMILARITY >= -1 - 1e-9) & (got.SIMILARITY <= 1 + 1e-9)).all()


def test_feature_compare_gives_the_pairwise_results(vek_session, iris):
    """Each pair's similarity is the one the server's row function gives for that pair,
    and the supplemental columns belong to the pair's rows."""
    from vek.core import util as ut
    m = Model("nmf", feat_num_features=3).fit(iris.frame[iris.features])
    few = iris.frame[iris.frame["ID"] <= 7, :]
    got = m._feature_compare(few, iris.features[:3], ["ID", "SPECIES"]).pull()
    assert len(got) == 49
    model = ut._sQuote('"%s"."%s"' % (m._owner, m._model_name))
    cols = ", ".join('"%s"' % c for c in iris.features[:3])
    want = dict()
    for a, b, sim in ut._fetchqry(
            'select a."ID", b."ID", feature_compare(%s, to_jsonb(a), to_jsonb(b)) from '
            '(select "ID", %s from "IRIS" where "ID" <= 7) a cross join '
            '(select "ID", %s from "IRIS" where "ID" <= 7) b' % (model, cols, cols)):
        want[(int(a), int(b))] = sim
    for row in got.itertuples(index=False):
        assert np.isclose(row.SIMILARITY, want[(int(row.ID_A), int(row.ID_B))])
        assert row.SPECIES_A == iris.data.SPECIES[int(row.ID_A) - 1]


# ---------------------------------------------------------------- the life of a model

def test_generated_model_lives_as_long_as_its_holders(vek_session, iris):
    m = Model("dt").fit(iris.frame[iris.features], iris.frame[iris.target])
    first = m._model_name
    m.fit(iris.frame[iris.features], iris.frame[iris.target])
    gc.collect()
    assert models(vek_session) == [m._model_name] and m._model_name != first
    frame = m.details["DM$VO"]
    del m
    gc.collect()
    assert len(models(vek_session)) == 1 and len(frame.pull()) > 0
    del frame
    gc.collect()
    assert models(vek_session) == [] and detail_tables(vek_session) == []


def test_named_model_stays_and_attaches(vek_session, iris):
    m = Model("dt").fit(iris.frame[iris.features], iris.frame[iris.target], "Iris_DT",
                        case_id=None)
    assert m._model_name == "IRIS_DT"
    del m
    gc.collect()
    assert models(vek_session) == ["IRIS_DT"]
    a = Model("dt", "iris_dt")
    assert (a._model_name, a.partition, a.case_id, a.mining_function) == \
        ("IRIS_DT", False, None, "CLASSIFICATION")
    assert a._owner == rows(vek_session, "select user from dual")[0][0]
    assert len(a.details["DM$VO"].pull()) > 0
    assert a._predict(iris.frame[iris.features]).columns == ["PREDICTION"]
    del a
    gc.collect()
    assert models(vek_session) == ["IRIS_DT"]


@pytest.mark.parametrize("name, error", [
    ("NO_SUCH_MODEL", "Model NO_SUCH_MODEL does not exist"),
    ("KM_MODEL", "Model KM_MODEL is a KMEANS model, not a DECISION_TREE model"),
])
def test_attach_refuses_a_missing_or_foreign_model(iris, name, error):
    Model("km", clus_num_clusters=2).fit(iris.frame[iris.features], model_name="KM_MODEL")
    with pytest.raises(ValueError, match=error):
        Model("dt", name)


@pytest.mark.parametrize("name, stored", [
    ('"it\'s an ""odd"" model"', 'it\'s an "odd" model'),
    ('"lower"', "lower"),
    ("mixed_Case", "MIXED_CASE"),
])
def test_model_names_reach_the_server_only_quoted(vek_session, iris, name, stored):
    m = Model("nb").fit(iris.frame[iris.features], iris.frame[iris.target], name)
    assert m._model_name == stored and models(vek_session) == [stored]
    assert len(m.details["DM$VV"].pull()) > 0
    a = Model("nb", stored)
    assert a._model_name == stored
    assert len(a._predict(iris.frame[iris.features]).pull()) == 150


def test_settings_reach_the_server_only_as_binds(vek_session, iris):
    import cx_Tarvex
    bad_value = Model("dt", tree_term_max_depth="3'); drop table \"IRIS\"; --")
    with pytest.raises(cx_Tarvex.DatabaseError, match="invalid value for setting"):
        bad_value.fit(iris.frame[iris.features], iris.frame[iris.target])
    assert bad_value._model_name == "" and models(vek_session) == []
    odd_name = 'tree_x\'); drop table "IRIS"; --'
    # a name the server does not know is refused, named as it was sent: text, never SQL
    with pytest.raises(cx_Tarvex.DatabaseError) as err:
        Model("dt", **{odd_name: "1"}).fit(iris.frame[iris.features], iris.frame[iris.target])
    assert ("invalid setting name: " + odd_name).lower() in err.value.args[0].message.lower()
    assert models(vek_session) == []
    assert rows(vek_session, 'select count(*) from "IRIS"')[0][0] == 150


def test_rename_keeps_the_model(vek_session, iris):
    m = Model("dt").fit(iris.frame[iris.features], iris.frame[iris.target])
    m.model_name = "kept"
    assert m.model_name == "KEPT" and len(m.details["DM$VO"].pull()) > 0
    del m
    gc.collect()
    assert models(vek_session) == ["KEPT"]


# ---------------------------------------------------------------- settings

def test_get_params_before_and_after_the_build(iris):
    m = Model("dt", TREE_TERM_MAX_DEPTH=3, tree_impurity_metric="tree_impurity_entropy")
    assert m.settings == {"tree_term_max_depth": 3,
                          "tree_impurity_metric": "tree_impurity_entropy"}
    assert m.get_params() == {"TREE_TERM_MAX_DEPTH": "3",
                              "TREE_IMPURITY_METRIC": "tree_impurity_entropy"}
    m.fit(iris.frame[iris.features], iris.frame[iris.target])
    given = m.get_params()
    assert given == {"TREE_TERM_MAX_DEPTH": "3", "TREE_IMPURITY_METRIC":
                     "TREE_IMPURITY_ENTROPY", "ALGO_NAME": "ALGO_DECISION_TREE"}
    deep = m.get_params(deep=True)
    assert set(given) < set(deep) and deep["KULM_DETAILS"] == "KULM_ENABLE"
    assert m.get_params("tree_term_max_depth") == m.get_params(params="TREE_TERM_MAX_DEPTH") == "3"
    assert m.get_params("kulm_details") == "KULM_ENABLE"
    assert m.get_params("no_such_setting") is None
    assert m.get_params(["tree_term_max_depth", "algo_name"], deep=True) == {
        "TREE_TERM_MAX_DEPTH": "3", "ALGO_NAME": "ALGO_DECISION_TREE"}
    m.set_params(TREE_TERM_MAX_DEPTH=2)
    assert m.settings["tree_term_max_depth"] == 2


# ---------------------------------------------------------------- weighting

def weight_frame(mt):
    import pandas as pd
    mt.create(pd.DataFrame({"A": ["setosa", "virginica"], "P": ["virginica", "setosa"],
                            "C": [5.0, 2.0]}), table="COSTS")
    return mt.sync(table="COSTS")


@pytest.mark.parametrize("kind, value, setting, expected", [
    ("dt", ["setosa", "virginica", 5, "virginica", "setosa", 2], "clas_cost_table_name",
     [("setosa", "virginica", 5.0), ("virginica", "setosa", 2.0)]),
    ("dt", "frame", "clas_cost_table_name",
     [("setosa", "virginica", 5.0), ("virginica", "setosa", 2.0)]),
    ("nb", {"setosa": 0.5, "versicolor": 0.25, "virginica": 0.25}, "clas_priors_table_name",
     [("setosa", 0.5), ("versicolor", 0.25), ("virginica", 0.25)]),
    ("nn", [("setosa", 2), ("virginica", 1)], "clas_weights_table_name",
     [("setosa", 2.0), ("virginica", 1.0)]),
])
def test_weighting_tables_feed_the_build_and_go_with_their_references(
        vek_session, iris, kind, value, setting, expected):
    m = Model(kind, nnet_iterations=20) if kind == "nn" else Model(kind)
    if kind == "nn":
        m.mining_function = "CLASSIFICATION"
    if value == "frame":
        value = weight_frame(vek_session)
    m.fit(iris.frame[iris.features], iris.frame[iris.target], weighting=value)
    refs = list(m._sarnow)
    assert len(refs) == 1
    table = m.settings[setting]
    assert table == '"%s"."%s"' % (refs[0]._sqlschema, refs[0]._sqlname)
    assert m.get_params(setting) == table
    got = rows(vek_session, "select * from %s order by 1" % table)
    assert [tuple(float(v) if isinstance(v, (int, float)) else v for v in r) for r in got] \
        == expected
    assert m._set_prior_cost_weight(m.settings, None) is None and setting not in m.settings
    m._sarnow = []
    del refs, m
    gc.collect()
    name = table.split(".")[1].strip('"')
    assert rows(vek_session, "select count(*) from user_tables where table_name = :1",
                (name,))[0][0] == 0


# ---------------------------------------------------------------- partitions and frames

def test_partitioned_model(vek_session, iris):
    m = Model("km", clus_num_clusters=2, odms_partition_columns="SPECIES")
    m.fit(iris.frame[iris.features + ["SPECIES"]])
    assert m.partition is True and int(m.partition) == 1
    clusters = m.details["DM$VD"].pull()
    assert clusters.columns[0] == "PARTITION_NAME"
    assert sorted(clusters.PARTITION_NAME.unique()) == ["setosa", "versicolor", "virginica"]
    got = m._predict(iris.frame[iris.features + ["SPECIES"]], iris.frame["ID"],
                     supervised=False).pull()
    assert got.PREDICTION.notna().all() and len(got) == 150
    assert Model("km", m._model_name).partition is True


def test_frames_over_a_view_reference_keep_the_view(vek_session, iris):
    m = Model("km", clus_num_clusters=3).fit(iris.frame[iris.features])
    view = iris.frame[iris.features].create_view(use_colname=True)
    query = "select count(*) n from " + m._addrefIdx("view", len(view._sarnow))
    frame = m._create_frame(query, sarnow=view._sarnow)
    assert frame.columns == ["N"]
    del view
    gc.collect()
    assert frame.pull().N.tolist() == [150]
    with pytest.raises(ValueError):
        m._create_frame("select * from " + m._addrefIdx("view", 2), sarnow=[])


def test_detail_view_names_and_percent_signs(iris):
    m = Model("dt").fit(iris.frame[iris.features], iris.frame[iris.target], '"50%"')
    assert m._addrefIdx("DM$VO") == '"' + m._owner + '"."DM$VO50%%"'
    assert m._addrefIdx("model") == '"' + m._owner + '"."50%%"'
    frame = m._create_frame("select count(*) n from " + m._addrefIdx("DM$VO")
                            + " where 'a%%' like 'a%%'")
    assert frame.pull().N.iloc[0] > 0


# ---------------------------------------------------------------- summary

def test_summary_opening_and_sections(iris):
    m = Model("dt", tree_term_max_depth=2)
    text = repr(m)
    assert text.startswith("Algorithm Name: dbms_data_mining.algo_decision_tree\n\n"
                           "Mining Function: CLASSIFICATION\n\n")
    assert "TREE_TERM_MAX_DEPTH" in text and text.endswith("\n\n")
    m.fit(iris.frame[iris.features], iris.frame[iris.target])
    text = repr(m)
    assert "Model Name: %s" % m._model_name in text and "Target Attribute: SPECIES" in text
    assert "KULM_DETAILS" in text and "PETAL_LENGTH_CM" in text
    nodes = m.details["DM$VO"]
    section = m._repr__append("Nodes", nodes, ["NODE_SUPPORT", "NODE"], pull=True)
    table = nodes.pull().sort_values(by=["NODE_SUPPORT", "NODE"]).reset_index(drop=True)
    assert section == "Nodes: \n\n" + repr(table) + "\n\n"


def test_a_single_column_is_taken_as_a_frame(iris):
    column = iris.frame["PETAL_LENGTH_CM"]
    m = Model("nb").fit(column, iris.frame[iris.target])
    got = m._predict(column, iris.frame["ID"]).pull()
    assert len(got) == 150 and set(got.PREDICTION) <= {"setosa", "versicolor", "virginica"}
    assert m._score(column, iris.frame[iris.target]) > 0.9


def test_text_settings_make_a_column_text(vek_session):
    import pandas as pd
    docs = pd.DataFrame({"ID": [1, 2, 3, 4], "BODY": [
        "the cat sat on the mat", "dogs and cats are pets", "stock markets fell today",
        "the market rallied on good news"], "N": [1.0, 2.0, 3.0, 4.0]})
    vek_session.create(docs, table="DOCS")
    frame = vek_session.sync(table="DOCS")
    m = Model("nmf", feat_num_features=2)
    m.fit(frame, case_id="ID", ctx_settings={"BODY": "TEXT(TOKEN_TYPE:NORMAL)"})
    kinds = dict(rows(vek_session, "select attribute_name, attribute_type from "
                      "user_mining_model_attributes where model_name = :1", (m._model_name,)))
    assert kinds["BODY"] == "TEXT" and kinds["N"] == "NUMERICAL"
    assert len(m._predict(frame, frame["ID"], supervised=False).pull()) == 4


@pytest.fixture
def other_users_model(tarvex_credentials):
    """A second user with a decision tree "THEIRS" (partitioned), built in plain SQL."""
    import json
    import secrets
    import psycopg
    cred = tarvex_credentials
    user, password = "T_" + secrets.token_hex(6).upper(), secrets.token_urlsafe(18)

    def admin():
        return psycopg.connect(host=cred["host"], port=cred["port"],
                               dbname=cred["service_name"], user=cred["admin"]["user"],
                               password=cred["admin"]["password"], autocommit=True)
    with admin() as conn:
        conn.execute("SELECT tarvex.create_user(%s, %s)", (user, password))
    try:
        with psycopg.connect(host=cred["host"], port=cred["port"], dbname=cred["service_name"],
                             user=user, password=password, autocommit=True) as conn:
            conn.execute('CREATE TABLE "D" ("A" float8, "P" text, "T" text)')
            conn.execute('INSERT INTO "D" SELECT g, CASE WHEN g % 2 = 0 THEN \'x\' ELSE \'y\' '
                         'END, CASE WHEN g < 20 THEN \'a\' ELSE \'b\' END '
                         'FROM generate_series(1, 40) g')
            conn.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"(%s, %s, %s, %s, NULL, %s, %s)',
                         ("THEIRS", "CLASSIFICATION", 'SELECT * FROM "D"', json.dumps(
                             {"algo_name2": "dbms_data_mining.algo_decision_tree"}), "T", "P"))
        yield user
    finally:
        with admin() as conn:
            conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = %s", (user,))
            conn.execute("SELECT tarvex.drop_user(%s)", (user,))


@pytest.mark.parametrize("catalog", ["all_mining_models", "all_mining_model_settings",
                                     "all_mining_model_attributes",
                                     "all_mining_model_partitions"])
def test_another_users_model_stays_out_of_sight(vek_session, other_users_model, catalog):
    assert rows(vek_session, "select count(*) from %s where owner = :1" % catalog,
                (other_users_model,))[0][0] == 0
    with pytest.raises(ValueError, match="Model THEIRS does not exist"):
        Model("dt", "THEIRS", other_users_model)
