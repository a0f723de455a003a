"""AutoML execution engines."""
