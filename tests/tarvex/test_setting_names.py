"""Setting names of a build: the server refuses a name it does not know, naming it, for every
algorithm (CREATE_MODEL2, CREATE_MODEL with a settings table, and the keywords of vek's model
classes), and takes every name that it shows among a model's settings or that vek's AutoML
passes."""
import importlib
import json
import os
import sys

import psycopg
import pytest
from sklearn import datasets

import cx_Tarvex as cx
from test_dbms_data_mining import connect

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tarvex", "server"))
from vekdm import settings as dm_settings  # noqa: E402

PKG = '"DBMS_DATA_MINING"'


@pytest.fixture
def db(tarvex_user):
    """A session of the test's user with the table "IRIS" (and an item per row)."""
    with connect(tarvex_user) as conn:
        d = datasets.load_iris()
        conn.execute('CREATE TABLE "IRIS" ("ID" numeric, "A" float8, "B" float8, "C" float8, '
                     '"D" float8, "TARGET" text, "ITEM" text)')
        with conn.cursor() as cur:
            cur.executemany('INSERT INTO "IRIS" VALUES (%s, %s, %s, %s, %s, %s, %s)',
                            [(i + 1, *map(float, r), str(d.target_names[t]), "I%d" % (i % 5))
                             for i, (r, t) in enumerate(zip(d.data, d.target))])
        yield conn


# algorithm -> (mining function, target, a misspelled name of its own family)
ALGORITHMS = {
    "ALGO_DECISION_TREE": ("CLASSIFICATION", "TARGET", "TREE_TERM_MAXDEPTH"),
    "ALGO_NAIVE_BAYES": ("CLASSIFICATION", "TARGET", "NABS_SINGLETON"),
    "ALGO_RANDOM_FOREST": ("CLASSIFICATION", "TARGET", "RFOR_NUM_TREE"),
    "ALGO_NEURAL_NETWORK": ("CLASSIFICATION", "TARGET", "NNET_NODES"),
    "ALGO_XGBOOST": ("CLASSIFICATION", "TARGET", "XGBOOST_MAX_DEPHT"),
    "ALGO_GENERALIZED_LINEAR_MODEL": ("CLASSIFICATION", "TARGET", "GLMS_RIDGE"),
    "ALGO_SUPPORT_VECTOR_MACHINES": ("CLASSIFICATION", "TARGET", "SVMS_KERNEL"),
    "ALGO_KMEANS": ("CLUSTERING", None, "KMNS_DISTANCES"),
    "ALGO_EXPECTATION_MAXIMIZATION": ("CLUSTERING", None, "EMCS_NUM_ITERATION"),
    "ALGO_SINGULAR_VALUE_DECOMP": ("FEATURE_EXTRACTION", None, "SVDS_U_MATRIX"),
    "ALGO_NONNEGATIVE_MATRIX_FACTOR": ("FEATURE_EXTRACTION", None, "NMFS_NUM_ITERATION"),
    "ALGO_EXPLICIT_SEMANTIC_ANALYS": ("FEATURE_EXTRACTION", None, "ESAS_TOPN_FEATURE"),
    "ALGO_APRIORI_ASSOCIATION_RULES": ("ASSOCIATION", None, "ASSO_MIN_SUPPORTS"),
}


def build(db, name, algo, extra):
    function, target, _ = ALGORITHMS[algo]
    settings = dict({"ALGO_NAME": algo}, **extra)
    query = 'SELECT "ID", "A", "B", "C", "D"%s FROM "IRIS"' % (', "TARGET"' if target else "")
    if algo == "ALGO_APRIORI_ASSOCIATION_RULES":
        query = 'SELECT "ID", "ITEM" FROM "IRIS"'
        settings["ODMS_ITEM_ID_COLUMN_NAME"] = "ITEM"
    db.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
               '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
               '"TARGET_COLUMN_NAME" => %%s)' % PKG,
               (name, function, query, json.dumps(settings), target))


def models(db):
    return db.execute('SELECT count(*) FROM "USER_MINING_MODELS"').fetchone()[0]


@pytest.mark.parametrize("algo", sorted(ALGORITHMS))
def test_a_misspelled_setting_is_refused_by_name(db, algo):
    bad = ALGORITHMS[algo][2]
    for name in (bad, bad.lower(), "NO_FAMILY_AT_ALL"):
        with pytest.raises(psycopg.Error, match="(?i)invalid setting name: %s(\n|$)" % name):
            build(db, "BAD", algo, {name: "1"})
    assert models(db) == 0


@pytest.mark.parametrize("algo", sorted(ALGORITHMS))
def test_every_setting_a_model_shows_is_taken_as_given(db, algo):
    """A build given every setting that the model's settings view shows (its defaults as
    inputs, with their values) builds, and shows them as inputs."""
    build(db, "SHOWN", algo, {})
    shown = dict(db.execute('SELECT "SETTING_NAME", "SETTING_VALUE" FROM "DM$VSSHOWN"').fetchall())
    build(db, "GIVEN", algo, shown)
    got = dict(db.execute('SELECT "SETTING_NAME", "SETTING_TYPE" FROM "DM$VSGIVEN"').fetchall())
    assert set(shown) <= set(got) and set(got.values()) == {"INPUT"}


def test_a_settings_table_with_a_misspelled_name_is_refused(db):
    db.execute('CREATE TABLE "SETS" ("SETTING_NAME" varchar(30), "SETTING_VALUE" varchar(4000))')
    db.execute("INSERT INTO \"SETS\" VALUES ('ALGO_NAME', 'ALGO_GENERALIZED_LINEAR_MODEL'), "
               "('GLMS_RIDGE', 'ON')")
    with pytest.raises(psycopg.Error, match="invalid setting name: GLMS_RIDGE"):
        db.execute('CALL %s."CREATE_MODEL"("MODEL_NAME" => \'G\', "MINING_FUNCTION" => '
                   '\'CLASSIFICATION\', "DATA_TABLE_NAME" => \'IRIS\', "CASE_ID_COLUMN_NAME" => '
                   '\'ID\', "TARGET_COLUMN_NAME" => \'TARGET\', "SETTINGS_TABLE_NAME" => '
                   '\'SETS\')' % PKG)
    assert models(db) == 0


@pytest.mark.parametrize("make", [
    lambda: __import__("vek.algo", fromlist=["glm"]).glm(GLMS_RIDGE="ON"),
    lambda: __import__("vek.algo.dt", fromlist=["dt"]).dt(TREE_TERM_MAX_DEPT=3),
])
def test_a_model_class_given_a_misspelled_setting_fails_its_fit(vek_session, make):
    import pandas as pd
    d = datasets.load_iris()
    frame = vek_session.create(pd.DataFrame(
        {"ID": range(150), "A": d.data[:, 0], "B": d.data[:, 1],
         "T": [str(t) for t in d.target]}), table="IRIS2")
    m = make()
    with pytest.raises(cx.DatabaseError, match="(?i)invalid setting name: (glms_ridge|"
                                               "tree_term_max_dept)"):
        m.fit(frame[["ID", "A", "B"]], frame["T"], case_id="ID")


def test_the_names_that_vek_automl_passes_are_known():
    """The settings of the default parameter spaces and the adapters' fixed settings (the
    network's tuner names excepted: its adapter turns them into the server's)."""
    tuner_only = {"NNET_NODES", "NNET_ALL_ACTIVATIONS"}
    names = set()
    for task, model in [("classification", m) for m in ("vekRF", "vekDT", "vekSVMGaussian",
                                                        "vekGLMRidge", "vekNB",
                                                        "vekSVMLinear")] + \
            [("regression", "vekNN"), ("regression", "vekGLM")]:
        mod = importlib.import_module("vek.automl.models.%s.zul.%s" % (task, model))
        names |= set(mod.def_pspace)
    names |= {"SVMS_KERNEL_FUNCTION", "GLMS_RIDGE_REGRESSION", "KULM_DETAILS",
              "KULM_TEXT_POLICY_NAME", "NNET_HIDDEN_LAYERS", "NNET_NODES_PER_LAYER",
              "NNET_ACTIVATIONS", "NNET_REGULARIZER", "NNET_ITERATIONS",
              "NNET_HELDASIDE_RATIO", "CLUS_NUM_CLUSTERS", "KULM_SAMPLING", "KULM_SAMPLE_SIZE"}
    assert names - tuner_only
    assert [n for n in sorted(names - tuner_only) if not dm_settings.known(n)] == []
    assert [n for n in sorted(tuner_only) if dm_settings.known(n)] == []
