"""Default micro-model parameters of the in-database back end (a stand-in of the outside
back-end module): small, quick builds of each algorithm, used to score feature subsets."""

default_parameter = {
    "vekDT": {"TREE_TERM_MAX_DEPTH": 5},
    "vekRF": {"RFOR_NUM_TREES": 10, "TREE_TERM_MAX_DEPTH": 8},
    "vekNB": {},
    "vekGLM": {},
    "vekGLMRidge": {},
    "vekSVMLinear": {},
    "vekSVMGaussian": {"SVMS_NUM_PIVOTS": 100},
    "vekNN": {},
}
