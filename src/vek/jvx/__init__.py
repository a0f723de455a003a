"""Model explanation: global permutation importance of AutoML model adapters on data that
stays in the database.

`GPIExplainer` explains a model adapter; `GlobalFeatureImportance` wraps it for frame
proxies ("auto" sampling keeps every row up to 10,000 rows, else a random fraction keeping
about 10,000). An explanation always runs over a temporary copy of the dataset's rows, with
a case id of its own when the dataset's is missing, null or repeated. With the process
engine the workers open sessions of their own from the AutoML login.
"""
from .explainers.jasket import GPIExplainer
from .global_importance import GlobalFeatureImportance

__all__ = ["GPIExplainer", "GlobalFeatureImportance"]
