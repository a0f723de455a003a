"""AutoML models of one task and back end."""
