"""The default model-selection class (a stand-in of the outside component): ranks the
candidate algorithms of the configured task for a training set by meta-learning.

``predict`` computes base meta-features of a sample and the cross-validated scores of one
micro-model per candidate on sampled folds, then asks the stored meta-models
("ModelSelection/MM_AS_<task>.pklz") for each candidate's expected score on the whole
training set. Without a stored meta-model for the metric, the candidates are ranked by
their micro-model scores."""
import importlib
import math
import time

import numpy as np

from vek.automl.core import get_config
from vek.automl.utils.log import getLogger

# the multinomial case of these is not built by the server's GLM
_BINARY_ONLY = ("vekGLM", "vekGLMRidge")


def task_config(task):
    """The model-selection configuration (``ms_cfg``) of a task."""
    return importlib.import_module("vek.automl.model_selection.%s_zul" % task).ms_cfg


def scoring_name(scoring, task):
    """The metric name of a configured scoring (a text, or a function or partial of one);
    the task's first micro-model metric when it has none."""
    if isinstance(scoring, str):
        return scoring
    func = getattr(scoring, "func", scoring)
    name = getattr(func, "__name__", None)
    if name:
        name = name[:-6] if name.endswith("_score") else name
        avg = getattr(scoring, "keywords", {}).get("average") if hasattr(scoring, "keywords") else None
        return "%s_%s" % (name, avg) if avg else name
    return task_config(task)["micromodel_scoring"][0]


def algorithm_features(base, micromodels, algo, config):
    """The input vector of an algorithm's meta-model: the base meta-features by name, the
    algorithm's micro-model mean per metric and its micro-model time."""
    mf, mf_names, times, times_names = micromodels[:4]
    lookup = dict(zip(mf_names, mf))
    lookup.update(zip(times_names, times))
    row = [float(base[n].iloc[0]) if n in base.columns else np.nan
           for n in config["base_metafeatures_names"]]
    row += [float(lookup.get("micromodel_%s_%d" % (algo, j), np.nan))
            for j in range(len(config["micromodel_scoring"]))]
    row.append(float(lookup.get("micromodel_%s" % algo, np.nan)))
    return np.array(row, dtype=float)


def meta_input(x, config, stored):
    """The input row of the stored meta-models from an algorithm's ``algorithm_features`` row
    (with the logarithm of the row count appended when they read it): without the
    micro-model time when they were fitted without it, as a time measures the speed of the
    client, the server and their load as much as the algorithm."""
    x = np.asarray(x, dtype=float)
    if (stored or {}).get("time_input", True) is False:
        at = len(config["base_metafeatures_names"]) + len(config["micromodel_scoring"])
        x = np.delete(x, at)
    return x


def meta_scores(stored, config, metric, features, n_rows, sample_size):
    """{algorithm: score} that ranks the candidates of {algorithm: ``algorithm_features``
    row}: each one's micro-model mean of ``metric``, corrected by the stored meta-models
    (``stored``, None for none) as far as they trust the corrections (see ``trust``), for a
    training set of ``n_rows`` rows and micro-models on samples of ``sample_size``. Also
    whether stored meta-models for the metric were there."""
    from vek.automl.metafeatures.trust import correction, trusted_scores
    stored = stored or {}
    scoring = config["micromodel_scoring"]
    j = scoring.index(metric) if metric in scoring else 0
    per_algo = stored.get("metrics", {}).get(metric)
    # the share of the learnt correction, and how far it is trusted: the corrected scores
    # rank the candidates when their best leads the micro-models' best by more than
    # ``trust`` times the spread of the meta-model's trees about the two (as held-out
    # tasks bore out)
    shrink = float(stored.get("shrink", 1.0))
    trust = stored.get("trust")
    # the meta-models also see how many rows the whole training set has
    extra = [math.log10(max(n_rows, 1))] if stored.get("log_rows_input") else []
    # a training set that the micro-models' samples hold whole: their scores are those of
    # the whole set, and there is nothing to correct
    whole = n_rows <= int(sample_size)
    micro, fixes = {}, {}
    for algo, row in features.items():
        x = meta_input(np.append(row, extra), config, stored)
        micro[algo] = float(x[len(config["base_metafeatures_names"]) + j])
        model = (per_algo or {}).get(algo)
        if not (model is None or np.isnan(micro[algo]) or whole):
            c, spread = correction(model, x)
            fixes[algo] = (shrink * c, shrink * spread)
    return trusted_scores(micro, fixes, trust), per_algo is not None


def _rank_key(item):
    score = item[1]
    bad = score is None or (isinstance(score, float) and math.isnan(score))
    return (1, 0.0) if bad else (0, -float(score))


class ModelSelection:
    """Ranks the candidate algorithms of the configured task by meta-learning."""

    def __init__(self, sorvik=True, model_list=None, random_state=7, sample_size=5000):
        self.sorvik = sorvik
        self.model_list = [] if model_list is None else list(model_list)
        self.random_state = random_state
        self.sample_size = sample_size
        self._state = {}
        self.logger = getLogger(__name__)

    def _configure(self, ds):
        cfg = get_config()
        self.task = str(cfg.task).lower() if cfg.task is not None else "classification"
        self.scoring = cfg.scoring
        self.n_jobs = (cfg.xengine_opts or {}).get("n_jobs") or 1
        self.config = task_config(self.task)
        models = list(self.model_list) if self.model_list else list(self.config["models"])
        if self.task == "classification" and int(ds.n_classes()) > 2:
            models = [m for m in models if m not in _BINARY_ONLY]
        self._models = models

    def predict(self, ds, ds_valid=None, cv=5, stoptime=None):
        """[(internal algorithm name, predicted score)], best first, NaN scores last."""
        from vek.automl.metafeatures import load_metamodel
        from vek.automl.model_selection.sorvik import get_base_metafeatures, get_micromodels
        self._configure(ds)
        began = time.time()
        base = get_base_metafeatures(self, ds, sample_size=self.sample_size, stoptime=stoptime)
        st = self._state
        st["metafeatures_base"] = base
        # the micro-models are built on the sample the meta-features read, each taking about
        # as long: with less time left than those took, none would end by the stop time, and
        # one started would hold the session past it
        if stoptime is not None and stoptime - time.time() < time.time() - began:
            ranked = [(algo, float("nan")) for algo in self._models]
            st["ranked_models"] = ranked
            st["metamodel_used"] = False
            self.logger.info("No time left before the stop time for the micro-models: the "
                             "candidates keep their default order")
            return ranked
        micro = {m: self.config["models"].get(m) for m in self._models}
        mm = get_micromodels(self, ds, micro, self.config["micromodel_scoring"],
                             ds_valid=ds_valid, cv=cv, sample_size=self.sample_size,
                             stoptime=stoptime)
        st["metafeatures_micromodels"] = mm
        st["metafeatures_micromodels_cvscores"] = mm[4]
        st["metafeatures_micromodels_cvtimes"] = mm[5]
        st["metafeatures_micromodels_train_shape"] = mm[6]
        st["metafeatures_micromodels_feat_importances"] = mm[7]
        st["metafeatures_micromodels_params"] = {m: dict(micro[m] or {}) for m in self._models}

        metric = scoring_name(self.scoring, self.task)
        stored = load_metamodel("MM_AS_%s" % self.task, "ModelSelection") if self.sorvik else None
        features = {algo: algorithm_features(base, mm, algo, self.config) for algo in self._models}
        scores, used = meta_scores(stored, self.config, metric, features,
                                   int(ds.n_instances()), self.sample_size)
        ranked = [(algo, float(scores[algo])) for algo in self._models]
        ranked.sort(key=_rank_key)
        st["ranked_models"] = ranked
        st["metamodel_used"] = used
        self.logger.info("Algorithm ranking: %s" % (ranked,))
        return ranked

    def select(self, *args, **kwargs):
        """Ranks, tunes the best candidates and returns the best model (the AutoML
        interface's selection run)."""
        from vek.automl.model_selection import _select
        return _select.select(self, *args, **kwargs)
