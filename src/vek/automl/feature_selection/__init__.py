"""AutoML feature selection: rankings, ranking meta-features, the subset predictor, the
subset evaluator, the extended feature selection and the default feature-selection class."""


def __getattr__(name):
    # the default class is loaded on first use: its module imports the heavier parts
    if name == "FeatureSelection":
        from .default import FeatureSelection
        return FeatureSelection
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
