"""AutoML: algorithm, feature and hyper-parameter selection with in-database trials."""

# The stage classes and the pipeline come from the interface module when first asked for: importing the
# package (for its configuration, engines or datasets) does not load the interface.
_STAGES = ("AlgorithmSelection", "FeatureSelection", "ModelSelection", "ModelTuning", "Pipeline")


def __getattr__(name):
    if name in _STAGES:
        from .interface import vek as _iface
        return getattr(_iface, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(list(globals()) + list(_STAGES))
