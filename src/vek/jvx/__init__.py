"""Model explanation: global permutation importance of AutoML model adapters on data that
stays in the database."""
from .explainers.jasket import GPIExplainer

__all__ = ["GPIExplainer"]
