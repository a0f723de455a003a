"""The default feature-selection class of AutoML (a stand-in of the outside class).

It keeps one ``ExtendedFS`` as ``extended_fs`` for its whole life: a caller may set
``extended_fs.train_sample_size`` before ``reduce``, and the run reads it then."""
from vek.automl.feature_selection.wendal import ExtendedFS


class FeatureSelection:
    """Finds the smallest feature subset for one algorithm through ``ExtendedFS``."""

    def __init__(self, use_meta_learning=True, train_sample_size=5000, valid_sample_size=1000,
                 random_state=7):
        self.extended_fs = ExtendedFS(use_meta_learning=use_meta_learning,
                                      train_sample_size=train_sample_size,
                                      valid_sample_size=valid_sample_size,
                                      random_state=random_state)

    def reduce(self, ds, algo, score_diff=0, ds_valid=None, cv=5, min_features=1, stoptime=None):
        """(feature positions, score, algorithm) of the subset chosen for ``algo`` on ``ds``."""
        return self.extended_fs.run_wendal(ds, [algo], score_diff=score_diff, ds_valid=ds_valid,
                                           cv=cv, min_features=min_features, stoptime=stoptime)
