"""Stand-ins of the algorithm-selection meta-models, for the tests of the trust in their
corrections and of the model selection: fixed corrections, alone or as an ensemble's
members."""
import numpy as np


class Fixed:
    """The same correction for every input row."""
    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


class Ensemble:
    """Members of the given fixed corrections, predicting their mean."""
    def __init__(self, values):
        self.estimators_ = [Fixed(v) for v in values]

    def predict(self, X):
        return np.mean([m.predict(X) for m in self.estimators_], axis=0)
