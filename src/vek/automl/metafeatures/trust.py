"""How far the learnt corrections of the micro-model scores are trusted.

A meta-model of algorithm selection predicts how much an algorithm's score on all rows
differs from its micro-model score. It is an ensemble of trees fitted on a few dozen tasks,
and where those tasks disagree about the difference, its members disagree as well. On a
task of a kind the corpus does not hold, a correction that moves the pick away from the
micro-models' best candidate is the riskiest thing it does; so the corrected scores rank the
candidates only when their best leads the micro-models' best by more than ``trust`` times
the spread of the two corrections (the members' standard deviations, added in quadrature).
Otherwise the micro-model scores rank them as they are.

``trust`` None always takes the corrected scores, and an infinite ``trust`` never does. A
model that is not an ensemble has no spread: its corrections weigh only against their
lead."""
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


def correction(model, x):
    """(correction, spread) the meta-model ``model`` predicts for one input row ``x``: its
    prediction and the standard deviation of its members' (0.0 without members)."""
    x = np.asarray(x, dtype=float).reshape(1, -1)
    c = float(model.predict(x)[0])
    members = member_predictions(model, x)
    return c, (0.0 if members is None else float(np.std(members[:, 0])))


def _best(scores):
    ok = {a: s for a, s in scores.items() if s is not None and np.isfinite(s)}
    return max(ok, key=ok.get) if ok else None


def trusted_scores(micro, corrections, trust=None):
    """{algorithm: score} that ranks the candidates: the micro-model scores ``micro``
    corrected by ``corrections`` ({algorithm: (correction, spread)}, none for an algorithm
    left out) when the corrected best leads the micro-models' best by more than ``trust``
    times the spread of their two corrections; else the micro-model scores."""
    fixed = {a: m + corrections.get(a, (0.0, 0.0))[0] for a, m in micro.items()}
    if trust is None:
        return fixed
    if math.isinf(trust):
        return dict(micro)
    old, new = _best(micro), _best(fixed)
    if old is None or new is None or new == old:
        return dict(micro)
    spread = math.hypot(corrections.get(new, (0.0, 0.0))[1], corrections.get(old, (0.0, 0.0))[1])
    return fixed if fixed[new] - fixed[old] > float(trust) * spread else dict(micro)
