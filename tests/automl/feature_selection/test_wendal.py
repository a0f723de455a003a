"""ExtendedFS without the server: the growth of subsets along rankings, the selection rule,
the recording of scores, the rankings step and the control flow of a run, on small doubles
of the rankings, the evaluator and the predictor (fs_doubles)."""
import logging
import math

import pytest

import fs_doubles as d
from vek.automl.feature_selection.wendal import ExtendedFS

NAN = float("nan")


@pytest.fixture
def fakes(monkeypatch, config, caplog):
    config.set(task="classification", scoring="accuracy")
    caplog.set_level(logging.INFO)
    return d.install(monkeypatch)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def ranking(n, name="r", zero_from=None):
    """Ids 0..n-1 ranked in that order; positions from `zero_from` on score 0."""
    vals = [n - i if zero_from is None or i < zero_from else 0 for i in range(n)]
    return d.Ranking(name, vals)


def lengths(triples):
    return [len(t[2]) for t in triples]


# ---------------------------------------------------------------- construction

def test_defaults_and_predictor(fakes, config):
    fs = ExtendedFS()
    assert (fs.task, fs.scoring) == ("classification", "accuracy")
    assert (fs.use_meta_learning, fs.train_sample_size, fs.valid_sample_size, fs.random_state,
            fs.growth_factor) == (True, 5000, 1000, 7, 1.2)
    assert fs.enable_lostrum is False and fs.lostrum == {} and fs._state == {}
    assert isinstance(fs.subset_predictor, d.Predictor)
    assert fs.logger.name == "vek.automl.feature_selection.wendal"
    assert list(vars(fs)) == ["task", "scoring", "use_meta_learning", "train_sample_size",
                              "valid_sample_size", "enable_lostrum", "lostrum", "_state",
                              "random_state", "subset_predictor", "growth_factor", "logger"]
    off = ExtendedFS(use_meta_learning=0)
    assert off.subset_predictor is None and off.use_meta_learning == 0
    off.train("meta", save=True)
    assert off.subset_predictor.trained == [("meta", False, True)]
    assert off.use_meta_learning == 0


# ---------------------------------------------------------------- growth

@pytest.mark.parametrize("n, factor, mins, zero_from, want", [
    (20, 1.2, 1, None, [1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 19, 20]),
    (20, 1.2, 1, 5, [1, 2, 3, 4, 5, 6, 20]),
    (20, 1.2, 1, 0, [1, 2, 20]),
    (20, 1.0, 1, None, [1, 2, 20]),
    (20, 2, 1, None, [1, 2, 3, 5, 9, 17, 20]),
    (20, 1.5, 1, None, [1, 2, 3, 4, 6, 9, 13, 19, 20]),
    (20, 1.1, 1, None, list(range(1, 13)) + [14, 16, 18, 20]),
    (20, 1.2, 20, None, [20]),
    (20, 1.2, 25, None, [20]),
    (1, 1.2, 1, None, [1]),
    (2, 1.2, 1, None, [1, 2]),
])
def test_growing_lengths(n, factor, mins, zero_from, want):
    r = ranking(n, zero_from=zero_from)
    got = ExtendedFS._get_growing_subsets([r], n, factor, "vekDT", mins)
    assert lengths(got) == want
    # prefixes of the ranking, in ranking order, full set last
    assert all(t[:2] == ("vekDT", "r") and t[2] == r.get_all_IDs()[:len(t[2])] for t in got)


def test_zero_stop_subset_ends_with_the_zero_feature():
    r = d.Ranking("z", [9, 8, 7, 6, 5, 0, 0, 0, 0, 0])
    got = ExtendedFS._get_growing_subsets([r], 10, 1.2, "a", 1)
    assert got[-2][2] == [0, 1, 2, 3, 4, 5] and r.ranking[5][1] == 0
    assert got[-1][2] == list(range(10))


def test_growth_factor_zero_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        ExtendedFS._get_growing_subsets([ranking(5)], 5, 0, "a", 1)
    assert ExtendedFS._get_growing_subsets([], 5, 0, "a", 1) == []


def test_all_subsets_exhaustive():
    r1, r2 = d.Ranking("x", [1, 3, 2]), d.Ranking("y", [3, 2, 1])
    got = ExtendedFS._get_all_subsets([r1, r2], 3, "a")
    assert got == [("a", "x", [1]), ("a", "x", [1, 2]), ("a", "x", [1, 2, 0]),
                   ("a", "y", [0]), ("a", "y", [0, 1]), ("a", "y", [0, 1, 2])]


def test_minimum_names_move_to_the_front(fakes):
    fs = ExtendedFS(use_meta_learning=False)
    ds = d.Dataset(["a", "b", "c", "d", "e", "f"])
    r = d.Ranking("r", [6, 5, 4, 3, 2, 1])
    got = fs._define_evaluation_subsets(ds, ["m"], [r], None, ["d", "b"])
    gt = fs._state["growing_tests"][("m", r)]["subsets"]
    assert gt[0] == [1, 3]
    assert gt[1:] == [[0, 1, 3], [0, 1, 2, 3], [0, 1, 2, 3, 4], [0, 1, 2, 3, 4, 5]]
    assert r.get_all_IDs()[:2] == [1, 3]
    assert sorted(lengths(got), reverse=True) == lengths(got)


def test_minimum_names_not_found(fakes):
    fs = ExtendedFS(use_meta_learning=False)
    fs._state["growing_tests"] = "before"
    ds = d.Dataset(["a", "b", "c", "d"])
    msg = "Not all minimum features were found" + " " * 17 + "in the dataset features."
    with pytest.raises(AssertionError) as e:
        fs._define_evaluation_subsets(ds, ["m"], [ranking(4)], None, ["b", "x"])
    assert str(e.value) == msg
    assert fs._state["growing_tests"] == "before"


def test_two_algorithms_two_rankings(fakes, caplog):
    fs = ExtendedFS(use_meta_learning=False)
    ds = d.Dataset(["c%d" % i for i in range(5)])
    r1, r2 = d.Ranking("r1", [5, 4, 3, 2, 1]), d.Ranking("r2", [1, 2, 3, 4, 5])
    got = fs._define_evaluation_subsets(ds, ["A", "B"], [r1, r2], None, 1)
    assert [t[:2] for t in got[:4]] == [("A", "r1"), ("A", "r2"), ("B", "r1"), ("B", "r2")]
    assert all(len(t[2]) == 5 for t in got[:4])
    assert lengths(got) == sorted(lengths(got), reverse=True)
    assert all(t[2] == sorted(t[2]) for t in got)
    assert ("A", "r2", [3, 4]) in got
    assert set(fs._state["growing_tests"]) == {("A", r1), ("A", r2), ("B", r1), ("B", r2)}
    rec = fs._state["growing_tests"][("B", r2)]
    assert rec["subsets"] == [[4], [3, 4], [2, 3, 4], [1, 2, 3, 4], [0, 1, 2, 3, 4]]
    assert math.isnan(rec["scores"])
    assert "sorvik" not in fs._state
    msgs = messages(caplog)
    assert "(D) FS using heuristic - A" in msgs and "(D) FS using heuristic - B" in msgs
    assert "(D) testing 20 subsets (2 models, 2 rankings) sizes = [1, 2, 3, 4, 5]" in msgs


def test_empty_algos(fakes, caplog):
    fs = ExtendedFS(use_meta_learning=False)
    got = fs._define_evaluation_subsets(d.Dataset(["a", "b"]), [], [ranking(2)], None, 1)
    assert got == [] and fs._state["growing_tests"] == {}
    assert "(D) testing 0 subsets (0 models, 0 rankings) sizes = []" in messages(caplog)


def test_predicted_subsets(fakes, caplog):
    fs = ExtendedFS()
    ds = d.Dataset(["c%d" % i for i in range(6)])
    r = d.Ranking("r", [1, 6, 2, 5, 3, 4])
    fs._state["growing_tests"] = {"old": 1}
    got = fs._define_evaluation_subsets(ds, ["A"], [r], "ev", ["c0"])
    assert got == [("A", "r", [1, 3, 5])]
    assert fs._state["growing_tests"] == {}
    assert fs._state["sorvik"] is fs.subset_predictor._state
    assert "(D) FS sorvik1 - predict subset size - ['A']" in messages(caplog)
    with pytest.raises(AssertionError):
        fs._define_evaluation_subsets(ds, ["A"], [r], "ev", ["nope"])


def test_heuristic_with_a_predictor_still_links_its_state(fakes):
    fs = ExtendedFS()
    fs.use_meta_learning = False
    fs._define_evaluation_subsets(d.Dataset(["a", "b"]), ["A"], [ranking(2)], None, 1)
    assert fs._state["sorvik"] is fs.subset_predictor._state
    assert len(fs._state["growing_tests"]) == 1


# ---------------------------------------------------------------- selection rule

def C(score, n, algo="a", first=0):
    return (algo, list(range(first, first + n)), score)


@pytest.mark.parametrize("cands, diff, want", [
    ([C(0.9, 10), C(0.89, 4), C(0.87, 2)], 0.02, 1),
    ([C(0.9, 10), C(0.89, 4), C(0.87, 2)], 0, 0),
    ([C(0.9, 10), C(0.9, 6), C(0.8, 2)], 0, 1),
    ([C(0.9, 10), C(0.9, 6), C(0.95, 8)], -0.5, 2),
    ([C(0.9, 10), C(0.88, 3), C(0.89, 3, first=1)], 0.05, 2),
    ([C(0.9, 10), C(0.88, 3, "vekDT"), C(0.88, 3, "vekRF"), C(0.88, 3, "vekNB")], 0.05, 2),
    ([C(0.8, 10), C(NAN, 10), C(NAN, 1), C(0.79, 5)], 0.05, 3),
    ([C(0.8, 4), C(NAN, 10), C(0.9, 10), C(0.95, 2)], 0.05, 1),
])
def test_choose_best_subset(cands, diff, want):
    assert ExtendedFS._choose_best_subset(cands, diff, logging.getLogger("t")) == want


def test_choose_best_subset_log_lines(caplog):
    caplog.set_level(logging.INFO)
    log = logging.getLogger("t")
    ExtendedFS._choose_best_subset([C(0.9, 10), C(0.89, 4), C(0.87, 2)], 0.02, log)
    ExtendedFS._choose_best_subset([C(NAN, 3), C(0.9, 1)], 0.02, log)
    assert messages(caplog) == [
        "best score 0.9000, len 10 -> chosen score 0.8900, len 4, score_diff = 0.02",
        "The run for complete feature subset did not finish. Keeping all features..."]
    with pytest.raises(ValueError):
        ExtendedFS._choose_best_subset([], 0, log)


# ---------------------------------------------------------------- evaluation and records

def test_evaluate_growth_records(fakes, caplog):
    fs = ExtendedFS(use_meta_learning=False)
    ds = d.Dataset(["c%d" % i for i in range(4)])
    r1, r2 = d.Ranking("r1", [4, 3, 2, 1]), d.Ranking("r2", [4, 3, 1, 2])
    ts = fs._define_evaluation_subsets(ds, ["A"], [r1, r2], None, 1)
    # 0.9 for the full set, 0.89 for {0, 1}, less elsewhere
    ev = d.Evaluator(ds, score=lambda a, ids: {4: 0.9, 2: 0.89}.get(len(ids), 0.5))
    best, results = fs._evaluate_subsets(ts, 0.02, ev)
    assert best[:3] == ["A", [0, 1], 0.89]
    assert results == [0.9 if len(t[2]) == 4 else 0.89 if len(t[2]) == 2 else 0.5 for t in ts]
    assert fs._state["best_ranking_from"] == ["r1", "r2"]
    assert fs._state["all_subset_scores"][fs._state["best_id"]] is best
    rec = fs._state["growing_tests"][("A", r1)]
    assert rec["lengths"] == [1, 2, 3, 4] and rec["scores"] == [0.5, 0.89, 0.5, 0.9]
    assert "(E) Final reduce result = len 2, accuracy score 0.890 from ranking(s) ['r1', 'r2'] and model A" \
        in messages(caplog)
    # an id list nobody evaluated adds a length, not a score
    rec["subsets"].append([3])
    fs._evaluate_subsets([], 0.02, ev)
    assert rec["lengths"] == [1, 2, 3, 4, 1] and len(rec["scores"]) == 4


def test_evaluate_meta_records_and_metafeatures_origin(fakes):
    fs = ExtendedFS()
    ds = d.Dataset(["c%d" % i for i in range(4)])
    r = d.Ranking("r", [4, 3, 2, 1])
    ts = fs._define_evaluation_subsets(ds, ["A"], [r], None, 1)
    ev = d.Evaluator(ds, score=lambda a, ids: 0.7 if len(ids) == 2 else 0.9)
    ev.get_scores([("A", "x", [0, 1, 2, 3])])  # an earlier record of the same evaluator
    best, _ = fs._evaluate_subsets(ts, 0, ev)
    assert best[1] == [0, 1, 2, 3]
    assert fs._state["best_ranking_from"] == ["MetaFeatures"]
    assert fs._state["sorvik"]["metapreds"][("A", "r")]["score"] == 0.7


def test_detailed_best_per_pair(fakes):
    fs = ExtendedFS(use_meta_learning=False)
    ds = d.Dataset(["c%d" % i for i in range(6)])
    rs = [d.Ranking("r%d" % k, [(i * (k + 1)) % 7 for i in range(6)]) for k in range(3)]
    ts = fs._define_evaluation_subsets(ds, ["A", "B"], rs, None, 1)
    results = [0.5 + 0.1 * min(len(t[2]), 3) for t in ts]
    got = fs.get_detailed_best(["A", "B"], rs, ts, results, 0.0)
    assert set(got) == {(a, "r%d" % k) for a in "AB" for k in range(3)}
    assert all(v == (3, pytest.approx(0.8)) and isinstance(v[0], int) for v in got.values())
    with pytest.raises(ValueError):
        fs.get_detailed_best(["C"], rs, ts, results, 0.0)


# ---------------------------------------------------------------- rankings on a sample

class Recorder:
    def __init__(self):
        self.pushes = []

    def push(self, stage, update, status=1):
        self.pushes.append((stage, update))


def test_compute_rankings(fakes, config, caplog):
    rec = Recorder()
    config.set(pipeinfo=rec, task="regression")
    fs = ExtendedFS(use_meta_learning=False, train_sample_size=300, random_state=3)
    ds = d.Dataset(["x", "y", "z"])
    got = fs._compute_rankings(ds)
    assert [r.name for r in got] == ["alpha", "beta", "AVGRanking"]
    assert ds.samples == [(300, 3, False)]
    stored = fs._state["rankings_computed"]
    assert [r.name for r in stored] == ["alpha", "beta", "AVGRanking"] and stored[0] is not got[0]
    got[0].get_first_x(2)
    got[0].prioritize_min_features([0])
    assert stored[0].previous_id == -1 and stored[0].get_all_IDs() == [2, 1, 0]
    assert rec.pushes == [("FeatureSelection", {"important_features": {
        "feat_imps": stored[2].ranking, "feat_names": ["x", "y", "z"]}})]
    msgs = messages(caplog)
    assert msgs[0] == "(R) Starting to compute rankings, datasize 100x3"
    assert msgs[1] == "(R) " + "alpha".ljust(20) + " Ranking took 0.5000 sec"
    assert msgs[3] == "(R) Rankings: [alpha, beta, AVGRanking]"
    assert msgs[4].startswith("(R) 3x Ranking took ")
    config.set(task="classification")
    ExtendedFS(use_meta_learning=False)._compute_rankings(ds)
    assert ds.samples[-1] == (5000, 7, True)


def test_simple_ranking_named_like_the_average_is_shadowed(monkeypatch, config):
    config.set(task="classification", scoring="accuracy")
    d.install(monkeypatch, simple={"AVGRanking": ([1, 0, 0], 0.1), "m": ([1, 2, 3], 0.1)})
    rec = Recorder()
    config.set(pipeinfo=rec)
    got = ExtendedFS(use_meta_learning=False)._compute_rankings(d.Dataset(["x", "y", "z"]))
    assert rec.pushes[0][1]["important_features"]["feat_imps"] == got[-1].ranking


# ---------------------------------------------------------------- the run

def test_run_result_order_state_and_lostrum(fakes, caplog):
    fs = ExtendedFS(use_meta_learning=False)
    fs.enable_lostrum = True
    ds = d.Dataset(["c%d" % i for i in range(5)])
    got = fs.run_wendal(ds, ["A"], score_diff=0.5, cv=3, min_features=1)
    # the smallest subsets tie at 0.51: the id text that sorts last wins
    assert got[0] == [4] and got[2] == "A" and got[1] == pytest.approx(0.51)
    assert set(fs._state) == {"rankings_computed", "growing_tests", "best_id", "all_subset_scores",
                              "best_ranking_from", "subset_evaluator"}
    ev = d.Evaluator.made[-1]
    assert ev.kw == {"ds_valid": None, "cv": 3, "train_sample_size": 5000, "valid_sample_size": 1000,
                     "random_state": 7, "stoptime": None}
    assert fs._state["subset_evaluator"] == ev.get_stats()
    assert fs.lostrum == [{"mf": [0], "n": ["data_id"]}]
    assert fakes.rows[0][:2] == (["A"], ["alpha", "beta", "AVGRanking"])
    assert len(fakes.rows[0][3]) == 3
    with pytest.raises(AssertionError):
        fs.run_wendal(ds, ("A",))


def test_run_train_sample_size_read_at_run_time(fakes):
    fs = ExtendedFS(use_meta_learning=False)
    fs.train_sample_size = 123
    ds = d.Dataset(["a", "b"])
    fs.run_wendal(ds, ["A"])
    assert ds.samples[0][0] == 123 and d.Evaluator.made[-1].kw["train_sample_size"] == 123


def test_run_meta_learning_with_a_model(fakes, caplog):
    fs = ExtendedFS()
    fs.enable_lostrum = True
    ds = d.Dataset(["c%d" % i for i in range(6)])
    sub, score, algo = fs.run_wendal(ds, ["A"])
    assert fakes.loads == [("MM_FS_ACC", "FeatureSelection")]
    assert fs.use_meta_learning is True and fs.subset_predictor.regressor is not None
    assert fs._state["growing_tests"] == {}
    assert len(sub) == 3 and algo == "A"
    assert messages(caplog)[0] == "Run metadata collection with meta-learning enabled!"
    preds = fs._state["sorvik"]["metapreds"]
    assert all(v["score"] == pytest.approx(0.53) for v in preds.values())


def test_run_without_a_model_grows_and_stays_off(monkeypatch, config, caplog):
    config.set(task="classification", scoring="accuracy")
    caplog.set_level(logging.INFO)
    fakes = d.install(monkeypatch, model=None)
    fs = ExtendedFS()
    ds = d.Dataset(["a", "b", "c"])
    fs.run_wendal(ds, ["A"])
    fs.run_wendal(ds, ["A"])
    line = ("*****Feature Selection meta-model not available. Turning off meta-learning. "
            "This might increase runtime.*****")
    assert messages(caplog).count(line) == 1 and len(fakes.loads) == 1
    assert fs.use_meta_learning is False and fs._state["growing_tests"]


def test_run_with_a_stop_time_switches_meta_learning_off(fakes, caplog):
    fs = ExtendedFS()
    fs.subset_predictor.regressor = "old"
    ds = d.Dataset(["a", "b", "c"])
    fs.run_wendal(ds, ["A"], stoptime=1e12)
    assert fakes.loads == [] and fs.subset_predictor.regressor is None
    assert fs.use_meta_learning is False and fs._state["growing_tests"]
    assert "*****Feature Selection sorvik is disabled when timebudget is provided" in messages(caplog)
    assert d.Evaluator.made[-1].kw["stoptime"] == 1e12
    fs.run_wendal(ds, ["A"])
    assert fakes.loads == [] and fs.use_meta_learning is False


def test_run_meta_learning_flag_without_predictor(fakes):
    fs = ExtendedFS(use_meta_learning=False)
    fs.use_meta_learning = True
    with pytest.raises(AttributeError):
        fs.run_wendal(d.Dataset(["a"]), ["A"])
