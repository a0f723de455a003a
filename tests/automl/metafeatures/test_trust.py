"""How far a meta-model's correction is trusted: applied only where it is more than the
trust times the spread of the ensemble's members."""
import math

import numpy as np
import pytest

from vek.automl.metafeatures.trust import correction, member_predictions


class _Member:
    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


class _Ensemble:
    """A stand-in ensemble whose prediction is its members' mean."""
    def __init__(self, values):
        self.estimators_ = [_Member(v) for v in values]

    def predict(self, X):
        return np.mean([m.predict(X) for m in self.estimators_], axis=0)


# members 0.02, 0.03, 0.04: the correction 0.03, their spread 0.00816
@pytest.mark.parametrize("values, trust, want", [
    ([0.02, 0.03, 0.04], None, 0.03),
    ([0.02, 0.03, 0.04], 0.0, 0.03),
    ([0.02, 0.03, 0.04], 3.0, 0.03),            # 0.03 > 0.0245
    ([0.02, 0.03, 0.04], 4.0, 0.0),             # 0.03 < 0.0327
    ([0.02, 0.03, 0.04], math.inf, 0.0),
    ([-0.05, 0.01, -0.02], 1.0, 0.0),           # -0.02 against a spread of 0.0245
    ([-0.05, -0.04, -0.03], 1.0, -0.04),        # a loss stands out as well as a gain
    ([0.01, 0.01], 100.0, 0.01),                # members that agree: trusted at any level
])
def test_a_correction_is_applied_only_above_its_members_spread(values, trust, want):
    assert correction(_Ensemble(values), [1.0, 2.0], trust) == pytest.approx(want)


@pytest.mark.parametrize("trust, want", [(None, 0.2), (5.0, 0.2), (math.inf, 0.0)])
def test_a_model_without_members_is_trusted_unless_nothing_is(trust, want):
    assert correction(_Member(0.2), [1.0], trust) == pytest.approx(want)


def test_the_members_of_a_fitted_meta_model_see_its_imputed_rows():
    """The learner of the stored meta-models: a pipeline that imputes missing inputs, then
    a tree ensemble; its members predict the imputed rows and average to its prediction.
    Where its training tasks disagree (noise about a step), the members disagree more than
    where they agree, and a trust that keeps the clear correction drops the unclear one."""
    from vek.automl.feature_selection.train_fs import extra_trees
    rng = np.random.RandomState(3)
    X = rng.uniform(size=(200, 2))
    y = np.where(X[:, 0] < 0.5, 0.05, rng.normal(0.02, 0.05, size=200))
    model = extra_trees(n_estimators=30).fit(X, y)
    rows = np.array([[0.25, 0.5], [0.75, 0.5], [np.nan, 0.5]])
    members = member_predictions(model, rows)
    assert members.shape == (30, 3) and np.isfinite(members).all()
    assert members.mean(axis=0) == pytest.approx(model.predict(rows))
    clear, unclear = members[:, 0].std(), members[:, 1].std()
    assert clear < unclear
    trust = 2.0
    assert abs(members[:, 0].mean()) > trust * clear
    assert correction(model, rows[0], trust) == pytest.approx(model.predict(rows[:1])[0])
    assert abs(members[:, 1].mean()) <= trust * unclear
    assert correction(model, rows[1], trust) == 0.0
