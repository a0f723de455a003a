"""AutoML preprocessors."""
