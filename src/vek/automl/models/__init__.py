"""AutoML model adapters and the model registry."""
from .registry import (clone, fix_default_params, get_estimator_params, get_model_parallelism,
                       is_classifier,
                       is_regressor, model_score, set_estimator_params)
