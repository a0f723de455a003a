"""Explanation objects (a stand-in of the outside explanation module)."""
import numpy as np


class GPIExplanation:
    """The result of a global permutation importance run: per iteration one importance per
    feature, the iteration indexes and run times, the total time and the metric."""

    def __init__(self, features, pi_scores, iter_idx, iter_time, total_time, score_metric):
        self.features = list(features)
        self.pi_scores = pi_scores
        self.iter_idx = iter_idx
        self.iter_time = iter_time
        self.total_time = total_time
        self.score_metric = score_metric

    def importances(self):
        """Mean importance per feature over the iterations, in feature order."""
        if not self.pi_scores:
            return np.full(len(self.features), np.nan)
        return np.mean(np.vstack([np.asarray(s, dtype=float) for s in self.pi_scores]), axis=0)

    def to_dict(self):
        return {"explanation": [{"name": n, "value": float(v)}
                                for n, v in zip(self.features, self.importances())]}
