"""How far the meta-models' corrections are trusted: the corrected scores rank the
candidates only when their best leads the micro-models' best by more than the trust times
the spread of the two corrections."""
import math

import numpy as np
import pytest

from vek.automl.metafeatures.trust import correction, member_predictions, trusted_scores

from _metamodel_doubles import Ensemble, Fixed


MICRO = {"a": 0.80, "b": 0.78, "c": 0.70}


# "b" corrected by +0.05 (spread 0.01) leads "a" (corrected by +0.01, spread 0.02) by 0.02,
# against a spread of the two of 0.02236
@pytest.mark.parametrize("fixes, trust, moved", [
    ({"a": (0.01, 0.02), "b": (0.05, 0.01)}, None, True),
    ({"a": (0.01, 0.02), "b": (0.05, 0.01)}, 0.0, True),
    ({"a": (0.01, 0.02), "b": (0.05, 0.01)}, 0.85, True),     # 0.02 > 0.019
    ({"a": (0.01, 0.02), "b": (0.05, 0.01)}, 0.95, False),    # 0.02 < 0.0212
    ({"a": (0.01, 0.02), "b": (0.05, 0.01)}, math.inf, False),
    ({"c": (0.2, 0.0)}, 1000.0, True),                        # corrections without spread
    ({"a": (0.05, 0.1), "c": (0.01, 0.0)}, 0.0, False),       # the best stays: micro scores
    ({"a": (-0.05, 0.01), "b": (0.01, 0.01)}, 2.0, True),     # a loss counts as a lead too
])
def test_corrections_rank_only_when_their_lead_stands_out(fixes, trust, moved):
    fixed = {a: m + fixes.get(a, (0.0, 0.0))[0] for a, m in MICRO.items()}
    got = trusted_scores(MICRO, fixes, trust)
    assert got == pytest.approx(fixed if moved else MICRO)
    assert (max(got, key=got.get) != "a") == moved


def test_a_candidate_without_a_score_never_leads():
    micro = {"a": float("nan"), "b": 0.6, "c": 0.5}
    got = trusted_scores(micro, {"a": (0.9, 0.0), "c": (0.3, 0.0)}, 1.0)
    assert got["c"] == pytest.approx(0.8) and math.isnan(got["a"])


@pytest.mark.parametrize("model, want", [(Ensemble([0.02, 0.03, 0.04]), (0.03, 0.0081650)),
                                         (Fixed(0.2), (0.2, 0.0))])
def test_a_correction_comes_with_the_spread_of_its_members(model, want):
    assert correction(model, [1.0, 2.0]) == pytest.approx(want, abs=1e-7)


def test_the_members_of_a_fitted_meta_model_see_its_imputed_rows():
    """The learner of the stored meta-models: a pipeline that imputes missing inputs, then
    a tree ensemble; its members predict the imputed rows and average to its prediction.
    Where its training tasks disagree (noise about a step), the members disagree more than
    where they agree."""
    from vek.automl.feature_selection.train_fs import extra_trees
    rng = np.random.RandomState(3)
    X = rng.uniform(size=(200, 2))
    y = np.where(X[:, 0] < 0.5, 0.05, rng.normal(0.02, 0.05, size=200))
    model = extra_trees(n_estimators=30).fit(X, y)
    rows = np.array([[0.25, 0.5], [0.75, 0.5], [np.nan, 0.5]])
    members = member_predictions(model, rows)
    assert members.shape == (30, 3) and np.isfinite(members).all()
    assert members.mean(axis=0) == pytest.approx(model.predict(rows))
    clear, unclear = correction(model, rows[0]), correction(model, rows[1])
    assert clear == pytest.approx((model.predict(rows[:1])[0], members[:, 0].std()))
    assert clear[1] < unclear[1]
