"""AutoML model adapters and the model registry."""
