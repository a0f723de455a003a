"""Utilities of the model-explanation package: its logger, its exception, the down-sampling
of a dataset and the case-id check (stand-ins of the outside helpers), and the scoring
functions of ``scoring``."""
from . import log
from ._data import JVXException, prepare_and_sample_ds, verify_case_id
from .scoring import QEN_SCORERS, model_score, validate_score_inputs, validate_score_metric

__all__ = ["log", "JVXException", "prepare_and_sample_ds", "verify_case_id", "QEN_SCORERS",
           "model_score", "validate_score_inputs", "validate_score_metric"]
