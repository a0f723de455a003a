"""Model explanation: global permutation importance of AutoML model adapters on data that
stays in the database."""
from .explainers.jasket import GPIExplainer
from .global_importance import GlobalFeatureImportance

__all__ = ["GPIExplainer", "GlobalFeatureImportance"]
