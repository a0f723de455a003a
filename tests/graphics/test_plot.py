"""In-database plots: histograms and box plots whose statistics come from SQL.

The plots are rendered with Agg to PNG at a fixed size and resolution; the tests read the
drawn values both from the returned artists and from the picture, and compare them with
numpy on the pulled data and with SQL run directly on the server."""
import inspect
import io
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import matplotlib
import matplotlib.image
import matplotlib.pyplot as plt
import numpy as np
import pytest

# the session fixture and table helpers of the column proxy tests
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "core"))
from _column_tables import mt, table  # noqa: E402,F401  (mt is a fixture)

SIZE, DPI = (4, 4), 100
RED, GREEN, BLUE, MAGENTA, CYAN = "#ff0000", "#00ff00", "#0000ff", "#ff00ff", "#00ffff"


# --------------------------------------------------------------------------- fixtures

@pytest.fixture
def plot():
    from vek.graphics import plot as module
    return module


@pytest.fixture(autouse=True)
def figure():
    """A fresh figure of fixed size as the current one; crisp lines, so that colours in the
    picture are exactly those drawn."""
    plt.switch_backend("Agg")
    plt.close("all")
    with matplotlib.rc_context({"lines.antialiased": False, "patch.antialiased": False}):
        fig = plt.figure(figsize=SIZE, dpi=DPI)
        yield fig
    plt.close("all")


@pytest.fixture
def fetches(monkeypatch):
    """The statements that proxies run, in order."""
    import vek.core.util as ut
    seen = []
    original = ut._fetch

    def fetch(proxy, **kwargs):
        seen.append(ut._genQry(proxy._dataQry, proxy._sarnow))
        return original(proxy, **kwargs)

    monkeypatch.setattr(ut, "_fetch", fetch)
    return seen


def column(mt, values, name="T", ddl="number"):
    return table(mt, name, "V " + ddl, [(v,) for v in values])["V"]


def pulled(proxy):
    return np.array([v for v in proxy.pull() if v is not None], dtype=float)


def picture(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    buf.seek(0)
    return matplotlib.image.imread(buf)


def mask(img, colour):
    rgb = np.array(matplotlib.colors.to_rgb(colour))
    return np.all(np.abs(img[:, :, :3] - rgb) < 0.1, axis=2)


def runs(rows):
    """Runs of consecutive pixel rows: (first, last) each."""
    out = []
    for r in rows:
        if out and r == out[-1][1] + 1:
            out[-1][1] = r
        else:
            out.append([r, r])
    return [tuple(x) for x in out]


class Pixels:
    """Pixel rows and data values of an axes in a rendered picture."""

    def __init__(self, fig, ax):
        self.img = picture(fig)
        self.height = self.img.shape[0]
        self.ax = ax

    def col(self, x):
        return int(round(self.ax.transData.transform((x, 0))[0]))

    def value(self, row):
        """The data value at the centre of a pixel row."""
        return self.ax.transData.inverted().transform((0, self.height - row - 0.5))[1]

    def per_pixel(self):
        return abs(self.value(0) - self.value(1))

    def centres(self, colour, x):
        """Data values at the centres of the runs of `colour` in the pixel column at x."""
        rows = np.nonzero(mask(self.img, colour)[:, self.col(x)])[0]
        return [self.value((a + b) / 2) for a, b in runs(rows)]

    def top(self, colour, x):
        rows = np.nonzero(mask(self.img, colour)[:, self.col(x)])[0]
        return self.value(rows.min()) if len(rows) else None


def server_buckets(admin, user, table, expr, where, value="count(*)"):
    """{bucket: value} from a GROUP BY run directly on the server's own SQL."""
    sql = ('select %s b, %s from "%s"."%s" where %s group by b' % (expr, value, user, table,
                                                                   where))
    return {int(b): float(v) for b, v in admin.execute(sql).fetchall() if v is not None}


# --------------------------------------------------------------------------- the module

def test_import_leaves_pyplot_out_until_the_first_plot(tarvex_user):
    """Importing the package loads neither matplotlib nor its plotting module (no backend
    is picked); the first plot loads them and draws as usual."""
    code = textwrap.dedent("""
        import json, sys
        import vek
        from vek.graphics import plot
        print(json.dumps(["matplotlib" in sys.modules, "matplotlib.pyplot" in sys.modules]))
        import pandas as pd
        u = json.loads(sys.argv[1])
        vek.connect(user=u["user"], password=u["password"], host=u["host"], port=u["port"],
                    service_name=u["service_name"])
        df = vek.push(pd.DataFrame({"X": [1.0, 2.0, 2.0, 3.0, 7.0]}))
        n, bins, patches = vek.hist(df["X"], bins=3)
        import matplotlib.pyplot as plt
        print(json.dumps(["matplotlib.pyplot" in sys.modules, [float(v) for v in n],
                          plot.plt is plt, plot.__rcParams__ is sys.modules["matplotlib"].rcParams,
                          len(plt.gca().patches)]))
        vek.disconnect()
    """)
    env = dict(os.environ, MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-c", code, json.dumps(tarvex_user)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    before, after = [json.loads(line) for line in out.stdout.splitlines()[-2:]]
    assert before == [False, False]
    assert after == [True, [3.0, 1.0, 1.0], True, True, 3]


def test_module_getattr_refuses_other_names(plot):
    with pytest.raises(AttributeError, match="module 'vek.graphics.plot' has no attribute 'nothing'"):
        plot.nothing


def test_module_top_level_and_signatures(plot):
    import vek
    from vek.core.float import Float
    from vek.core.frame import DataFrame
    assert plot.__rcParams__ is matplotlib.rcParams
    assert plot.DataFrame is DataFrame and plot.Float is Float
    assert plot.np is np and plot.plt is plt and plot.math is math
    assert vek.boxplot is plot.boxplot and vek.hist is plot.hist
    sig = inspect.signature(plot.boxplot)
    assert list(sig.parameters) == [
        "x", "notch", "sym", "vert", "whis", "positions", "widths", "patch_artist",
        "usermedians", "conf_intervals", "meanline", "showmeans", "showcaps", "showbox",
        "showfliers", "boxprops", "labels", "flierprops", "medianprops", "meanprops",
        "capprops", "whiskerprops", "manage_ticks", "autorange", "zorder"]
    assert plot.boxplot.__defaults__ == (None,) * 21 + (True, False, None)
    assert str(inspect.signature(plot.hist)) == (
        "(x, bins=None, range=None, density=False, weights=None, cumulative=False, "
        "bottom=None, align='mid', orientation='vertical', rwidth=None, log=False, "
        "color=None, label=None, **kwargs)")
    assert str(inspect.signature(getattr(plot, "__doane"))) == "(x, ptp)"
    assert str(inspect.signature(getattr(plot, "__fd"))) == "(x)"
    assert plot.hist.__doc__.startswith("Plots a histogram.")
    assert "1.57" in plot.boxplot.__doc__


@pytest.mark.parametrize("call, text", [
    (lambda p: p.boxplot(), "boxplot() missing 1 required positional argument: 'x'"),
    (lambda p: p.boxplot(*range(26)), "boxplot() takes from 1 to 25 positional arguments"),
    (lambda p: p.boxplot(1, whisker=1), "boxplot() got an unexpected keyword argument"),
    (lambda p: p.hist(*range(14)), "hist() takes from 1 to 13 positional arguments"),
])
def test_wrong_calls_raise_the_interpreters_type_error(plot, call, text):
    with pytest.raises(TypeError, match=r"^" + inspect.cleandoc(text).replace("(", r"\(")
                       .replace(")", r"\)")):
        call(plot)


# --------------------------------------------------------------------------- hist

# values with NULLs and values on the upper bound
HIST_VALUES = [0.0, 0.5, 1.25, 2.0, 2.0, 3.5, 3.75, 5.0, 6.5, 7.25, 8.0, 9.9, 10.0, 10.0,
               None, None]


@pytest.mark.parametrize("bins", [4, 7, [0, 1, 2.5, 6, 10], "auto", "sturges"])
def test_hist_counts_agree_with_sql_numpy_and_picture(mt, plot, figure, tarvex_admin,
                                                      tarvex_user, bins):
    x = column(mt, HIST_VALUES)
    n, edges, patches = plot.hist(x, bins=bins, color=RED)
    data = pulled(x)
    expected, _ = np.histogram(data, bins=edges)
    assert list(n) == list(expected)
    assert n.sum() == len(data)
    # the same buckets by the server's own width_bucket, the upper bound into the last bin
    k = len(edges) - 1
    if isinstance(bins, list):
        expr = 'width_bucket("V", array%s::float8[])' % (list(map(float, bins)),)
    else:
        expr = 'width_bucket("V", %r, %r, %d)' % (float(edges[0]), float(edges[-1]), k)
    sql = server_buckets(tarvex_admin, tarvex_user["user"], "T", expr, '"V" is not null')
    sql[k] = sql.get(k, 0) + sql.pop(k + 1, 0)
    assert [sql.get(i, 0) for i in range(1, k + 1)] == list(n)
    # the bars in the picture
    ax = plt.gca()
    px = Pixels(figure, ax)
    for count, patch in zip(n, patches):
        centre = patch.get_x() + patch.get_width() / 2
        assert patch.get_height() == count
        top = px.top(RED, centre)
        if count == 0:
            assert top is None
        else:
            assert abs(top - count) <= px.per_pixel()


@pytest.mark.parametrize("values, bins, counts, edges", [
    ([0, 1, 2, 3, 4], 2, [2, 3], [0, 2, 4]),                  # bucket k+1 merged into k
    ([0, 0, 4], 4, [2, 0, 0, 1], [0, 1, 2, 3, 4]),            # bucket k empty: renumbered
    ([4, 4], [0, 2, 4], [0, 2], [0, 2, 4]),                   # only values on the bound
    ([0, 1, 3, None], [0, 2, 4], [2, 1], [0, 2, 4]),          # no row on the last edge
    ([1, 3, 7], True, [3], [1, 7]),                           # True is one bin
])
def test_hist_upper_bound_lands_in_last_bin(mt, plot, values, bins, counts, edges):
    n, e, _ = plot.hist(column(mt, values), bins=bins)
    assert list(n) == counts
    assert list(e) == edges


def test_hist_explicit_edges_override_range_and_drop_rows_outside(mt, plot):
    n, e, _ = plot.hist(column(mt, [-1, 0, 0.5, 1.5, 2, 3, 9]), bins=[0, 1, 2], range=(5, 10))
    assert list(n) == [2, 2] and list(e) == [0, 1, 2]


def test_hist_range_filters_rows_and_equal_bounds_widen(mt, plot):
    x = column(mt, [1, 2, 5, 5, 6, 9])
    n, e, _ = plot.hist(x, bins=4, range=(2, 6))
    assert list(e) == [2, 3, 4, 5, 6] and list(n) == [1, 0, 0, 3]
    n, e, _ = plot.hist(x, bins=2, range=(5, 5))
    assert list(e) == [4.5, 5.0, 5.5] and list(n) == [0, 2]


@pytest.mark.parametrize("bins", [10, "auto", "fd", "doane", "scott", "rice", "sqrt",
                                  "sturges", [2.5, 3, 3.5]])
def test_hist_constant_column_gives_one_bar(mt, plot, bins):
    n, e, patches = plot.hist(column(mt, [3, 3, 3, None]), bins=bins)
    assert n.sum() == 3
    assert sum(1 for v in n if v > 0) == 1
    assert e[0] <= 3 <= e[-1]
    if isinstance(bins, str):
        assert list(e) == [2.5, 3.5] and list(n) == [3]


@pytest.mark.parametrize("values", [[4], [4, 9]])
def test_hist_doane_below_three_values_gives_one_bin(mt, plot, values):
    n, e, _ = plot.hist(column(mt, values), bins="doane")
    assert list(n) == [len(values)]


def test_hist_density_and_cumulative(mt, plot):
    x = column(mt, HIST_VALUES)
    data = pulled(x)
    n, e, _ = plot.hist(x, bins=5, density=True)
    ref, _ = np.histogram(data, bins=e, density=True)
    assert np.allclose(n, ref) and math.isclose((n * np.diff(e)).sum(), 1.0)
    n, e, _ = plot.hist(x, bins=5, cumulative=True)
    assert list(n) == list(np.cumsum(np.histogram(data, bins=e)[0]))
    n, _, _ = plot.hist(x, bins=5, density=True, cumulative=True)
    assert n[-1] == 1.0 and np.all(np.diff(n) >= 0)
    n, _, _ = plot.hist(x, bins=5, density=True, cumulative=-1)
    assert n[0] == 1.0 and np.all(np.diff(n) <= 0)
    counts = np.histogram(data, bins=e)[0]
    n, _, _ = plot.hist(x, bins=5, cumulative=-1)
    assert list(n) == list(np.cumsum(counts[::-1])[::-1])


def test_hist_weights_equal_server_sums(mt, plot, tarvex_admin, tarvex_user):
    rows = [(0.0, 1.5), (1.0, 2.0), (2.5, None), (3.0, 0.25), (4.0, 4.0), (None, 100.0),
            (4.0, 1.0)]
    frame = table(mt, "W", "V number, WT number", rows)
    n, e, _ = plot.hist(frame["V"], bins=2, weights=frame["WT"])
    sql = server_buckets(tarvex_admin, tarvex_user["user"], "W", 'width_bucket("V", 0, 4, 2)',
                         '"V" is not null', value='sum("WT")')
    assert list(n) == [sql[1], sql[2] + sql[3]] == [3.5, 5.25]
    # a missing weight keeps its row (its bucket sums nothing); density divides the total
    n, e, _ = plot.hist(frame["V"], bins=2, weights=frame["WT"], density=True)
    assert np.allclose(n * np.diff(e), [3.5 / 8.75, 5.25 / 8.75])
    n, e, _ = plot.hist(frame["V"], bins=[0, 1, 3], weights=frame["WT"])
    assert list(n) == [1.5, 2.25]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"orientation": "diagonal"}, ValueError, "orientation 'diagonal' is not recognized."),
    ({"align": "centre"}, ValueError, "align 'centre' is not recognized."),
    ({"bins": 2.0}, ValueError, "'bins' must be a str, int, or sequence of numbers"),
    ({"x": 5}, TypeError, "'x' must be a vek.Float"),
    ({"weights": [1, 2]}, TypeError, "'weights' must be a vek.Float"),
    ({"weights": "X", "bins": "auto"}, TypeError,
     "Automated estimation of the number of bins is not supported for weighted data"),
    ({"range": (1, 2, 3)}, ValueError, "too many values to unpack (expected 2)"),
    ({"range": (3, 1)}, ValueError, "max must be larger than min in range parameter."),
    ({"range": (0, float("inf"))}, ValueError, "data must have a finite range"),
    ({"range": (50, 60)}, ValueError, "'x' contains no real values within the bins"),
    ({"bins": "Auto"}, ValueError, "Auto is not a valid estimator for bins"),
    ({"bins": [0, "1", 2]}, TypeError, "bin edges must be numbers"),
])
def test_hist_errors_draw_nothing(mt, plot, kwargs, error, text):
    x = column(mt, [1, 2, 3])
    args = {"x": x, **kwargs}
    if args.get("weights") == "X":
        args["weights"] = x
    with pytest.raises(error) as info:
        plot.hist(**args)
    assert str(info.value).startswith(text)
    assert not plt.gca().patches


def test_hist_null_column_has_no_values(mt, plot):
    with pytest.raises(ValueError, match="contains no real values"):
        plot.hist(column(mt, [None, None]))


def test_hist_bar_geometry_labels_and_artist_properties(mt, plot):
    x = column(mt, [0, 1, 1, 2, 3, 4])
    _, e, patches = plot.hist(x, bins=4, align="left", rwidth=0.5, label="a", alpha=0.25)
    assert [p.get_x() + p.get_width() / 2 for p in patches] == list(e[:-1])
    assert [p.get_width() for p in patches] == [0.5] * 4
    assert [p.get_label() for p in patches] == ["a"] + ["_nolegend_"] * 3
    assert {p.get_alpha() for p in patches} == {0.25}
    _, e2, patches = plot.hist(x, bins=4, align="right", rwidth=2)
    assert list(e2) == list(e)
    assert [p.get_x() + p.get_width() / 2 for p in patches] == list(e[1:])
    assert [p.get_width() for p in patches] == [1.0] * 4
    _, _, patches = plot.hist(x, bins=4, rwidth=-1)
    assert {p.get_width() for p in patches} == {0.0}
    n, e, patches = plot.hist(x, bins=4, orientation="horizontal", bottom=1)
    assert [p.get_width() for p in patches] == list(n)
    assert [p.get_height() for p in patches] == list(np.diff(e))
    assert {p.get_x() for p in patches} == {1}
    assert [p.get_y() + p.get_height() / 2 for p in patches] == list((e[:-1] + e[1:]) / 2)


def test_hist_bins_default_is_read_from_settings_at_call(mt, plot):
    x = column(mt, [0, 1, 2, 3])
    with matplotlib.rc_context({"hist.bins": 3}):
        assert len(plot.hist(x)[1]) == 4
    assert len(plot.hist(x)[1]) == matplotlib.rcParams["hist.bins"] + 1


def test_hist_str_bins_with_range_estimate_inside_range(mt, plot):
    # inside [0, 4]: 0, 1, 2, 3, 4 (sqrt rule: 4 / sqrt(5)); the whole range 0..8 is binned
    x = column(mt, [0, 1, 2, 3, 4, 20])
    _, e, _ = plot.hist(x, bins="sqrt", range=(0, 8))
    assert len(e) - 1 == math.ceil(8 / (4 / math.sqrt(5)))
    assert e[0] == 0 and e[-1] == 8


# --------------------------------------------------------------------------- bin widths

ONE_TO_EIGHT_BINS = {"sqrt": 3, "rice": 4, "sturges": 4, "fd": 2, "auto": 4, "doane": 4,
                     "scott": math.ceil(7 / (np.std(np.arange(1, 9), ddof=1)
                                             * 1.745415106125124))}


@pytest.mark.parametrize("rule", sorted(ONE_TO_EIGHT_BINS))
def test_width_rules_on_one_to_eight(mt, plot, rule):
    x = column(mt, list(range(1, 9)))
    n, e, _ = plot.hist(x, bins=rule)
    assert len(e) - 1 == ONE_TO_EIGHT_BINS[rule]
    assert (e[0], e[-1]) == (1, 8) and n.sum() == 8


def test_width_rules_called_directly(mt, plot):
    fd, doane = getattr(plot, "__fd"), getattr(plot, "__doane")
    x = column(mt, list(range(1, 9)))
    assert fd(x) == 3.5
    assert doane(x, 7) == 1.75
    const = column(mt, [2, 2, 2, 2], name="C")
    assert fd(const) == 0 and doane(const, 0) == 0
    with pytest.raises(ValueError, match="math domain error"):
        doane(column(mt, [1], name="ONE"), 0)


def test_auto_takes_sturges_when_quartiles_coincide(mt, plot):
    x = column(mt, [5] * 7 + [100])
    assert getattr(plot, "__fd")(x) == 0
    _, e, _ = plot.hist(x, bins="auto")
    assert len(e) - 1 == 4          # 95 / (log2(8) + 1) = 23.75


# --------------------------------------------------------------------------- boxplot

def boxplot_data():
    rng = np.random.default_rng(20240611)
    values = list(np.round(rng.normal(50, 8, 120), 3)) + [5.0, 12.5, 96.0, 99.5]
    return values + [None, None]


def numpy_box(data, whis=1.5):
    q1, med, q3 = np.percentile(data, [25, 50, 75])
    iqr = q3 - q1
    lo = data[data >= q1 - whis * iqr].min()
    hi = data[data <= q3 + whis * iqr].max()
    lo, hi = min(lo, q1), max(hi, q3)
    fliers = np.concatenate([data[data < lo], data[data > hi]])
    return q1, med, q3, lo, hi, sorted(fliers)


def test_boxplot_statistics_agree_with_numpy_and_picture(mt, plot, figure):
    x = column(mt, boxplot_data())
    ax, drawn = plot.boxplot(x, boxprops={"color": CYAN}, medianprops={"color": RED},
                             whiskerprops={"color": BLUE}, capprops={"color": GREEN},
                             flierprops={"marker": "s", "markerfacecolor": MAGENTA,
                                         "markeredgecolor": MAGENTA, "markersize": 4})
    assert ax is plt.gca()
    q1, med, q3, lo, hi, fliers = numpy_box(pulled(x))
    box = drawn["boxes"][0].get_ydata()
    assert np.allclose([box.min(), box.max()], [q1, q3])
    assert np.allclose(drawn["medians"][0].get_ydata(), [med, med])
    assert np.allclose([c.get_ydata()[0] for c in drawn["caps"]], [lo, hi])
    assert sorted(drawn["fliers"][0].get_ydata()) == fliers
    assert len(fliers) == 4
    px = Pixels(figure, ax)
    tol = 1.5 * px.per_pixel()
    # box edges and the median line cross the box beside the whisker; caps likewise
    edges = px.centres(CYAN, 1.05)
    assert len(edges) == 2 and np.allclose(sorted(edges), [q1, q3], atol=tol)
    (median_at,) = px.centres(RED, 1.05)
    assert abs(median_at - med) <= tol
    caps = px.centres(GREEN, 1.02)
    assert np.allclose(sorted(caps), [lo, hi], atol=tol)
    marks = px.centres(MAGENTA, 1.0)
    assert np.allclose(sorted(marks), fliers, atol=tol)


@pytest.mark.parametrize("values, whis, ends, fliers, whisker_queries", [
    ([1, 2, 3, 4, 100], 1.5, (1, 4), [100], 2),
    ([1, 10], 0.01, (3.25, 7.75), [1, 10], 2),
    ([1, 2, 3, 4, 100], float("inf"), (-math.inf, math.inf), [], 0),
    ([1, 2, 3, 4, 100], 0, (2, 4), [1, 100], 0),
    ([1, 2, 3, 4, 100], -1, (2, 4), [1, 100], 0),
    ([1, 2, 3, 4, 100], True, (1, 4), [100], 2),
    (list(range(1, 21)), [5, 95], (2, 19), [1, 20], 2),
    (list(range(1, 21)), [30, 60], (5.75, 15.25), [1, 2, 3, 4, 5, 16, 17, 18, 19, 20], 0),
    (list(range(1, 21)), (90, 10), (5.75, 15.25), [1, 2, 3, 4, 5, 16, 17, 18, 19, 20], 0),
    (list(range(1, 21)), (0, 100), (1, 20), [], 2),
    ([1, 2, 3, 4, 100], "range", (1, 100), [], 0),
    ([1, 2, 3, 4, 100], "min/max", (1, 100), [], 0),
])
def test_whisker_ends(mt, plot, fetches, values, whis, ends, fliers, whisker_queries):
    x = column(mt, values)
    fetches.clear()
    _, drawn = plot.boxplot(x, whis=whis)
    assert tuple(c.get_ydata()[0] for c in drawn["caps"]) == ends
    assert sorted(drawn["fliers"][0].get_ydata()) == fliers
    # aggregates (word whis only), count, percentiles, whisker ends, outlier pulls
    outliers = sum(1 for end in ends if math.isfinite(end))
    aggregates = 1 if isinstance(whis, str) else 0
    assert len(fetches) == aggregates + 2 + whisker_queries + outliers


def test_whisker_percentiles_match_numpy(mt, plot):
    x = column(mt, boxplot_data())
    data = pulled(x)
    _, drawn = plot.boxplot(x, whis=(2.5, 97.5))
    p_lo, p_hi = np.percentile(data, [2.5, 97.5])
    assert [c.get_ydata()[0] for c in drawn["caps"]] == [data[data >= p_lo].min(),
                                                         data[data <= p_hi].max()]


def test_autorange_takes_extremes_only_where_quartiles_coincide(mt, plot):
    frame = table(mt, "T", "A number, B number",
                       [(5, 1), (5, 2), (5, 3), (5, 4), (1, 100), (9, 5)])
    _, drawn = plot.boxplot(frame, autorange=True)
    ends = [c.get_ydata()[0] for c in drawn["caps"]]
    assert ends == [1, 9, 1, 5]          # A: extremes; B: whisker rule (100 is an outlier)
    assert [list(f.get_ydata()) for f in drawn["fliers"]] == [[], [100]]


@pytest.mark.parametrize("whis, text, error", [
    ("Range", "'whis' must be a float, valid string or a list of percentiles", ValueError),
    ((-1, 95), "Percentiles must in the range [0, 100]", ValueError),
    ((5, 100.5), "Percentiles must in the range [0, 100]", ValueError),
])
def test_whis_errors(mt, plot, whis, text, error):
    with pytest.raises(error) as info:
        plot.boxplot(column(mt, [1, 2, 3]), whis=whis)
    assert str(info.value) == text


def test_style_dictionaries_complete_from_settings(mt, plot):
    rc = matplotlib.rcParams
    x = column(mt, [1, 2, 3, 4])
    given = {name: {} for name in ("boxprops", "whiskerprops", "capprops", "medianprops",
                                   "meanprops")}
    flier = {}
    plot.boxplot(x, flierprops=flier, **given)
    for name, d in given.items():
        assert d == {p: rc["boxplot.%s.%s" % (name, p)] for p in ("color", "linewidth",
                                                                   "linestyle")}
    assert flier == {p: rc["boxplot.flierprops." + p] for p in (
        "color", "marker", "markerfacecolor", "markeredgecolor", "markersize", "linestyle",
        "linewidth")}
    medianprops = {"color": "red"}
    _, drawn = plot.boxplot(x, medianprops=medianprops)
    assert medianprops == {"color": "red", "linewidth": rc["boxplot.medianprops.linewidth"],
                           "linestyle": rc["boxplot.medianprops.linestyle"]}
    assert drawn["medians"][0].get_color() == "red"
    boxprops = {"color": "red", "linestyle": "--"}
    _, drawn = plot.boxplot(x, patch_artist=True, boxprops=boxprops)
    assert boxprops == {"linestyle": "solid", "edgecolor": "red",
                        "linewidth": rc["boxplot.boxprops.linewidth"]}
    assert drawn["boxes"][0].get_edgecolor() == (1.0, 0.0, 0.0, 1.0)


@pytest.mark.filterwarnings("ignore:The boxplot.vertical rcparam")
def test_switches_read_from_settings_at_call(mt, plot):
    x = column(mt, [1, 2, 3, 4, 100])
    with matplotlib.rc_context({"boxplot.showmeans": True, "boxplot.whiskers": 0.0,
                                "boxplot.vertical": False, "boxplot.showfliers": False}):
        _, drawn = plot.boxplot(x)
    assert len(drawn["means"]) == 1 and drawn["means"][0].get_xdata()[0] == 22
    assert [c.get_xdata()[0] for c in drawn["caps"]] == [2, 4]     # horizontal, quartiles
    assert drawn["fliers"] == []
    _, drawn = plot.boxplot(x)
    assert drawn["means"] == [] and len(drawn["fliers"][0].get_ydata()) == 1


def test_x_forms(mt, plot, fetches):
    from vek.core.float import Float

    class MyFloat(Float):
        pass

    frame = table(mt, "T", "A number, B binary_double, C number",
                       [(1, 2.0, 3), (2, 4.0, 6), (3, 6.0, 9), (None, 8.0, 12)])
    fetches.clear()
    _, drawn = plot.boxplot(frame, whis="range", labels=["a", None, "c"])
    # one aggregate query for the three columns, maximum before minimum
    assert sum("max(" in q and "min(" in q for q in fetches) == 1
    assert [c.get_ydata()[0] for c in drawn["caps"]] == [1, 3, 2, 8, 3, 12]
    assert [t.get_text() for t in plt.gca().get_xticklabels()] == ["a", "B", "c"]
    sub = MyFloat(frame["A"])
    _, drawn = plot.boxplot(sub)
    assert len(drawn["boxes"]) == 1
    _, drawn = plot.boxplot([frame["A"], frame["C"]])
    assert len(drawn["boxes"]) == 2
    _, drawn = plot.boxplot(iter([frame["A"]]))
    assert len(drawn["boxes"]) == 1
    with pytest.raises(ValueError):     # no columns pass the check; matplotlib draws none
        plot.boxplot([])
    message = "'x' must be type vek.DataFrame, vek.Float, or a sequence of the latter."
    for bad in ([frame["A"], 3], [sub], "abc"):
        with pytest.raises(TypeError) as info:
            plot.boxplot(bad)
        assert str(info.value) == message and info.value.__context__ is None
    with pytest.raises(TypeError) as info:
        plot.boxplot(3)
    assert str(info.value) == message
    assert isinstance(info.value.__context__, TypeError) and info.value.__cause__ is None
    with pytest.raises(TypeError):
        plot.boxplot(table(mt, "S", "A number, S varchar2(10)", [(1, "a")]))


def test_one_column_frame_with_means_only(mt, plot):
    frame = table(mt, "T", "A number", [(1,), (2,), (6,)])
    _, drawn = plot.boxplot(frame, showmeans=True)
    assert np.ravel(drawn["means"][0].get_ydata()).tolist() == [3.0]


@pytest.mark.parametrize("kwargs, text", [
    ({"labels": ["a", "b", "c"]}, "Length of 'labels' must equal number of columns in 'x'"),
    ({"conf_intervals": [[1, 2]]},
     "Length of 'conf_intervals' must equal number of columns in 'x'"),
    ({"conf_intervals": [[1, 2, 3], None]}, "each confidence interval must have two values"),
    ({"usermedians": [1, 2, 3]}, "Length of 'usermedians' must equal number of columns in 'x'"),
])
def test_argument_length_errors(mt, plot, kwargs, text):
    frame = table(mt, "T", "A number, B number", [(1, 2), (3, 4)])
    with pytest.raises(ValueError) as info:
        plot.boxplot(frame, **kwargs)
    assert str(info.value) == text
    assert not plt.gca().lines


def test_notches_intervals_medians_labels(mt, plot):
    frame = table(mt, "T", "A number, B number",
                       [(1, 10), (2, 20), (3, 30), (4, 40), (5, 50)])
    ax, drawn = plot.boxplot(frame, notch=True, conf_intervals=[None, [1, None]],
                             usermedians=[None, 5.0], labels=["a", None])
    # notch: median -/+ 1.57 * IQR / sqrt(n); the second box's notch stays on its median
    ext_a, ext_b = 1.57 * 2 / math.sqrt(5), 1.57 * 20 / math.sqrt(5)
    box_a = drawn["boxes"][0].get_ydata()
    box_b = drawn["boxes"][1].get_ydata()
    assert np.isclose(box_a, 3 - ext_a).any() and np.isclose(box_a, 3 + ext_a).any()
    assert 1 in box_b and np.isclose(max(box_b), 30 + ext_b)
    assert np.allclose(drawn["medians"][1].get_ydata(), 5.0)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "B"]
    plt.gca().clear()
    _, drawn = plot.boxplot(frame, notch=False, conf_intervals=[None, [1, None]])
    assert 1 not in drawn["boxes"][1].get_ydata()


@pytest.mark.parametrize("whis, autorange", [(1.5, False), ("range", False), (1.5, True)])
def test_column_without_values_draws_nan_statistics(mt, plot, whis, autorange):
    x = column(mt, [None, None])
    _, drawn = plot.boxplot(x, notch=True, whis=whis, autorange=autorange, showmeans=True)
    # notches, median, whisker ends and mean are NaN; nothing raises
    assert np.all(np.isnan(drawn["medians"][0].get_ydata()))
    assert np.all(np.isnan(drawn["boxes"][0].get_ydata()))
    assert all(np.isnan(c.get_ydata()[0]) for c in drawn["caps"])
    assert np.isnan(drawn["means"][0].get_ydata()[0])
    assert list(drawn["fliers"][0].get_ydata()) == []


@pytest.mark.parametrize("sym, shown, marker, colour", [
    ("", False, None, None),
    (None, True, "o", matplotlib.rcParams["boxplot.flierprops.markerfacecolor"]),
    ("g^", True, "^", "g"),
])
def test_sym_controls_outliers(mt, plot, fetches, sym, shown, marker, colour):
    x = column(mt, [1, 2, 3, 4, 100])
    flierprops = {"markersize": 9}
    fetches.clear()
    _, drawn = plot.boxplot(x, sym=sym, flierprops=flierprops)
    pulls = [q for q in fetches if "<" in q or ">" in q]
    assert len(pulls) == (4 if shown else 2)            # 2 whisker ends (+ 2 outlier pulls)
    if not shown:
        assert drawn["fliers"] == []
        return
    (f,) = drawn["fliers"]
    assert list(f.get_ydata()) == [100]
    assert f.get_marker() == marker and f.get_markerfacecolor() == colour
    assert flierprops["markersize"] == 9
    if sym:
        assert (flierprops["color"], flierprops["markerfacecolor"],
                flierprops["markeredgecolor"]) == ("g", "g", "g")


def test_showmeans_with_numeric_whis_takes_the_single_aggregate(mt, plot, fetches):
    x = column(mt, [1, 2, 3, 4, 100])
    fetches.clear()
    _, drawn = plot.boxplot(x, showmeans=True, whis=1.5)
    assert drawn["means"][0].get_ydata()[0] == 22
    assert sum("avg(" in q for q in fetches) == 1
