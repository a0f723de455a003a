"""AutoML feature selection: rankings, the subset predictor and evaluator, the extended
feature selection and the default feature-selection class."""
from vek.automl.feature_selection.default import FeatureSelection  # noqa: F401
