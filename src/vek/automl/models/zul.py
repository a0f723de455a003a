"""The model registry's back end "zul" (a stand-in of the outside registry): internal model
names to in-database adapter classes per task, the classification adapters over the model
classes of ``vek.algo``, the default parameter spaces and their resolution for a dataset,
and the server defaults that an estimator's untouched settings take."""
import copy
import importlib
import math

from vek.automl.core import get_config
from vek.automl.models.qen_base import QENBaseModel
from vek.automl.models.qen_nn import vekNNBase

NR_FEATURES = "$nr_features"


def _adapter(name, model_cls, doc, fixed=None):
    """An adapter class on QENBaseModel over the model class that ``model_cls()`` gives,
    for classification, with the fixed settings ``fixed``; a model class with fixed settings
    serves both tasks and is built with its mining function."""
    def __init__(self, model=None, **kwargs):
        cls = model_cls()
        if model is None:
            model = cls() if fixed is None else cls(mining_function="CLASSIFICATION")
        else:
            assert isinstance(model, cls)
        QENBaseModel.__init__(self, "CLASSIFICATION", model, dict(fixed or {}), **kwargs)
    return type(name, (QENBaseModel,), {"__init__": __init__, "__doc__": doc,
                                        "__module__": __name__})


def _algo(module, name):
    return lambda: getattr(importlib.import_module(module), name)


vekDT = _adapter("vekDT", _algo("vek.algo.dt", "dt"), "Decision tree (classification).")
vekRF = _adapter("vekRF", _algo("vek.algo.rf", "rf"), "Random forest (classification).")
vekNB = _adapter("vekNB", _algo("vek.algo.nb", "nb"), "Naive Bayes (classification).")
vekSVMGaussian = _adapter("vekSVMGaussian", _algo("vek.algo", "svm"),
                          "Gaussian-kernel support vector machine (classification).",
                          {"SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN"})
vekSVMLinear = _adapter("vekSVMLinear", _algo("vek.algo", "svm"),
                        "Linear-kernel support vector machine (classification).",
                        {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"})
vekGLM = _adapter("vekGLM", _algo("vek.algo", "glm"),
                  "Generalized linear model (classification).",
                  {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_DISABLE"})
vekGLMRidge = _adapter("vekGLMRidge", _algo("vek.algo", "glm"),
                       "Ridge generalized linear model (classification).",
                       {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE"})


class vekNN(vekNNBase):
    """Neural network (classification)."""

    def __init__(self, model=None, **kwargs):
        vekNNBase.__init__(self, "CLASSIFICATION", model, **kwargs)


_CLASSIFICATION = {c.__name__: c for c in (vekDT, vekRF, vekNB, vekNN, vekSVMGaussian,
                                           vekSVMLinear, vekGLM, vekGLMRidge)}
_REGRESSION = ("vekSVMGaussian", "vekSVMLinear", "vekGLM", "vekGLMRidge", "vekNN")


def _task(task=None):
    task = get_config().task if task is None else task
    return None if task is None else str(task).lower()


def get_model_class(name, task=None):
    """The adapter class of the internal model name for the task (default: the configured
    one); KeyError for a name the task does not know."""
    t = _task(task)
    if t == "regression" and name in _REGRESSION:
        return getattr(importlib.import_module(
            "vek.automl.models.regression.zul.qen_models"), name)
    if t == "classification" and name in _CLASSIFICATION:
        return _CLASSIFICATION[name]
    raise KeyError("Unknown model %s for the task %s" % (name, t))


def get_model(name, task=None, **params):
    """A new adapter of the internal model name, with ``params`` as its settings."""
    return get_model_class(name, task)(**params)


def replace_ctx_variables(pspace, ds):
    """A copy of ``pspace`` with "$nr_features" replaced by the dataset's number of
    features (left as it is without a dataset)."""
    out = copy.deepcopy(pspace)
    if ds is None:
        return out
    n = int(ds.n_features())
    for entry in out.values():
        rng = entry.get("range") if isinstance(entry, dict) else None
        if isinstance(rng, list):
            entry["range"] = [n if v == NR_FEATURES else v for v in rng]
    return out


# The models that have no space module of their own take the entries of a sibling's space
# for the same settings: (task, model) -> (task, model of the space, settings left out).
# Class weights belong to classification; the plain GLM has no ridge value.
_SIBLING_SPACES = {
    ("classification", "vekGLM"): ("classification", "vekGLMRidge", ("GLMS_RIDGE_VALUE",)),
    ("classification", "vekNN"): ("regression", "vekNN", ()),
    ("regression", "vekGLMRidge"): ("classification", "vekGLMRidge", ("CLAS_WEIGHTS_BALANCED",)),
    ("regression", "vekSVMGaussian"): ("classification", "vekSVMGaussian", ("CLAS_WEIGHTS_BALANCED",)),
    ("regression", "vekSVMLinear"): ("classification", "vekSVMLinear", ("CLAS_WEIGHTS_BALANCED",)),
}


def _space_module(task, name):
    try:
        mod = importlib.import_module("vek.automl.models.%s.zul.%s" % (task, name))
    except ImportError:
        return None
    return getattr(mod, "def_pspace", None)


def get_model_pspace(name, ds=None, task=None):
    """The default parameter space of the internal model name for the task, resolved for
    ``ds``; None for a model without one."""
    t = _task(task)
    if t is None:
        return None
    space = _space_module(t, name)
    if space is None and (t, name) in _SIBLING_SPACES:
        sib_task, sib_name, left_out = _SIBLING_SPACES[t, name]
        space = {k: v for k, v in _space_module(sib_task, sib_name).items() if k not in left_out}
    return None if space is None else replace_ctx_variables(space, ds)


def sanity_check_pspace(pspace):
    """Checks every entry of a parameter space; returns the settings that take one value
    only, name to value (they are shared settings rather than tuned ones). ValueError for a
    malformed entry."""
    single = {}
    for name, entry in pspace.items():
        if not isinstance(entry, dict) or "type" not in entry or "range" not in entry:
            raise ValueError("Parameter %s needs a type and a range" % name)
        typ, rng = entry["type"], entry["range"]
        if not isinstance(rng, (list, tuple)) or not rng:
            raise ValueError("Parameter %s has an empty range" % name)
        if typ == "categorical":
            if len(rng) == 1:
                single[name] = rng[0]
            continue
        if typ not in ("continuous", "discrete"):
            raise ValueError("Parameter %s has the unknown type %s" % (name, typ))
        if len(rng) != 2:
            raise ValueError("Parameter %s needs a lower and an upper bound" % name)
        lo, hi = rng
        for b in (lo, hi):
            if isinstance(b, bool) or not isinstance(b, (int, float)) or \
                    (isinstance(b, float) and not math.isfinite(b)):
                raise ValueError("Parameter %s has a bound that is no finite number: %r"
                                 % (name, b))
        if typ == "discrete" and not (isinstance(lo, int) and isinstance(hi, int)):
            raise ValueError("Discrete parameter %s needs integer bounds" % name)
        if lo > hi:
            raise ValueError("Parameter %s has its lower bound above its upper bound" % name)
        if lo == hi:
            single[name] = lo
    return single


def fix_estimator_params(est, params):
    """``params`` with numpy scalars as plain Python values and a "discrete" setting of the
    estimator's default space as an int."""
    space = get_model_pspace(type(est).__name__) or {}
    out = {}
    for k, v in dict(params).items():
        if hasattr(v, "item") and type(v).__module__ == "numpy":
            v = v.item()
        if space.get(k, {}).get("type") == "discrete" and isinstance(v, float) and v.is_integer():
            v = int(v)
        out[k] = v
    return out


# the server's defaults of the settings that the default spaces tune; a callable takes the
# dataset
_SERVER_DEFAULTS = {
    "TREE_TERM_MINPCT_NODE": 0.05, "TREE_TERM_MINPCT_SPLIT": 0.1,
    "TREE_IMPURITY_METRIC": "TREE_IMPURITY_GINI", "CLAS_WEIGHTS_BALANCED": "OFF",
    "CLAS_MAX_SUP_BINS": 32, "RFOR_NUM_TREES": 20, "RFOR_SAMPLING_RATIO": 0.5,
    "RFOR_MTRY": lambda ds: max(1, int(math.sqrt(ds.n_features()))),
    "NABS_SINGLETON_THRESHOLD": 0, "NABS_PAIRWISE_THRESHOLD": 0,
    "SVMS_COMPLEXITY_FACTOR": 1, "SVMS_NUM_PIVOTS": 200, "SVMS_SOLVER": "SVMS_SOLVER_IPM",
    "SVMS_STD_DEV": lambda ds: math.sqrt(max(1, ds.n_features()) / 2.0),
    "GLMS_RIDGE_VALUE": 1, "GLMS_NUM_ITERATIONS": 100, "GLMS_SOLVER": "GLMS_SOLVER_CHOL",
}
_ALGO_DEFAULTS = {"vekDT": {"TREE_TERM_MAX_DEPTH": 7}, "vekRF": {"TREE_TERM_MAX_DEPTH": 16}}


def fix_default_params(est, ds):
    """Puts onto ``est`` the server default of every setting of its default space that it
    has not set (data-dependent ones computed from ``ds``), so that a default run builds
    with real values of every tuned setting. Returns the estimator's parameters."""
    space = get_model_pspace(type(est).__name__, ds) or {}
    have = {k for k, v in est.get_params(deep=False).items() if v is not None}
    missing = {}
    defaults = dict(_SERVER_DEFAULTS, **_ALGO_DEFAULTS.get(type(est).__name__, {}))
    for name in space:
        if name in have or name not in defaults:
            continue
        v = defaults[name]
        missing[name] = v(ds) if callable(v) else v
    if missing:
        est.set_params(**missing)
    return est.get_params(deep=True)
