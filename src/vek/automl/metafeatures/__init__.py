"""AutoML meta-learning: meta-features of a dataset and the stored meta-models."""
