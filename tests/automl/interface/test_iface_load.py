"""The AutoML interface module as loaded: tables, texts, constants, signatures, the notebook
probe and the documentation completed from the tables."""
import builtins
import inspect

import pytest
from _iface_support import run_python

BINARY = ["balanced_accuracy", "accuracy", "f1", "precision", "recall", "roc_auc", "f1_micro",
          "f1_macro", "f1_weighted", "f1_binary", "recall_micro", "recall_macro",
          "recall_weighted", "recall_binary", "precision_micro", "precision_macro",
          "precision_weighted", "precision_binary"]
MULTI = ["balanced_accuracy", "accuracy", "f1_micro", "f1_macro", "f1_weighted", "recall_micro",
         "recall_macro", "recall_weighted", "precision_micro", "precision_macro",
         "precision_weighted"]
REGRESSION = ["neg_mean_squared_error", "r2", "neg_mean_absolute_error",
              "neg_median_absolute_error"]
PAIRS = [("dt", "vekDT"), ("glm", "vekGLM"), ("glm_ridge", "vekGLMRidge"), ("nn", "vekNN"),
         ("rf", "vekRF"), ("svm_gaussian", "vekSVMGaussian"), ("svm_linear", "vekSVMLinear"),
         ("nb", "vekNB")]


def test_tables(iface):
    assert list(iface._supported_mining_functions.items()) == [
        (k, ["classification", "regression"]) for k in
        ("FeatureSelection", "AlgorithmSelection", "ModelSelection", "ModelTuning", "Pipeline")]
    assert list(iface._supported_score_metric) == ["binary_classification",
                                                   "multi_classification", "regression"]
    assert iface._supported_score_metric["binary_classification"] == BINARY
    assert iface._supported_score_metric["multi_classification"] == MULTI
    assert iface._supported_score_metric["regression"] == REGRESSION
    algos = iface._supported_algorithm_list
    assert algos == {
        "binary_classification": ["vekDT", "vekGLM", "vekGLMRidge", "vekNN", "vekRF",
                                  "vekSVMGaussian", "vekSVMLinear", "vekNB"],
        "multi_classification": ["vekDT", "vekNN", "vekRF", "vekSVMGaussian", "vekSVMLinear",
                                 "vekNB"],
        "regression": ["vekGLM", "vekGLMRidge", "vekNN", "vekSVMGaussian", "vekSVMLinear"]}
    assert list(algos) == ["binary_classification", "multi_classification", "regression"]
    assert iface._model_name_mappings == PAIRS
    internal = [i for _, i in PAIRS]
    for names in algos.values():
        assert all(internal.count(n) == 1 for n in names)


def test_texts_and_constants(iface):
    assert iface._algo_list == "dt, glm, glm_ridge, nn, rf, svm_gaussian, svm_linear, nb"
    assert set(iface._mining_flist.values()) == {"classification, regression"}
    assert list(iface._mining_flist) == list(iface._supported_mining_functions)
    ref = iface._score_ref.split("\n")
    assert len(ref) == 6 and ref[0] == "More information on scoring metrics can be found here:"
    assert ref[1].startswith("\t`Classification metrics <") and ref[1].endswith(">`_,")
    assert ref[2].startswith("\t`Regression metrics <") and ref[2].endswith(">`_.")
    assert ref[3] == ""
    assert ref[5] == ("\tscore_metric='f1', 'precision' or 'recall' takes the minority class of the "
                      "training target (its least frequent label; on a tie, the smallest) as the "
                      "positive class.")
    sep = "\n\n\t"
    assert iface._score_list == sep.join([
        "Defaults for: binary_classification is *balanced_accuracy*, multi_classification is "
        "*balanced_accuracy*, regression is *neg_mean_squared_error*",
        "binary_classification -- " + ", ".join(BINARY),
        "multi_classification -- " + ", ".join(MULTI),
        "regression -- " + ", ".join(REGRESSION),
        iface._score_ref])
    assert type(iface._default) is object
    assert (iface._xengine, iface.max_n_jobs, iface.g_random_state, iface.g_sample_size) == \
        ("threading", 8, 7, 5000)


def test_imported_names(iface):
    import functools
    import numbers
    import sklearn.metrics
    from vek.automl import core, models
    from vek.automl.dataset import ZULDataset
    from vek.core import methods, util, vector, zul
    assert (iface.partial, iface.numbers, iface.ut, iface.mth, iface.zul, iface.vector) == \
        (functools.partial, numbers, util, methods, zul, vector)
    assert iface.sklearn.metrics is sklearn.metrics
    assert iface.get_scorer is sklearn.metrics.get_scorer
    assert (iface.get_config, iface.set_config, iface.fini, iface.reset_xengine_ctx) == \
        (core.get_config, core.set_config, core.fini, core.reset_xengine_ctx)
    assert iface.get_supported_model_list is models.get_supported_model_list
    assert iface.ZULDataset is ZULDataset


D = inspect.Parameter.empty
FUNCTIONS = [
    ("_supported_sklearn_metrics", [("metric", D), ("pos_class", None), ("force_callable", False)]),
    ("_check_cv_and_valid", [("X_valid", D), ("y_valid", D), ("cv", D)]),
    ("_auto_cv", [("ds", D), ("ds_valid", D), ("cv", D), ("random_state", 7),
                  ("auto_cv_lim_instance", 10000), ("auto_cv_lim_total", 100000)]),
    ("_get_default_pspace", []),
    ("_check_inputs", [("class_name", D), ("mining_function", D), ("score_metric", D),
                       ("parallel", D), ("y", "_default"), ("time_budget", None)]),
    ("_fix_spl_scoring_metrics", [("score_metric", D), ("ds", D)]),
    ("_get_default_scoring", [("mining_function", D)]),
    ("_get_supported_algorithm_list", [("mining_function", D), ("y", "_default")]),
    ("_get_default_parallel", [("parallel", D)]),
    ("_get_internal_model_name", [("model_name", D)]),
    ("_get_external_model_name", [("model_name", D)]),
    ("_check_embed_parallel", []),
    ("_check_backend", []),
    ("_vek_automl_init", [("mining_function", D), ("score_metric", D), ("parallel", D)]),
    ("_check_and_get_ds", [("X", D), ("y", D), ("case_id", D)]),
    ("_check_and_get_ds_valid", [("X_valid", D), ("y_valid", D), ("case_id", D), ("cv", D),
                                 ("X", D)]),
    ("_check_txtpolicy_needs", [("ds", D), ("param_space", D)]),
    ("_adaptive_sample", [("adaptive_sampling", D), ("algo_name", D), ("score_metric", D),
                          ("ds", D), ("ds_valid", None), ("cv", 5), ("stoptime", None)]),
    ("init", [("user", D), ("password", D), ("dsn", D), ("encoding", "UTF-8"),
              ("nencoding", "UTF-8"), ("parallel", None), ("tarvex_wallet", False)]),
    ("disconnect", []),
]
STAGE_INIT = [("mining_function", "classification"), ("score_metric", None), ("parallel", None)]
METHODS = [
    ("FeatureSelection", "reduce", [("algo_name", D), ("X", D), ("y", D), ("case_id", None),
                                    ("cv", "auto"), ("adaptive_sampling", True),
                                    ("X_valid", None), ("y_valid", None),
                                    ("time_budget", None)]),
    ("AlgorithmSelection", "select", [("X", D), ("y", D), ("case_id", None), ("k", 3),
                                      ("cv", "auto"), ("X_valid", None), ("y_valid", None),
                                      ("time_budget", None)]),
    ("ModelSelection", "select", [("X", D), ("y", D), ("case_id", None), ("k", 3),
                                  ("solver", "fast"), ("cv", "auto"), ("adaptive_sampling", True),
                                  ("X_valid", None), ("y_valid", None), ("time_budget", None)]),
    ("ModelTuning", "tune", [("algo_name", D), ("X", D), ("y", D), ("case_id", None),
                             ("param_space", "default"), ("K", 4), ("cv", "auto"),
                             ("adaptive_sampling", True), ("X_valid", None), ("y_valid", None),
                             ("time_budget", None)]),
]


def _params(iface, f, skip_self=False):
    ps = list(inspect.signature(f).parameters.values())[1 if skip_self else 0:]
    out = []
    for p in ps:
        d = "_default" if p.default is iface._default else p.default
        out.append((p.name, d))
    return ps, out


@pytest.mark.parametrize("name,expected", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_signatures(iface, name, expected):
    ps, got = _params(iface, getattr(iface, name))
    assert got == expected
    kind = (inspect.Parameter.POSITIONAL_ONLY if name == "_get_default_parallel"
            else inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert all(p.kind == kind for p in ps)


def test_functions_are_defined_in_load_order(iface):
    order = [f[0] for f in FUNCTIONS] + ["dyn_docstring"]
    names = [n for n in vars(iface) if n in order]
    assert names == order


def test_special_signatures(iface):
    assert str(inspect.signature(iface.dyn_docstring)) == "(*sub)"
    assert str(inspect.signature(iface.get_ipython)) == "()"
    with pytest.raises(TypeError):
        iface._get_default_parallel(parallel=3)
    assert iface._get_default_scoring(mining_function="regression") == "neg_mean_squared_error"
    assert iface._get_internal_model_name(model_name="RF") == "vekRF"


@pytest.mark.parametrize("cls,method,expected", METHODS, ids=[m[0] for m in METHODS])
def test_stage_signatures(iface, cls, method, expected):
    klass = getattr(iface, cls)
    assert klass.__bases__ == (object,)
    assert klass.__module__ == "vek.automl.interface.vek"
    _, got = _params(iface, klass.__init__, skip_self=True)
    assert got == STAGE_INIT
    _, got = _params(iface, getattr(klass, method), skip_self=True)
    assert got == expected
    assert getattr(klass, method).__doc__


def test_package_exports(iface):
    import vek.automl
    import vek.automl.interface
    assert vek.automl.interface.init is iface.init
    assert vek.automl.interface.disconnect is iface.disconnect
    for name in ("AlgorithmSelection", "FeatureSelection", "ModelSelection", "ModelTuning"):
        assert getattr(vek.automl, name) is getattr(iface, name)


def test_auto_cv_default_seed_is_bound_at_load(iface, monkeypatch):
    monkeypatch.setattr(iface, "g_random_state", 11)
    assert inspect.signature(iface._auto_cv).parameters["random_state"].default == 7


def test_notebook_probe(iface, monkeypatch):
    monkeypatch.delattr(builtins, "get_ipython", raising=False)
    with pytest.raises(AssertionError) as err:
        iface.get_ipython()
    assert err.value.args == ()
    shell = object()
    monkeypatch.setattr(builtins, "get_ipython", lambda: shell, raising=False)
    assert iface.get_ipython() is shell


def test_notebook_probe_does_not_depend_on_assertions():
    out = run_python("""
        import vek.automl.interface.vek as v
        try:
            v.get_ipython()
        except AssertionError as e:
            print("raised", e.args)
        """, optimize=True)
    assert out.stdout.strip() == "raised ()", out.stderr


# ---- documentation completed at load

PIPELINE_FITTED = ["selected_model_", "selected_model_params_", "ranked_models_", "selected_features_",
                   "selected_features_names_", "feature_importances_", "feature_impacts_", "train_score_",
                   "cv_scores_", "classes_", "model_selection_trials_", "adaptive_sampling_trials_",
                   "feature_selection_trials_", "tuning_trials_", "all_trials_", "num_total_trials_",
                   "timings_", "cv_", "n_jobs_", "train_shape_", "validation_shape_"]


def test_help_names_the_fitted_attributes_metrics_and_the_positive_class(iface):
    """What help() shows: every fitted attribute and metric name of Pipeline, and the positive
    class that f1, precision and recall take (the minority class, not a label 1)."""
    import pydoc
    import vek.automl
    assert "Fitted attributes (set by fit)" in pydoc.render_doc(vek.automl.Pipeline, renderer=pydoc.plaintext)
    text = vek.automl.Pipeline.__doc__
    missing = [a for a in PIPELINE_FITTED if a + " :" not in text and a + "," not in text]
    assert missing == []
    for task, names in iface._supported_score_metric.items():
        assert "%s (default %s):\n    %s\n" % (task, names[0], ", ".join(names)) in text
    positive = "take the minority class of the training target (its least"
    assert positive in text
    tuning = pydoc.render_doc(vek.automl.ModelTuning, renderer=pydoc.plaintext)
    assert "encoded as 1" not in tuning and "takes the minority class of the training target" in tuning


def test_pipeline_help_says_how_to_follow_a_long_run(tarvex_user, tmp_path):
    """help(Pipeline) says how a user sees a long fit's progress, and its recipe works: run as
    written in a user's program, the fit's steps appear on standard error at info level, and
    with pipe_name the fit writes progress.json."""
    import json
    import textwrap

    import vek.automl
    from _user_runs import run_program
    doc = vek.automl.Pipeline.__doc__
    section = doc[doc.index("Progress of a long run\n----------------------\n"):]
    assert "vek.automl" in section and "info level" in section and "pipe_name" in section
    assert "progress.json" in section
    recipe = textwrap.dedent("\n".join(line for line in section.split("\n\n")[1].split("\n")))
    rc, out, err = run_program(recipe + textwrap.dedent('''
        connect()
        d = vek.push(data(n=400))
        p = vek.automl.Pipeline(mining_function="classification", parallel=2, algo_list=["nb", "dt"],
                                pipe_name="followed")
        p.fit(d.drop("T"), d["T"], case_id="ID", time_budget=30)
        print("FITTED", p.selected_model_)
        '''), tarvex_user, cwd=str(tmp_path))
    assert rc == 0 and "FITTED" in out, err[-3000:]
    assert "vek.automl.tune.ferrow Starting Hyperparameter Optimization with parameters" in err, \
        err[-3000:]
    with open(tmp_path / "progress.json") as f:
        progress = json.load(f)
    assert len(progress["progressItems"]) == 6 and progress["status"]["progressPercentage"] > 0


def test_stage_documentation(iface):
    for cls in ("FeatureSelection", "AlgorithmSelection", "ModelSelection"):
        doc = getattr(iface, cls).__doc__
        assert iface._algo_list in doc and "*Mining functions*: classification, regression" in doc
        assert "refer to ``score_metric`` of :py:meth:`vek.automl.ModelTuning.tune`" in doc
        assert "{" not in doc
    doc = iface.ModelTuning.__doc__
    assert iface._algo_list in doc and "**classification** :\n\n\t**" in doc
    assert "**regression** :\n\n\t" in doc
    init_doc = iface.ModelTuning.__init__.__doc__
    assert "Defaults for: binary_classification is *balanced_accuracy*, multi_classification is " \
           "*balanced_accuracy*, regression is *neg_mean_squared_error*" in init_doc
    assert iface._score_list.replace("\t", "\t\t") in init_doc
    # only ModelTuning's own constructor carries the metric table
    assert "Defaults for" not in iface.ModelSelection.__init__.__doc__


class _FakeConfig:
    def __init__(self, backend, task):
        self.backend, self.task, self.writes = backend, task, []

    def set(self, **kw):
        self.writes.append(kw)
        self.__dict__.update(kw)


@pytest.mark.parametrize("backend,writes", [
    ("zul", [{"task": "classification"}, {"task": "regression"}, {"task": None}]),
    (None, [{"backend": "zul"}, {"task": "classification"}, {"task": "regression"},
            {"backend": None}, {"task": None}]),
    ("sklearn", [{"backend": "zul"}, {"task": "classification"}, {"task": "regression"},
                 {"backend": "sklearn"}, {"task": None}]),
])
def test_default_pspace_switches_and_restores_the_configuration(iface, monkeypatch, backend,
                                                                 writes):
    cfg = _FakeConfig(backend, None)
    seen = []

    def pspace(name):
        seen.append((cfg.backend, cfg.task, name))
        if (cfg.task, name) == ("classification", "vekRF"):
            raise KeyError(name)
        if name == "vekNB" and cfg.task == "regression":
            raise RuntimeError("no space")
        return {"S_" + name.upper(): {"type": "discrete", "range": [1, 2]}}
    monkeypatch.setattr(iface, "get_config", lambda: cfg)
    monkeypatch.setattr(iface, "get_model_pspace", pspace)
    text = iface._get_default_pspace()
    assert cfg.writes == writes
    assert {b for b, _, _ in seen} == {"zul"} and len(seen) == 16
    clf, reg = text.split("\n\n**regression** :\n\n\t")
    assert clf.startswith("**classification** :\n\n\t**dt** :\n\n\t``{'S_VEKDT': ")
    assert "**rf**" not in clf and "**rf** :" in reg
    assert "**nb** :" in clf and "**nb**" not in reg
    # models in the string order of their names
    names = [e.split("**")[1] for e in clf.split("\n\n\t") if e.startswith("**")][1:]
    assert names == sorted(names) == ["dt", "glm", "glm_ridge", "nb", "nn", "svm_gaussian",
                                      "svm_linear"]


def test_default_pspace_on_the_registry(iface, config):
    config.set(backend="zul", task="regression")
    text = iface._get_default_pspace()
    assert (config.backend, config.task) == ("zul", "regression")
    assert text.startswith("**classification** :\n\n\t**")
    assert "\n\n**regression** :\n\n\t**" in text


def test_dyn_docstring(iface):
    def f():
        """a {0} b {{c}} {1}"""
    assert iface.dyn_docstring("x", "y", "unused")(f) is f
    assert f.__doc__ == "a x b {c} y"

    def g():
        """{0} {1}"""
    with pytest.raises(IndexError):
        iface.dyn_docstring("only")(g)
    with pytest.raises(TypeError):
        iface.dyn_docstring(sub="x")
