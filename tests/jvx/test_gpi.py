"""Global permutation importance on a generated table (the target depends strongly on A,
weakly on B, not on C) with the tree and forest adapters fitted in the database, on the
thread and the process engine; the permuted copies; the argument checks."""
import gc
import logging
import time

import numpy as np
import pandas as pd
import pytest

from vek.jvx import GPIExplainer
from vek.jvx import utils as jvxutils
from vek.jvx.explainers import jasket


def fitted(name, ds, **settings):
    from vek.automl import models
    est = models.get_model(name, **settings)
    est.fit(ds.X, ds.y)
    return est


def importances(exp):
    return dict(zip(exp.features, np.mean(np.vstack(exp.pi_scores), axis=0)))


def settle():
    """Releases what is unreachable and drops the temporary tables released meanwhile."""
    from vek.core import sarnow
    gc.collect()
    sarnow._drop_pending()


def check_ranking(imp):
    assert imp["A"] > imp["B"] + 0.02 > imp["C"] + 0.02, imp
    assert abs(imp["C"]) < 0.03, imp


@pytest.mark.parametrize("name, settings", [("vekDT", {"TREE_TERM_MAX_DEPTH": 4}), ("vekRF", {})])
def test_importances_follow_the_dependence_on_threads(config, ds_gen, user_tables, name, settings):
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    model = fitted(name, ds_gen, **settings)
    before = user_tables()
    exp = GPIExplainer(random_state=5, score_metric="accuracy").fit(model).explain(ds_gen, n_iter=3)
    check_ranking(importances(exp))
    assert exp.iter_idx == [0, 1, 2] and all(t > 0 for t in exp.iter_time)
    assert exp.total_time >= max(exp.iter_time) and exp.score_metric == "accuracy"
    again = GPIExplainer(random_state=5, score_metric="accuracy").fit(model).explain(ds_gen, n_iter=3)
    assert np.array_equal(np.vstack(exp.pi_scores), np.vstack(again.pi_scores))
    del exp, again
    settle()
    assert user_tables() == before


@pytest.fixture
def process_engine(config, tarvex_user, vek_session):
    """A process engine of two workers (start method fork), after the user's AutoML session
    was set up through the interface's ``init``: the workers log in with that login."""
    from vek.automl import core, interface
    from vek.automl.xengine import core as xcore
    u = tarvex_user
    dsn = ("(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVICE_NAME=%s)))"
           % (u["host"], u["port"], u["service_name"]))
    interface.init(u["user"], u["password"], dsn)
    config.set(task="classification", xengine="local",
               xengine_opts={"n_jobs": 2, "spawn_type": "fork", "shared_dir": None})
    try:
        yield xcore.xengine_init()
    finally:
        xcore._reset_ctx()
        core._close_pool()


def test_importances_on_the_process_engine(process_engine, ds_gen, user_tables):
    model = fitted("vekDT", ds_gen, TREE_TERM_MAX_DEPTH=4)
    before = user_tables()
    exp = GPIExplainer(random_state=5, score_metric="accuracy").fit(model).explain(ds_gen, n_iter=2)
    check_ranking(importances(exp))
    assert exp.iter_idx == [0, 1]
    del exp
    # the pool's task feeder keeps the last batch of arguments (the ranked copy among them)
    # until it is stopped
    from vek.automl.xengine import core as xcore
    xcore._reset_ctx()
    # the feeder thread lets go of them as it ends: give it a moment on a busy machine
    for _ in range(100):
        settle()
        if user_tables() == before:
            break
        time.sleep(0.2)
    # once the stopped pool has let go of them, no copy is left
    assert user_tables() == before


def test_unselected_features_stay_in_the_scored_frame(config, ds_gen):
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 1, "shared_dir": None})
    model = fitted("vekDT", ds_gen, TREE_TERM_MAX_DEPTH=4)
    full = importances(GPIExplainer(random_state=9, score_metric="accuracy").fit(model).explain(ds_gen, n_iter=2))
    exp = GPIExplainer(random_state=9, score_metric="accuracy").fit(model).explain(
        ds_gen, n_iter=2, columns_to_shuffle=["C", "B"])
    assert exp.features == ["C", "B"] and all(len(s) == 2 for s in exp.pi_scores)
    sub = importances(exp)
    # permuting C alone costs what it costs with every feature permuted in turn: nothing
    assert abs(sub["C"]) < 0.03 and sub["B"] > 0.02
    assert full["A"] > sub["B"]


class Spy:
    """Records the frames that the iteration scores, pulled, and scores them as 0."""

    def __init__(self):
        self.frames = []

    def __call__(self, model, df, features, target, metric):
        self.frames.append((df.pull(), list(features)))
        return 0.0


@pytest.mark.parametrize("ids", [list(range(1, 41)), [i // 2 for i in range(40)]],
                         ids=["unique", "every-id-twice"])
def test_each_permuted_column_holds_the_original_values(vek_session, monkeypatch, ids):
    rng = np.random.RandomState(2)
    data = pd.DataFrame({"ID": ids, "A": np.arange(40) * 1.5, "B": rng.normal(size=40).round(3),
                         "T": np.arange(40) % 2})
    vek_session.create(data, table="PERM")
    # equal case ids hash alike: the copy is still numbered 1..N and every row is kept
    df_np = vek_session.sync(query='SELECT ROW_NUMBER() OVER (ORDER BY "ID", "A") QEN$_RANKID, t.* FROM "PERM" t') \
        .materialize()
    spy = Spy()
    monkeypatch.setattr(jvxutils, "model_score", spy)
    res, idx, took = jasket.pi_iteration(7, None, "PERM", ["A", "B"], "ID", "T", 1.0, "accuracy", 0, df_np,
                                         "QEN$_RANKID")
    assert idx == 7 and took > 0 and res.tolist() == [1.0, 1.0]
    for feature, (frame, features) in zip(["A", "B"], spy.frames):
        assert features == ["A", "B"]
        assert len(frame) == 40
        assert sorted(frame[feature]) == sorted(data[feature])
        # every other column stays on its own row
        other = "B" if feature == "A" else "A"
        got = frame.sort_values("QEN$_RANKID")
        mine = data.sort_values(["ID", "A"]).reset_index(drop=True)
        assert got[other].tolist() == mine[other].tolist() and got["T"].tolist() == mine["T"].tolist()
    assert not spy.frames[0][0]["A"].equals(data["A"])
    empty = jasket.pi_iteration(0, None, "PERM", [], "ID", "T", 1.0, "accuracy", 0, df_np, "QEN$_RANKID")
    assert empty[0].dtype == float and empty[0].size == 0


def test_same_seed_same_permutation(vek_session, monkeypatch):
    vek_session.create(pd.DataFrame({"ID": range(30), "A": range(30), "T": [0, 1] * 15}), table="P2")
    df_np = vek_session.sync(query='SELECT RANK() OVER (ORDER BY "ID") QEN$_RANKID, t.* FROM "P2" t').materialize()
    orders = []
    for seed in (3, 3, 4):
        spy = Spy()
        monkeypatch.setattr(jvxutils, "model_score", spy)
        jasket.pi_iteration(0, None, "P2", ["A"], "ID", "T", 0.0, "accuracy", seed, df_np, "QEN$_RANKID")
        orders.append(spy.frames[0][0].sort_values("QEN$_RANKID")["A"].tolist())
    assert orders[0] == orders[1] != orders[2]


class SlowSpy(Spy):
    """A scorer that takes `seconds` per call."""

    def __init__(self, seconds):
        super().__init__()
        self.seconds = seconds

    def __call__(self, *args):
        time.sleep(self.seconds)
        return super().__call__(*args)


@pytest.mark.parametrize("stop_in, permuted", [(-1.0, 0), (0.4, 1)], ids=["passed", "mid-way"])
def test_an_iteration_stops_at_its_stop_time_before_the_next_feature(vek_session, monkeypatch, stop_in,
                                                                     permuted):
    vek_session.create(pd.DataFrame({"ID": range(30), "A": range(30), "B": range(30), "T": [0, 1] * 15}),
                       table="P3")
    df_np = vek_session.sync(query='SELECT RANK() OVER (ORDER BY "ID") QEN$_RANKID, t.* FROM "P3" t').materialize()
    spy = SlowSpy(0.8)
    monkeypatch.setattr(jvxutils, "model_score", spy)
    with pytest.raises(TimeoutError, match="stopped at its stop time: %d of 2 features permuted" % permuted):
        jasket.pi_iteration(0, None, "P3", ["A", "B"], "ID", "T", 0.0, "accuracy", 1, df_np, "QEN$_RANKID",
                            time.time() + stop_in)
    assert len(spy.frames) == permuted


# --------------------------------------------------------------------- datasets

def test_missing_case_id_is_generated_and_sampling_is_seeded(config, gen_table, ZUL):
    f = gen_table.frame
    ds = ZUL(f[["A", "B", "C"]], f["T"])
    got = jvxutils.verify_case_id(ds)
    assert got._get_caseid_col_name() == "QEN$CASE_ID" and got.feature_names() == ["A", "B", "C"]
    ids = got._qen_case_id.pull()
    assert sorted(ids) == list(range(1, 401))
    one = jvxutils.prepare_and_sample_ds(ds, {"technique": "random", "sampling_fraction": 0.25}, random_seed=4)
    two = jvxutils.prepare_and_sample_ds(ds, {"technique": "random", "sampling_fraction": 0.25}, random_seed=4)
    assert 50 < len(one._qen_y.pull()) < 150
    assert one._get_combined_qen_df().pull().sort_values("QEN$CASE_ID").reset_index(drop=True).equals(
        two._get_combined_qen_df().pull().sort_values("QEN$CASE_ID").reset_index(drop=True))
    assert jvxutils.verify_case_id(one) is one
    assert jvxutils.prepare_and_sample_ds(ds, None, random_seed=1) is ds


@pytest.mark.parametrize("sampling, exc", [("random", TypeError), ({"technique": "stratified"}, ValueError),
                                           ({"technique": "random", "sampling_fraction": 0}, ValueError),
                                           ({"technique": "random", "sampling_fraction": 1.5}, ValueError)])
def test_bad_sampling(ds_gen, sampling, exc):
    with pytest.raises(exc):
        jvxutils.prepare_and_sample_ds(ds_gen, sampling, random_seed=1)


def test_explain_without_case_id_and_with_sampling(config, gen_table, ZUL):
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    f = gen_table.frame
    ds = ZUL(f[["A", "B", "C"]], f["T"])
    model = fitted("vekDT", ds, TREE_TERM_MAX_DEPTH=4)
    exp = GPIExplainer(random_state=1, score_metric="accuracy").fit(model).explain(
        ds, n_iter=2, sampling={"technique": "random", "sampling_fraction": 0.5})
    imp = importances(exp)
    assert imp["A"] > imp["C"]


# --------------------------------------------------------------------- arguments

def test_argument_checks_in_order(config, ds_gen, gen_table):
    config.set(task="classification")
    with pytest.raises(jvxutils.JVXException, match=r"^GPIExplainer: fit\(\) must be called before explain\(\)\.$"):
        GPIExplainer().explain("nope", n_iter=0)
    exp = GPIExplainer().fit(object())
    with pytest.raises(TypeError, match=r"^ds must be of type ZULDataset\. Provided <class 'vek\.core\.frame\.DataFrame'>\.$"):
        exp.explain(gen_table.frame)
    for bad, text in [(0, "0 (<class 'int'>)"), (2.0, "2.0 (<class 'float'>)"),
                      (np.int64(2), "2 (<class 'numpy.int64'>)")]:
        with pytest.raises(ValueError, match=r"^n_iter must be an integer greater than zero\. Provided %s$"
                           % text.replace("(", r"\(").replace(")", r"\)")):
            exp.explain(ds_gen, n_iter=bad)
    with pytest.raises(TypeError):
        exp.explain(ds_gen, 2)
    with pytest.raises(ValueError, match="^Unsupported scoring function"):
        GPIExplainer(score_metric="auc_x")
    assert GPIExplainer(task="regression")._score_metric == "r2"
    assert GPIExplainer()._score_metric == "f1_weighted"


@pytest.mark.parametrize("given, exc, match", [
    (("A", "B"), TypeError, r"Provided <class 'tuple'>$"),
    ("A", TypeError, r"Provided <class 'str'>$"),
    (["A", "X"], ValueError, r"^Selected feature subset \['A', 'X'\] contains invalid features\. "
                             r"Must be one or more of \['A', 'B', 'C'\]$"),
    (["a"], ValueError, "invalid features"),
    (["T"], ValueError, "invalid features"),
    (["ID"], ValueError, "invalid features"),
])
def test_columns_to_shuffle_refused(ds_gen, given, exc, match):
    with pytest.raises(exc, match=match):
        GPIExplainer()._GPIExplainer__get_columns_to_shuffle(ds_gen, given)


def test_columns_to_shuffle_kept(ds_gen, caplog):
    get = GPIExplainer()._GPIExplainer__get_columns_to_shuffle
    mine = ["B", "A", "B"]
    with caplog.at_level(logging.INFO, logger="vek.jvx"):
        assert get(ds_gen, mine) is mine and get(ds_gen, []) == []
        assert get(ds_gen, None) == ["A", "B", "C"]
    assert "Features to permute: ['A', 'B', 'C']" in caplog.messages


def test_failed_base_score_is_an_explanation_error(config, ds_gen):
    config.set(task="classification")
    with pytest.raises(jvxutils.JVXException, match=r"^Failed on a call to predict\(\)") as info:
        GPIExplainer().fit(object()).explain(ds_gen, n_iter=1)
    assert isinstance(info.value.__context__, AssertionError) and info.value.__cause__ is None


def test_aggregate_results():
    agg = GPIExplainer()._GPIExplainer__aggregate_results
    assert agg(None) == (None, None, None)
    assert agg([]) == ([], [], [])
    a, b = np.array([1.0]), np.array([2.0])
    assert agg([(a, 0, 0.5), (b, 1, 0.25)]) == ([a, b], [0, 1], [0.5, 0.25])


def test_messages_and_explanation(config, ds_gen, caplog):
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 1, "shared_dir": None})
    model = fitted("vekDT", ds_gen, TREE_TERM_MAX_DEPTH=2)
    with caplog.at_level(logging.INFO, logger="vek.jvx"):
        exp = GPIExplainer(random_state=0).fit(model).explain(ds_gen, n_iter=1, niter=5)
    msgs = caplog.messages
    assert msgs[0] == "Features to permute: ['A', 'B', 'C']"
    assert msgs[1] == "Starting permutation importance for 1 iterations..."
    assert msgs[2].startswith("Permutation importance completed in ")
    assert msgs[3:] == ["Aggregating explanation results...", "Constructing explanation...", "Complete"]
    out = exp.to_dict()["explanation"]
    assert [e["name"] for e in out] == ["A", "B", "C"] and exp.score_metric == "f1_weighted"
