"""Global feature importance of an in-database model on a frame proxy (a stand-in of the
outside wrapper of the explanation package): a ``GPIExplainer`` does the work on a
``ZULDataset`` made of the frame."""
from .explainers.jasket import GPIExplainer

# "auto" sampling keeps every row up to this many, else a random fraction keeping about as many
AUTO_SAMPLE_ROWS = 10000


class GlobalFeatureImportance:
    """Explains fitted AutoML model adapters by global permutation importance.

    ``super`` is the ``GPIExplainer`` doing the work; ``_score_metric`` (here and on
    ``super``) is the metric the importances are measured with and may be set by the caller
    (a name or a metric function)."""

    def __init__(self, mining_function="classification", score_metric=None, random_state=None,
                 parallel=None):
        task = mining_function.lower() if isinstance(mining_function, str) else mining_function
        self.mining_function = mining_function
        self.parallel = parallel
        self.random_state = random_state
        self.super = GPIExplainer(task=task, random_state=random_state, score_metric=score_metric)
        self._score_metric = self.super._score_metric

    @staticmethod
    def _sampling(ds, sampling):
        if sampling != "auto":
            return sampling
        n = ds.n_instances()
        if n <= AUTO_SAMPLE_ROWS:
            return None
        return {"technique": "random", "sampling_fraction": AUTO_SAMPLE_ROWS / n}

    def explain(self, model, df, target, case_id=None, n_iter=1, selected_features=None,
                sampling="auto"):
        """The ``GPIExplanation`` of ``model`` on the rows of the frame proxy ``df``, whose
        column ``target`` is the target and ``case_id`` (when given) identifies the rows;
        ``selected_features`` are the features permuted (all others when None)."""
        from vek.automl.dataset import ZULDataset
        names = list(df.columns)
        features = [c for c in names if c not in (target, case_id)]
        ds = ZULDataset(df[features], df[target], None if case_id is None else df[case_id])
        self.super.fit(model)
        return self.super.explain(ds, n_iter=n_iter, columns_to_shuffle=selected_features,
                                  sampling=self._sampling(ds, sampling))
