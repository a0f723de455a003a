"""How far a learnt correction of a micro-model score is trusted.

A meta-model of algorithm selection predicts how much an algorithm's score on all rows
differs from its micro-model score. It is an ensemble of trees fitted on a few dozen tasks,
and where those tasks disagree about the difference, its members disagree as well. A
correction is applied only where it stands out of that disagreement: when its size is more
than ``trust`` times the spread (standard deviation) of the members' predictions. Otherwise
the micro-model score stands as it is.

``trust`` None applies every correction, as does a model that is not an ensemble (it has no
spread to weigh the correction against); an infinite ``trust`` applies none."""
import math

import numpy as np


def member_predictions(model, X):
    """Each member's predictions of the rows ``X`` (members x rows), for an ensemble or a
    pipeline that ends in one (its earlier steps transform the rows first); None for any
    other model."""
    steps = getattr(model, "steps", None)
    last = steps[-1][1] if steps else model
    members = getattr(last, "estimators_", None)
    if members is None:
        return None
    for _, step in (steps or [])[:-1]:
        X = step.transform(X)
    return np.array([np.asarray(m.predict(X), dtype=float).ravel() for m in np.ravel(members)])


def correction(model, x, trust=None):
    """The correction the meta-model ``model`` predicts for one input row ``x``, or 0.0 when
    its size is not above ``trust`` times the spread of the ensemble's members."""
    if trust is not None and math.isinf(trust):
        return 0.0
    x = np.asarray(x, dtype=float).reshape(1, -1)
    c = float(model.predict(x)[0])
    if trust is None:
        return c
    members = member_predictions(model, x)
    if members is None:
        return c
    return c if abs(c) > float(trust) * float(np.std(members[:, 0])) else 0.0
