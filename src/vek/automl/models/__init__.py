"""AutoML model adapters and the model registry."""
from .registry import (clone, fix_default_params, fix_estimator_params, get_estimator_params,
                       get_model, get_model_parallelism, get_model_pspace,
                       get_supported_model_list, is_classifier,
                       is_regressor, model_score, replace_ctx_variables, sanity_check_pspace,
                       set_estimator_params)
