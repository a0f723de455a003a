"""AutoML: algorithm, feature and hyper-parameter selection with in-database trials."""
