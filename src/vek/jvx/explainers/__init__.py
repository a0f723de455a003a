"""Explainers of the model-explanation package."""
