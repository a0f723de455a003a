"""AutoML utilities: logging, progress reporting, memory profiling."""
