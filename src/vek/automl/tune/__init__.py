"""AutoML hyper-parameter tuning."""
