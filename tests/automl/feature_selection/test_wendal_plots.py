"""The two feature-selection plots, drawn with Agg and read back from the axes."""
import copy
import math
import warnings

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.cm as cm  # noqa: E402
import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

from vek.automl.feature_selection.wendal import ExtendedFS  # noqa: E402


class Named:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


@pytest.fixture
def axes():
    fig, ax = plt.subplots()
    yield fig, ax
    plt.close(fig)


@pytest.fixture
def fs(config):
    config.set(task="classification", scoring="accuracy")
    return ExtendedFS(use_meta_learning=False)


def draw(fs, axes, model, best):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a legend without labelled curves
        fs.plot_ranking_curves(axes[0], axes[1], model, best)


# the tick labels are set on the bars' own categorical ticks
pytestmark = pytest.mark.filterwarnings("ignore:set_ticklabels:UserWarning")


def test_features_change(fs, axes):
    fig, ax = axes
    assert fs.plot_features_change(fig, ax, 30, 12) is None
    bars = ax.patches
    assert [b.get_height() for b in bars] == [30, 12]
    assert [b.get_width() for b in bars] == [0.35, 0.35]
    assert mcolors.to_rgba(bars[0].get_facecolor()) == mcolors.to_rgba("b", 0.4)
    assert mcolors.to_rgba(bars[1].get_facecolor()) == mcolors.to_rgba("r", 0.4)
    texts = ax.texts
    assert [t.get_text() for t in texts] == ["30", "12"]
    for t, b in zip(texts, bars):
        assert t.get_position() == pytest.approx((b.get_x() + b.get_width() / 2, b.get_height() + 0.1))
        assert (t.get_ha(), t.get_va()) == ("center", "bottom")
    assert [t.get_text() for t in ax.get_xticklabels()] == ["Before", "After"]
    assert (ax.get_ylabel(), ax.get_title()) == ("Number of Features", "Feature Selection")


def test_features_change_labels_are_the_values_text(fs, axes):
    fs.plot_features_change(axes[0], axes[1], 30.0, 12)
    assert [t.get_text() for t in axes[1].texts] == ["30.0", "12"]


def test_growth_curves_of_one_model(fs, axes):
    r = [Named("anova"), Named("corr"), Named("AVGRanking")]
    fs._state["growing_tests"] = {
        ("B", r[0]): {"subsets": [], "lengths": [9], "scores": [0.1]},
        ("A", r[0]): {"subsets": [], "lengths": [1, 2, 5], "scores": [0.5, 0.7, 0.8]},
        ("A", r[1]): {"subsets": [], "lengths": [2, 1], "scores": [0.6, 0.4]},
        ("B", r[1]): {"subsets": [], "lengths": [9], "scores": [0.1]},
        ("A", r[2]): {"subsets": [], "lengths": [], "scores": []},
    }
    draw(fs, axes, "A", (2, 0.7))
    ax = axes[1]
    lines = ax.get_lines()
    assert len(lines) == 4
    curves, ring = lines[:3], lines[3]
    assert [list(c.get_xdata()) for c in curves] == [[1, 2, 5], [2, 1], []]
    assert [list(c.get_ydata()) for c in curves] == [[0.5, 0.7, 0.8], [0.6, 0.4], []]
    want = cm.rainbow(np.linspace(0, 1, 3))
    assert [mcolors.to_rgba(c.get_color()) for c in curves] == [tuple(w) for w in want]
    assert want[1].tolist() == list(cm.rainbow(0.5))
    assert [c.get_label() for c in curves] == ["anova", "corr", "AVGRanking"]
    assert all(c.get_alpha() == 0.8 and c.get_marker() == "o" and c.get_linestyle() == "-"
               for c in curves)
    assert (list(ring.get_xdata()), list(ring.get_ydata())) == ([2], [0.7])
    assert (ring.get_marker(), ring.get_markersize(), ring.get_markeredgewidth(),
            ring.get_fillstyle(), ring.get_color()) == ("o", 25, 5, "none", "red")
    assert (ax.get_title(), ax.get_ylabel(), ax.get_xlabel()) == (
        "Feature Search Evaluations", "Sample Score", "Number of Features Included in Evaluation")
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["anova", "corr", "AVGRanking"]


def test_no_matching_model_draws_only_the_ring(fs, axes):
    fs._state["growing_tests"] = {("B", Named("x")): {"lengths": [1], "scores": [0.5]}}
    draw(fs, axes, "A", (3, 0.9))
    ax = axes[1]
    assert len(ax.get_lines()) == 1 and ax.get_lines()[0].get_color() == "red"
    assert ax.get_title() == "Feature Search Evaluations"


def test_meta_curve_holds_the_predicted_point_and_leaves_the_record(fs, axes):
    fs.use_meta_learning = True
    fs._state["sorvik"] = {
        "metaresults": {("A", "anova"): {"scores": [0.5, 0.6, 0.8, 0.9], "subsets": [[0]] * 4,
                                         "lengths": [5, 10, 20, 40]},
                        ("B", "anova"): {"scores": [0.1], "subsets": [[0]], "lengths": [3]}},
        "metapreds": {("A", "anova"): {"subset": [0], "length": 15, "score": 0.7},
                      ("B", "anova"): {"subset": [0], "length": 1, "score": math.nan}},
        "predictions": {}, "metafeatures": {}}
    before = copy.deepcopy(fs._state)
    draw(fs, axes, "A", (15, 0.7))
    draw(fs, axes, "A", (15, 0.7))
    assert fs._state == before
    curve = axes[1].get_lines()[0]
    assert list(curve.get_xdata()) == [5, 10, 15, 20, 40]
    assert list(curve.get_ydata()) == [0.5, 0.6, 0.7, 0.8, 0.9]
    assert curve.get_label() == "anova"
    assert mcolors.to_rgba(curve.get_color()) == tuple(cm.rainbow(0.0))


def test_meta_curve_of_an_empty_record_is_the_predicted_point(fs, axes):
    fs.use_meta_learning = True
    fs._state["sorvik"] = {"metaresults": {("A", "r"): {"scores": [], "lengths": []}},
                           "metapreds": {("A", "r"): {"length": 4, "score": 0.3}}}
    draw(fs, axes, "A", (4, 0.3))
    assert list(axes[1].get_lines()[0].get_xdata()) == [4]


def test_missing_record_fails_before_drawing(fs, axes):
    fs._state.pop("growing_tests", None)
    with pytest.raises(KeyError):
        draw(fs, axes, "A", (1, 0.5))
    assert axes[1].get_lines() == []
