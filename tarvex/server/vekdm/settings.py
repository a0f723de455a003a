"""Build settings: names and values as text, the algorithm a model is built with, and the
defaults each algorithm shows beside the settings it was given."""
import json

from .names import DMError

# algorithm setting value -> (algorithm name, mining functions it serves)
ALGORITHMS = {
    "ALGO_DECISION_TREE": ("DECISION_TREE", ("CLASSIFICATION",)),
    "ALGO_NAIVE_BAYES": ("NAIVE_BAYES", ("CLASSIFICATION",)),
    "ALGO_RANDOM_FOREST": ("RANDOM_FOREST", ("CLASSIFICATION",)),
    "ALGO_NEURAL_NETWORK": ("NEURAL_NETWORK", ("CLASSIFICATION", "REGRESSION")),
    "ALGO_XGBOOST": ("XGBOOST", ("CLASSIFICATION", "REGRESSION")),
    "ALGO_GENERALIZED_LINEAR_MODEL": ("GENERALIZED_LINEAR_MODEL", ("CLASSIFICATION", "REGRESSION")),
    "ALGO_SUPPORT_VECTOR_MACHINES": ("SUPPORT_VECTOR_MACHINES", ("CLASSIFICATION", "REGRESSION")),
    "ALGO_KMEANS": ("KMEANS", ("CLUSTERING",)),
    "ALGO_EXPECTATION_MAXIMIZATION": ("EXPECTATION_MAXIMIZATION", ("CLUSTERING",)),
    "ALGO_SINGULAR_VALUE_DECOMP": ("SINGULAR_VALUE_DECOMP", ("FEATURE_EXTRACTION",)),
    "ALGO_NONNEGATIVE_MATRIX_FACTOR": ("NONNEGATIVE_MATRIX_FACTOR", ("FEATURE_EXTRACTION",)),
    "ALGO_EXPLICIT_SEMANTIC_ANALYS": ("EXPLICIT_SEMANTIC_ANALYS", ("FEATURE_EXTRACTION",)),
    "ALGO_APRIORI_ASSOCIATION_RULES": ("APRIORI_ASSOCIATION_RULES", ("ASSOCIATION",)),
}
DEFAULT_ALGORITHM = {
    "CLASSIFICATION": "ALGO_NAIVE_BAYES",
    "REGRESSION": "ALGO_NEURAL_NETWORK",
    "CLUSTERING": "ALGO_KMEANS",
    "FEATURE_EXTRACTION": "ALGO_NONNEGATIVE_MATRIX_FACTOR",
    "ASSOCIATION": "ALGO_APRIORI_ASSOCIATION_RULES",
}
FUNCTIONS = tuple(DEFAULT_ALGORITHM)

# setting names: the algorithm setting under either name, then families by prefix
ALGO_KEYS = ("ALGO_NAME", "ALGO_NAME2")
PREFIXES = ("ODMS_", "PREP_", "CLAS_", "CLUS_", "FEAT_", "ASSO_", "KULM_", "TREE_", "NABS_",
            "RFOR_", "NNET_", "XGBOOST_", "GLMS_", "SVMS_", "KMNS_", "EMCS_", "SVDS_", "NMFS_", "ESAS_")
PACKAGE_PREFIX = "DBMS_DATA_MINING."

# defaults shown (SETTING_TYPE 'DEFAULT') for each algorithm, beside the general ones
GENERAL_DEFAULTS = {"PREP_AUTO": "ON", "ODMS_RANDOM_SEED": "0", "KULM_DETAILS": "KULM_ENABLE"}
DEFAULTS = {
    "DECISION_TREE": {"TREE_IMPURITY_METRIC": "TREE_IMPURITY_GINI", "TREE_TERM_MAX_DEPTH": "7",
                      "TREE_TERM_MINREC_SPLIT": "20", "TREE_TERM_MINREC_NODE": "10",
                      "TREE_TERM_MINPCT_SPLIT": "0.1", "TREE_TERM_MINPCT_NODE": "0.05",
                      "CLAS_WEIGHTS_BALANCED": "OFF"},
    "NAIVE_BAYES": {"NABS_SINGLETON_THRESHOLD": "0", "NABS_PAIRWISE_THRESHOLD": "0",
                    "NABS_NUM_BINS": "10"},
    "RANDOM_FOREST": {"RFOR_NUM_TREES": "20", "RFOR_SAMPLING_RATIO": "0.5", "RFOR_MTRY": "0",
                      "TREE_IMPURITY_METRIC": "TREE_IMPURITY_GINI", "TREE_TERM_MAX_DEPTH": "16",
                      "TREE_TERM_MINREC_SPLIT": "2", "TREE_TERM_MINREC_NODE": "1",
                      "CLAS_WEIGHTS_BALANCED": "OFF"},
    "NEURAL_NETWORK": {"NNET_HIDDEN_LAYERS": "1", "NNET_ACTIVATIONS": "'NNET_ACTIVATIONS_LOG_SIG'",
                       "NNET_ITERATIONS": "200", "NNET_TOLERANCE": "0.000001",
                       "NNET_REGULARIZER": "NNET_REGULARIZER_L2", "NNET_REG_LAMBDA": "0.0001",
                       "NNET_SOLVER": "NNET_SOLVER_LBFGS"},
    "GENERALIZED_LINEAR_MODEL": {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_DISABLE",
                                 "GLMS_NUM_ITERATIONS": "100", "GLMS_SOLVER": "GLMS_SOLVER_CHOL"},
    "SUPPORT_VECTOR_MACHINES": {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR", "SVMS_COMPLEXITY_FACTOR": "1",
                                "SVMS_NUM_PIVOTS": "200", "SVMS_SOLVER": "SVMS_SOLVER_IPM"},
    "XGBOOST": {"XGBOOST_BOOSTER": "gbtree", "XGBOOST_NUM_ROUND": "10", "XGBOOST_MAX_DEPTH": "6",
                "XGBOOST_ETA": "0.3"},
    "KMEANS": {"CLUS_NUM_CLUSTERS": "10", "KMNS_DISTANCE": "KMNS_EUCLIDEAN",
               "KMNS_ITERATIONS": "20", "KMNS_CONV_TOLERANCE": "0.001",
               "KMNS_SPLIT_CRITERION": "KMNS_VARIANCE", "KMNS_NUM_BINS": "11",
               "KMNS_MIN_PCT_ATTR_SUPPORT": "0.1", "KMNS_DETAILS": "KMNS_DETAILS_HIERARCHY",
               "KMNS_RANDOM_SEED": "0"},
    "EXPECTATION_MAXIMIZATION": {"CLUS_NUM_CLUSTERS": "10", "EMCS_NUM_COMPONENTS": "0",
                                 "EMCS_NUM_ITERATIONS": "100", "EMCS_CONVERGENCE_CRITERION": "0.001",
                                 "EMCS_NUM_EQUIWIDTH_BINS": "11", "EMCS_MIN_PCT_ATTR_SUPPORT": "0.1",
                                 "EMCS_RANDOM_SEED": "0"},
    "SINGULAR_VALUE_DECOMP": {"SVDS_SCORING_MODE": "SVDS_SCORING_SVD",
                              "SVDS_U_MATRIX_OUTPUT": "SVDS_U_MATRIX_DISABLE"},
    "NONNEGATIVE_MATRIX_FACTOR": {"NMFS_NUM_ITERATIONS": "50", "NMFS_CONV_TOLERANCE": "0.0001",
                                  "NMFS_NONNEGATIVE_SCORING": "NMFS_NONNEG_SCORING_ENABLE",
                                  "NMFS_RANDOM_SEED": "-1"},
    "EXPLICIT_SEMANTIC_ANALYS": {"ESAS_MIN_ITEMS": "0", "ESAS_VALUE_THRESHOLD": "0.00000001",
                                 "ESAS_TOPN_FEATURES": "1000"},
    "APRIORI_ASSOCIATION_RULES": {"ASSO_MIN_SUPPORT": "0.1", "ASSO_MIN_CONFIDENCE": "0.1",
                                  "ASSO_MAX_RULE_LENGTH": "4", "ASSO_MIN_REV_CONFIDENCE": "0"},
}


# every setting name the server knows beside the algorithm setting: the defaults above and
# the settings that a build reads or takes without a default of its own (XGBOOST_<param>
# names are xgboost's parameters, which the build checks with xgboost itself)
KNOWN = frozenset(GENERAL_DEFAULTS).union(*DEFAULTS.values()).union({
    "ODMS_PARTITION_COLUMNS", "ODMS_MAX_PARTITIONS", "ODMS_ITEM_ID_COLUMN_NAME",
    "ODMS_ITEM_VALUE_COLUMN_NAME",
    "CLAS_COST_TABLE_NAME", "CLAS_PRIORS_TABLE_NAME", "CLAS_WEIGHTS_TABLE_NAME",
    "CLAS_MAX_SUP_BINS",
    "KULM_SAMPLING", "KULM_SAMPLE_SIZE", "KULM_TEXT_POLICY_NAME",
    "FEAT_NUM_FEATURES",
    "NNET_NODES_PER_LAYER", "NNET_HELDASIDE_RATIO",
    "GLMS_RIDGE_VALUE",
    "SVMS_STD_DEV",
    "EMCS_COVARIANCE",
})
XGBOOST_PREFIX = "XGBOOST_"


def known(name):
    """Whether the upper-case setting name ``name`` is one the server knows."""
    return name in KNOWN or (name.startswith(XGBOOST_PREFIX) and len(name) > len(XGBOOST_PREFIX))


def _value(v):
    if v is None:
        return None
    s = str(v).strip()
    if s.upper().startswith(PACKAGE_PREFIX):
        return s[len(PACKAGE_PREFIX):].upper()
    if s and all(c.isalnum() or c == "_" for c in s) and s.upper().startswith(
            ("ALGO_",) + PREFIXES) and not s[0].isdigit():
        return s.upper()
    return s


def normalize(pairs):
    """Setting (name, value) pairs -> dict of upper-case names to normalised text values, in
    the order given (a later name wins). Names are checked; "algo_name2" is the algorithm."""
    out = {}
    for name, value in pairs:
        if name is None:
            raise DMError("a setting name must not be NULL")
        n = str(name).strip().upper()
        if n in ALGO_KEYS:
            n = "ALGO_NAME"
        elif not known(n):
            raise DMError("invalid setting name: %s" % name)
        out[n] = _value(value)
    return out


def parse_set_list(text):
    """A SET_LIST argument: a JSON object of names and values, or a JSON array of
    [name, value] pairs; NULL or empty: no settings."""
    if text is None or not str(text).strip():
        return []
    try:
        data = json.loads(text)
    except ValueError as e:
        raise DMError("SET_LIST is not a JSON object of setting names and values: %s" % e)
    if isinstance(data, dict):
        return list(data.items())
    if isinstance(data, list) and all(isinstance(p, (list, tuple)) and len(p) == 2 for p in data):
        return [tuple(p) for p in data]
    raise DMError("SET_LIST must be a JSON object of setting names and values")


def algorithm_of(mining_function, settings):
    """(algorithm name, mining function) for the settings; the algorithm setting is stored
    under ALGO_NAME as the server names it."""
    fn = str(mining_function or "").strip().upper()
    if fn.startswith(PACKAGE_PREFIX):
        fn = fn[len(PACKAGE_PREFIX):]
    if fn not in FUNCTIONS:
        raise DMError("invalid mining function: %s" % mining_function)
    key = settings.get("ALGO_NAME") or DEFAULT_ALGORITHM[fn]
    key = key.upper()
    if not key.startswith("ALGO_"):
        key = "ALGO_" + key
    if key not in ALGORITHMS:
        raise DMError("invalid algorithm: %s" % settings.get("ALGO_NAME"))
    algo, fns = ALGORITHMS[key]
    if fn not in fns:
        raise DMError("algorithm %s does not support mining function %s" % (algo, fn))
    settings["ALGO_NAME"] = key
    return algo, fn


def with_defaults(algo, settings, used=None):
    """[(name, value, 'INPUT'|'DEFAULT')] of a model's settings, the given ones first; a
    default setting shows the value the build used (``used``) where that is known."""
    used = used or {}
    rows = [(k, v, "INPUT") for k, v in settings.items()]
    defaults = dict(GENERAL_DEFAULTS)
    defaults.update(DEFAULTS.get(algo, {}))
    for k, v in defaults.items():
        if k not in settings:
            rows.append((k, used.get(k, v), "DEFAULT"))
    return rows


def used_settings(parts):
    """The settings the builds of ``parts`` (partition -> estimator) used where they did
    not take them as given; a value that differs between partitions is left out."""
    out = {}
    differ = set()
    for est in parts.values():
        for k, v in (getattr(est, "used_settings", None) or {}).items():
            if k in out and out[k] != v:
                differ.add(k)
            out.setdefault(k, v)
    return {k: v for k, v in out.items() if k not in differ}


class Settings:
    """Typed access to a model's settings (given ones, else the algorithm's defaults)."""

    def __init__(self, algo, given):
        self.algo = algo
        self.given = dict(given)
        self.all = dict(GENERAL_DEFAULTS)
        self.all.update(DEFAULTS.get(algo, {}))
        self.all.update({k: v for k, v in given.items() if v is not None})

    def text(self, name, default=None):
        v = self.all.get(name)
        return default if v is None else str(v)

    def upper(self, name, default=None):
        v = self.text(name, default)
        return None if v is None else v.upper()

    def num(self, name, default=None, lo=None, hi=None, integer=False):
        v = self.all.get(name)
        if v is None or str(v).strip() == "":
            return default
        try:
            x = float(v)
        except ValueError:
            raise DMError("invalid value for setting %s: %s" % (name, v))
        if integer:
            if x != int(x):
                raise DMError("setting %s must be an integer: %s" % (name, v))
            x = int(x)
        if (lo is not None and x < lo) or (hi is not None and x > hi):
            raise DMError("setting %s out of range: %s" % (name, v))
        return x

    def int(self, name, default=None, lo=None, hi=None):
        return self.num(name, default, lo, hi, integer=True)

    def flag(self, name, on_values=("ON", "ENABLE", "TRUE", "YES")):
        v = self.upper(name)
        return v is not None and (v in on_values or v.endswith("_ENABLE"))

    def choice(self, name, allowed):
        v = self.upper(name)
        if v is None:
            return None
        if v not in allowed:
            raise DMError("invalid value for setting %s: %s" % (name, self.text(name)))
        return v

    def names_list(self, name):
        """A list setting: "'A', 'B'" or "A,B" -> ['A', 'B']."""
        v = self.text(name)
        if v is None:
            return None
        return [p.strip().strip("'").strip() for p in v.split(",") if p.strip().strip("'").strip()]
