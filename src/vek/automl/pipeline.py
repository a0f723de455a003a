"""The inner AutoML pipeline (a stand-in of the outside pipeline module).

``Pipeline`` runs the system's own stages, for real, on an in-database ``ZULDataset`` under
the AutoML configuration that its caller wrote (task, scoring, engine, ``pipeinfo``):

1. algorithm selection: the default model-selection class ranks the candidates;
2. adaptive sampling (``subsample``): the dataset's ``get_calvet`` for the top algorithm;
3. feature selection: the default feature-selection class for the top algorithm;
4. tuning: ``Tamsel`` on the top ``k`` algorithms, each refitted with its best settings on
   the whole training data (validation rows included in hold-out mode).

Each stage reports its progress to the configuration's pipeline-info object. After ``fit``
the attributes ``classes_``, ``selected_features`` (positions among the dataset's feature
names), ``selected_features_names``, ``total_evals``, ``top_k_tuned_models`` (best first),
``trained_model`` and the state mapping ``_state`` describe the run.

Every stage is called through one method (``_rank``, ``_sample``, ``_select_features``,
``_tune``), so that a test can put a stage of its own in place."""
import math
import time

import numpy as np

# the rows of the samples the model and feature selection work on
SAMPLE_SIZE = 5000
VALID_SAMPLE_SIZE = 1000
# the share of a time budget kept back from tuning for the refits and feature impact: a
# refit is one fit on the training rows, where the search made dozens, so 15 % leaves room
# for it
TUNING_RESERVE = 0.15
# the least share of the budget, left before the tuning ends, worth tuning one more
# algorithm: with the reserve, a search that stops early still leaves the run past 80 %
MIN_EXTRA_TUNING = 0.03
# the share of the time left before the refits' reserve that the adaptive sampling may
# take: the stages after it (feature selection, tuning) keep time for their trials
SAMPLING_SHARE = 0.4
# the least number of rows a refit is built on, however little time is left for it, and
# the share of the overrun a run may take that a refit may use once the budget is spent
MIN_REFIT_ROWS = 500
REFIT_OVERRUN_SHARE = 0.4
# a refit's build is estimated from the builds of the run's trials, per row, with this
# margin; a run that measured none takes the cost per row of a slow build of the server
REFIT_MARGIN = 2.0
SLOW_BUILD_SECONDS_PER_ROW = 2e-4


def _config():
    from vek.automl.core import get_config
    return get_config()


def _push(stage, update, *status):
    _config().pipeinfo.push(stage, update, *status)


def _queued(stage):
    _push(stage, {"progress": {"models_queued": ["Starting"]}}, 1)


def _completed(stage):
    _push(stage, {"progress": {"models_completed": ["Starting"]}}, 2)


def _remaining(stoptime):
    """The seconds left before ``stoptime`` (None without one); never exactly 0, which the
    tuning driver reads as no budget."""
    if stoptime is None:
        return None
    left = stoptime - time.time()
    return left if left != 0 else -1e-9


def _passed(stoptime):
    """True when the stop time ``stoptime`` (None: none) has come."""
    return stoptime is not None and time.time() >= stoptime


def _log():
    from vek.automl.utils.log import getLogger
    return getLogger(__name__)


def _skipped(step, outcome):
    """Logs a step left out for want of time: "Time budget exceeded" once the run's own
    budget is spent, else that the step's share of it is."""
    from vek.automl.core import get_config
    run_end = getattr(get_config(), "run_stoptime", None)
    if run_end is None or time.time() >= run_end:
        _log().info("Time budget exceeded before %s: %s" % (step, outcome))
    else:
        _log().info("No share of the time budget left for %s: %s" % (step, outcome))


def _better(a, b):
    """True when score ``a`` beats ``b`` (a NaN never does; anything beats a NaN)."""
    if a is None or (isinstance(a, float) and math.isnan(a)):
        return False
    if b is None or (isinstance(b, float) and math.isnan(b)):
        return True
    return a > b


def _share_end(share, end):
    """The clock time by which a stage that may take ``share`` of the time left before
    ``end`` (None: no budget) ends."""
    if end is None:
        return None
    now = time.time()
    return now + share * max(end - now, 0.0)


def _allowed_overrun():
    """The seconds the run under way may overrun its budget by (a tenth of it, at least 5),
    0 outside a run with a budget."""
    budget = getattr(_config(), "run_budget", None)
    return 0.0 if budget is None else max(0.1 * float(budget), 5.0)


def _tables(data, stratify):
    """``data`` read from tables of its own rows: a dataset (one that records a sample
    fraction as a sample of that many of its rows), or the folds (pairs of datasets) of a
    sampled cross-validation; anything else unchanged. Every later step reads the same rows
    again and again: from the tables, a read costs the rows it reads, not a cut of the
    whole data."""
    from vek.automl.dataset import ZULDataset
    if isinstance(data, ZULDataset):
        return data._sample_table(stratify=stratify) if hasattr(data, "_sample_table") else data
    if isinstance(data, (list, tuple)):
        return type(data)(_tables(d, stratify) for d in data)
    return data


def restrict(data, names):
    """``data`` with only the feature columns ``names``: a dataset, or the folds (pairs of
    datasets) a sampled cross-validation uses; anything else unchanged."""
    from vek.automl.dataset import ZULDataset
    if isinstance(data, ZULDataset):
        out = ZULDataset(data._qen_X[list(names)], data._qen_y, data._qen_case_id,
                         sample_size=data.get_sample_size())
        out.set_top_limit(data.top_limit)
        return out
    if isinstance(data, (list, tuple)):
        return type(data)(restrict(d, names) for d in data)
    return data


class _NoEvaluation:
    """The evaluation of a set of settings that could not be evaluated."""
    cv_scores = []


def _untuned(ds):
    """The tuning results of an algorithm that keeps its default settings, unscored."""
    return {"all_evals": [(float("nan"), {}, _NoEvaluation())],
            "train_data_shape": tuple(ds.get_shape())}


def check_model_list(model_list):
    """Refuses a model list holding None, the place of a name that matches no algorithm."""
    unknown = [i for i, name in enumerate(model_list) if name is None]
    if unknown:
        raise ValueError("model_list holds None at position(s) %s: an algorithm name that "
                         "matches no supported algorithm" % unknown)


class Pipeline:
    """The AutoML stages on an in-database dataset, one run per ``fit``."""

    def __init__(self, random_state=7, model_list=None, subsample=True, sorvik=False,
                 optimization=10):
        model_list = [] if model_list is None else model_list
        check_model_list(model_list)
        self.random_state = random_state
        self.model_list = model_list
        self.subsample = subsample
        self.sorvik = sorvik
        self.optimization = optimization
        self._clear()

    def _clear(self):
        self._state = {}
        self._fitted = False
        self.classes_ = None
        self.selected_features = None
        self.selected_features_names = None
        self.total_evals = 0
        self.top_k_tuned_models = []
        self.trained_model = None

    def is_fitted(self):
        return self._fitted

    # ---------------------------------------------------------------- the stages

    def _rank(self, ds, ds_valid, cv, stoptime):
        """The candidate internal names, best first, and the model-selection state. Once the
        stop time has come the candidates are not evaluated: they keep their own order."""
        from vek.automl.model_selection import ModelSelection
        ms = ModelSelection(sorvik=self.sorvik, model_list=list(self.model_list),
                            random_state=self.random_state, sample_size=SAMPLE_SIZE)
        if _passed(stoptime):
            _skipped("algorithm selection", "the candidates are taken in their default order")
            ms._configure(ds)
            names = list(ms._models)
        else:
            ranked = ms.predict(ds, ds_valid=ds_valid, cv=cv, stoptime=stoptime)
            names = [r[0] for r in ranked]
        if self.model_list:
            names = [n for n in names if n in self.model_list]
        return names, dict(getattr(ms, "_state", None) or {})

    def _sample(self, algo, ds, ds_valid, cv, scoring, stoptime):
        """Adaptive balanced sampling for ``algo``: (ds, ds_valid, cv, information)."""
        from vek.automl.models import get_model
        est = get_model(algo)
        return ds.get_calvet(est, cv=cv, ds_valid=ds_valid, random_state=self.random_state,
                             scoring=scoring, cv_threshold=0.05, delay=1,
                             min_samples_per_class=1000, sample_points_list=[],
                             sample_valid_points_list=[], return_extra_info=True,
                             stoptime=stoptime)

    def _select_features(self, algo, ds, ds_valid, cv, stoptime, train_sample_size):
        """The positions of the features kept for ``algo`` and the extended feature
        selection's state."""
        from vek.automl.feature_selection import FeatureSelection
        fs = FeatureSelection(use_meta_learning=self.sorvik, train_sample_size=SAMPLE_SIZE,
                              valid_sample_size=VALID_SAMPLE_SIZE,
                              random_state=self.random_state)
        if train_sample_size is not None:
            fs.extended_fs.train_sample_size = train_sample_size
        subset = fs.reduce(ds, algo, score_diff=0, ds_valid=ds_valid, cv=cv, min_features=1,
                           stoptime=stoptime)[0]
        return list(subset), getattr(fs.extended_fs, "_state", None)

    def _tune(self, algo, ds, ds_valid, cv, scoring, stoptime):
        """The tuning driver's results for ``algo`` and its estimator."""
        from vek.automl.models import get_model, get_model_pspace
        from vek.automl.tune import Tamsel
        est = get_model(algo)
        K = 4 if self.optimization >= 10 else 8
        # an algorithm without a parameter space of its own is evaluated with its defaults
        space = {} if get_model_pspace(type(est).__name__, ds) is None else None
        results = Tamsel().run(est, ds, param_space=space, K=K, cv=cv, valid=ds_valid,
                               scoring=scoring, random_state=self.random_state,
                               time_budget=_remaining(stoptime))
        if results is None:
            # the driver could not finish even its default run in the time left: the
            # algorithm keeps its default settings, with no score
            results = _untuned(ds)
        return results, est

    def _cut_short(self, info, ads_end, ds, ds_valid, cv, sampled):
        """The sampled data of an adaptive sampling that its stop time cut short: the
        sampling then takes the whole data, whose trials would not end in the time left; the
        largest sample it scored is taken instead (the smallest it tried, when it scored
        none). Otherwise ``sampled`` as the sampling returned it."""
        scores = list((info or {}).get("record_trials") or [])
        trials = list((info or {}).get("train_trials") or [])
        if not (scores and trials and _passed(ads_end)) or not np.isnan(float(scores[-1])):
            return sampled
        size = int(trials[-2]["current_sample_pt"] if len(trials) > 1 else
                   trials[0]["current_sample_pt"])
        _log().info("Adaptive sampling was cut short by its share of the time budget: the "
                    "run goes on with its sample of %d rows" % size)
        info["final_sample_pt"] = size
        stratify = _config().task == "classification"
        if cv is None:
            return (ds.get_sample(size, random_state=self.random_state, per_class_sample=True),
                    ds_valid, None)
        folds = [ds.get_sampled_fold(f, cv=cv, size=size, shuffle=True,
                                     random_state=self.random_state, stratify=stratify)
                 for f in range(ds.get_n_splits(cv=cv))]
        return ds, None, folds

    def _refit_rows(self, algo, results, state, n_rows, stoptime, left_to_refit):
        """How many of its ``n_rows`` training rows the refit of ``algo`` is built on: all of
        them when the run has no budget or the build, estimated from the run's trials of the
        algorithm, ends in the time left (to the stop time, and past it a share of the
        overrun the run may take, shared by the ``left_to_refit`` refits still to come);
        otherwise as many as can be built in that time, at least ``MIN_REFIT_ROWS``."""
        if stoptime is None or n_rows <= MIN_REFIT_ROWS:
            return n_rows
        per_row = self._seconds_per_row(algo, results, state)
        if per_row is None:
            per_row = SLOW_BUILD_SECONDS_PER_ROW
        end = max(stoptime, time.time()) + REFIT_OVERRUN_SHARE * _allowed_overrun() \
            if _passed(stoptime) else stoptime
        left = (end - time.time()) / max(left_to_refit, 1)
        fits = int(left / (REFIT_MARGIN * per_row)) if left > 0 else 0
        return max(MIN_REFIT_ROWS, min(n_rows, fits))

    @staticmethod
    def _seconds_per_row(algo, results, state):
        """The seconds a build of ``algo`` took per training row in the run's trials: the
        tuning's evaluation of the chosen settings (the slowest of all its evaluations when
        that one has no time of its own), else the algorithm selection's micro-models; None
        when the run measured none."""
        rates = []
        rows = (results or {}).get("train_data_shape", (0,))[0]
        for _, _, er in (results or {}).get("all_evals", []):
            spent = getattr(er, "time", None)
            folds = max(len(getattr(er, "cv_scores", None) or []), 1)
            ok = rows and spent is not None and np.isfinite(spent) and spent > 0
            rates.append(float(spent) / folds / rows if ok else None)
        if rates and rates[0] is not None:
            return rates[0]
        rates = [r for r in rates if r is not None]
        if rates:
            return max(rates)
        ms = state.get("model_selection") or {}
        times = (ms.get("metafeatures_micromodels_cvtimes") or {}).get(algo)
        shape = ms.get("metafeatures_micromodels_train_shape")
        if times is not None and shape:
            t = np.asarray(times, dtype=float)
            t = t[np.isfinite(t)]
            # (the shape is the training data's; the micro-models are built on a sample of
            # at most SAMPLE_SIZE of its rows)
            rows = min(int(shape[0]), SAMPLE_SIZE)
            if t.size and rows:
                return float(t.mean()) / rows
        return None

    # ---------------------------------------------------------------- the run

    def fit(self, ds, ds_valid=None, cv=5, k=1, time_budget=None):
        """Runs every stage on ``ds`` (and ``ds_valid`` in hold-out mode, ``cv`` None)."""
        from vek.automl.models import set_estimator_params
        check_model_list(self.model_list)
        self._clear()
        start = time.time()
        stoptime = None if time_budget is None else start + time_budget
        # no stage before the refits starts in the reserve kept for the refits
        work_end = None if stoptime is None else stoptime - TUNING_RESERVE * time_budget
        cfg = _config()
        scoring = cfg.scoring
        timings = {}
        state = {"cv": cv, "timings": timings}
        self._state = state
        if cfg.task == "classification":
            self.classes_ = np.array(sorted(ds.class_counts(return_dict=True)))

        _completed("Initialization")
        t0 = time.time()
        _queued("AlgorithmSelection")
        # (with the refits' reserve reached, the ranking is left out)
        ranked, state["model_selection"] = self._rank(
            ds, ds_valid, cv, work_end if _passed(work_end) else stoptime)
        if not ranked:
            raise ValueError("No algorithm to run: the model list is empty")
        state["ranked_models"] = ranked
        _push("AlgorithmSelection", {"models_scored": {"models": list(ranked),
                                                       "score_metric": scoring}})
        _completed("AlgorithmSelection")
        timings["model_selection"] = time.time() - t0

        t0 = time.time()
        ds_s, valid_s, cv_s, ads_info = ds, ds_valid, cv, None
        _queued("AdaptiveSampling")
        if self.subsample and _passed(work_end):
            _skipped("adaptive sampling", "the training data is taken as it is")
        elif self.subsample:
            ads_end = _share_end(SAMPLING_SHARE, work_end)
            ds_s, valid_s, cv_s, ads_info = self._sample(ranked[0], ds, ds_valid, cv, scoring,
                                                         ads_end)
            ds_s, valid_s, cv_s = self._cut_short(ads_info, ads_end, ds, ds_valid, cv,
                                                  (ds_s, valid_s, cv_s))
            ads_state = dict(ads_info)
            ads_state["train_trials"] = list(ads_info.get("train_trials", []))
            if "valid_train_trials" in ads_info:
                ads_state["valid_trials"] = list(ads_info["valid_train_trials"])
            state["adaptive_sampling"] = ads_state
        # the sample every later step reads, from tables of its own rows
        classif = cfg.task == "classification"
        ds_s, valid_s, cv_s = (_tables(ds_s, classif), _tables(valid_s, classif),
                               _tables(cv_s, classif))
        _completed("AdaptiveSampling")
        timings["adaptive_sampling"] = time.time() - t0

        t0 = time.time()
        _queued("FeatureSelection")
        final_pt = (ads_info or {}).get("final_sample_pt")
        if final_pt is not None and final_pt >= ds_s.n_instances():
            final_pt = None
        # feature selection may use half of what is left for it and tuning
        fs_end = None
        if stoptime is not None:
            now = time.time()
            fs_end = now + max(work_end - now, 0) / 2
        names = list(ds.feature_names())
        if fs_end is not None and time.time() >= fs_end:
            # no time is left for a selection to try a subset: every feature is kept
            _skipped("feature selection", "all features are kept")
            subset, ext_state = list(range(len(names))), None
        else:
            subset, ext_state = self._select_features(ranked[0], ds_s, valid_s, cv, fs_end,
                                                      final_pt)
        state["feature_selection"] = None if ext_state is None else {"extFS": ext_state}
        subset = sorted(set(int(i) for i in subset)) or list(range(len(names)))
        self.selected_features = subset
        self.selected_features_names = [names[i] for i in subset]
        _completed("FeatureSelection")
        timings["feature_selection"] = time.time() - t0

        t0 = time.time()
        _queued("ModelTuning")
        kept = self.selected_features_names
        tune_ds, tune_valid, tune_cv = restrict(ds_s, kept), restrict(valid_s, kept), cv_s
        # (past the budget the refit takes the training rows alone, without joining the
        # validation rows to them first)
        if cv is not None or ds_valid is None or _passed(stoptime):
            refit_ds = ds
        else:
            refit_ds = ds.concat(ds_valid)
        refit_ds = restrict(refit_ds, kept)
        tuned = []
        chosen = ranked[:k]
        # the reserve stays for the refits and the caller's feature impact: tuning ends at
        # work_end
        i = 0
        while i < len(chosen):
            algo = chosen[i]
            _push("ModelTuning", {"tuning_model": algo, "models_scored": {}})
            algo_end = None
            if work_end is not None:
                now = time.time()
                algo_end = now + max(work_end - now, 0) / (len(chosen) - i)
            if algo_end is not None and time.time() >= algo_end:
                # no time for a trial: the algorithm keeps its default settings, unscored
                _skipped("tuning " + algo, "it keeps its default settings")
                from vek.automl.models import get_model
                results, est = _untuned(tune_ds), get_model(algo)
            else:
                results, est = self._tune(algo, tune_ds, tune_valid, tune_cv, scoring, algo_end)
            state["tamsel_%d" % i] = {"at_results": results}
            self.total_evals += len(results["all_evals"])
            score, params, er = results["all_evals"][0]
            set_estimator_params(est, params)
            refit_ds.set_sample_size(1.0)
            n_rows = int(refit_ds.n_instances())
            rows = self._refit_rows(algo, results, state, n_rows, stoptime,
                                    len(chosen) - i)
            if rows < n_rows:
                # the model is built on a sample, as the search's were, small enough to be
                # built in the time left
                _log().info("Too little time left for the refit of %s on all of its %d "
                            "training rows: it is built on a sample of %d" % (algo, n_rows, rows))
                refit_ds.set_sample_size(rows)
            est.fit(refit_ds.X, refit_ds.y)
            _push("ModelTuning", {"models_scored": {"vek_model": est, "best_model": algo}})
            tuned.append({"model": algo, "fitted_model": est, "score": score,
                          "model_params": params, "cv_scores": getattr(er, "cv_scores", None)})
            i += 1
            # a search that ends early leaves its time to the next ranked algorithm
            if (i == len(chosen) and work_end is not None and len(chosen) < len(ranked)
                    and work_end - time.time() >= MIN_EXTRA_TUNING * time_budget):
                chosen.append(ranked[len(chosen)])
        _completed("ModelTuning")
        timings["tamsel"] = time.time() - t0

        best = 0
        for j in range(1, len(tuned)):
            if _better(tuned[j]["score"], tuned[best]["score"]):
                best = j
        self.top_k_tuned_models = ([tuned[best]] + [t for j, t in enumerate(tuned) if j != best])[:k]
        top = tuned[best]
        state["best"] = {"model": top["model"], "model_params": top["model_params"],
                         "score": top["score"], "cv_scores": top["cv_scores"],
                         "feature_importances": None}
        self.trained_model = top["fitted_model"]
        timings["total_fit"] = time.time() - start
        self._fitted = True
        return self

    # ---------------------------------------------------------------- scoring

    def _test_frame(self, ds):
        """The features of ``ds`` that the trained model was built on."""
        if not self._fitted:
            raise RuntimeError("The pipeline is not fitted: call fit first")
        return ds._qen_X[list(self.selected_features_names)]

    def predict(self, ds):
        """The trained model's predictions for the rows of ``ds``, in row order."""
        X = self._test_frame(ds)
        frame = self.trained_model.get_model().predict(X)
        return np.asarray(frame["PREDICTION"].pull())

    def predict_proba(self, ds):
        """The trained model's class probabilities for the rows of ``ds``: an array with one
        column per class of ``classes_``, in that order."""
        X = self._test_frame(ds)
        if self.classes_ is None:
            raise TypeError("Only classification algorithm could call predict_proba function")
        frame = self.trained_model.get_model().predict_proba(X).pull()
        by_text = {str(c): c for c in frame.columns}
        cols = []
        for c in self.classes_:
            name = "PROBABILITY_OF_" + str(c)
            cols.append(frame[by_text[name]].astype(float).to_numpy() if name in by_text
                        else np.zeros(len(frame)))
        return np.column_stack(cols) if cols else np.zeros((len(frame), 0))
