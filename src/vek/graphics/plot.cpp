// In-database plots: box plots and histograms of numeric column proxies.
//
// The statistics are computed by SQL, column by column: aggregates, counts, percentiles,
// whisker ends and outliers for `boxplot`; extrema, counts and the statistics of the bin
// width rules, bucket numbers and per-bucket counts (or weight sums) for `hist`. Only these
// small results are pulled and drawn with matplotlib on the current axes. Every setting that
// an argument left as None stands for is read from `__rcParams__` (matplotlib's own settings
// object) when the function runs.
#include "vek.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::S;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kThird = 0.3333333333333333;  // 1/3 in double precision

// ---------------------------------------------------------------- Python helpers

// `a op b` as Python evaluates it: vk::richcmp keeps the result as an object (a proxy
// comparison yields a predicate proxy, not a truth value), the others test it for truth.
using vk::eq;
using vk::richcmp;
bool lt(py::handle a, py::handle b) { return vk::cmp(a, b, Py_LT); }
bool gt(py::handle a, py::handle b) { return vk::cmp(a, b, Py_GT); }
bool le(py::handle a, py::handle b) { return vk::cmp(a, b, Py_LE); }

py::object flt(double v) { return py::float_(v); }
double dbl(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }
py::object item(py::handle o, py::ssize_t i) { return py::reinterpret_borrow<py::object>(o)[py::int_(i)]; }
py::object key(py::handle o, const char* k) { return py::reinterpret_borrow<py::object>(o)[py::str(k)]; }

// `raise type(msg)` while `context` is being handled: the caught error stays as the
// context of the new one, without being its cause.
[[noreturn]] void raise_in_handler(PyObject* type, const std::string& msg, py::handle context) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  PyException_SetContext(exc.ptr(), context.inc_ref().ptr());  // steals
  vk::raise(exc);
}

using vk::unpack;

// The full slice `:`.
py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

py::object name_of(py::handle proxy) { return item(key(proxy.attr("_desc"), "name"), 0); }

// An aggregate of a column's record; a column without values has NaN aggregates.
py::object agg_value(py::handle agg, const char* name) {
  py::object v = key(agg, name);
  return v.is_none() ? flt(kNaN) : v;
}

// Python's math domain error of sqrt and log2.
double checked_sqrt(double v) {
  if (v < 0) vk::raise(PyExc_ValueError, "math domain error");
  return std::sqrt(v);
}
double checked_log2(double v) {
  if (!(v > 0)) vk::raise(PyExc_ValueError, "math domain error");
  return std::log2(v);
}

// ---------------------------------------------------------------- whiskers

// What `whis` asked for, shared by the whisker pair of one boxplot call.
struct Whiskers {
  enum Kind { kWords, kIQR, kPercentile } kind = kWords;
  py::object whis;
  std::string lo_label, hi_label;  // percentile labels, or "quartile"
};

py::object q1_of(py::handle pcnt) { return key(pcnt, "25%"); }
py::object q3_of(py::handle pcnt) { return key(pcnt, "75%"); }

// The low whisker end: the smallest value of `elem` at or above the limit, when it lies
// below the first quartile; the first quartile otherwise.
py::object whisker_lo(const Whiskers& w, py::handle pcnt, py::handle elem) {
  py::object lo_lim;
  if (w.kind == Whiskers::kIQR) {
    if (le(w.whis, py::int_(0))) return q1_of(pcnt);
    py::object q1 = q1_of(pcnt);
    lo_lim = q1 - (q3_of(pcnt) - q1) * w.whis;
  } else {
    if (w.lo_label == "quartile") return q1_of(pcnt);
    lo_lim = key(pcnt, w.lo_label.c_str());
  }
  if (eq(lo_lim, flt(-INFINITY))) return lo_lim;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  py::object res = e[richcmp(e, lo_lim, Py_GE)].attr("min")();
  py::object q1 = q1_of(pcnt);
  return lt(res, q1) ? res : q1;
}

py::object whisker_hi(const Whiskers& w, py::handle pcnt, py::handle elem) {
  py::object hi_lim;
  if (w.kind == Whiskers::kIQR) {
    if (le(w.whis, py::int_(0))) return q3_of(pcnt);
    py::object q3 = q3_of(pcnt);
    hi_lim = q3 + (q3 - q1_of(pcnt)) * w.whis;
  } else {
    if (w.hi_label == "quartile") return q3_of(pcnt);
    hi_lim = key(pcnt, w.hi_label.c_str());
  }
  if (eq(hi_lim, flt(INFINITY))) return hi_lim;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  py::object res = e[richcmp(e, hi_lim, Py_LE)].attr("max")();
  py::object q3 = q3_of(pcnt);
  return gt(res, q3) ? res : q3;
}

// The values of `elem` strictly below `whislo`, then those strictly above `whishi`; an
// infinite end skips its side without a query.
py::list gen_fliers(py::handle whislo, py::handle whishi, py::handle elem) {
  py::list result;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  if (gt(whislo, flt(-INFINITY))) result.attr("extend")(e[richcmp(e, whislo, Py_LT)].attr("pull")());
  if (lt(whishi, flt(INFINITY))) result.attr("extend")(e[richcmp(e, whishi, Py_GT)].attr("pull")());
  return result;
}

// The label "%.3g%%" of a whisker percentile given in per cent.
std::string percentile_label(py::handle p) {
  py::object tenth = vk::round(py::int_(10) * py::reinterpret_borrow<py::object>(p)) / py::int_(10);
  return vk::text(vk::pct("%.3g%%", tenth));
}

// A style dictionary completed from the settings "boxplot.<group>.<property>": a value the
// caller gave wins; the setting is read in every case.
py::object update_dict(py::handle rc, py::object dictionary, const char* rc_name,
                       const std::vector<const char*>& properties) {
  if (dictionary.is_none()) dictionary = py::dict();
  py::str tmpl("boxplot.{0}.{1}");
  for (const char* p : properties) {
    py::object value = py::reinterpret_borrow<py::object>(rc)[tmpl.attr("format")(rc_name, p)];
    dictionary.attr("setdefault")(p, value);
  }
  return dictionary;
}

const char* const kBoxplotDoc =
    "Makes one box-and-whisker plot for every column of `x`, or for every column object in "
    "`x`, from statistics computed in the database.\n\n"
    "x : a vek.DataFrame of numeric columns, a vek.Float, or a sequence of vek.Float.\n"
    "notch : a notched box shows the confidence interval of the median, approximated as the "
    "median plus or minus 1.57 times the interquartile range divided by the square root of "
    "the number of non-null values of the column.\n"
    "conf_intervals : one entry of two values (or None) per column; overrides the notch.\n"
    "labels : one entry per column; an entry that is not None replaces the column's name as "
    "its label.\n"
    "The other parameters are those of matplotlib.pyplot.boxplot; an argument left as None "
    "that matplotlib's settings supply is read from them: sym, vert, whis, positions, widths, "
    "patch_artist, usermedians, meanline, showmeans, showcaps, showbox, showfliers, boxprops, "
    "flierprops, medianprops, meanprops, capprops, whiskerprops, manage_ticks, autorange and "
    "zorder.\n\n"
    "Returns the axes drawn on and a dictionary from each component of the plot to its list "
    "of line objects.";

const char* const kHistDoc =
    "Plots a histogram.\n\n"
    "The bucket of every row is computed in the database and the rows are counted (or their "
    "weights summed) there; only one row per bucket is pulled.\n\n"
    "x : vek.Float\n    The data.\n"
    "bins : int, str or sequence of numbers\n    An int is the number of equal-width bins "
    "over the range; a str names a rule that estimates the bin width ('auto', 'fd', "
    "'doane', 'scott', 'rice', 'sturges', 'sqrt'); a sequence gives the bin edges, the last "
    "one included in the last bin. None takes matplotlib's setting 'hist.bins'.\n"
    "weights : vek.Float, optional\n    One weight per row of `x`; it must come from the "
    "same table as `x`.\n"
    "cumulative : bool or number\n    Accumulate the values; a value below 0 accumulates "
    "from the right.\n"
    "rwidth : float, optional\n    Bar width as a fraction of the bin width, clamped to "
    "[0, 1].\n"
    "color : the color of the bars.\n"
    "label : str, optional\n    Legend label of the first bar.\n"
    "Other arguments are those of matplotlib.pyplot.hist: range, density, bottom, align, "
    "orientation, log and further keywords (**kwargs).\n\n"
    "Returns\n-------\n"
    "n : the values of the bins (numpy array)\n"
    "bins : the k + 1 bin edges (numpy array)\n"
    "patches : the bar rectangles";

// ================================================================ boxplot stages

// One boxplot call: its arguments (filled from the settings and completed by the first
// stage) and the working lists that the second stage reads.
struct Box {
  py::object x, notch, sym, vert, whis, positions, widths, patch_artist, usermedians, conf_intervals,
      meanline, showmeans, showcaps, showbox, showfliers, boxprops, labels, flierprops, medianprops,
      meanprops, capprops, whiskerprops, manage_ticks, autorange, zorder;
  py::list percentiles = py::list();  // fractions for each column's percentile query
  py::list aggs = py::list();         // aggregate names; then one entry of results per column
  py::list cols = py::list();         // one column proxy per box
  Whiskers w = Whiskers();
  bool words = false;       // `whis` is a word: whiskers at the extremes
  bool frame_road = false;  // `x` was a frame: its aggregates came from one query
};

// Switches left as None from the settings; the six style dictionaries completed.
void fill_from_settings(py::handle rc, Box& b) {
  struct Switch { py::object* arg; const char* key; };
  for (const Switch& s : {Switch{&b.whis, "boxplot.whiskers"}, Switch{&b.notch, "boxplot.notch"},
                          Switch{&b.vert, "boxplot.vertical"}, Switch{&b.patch_artist, "boxplot.patchartist"},
                          Switch{&b.meanline, "boxplot.meanline"}, Switch{&b.showmeans, "boxplot.showmeans"},
                          Switch{&b.showcaps, "boxplot.showcaps"}, Switch{&b.showbox, "boxplot.showbox"},
                          Switch{&b.showfliers, "boxplot.showfliers"}}) {
    if (s.arg->is_none()) *s.arg = py::reinterpret_borrow<py::object>(rc)[py::str(s.key)];
  }
  const std::vector<const char*> flier_props = {"color", "marker", "markerfacecolor", "markeredgecolor",
                                                "markersize", "linestyle", "linewidth"};
  const std::vector<const char*> default_props = {"color", "linewidth", "linestyle"};
  b.boxprops = update_dict(rc, b.boxprops, "boxprops", default_props);
  b.whiskerprops = update_dict(rc, b.whiskerprops, "whiskerprops", default_props);
  b.capprops = update_dict(rc, b.capprops, "capprops", default_props);
  b.medianprops = update_dict(rc, b.medianprops, "medianprops", default_props);
  b.meanprops = update_dict(rc, b.meanprops, "meanprops", default_props);
  b.flierprops = update_dict(rc, b.flierprops, "flierprops", flier_props);
  // filled boxes draw their outline with the line colour
  if (vk::truth(b.patch_artist)) {
    b.boxprops[py::str("linestyle")] = py::str("solid");
    b.boxprops[py::str("edgecolor")] = b.boxprops.attr("pop")("color");
  }
}

// What the whiskers reach, and the aggregates and percentiles that takes.
void read_whis(Box& b) {
  for (double p : {0.25, 0.5, 0.75}) b.percentiles.append(p);
  b.words = vk::isinstance(b.whis, vk::builtin("str"));
  if (b.words) {
    bool known = false;
    for (const char* word : {"range", "limit", "limits", "min/max"}) known = known || b.whis.equal(py::str(word));
    if (!known) vk::raise(PyExc_ValueError, "'whis' must be a float, valid string or a list of percentiles");
    b.aggs.append("max");
    b.aggs.append("min");
  } else {
    if (vk::truth(b.autorange)) {
      b.aggs.append("max");
      b.aggs.append("min");
    }
    b.w.whis = b.whis;
    if (vk::isinstance(b.whis, py::make_tuple(vk::builtin("float"), vk::builtin("int")))) {
      b.w.kind = Whiskers::kIQR;
    } else {
      b.w.kind = Whiskers::kPercentile;
      py::object lo = item(b.whis, 0), hi = item(b.whis, 1);
      py::int_ zero(0), hundred(100);
      if (lt(lo, zero) || gt(lo, hundred) || lt(hi, zero) || gt(hi, hundred))
        vk::raise(PyExc_ValueError, "Percentiles must in the range [0, 100]");
      b.w.lo_label = "quartile";
      b.w.hi_label = "quartile";
      if (lt(lo, py::int_(25))) {
        b.percentiles.append(lo / py::int_(100));
        b.w.lo_label = percentile_label(lo);
      }
      if (gt(hi, py::int_(75))) {
        b.percentiles.append(hi / py::int_(100));
        b.w.hi_label = percentile_label(hi);
      }
    }
  }
  if (vk::truth(b.showmeans)) b.aggs.append("mean");
}

// `x` as a list of column proxies; a frame's aggregates of all columns from one query.
void take_columns(const py::module_& m, Box& b) {
  const char* msg = "'x' must be type vek.DataFrame, vek.Float, or a sequence of the latter.";
  py::object Float = m.attr("Float");
  if (vk::isinstance(b.x, m.attr("DataFrame"))) {
    b.frame_road = true;
    b.x.attr("_check_all_float")();
    const py::ssize_t n = item(b.x.attr("shape"), 1).cast<py::ssize_t>();
    if (py::len(b.aggs) > 0) {
      // entry i holds column i's values, in the order of the names
      py::object raw_aggs = b.x.attr("_agg")(b.aggs);
      py::object Series = vk::modattr("pandas", "Series");
      if (!vk::isinstance(raw_aggs, Series))  // one column and one aggregate: a single value
        raw_aggs = Series(vk::L1(raw_aggs), "index"_a = vk::L1(name_of(b.x)));
      py::list per_col;
      for (py::ssize_t i = 0; i < n; ++i)
        per_col.append(raw_aggs.attr("iloc")[py::slice(py::int_(i), py::none(), py::int_(n))]);
      b.aggs = per_col;
    }
    py::slice all = all_rows();
    for (py::ssize_t i = 0; i < n; ++i) b.cols.append(b.x[py::make_tuple(all, py::int_(i))]);
  } else if (vk::isinstance(b.x, Float)) {
    b.cols.append(b.x);
  } else if (vk::isinstance(b.x, m.attr("_Vector"))) {
    // a column of another kind is no sequence of columns (its item access refuses a
    // position, so it would iterate as none): a named one is refused as a frame's check
    // refuses it
    if (name_of(b.x).is_none()) vk::raise(PyExc_TypeError, msg);
    vk::raise(PyExc_TypeError, vk::pct("Column %r is not numeric", name_of(b.x)).cast<std::string>());
  } else {
    // one pass over the sequence: an iterator is read once
    bool ok = true;
    try {
      for (py::handle e : b.x) {
        if (!py::type::of(e).is(Float)) {
          ok = false;
          break;
        }
        b.cols.append(e);
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      raise_in_handler(PyExc_TypeError, msg, e.value());
    }
    if (!ok) vk::raise(PyExc_TypeError, msg);
  }
}

void check_conf_intervals(const py::module_& m, const Box& b) {
  py::ssize_t given;
  try {
    given = item(m.attr("np").attr("shape")(b.conf_intervals), 0).cast<py::ssize_t>();
  } catch (py::error_already_set& e) {
    // numpy refuses the shape of a ragged list such as [None, [1, 2]]: count its entries
    if (!e.matches(PyExc_ValueError)) throw;
    given = py::len(b.conf_intervals);
  }
  if (given != static_cast<py::ssize_t>(py::len(b.cols)))
    vk::raise(PyExc_ValueError, "Length of 'conf_intervals' must equal number of columns in 'x'");
  for (py::handle ci : b.conf_intervals)
    if (!ci.is_none() && py::len(ci) != 2) vk::raise(PyExc_ValueError, "each confidence interval must have two values");
}

// The statistics record of every column, computed in the database column by column.
py::list box_records(const py::module_& m, Box& b) {
  if (!b.frame_road && py::len(b.aggs) > 0) {
    py::list per_col;
    for (py::handle e : b.cols) per_col.append(e.attr("_agg")(b.aggs));
    b.aggs = per_col;
  }
  py::list valid;
  for (py::handle e : b.cols) valid.append(e.attr("dropna")());
  b.cols = valid;
  const py::ssize_t ncol = py::len(b.cols);
  if (!b.conf_intervals.is_none()) check_conf_intervals(m, b);

  py::list counts, percentiles_dat, bxpstats;
  for (py::handle e : b.cols) counts.append(item(e.attr("shape"), 0));
  for (py::ssize_t i = 0; i < ncol; ++i)
    percentiles_dat.append(b.cols[i].attr("_percentile_query")(b.percentiles, counts[i]));
  for (py::handle pcnt : percentiles_dat) {
    py::dict rec;
    rec["q1"] = key(pcnt, "25%");
    rec["q3"] = key(pcnt, "75%");
    rec["med"] = key(pcnt, "50%");
    bxpstats.append(rec);
  }

  // whisker ends: the extremes for a word (or coinciding quartiles with autorange)
  for (py::ssize_t i = 0; i < ncol; ++i) {
    py::object rec = bxpstats[i], pcnt = percentiles_dat[i], elem = b.cols[i];
    bool extremes = b.words;
    if (!b.words && vk::truth(b.autorange)) extremes = eq(key(pcnt, "75%") - key(pcnt, "25%"), py::int_(0));
    if (extremes) {
      rec["whislo"] = agg_value(b.aggs[i], "min");
      rec["whishi"] = agg_value(b.aggs[i], "max");
    } else {
      rec["whislo"] = whisker_lo(b.w, pcnt, elem);
      rec["whishi"] = whisker_hi(b.w, pcnt, elem);
    }
  }

  // labels: the caller's, or the column's name
  py::list labels;
  if (b.labels.is_none()) {
    for (py::handle e : b.cols) labels.append(name_of(e));
  } else {
    if (static_cast<py::ssize_t>(py::len(b.labels)) != ncol)
      vk::raise(PyExc_ValueError, "Length of 'labels' must equal number of columns in 'x'");
    py::ssize_t i = 0;
    for (py::handle l : b.labels) {
      labels.append(l.is_none() ? name_of(b.cols[i]) : py::reinterpret_borrow<py::object>(l));
      ++i;
    }
  }
  for (py::ssize_t i = 0; i < ncol; ++i)
    if (!labels[i].is_none()) bxpstats[i]["label"] = labels[i];

  if (vk::truth(b.showmeans)) {
    // with the extremes aggregated the mean is one of several names, else the only one
    const bool with_extremes = b.words || vk::truth(b.autorange);
    for (py::ssize_t i = 0; i < ncol; ++i)
      bxpstats[i]["mean"] = with_extremes ? agg_value(b.aggs[i], "mean") : py::object(b.aggs[i]);
  }

  if (vk::truth(b.notch)) {
    for (py::ssize_t i = 0; i < ncol; ++i) {
      py::object pcnt = percentiles_dat[i], n = counts[i];
      // a column without values has no interval: NaN, not a division by zero
      py::object ext = n.equal(py::int_(0)) ? flt(kNaN)
                                            : (flt(1.57) * (key(pcnt, "75%") - key(pcnt, "25%"))) /
                                                  m.attr("math").attr("sqrt")(n);
      py::object rec = bxpstats[i];
      py::object med = rec["med"];
      rec["cilo"] = med - ext;
      rec["cihi"] = med + ext;
    }
    if (!b.conf_intervals.is_none()) {
      py::ssize_t i = 0;
      for (py::handle ci : b.conf_intervals) {
        py::object rec = bxpstats[i++];
        if (ci.is_none()) continue;
        if (!item(ci, 0).is_none()) rec["cilo"] = item(ci, 0);
        if (!item(ci, 1).is_none()) rec["cihi"] = item(ci, 1);
      }
    }
  }

  if (!b.usermedians.is_none()) {
    py::object np = m.attr("np");
    if (static_cast<py::ssize_t>(py::len(np.attr("ravel")(b.usermedians))) != ncol ||
        item(np.attr("shape")(b.usermedians), 0).cast<py::ssize_t>() != ncol)
      vk::raise(PyExc_ValueError, "Length of 'usermedians' must equal number of columns in 'x'");
    py::ssize_t i = 0;
    for (py::handle med : b.usermedians) {
      if (!med.is_none()) bxpstats[i]["med"] = med;
      ++i;
    }
  }

  // outliers, unless hidden (an empty `sym` hides them); `sym` sets their marker
  if (vk::truth(b.showfliers)) b.showfliers = richcmp(b.sym, py::str(""), Py_NE);
  if (vk::truth(b.showfliers)) {
    for (py::ssize_t i = 0; i < ncol; ++i) {
      py::object rec = bxpstats[i];
      rec["fliers"] = gen_fliers(rec["whislo"], rec["whishi"], b.cols[i]);
    }
    if (!b.sym.is_none()) {
      std::vector<py::object> fmt = unpack(vk::modattr("matplotlib.axes._base", "_process_plot_format")(b.sym), 3);
      py::object marker = fmt[1], color = fmt[2];
      if (!marker.is_none()) b.flierprops[py::str("marker")] = marker;
      if (!color.is_none()) {
        for (const char* k : {"color", "markerfacecolor", "markeredgecolor"}) b.flierprops[py::str(k)] = color;
      }
    }
  }
  return bxpstats;
}

// The boxes on the current axes; the orientation is given by name (matplotlib warns on
// `vert`).
py::tuple draw_boxes(const py::module_& m, const Box& b, py::list bxpstats) {
  py::object ax = m.attr("plt").attr("gca")();
  py::object drawn = ax.attr("bxp")(
      bxpstats, "positions"_a = b.positions, "widths"_a = b.widths,
      "orientation"_a = vk::truth(b.vert) ? "vertical" : "horizontal", "patch_artist"_a = b.patch_artist,
      "shownotches"_a = b.notch, "showmeans"_a = b.showmeans, "showcaps"_a = b.showcaps, "showbox"_a = b.showbox,
      "boxprops"_a = b.boxprops, "flierprops"_a = b.flierprops, "medianprops"_a = b.medianprops,
      "meanprops"_a = b.meanprops, "meanline"_a = b.meanline, "showfliers"_a = b.showfliers,
      "capprops"_a = b.capprops, "whiskerprops"_a = b.whiskerprops, "manage_ticks"_a = b.manage_ticks,
      "zorder"_a = b.zorder);
  return py::make_tuple(ax, drawn);
}

// ================================================================ hist stages

py::list max_min() {
  py::list names;
  names.append("max");
  names.append("min");
  return names;
}

// One hist call: its arguments and what the stages work out.
struct Hist {
  py::object x, bins, bin_range, density, weights, cumulative, bottom, align, orientation, rwidth, log, color,
      label;
  py::kwargs kwargs = py::kwargs();
  bool bins_int = false, bins_str = false;
  py::object extrema = py::none(), mn = py::none(), mx = py::none();
};

void check_hist_args(const py::module_& m, Hist& h) {
  py::object Float = m.attr("Float");
  if (h.bins.is_none()) h.bins = m.attr("__rcParams__")[py::str("hist.bins")];
  if (!h.orientation.equal(py::str("horizontal")) && !h.orientation.equal(py::str("vertical")))
    vk::raise(PyExc_ValueError, "orientation '" + vk::text(h.orientation) + "' is not recognized.");
  if (!h.align.equal(py::str("left")) && !h.align.equal(py::str("mid")) && !h.align.equal(py::str("right")))
    vk::raise(PyExc_ValueError, "align '" + vk::text(h.align) + "' is not recognized.");
  if (vk::isinstance(h.bins, vk::builtin("float")))
    vk::raise(PyExc_ValueError, "'bins' must be a str, int, or sequence of numbers");
  if (!vk::isinstance(h.x, Float)) vk::raise(PyExc_TypeError, "'x' must be a vek.Float");
  h.bins_str = vk::isinstance(h.bins, vk::builtin("str"));
  h.bins_int = vk::isinstance(h.bins, vk::builtin("int"));
  if (!h.weights.is_none()) {
    if (!vk::isinstance(h.weights, Float)) vk::raise(PyExc_TypeError, "'weights' must be a vek.Float");
    if (h.bins_str)
      vk::raise(PyExc_TypeError, "Automated estimation of the number of bins is not supported for weighted data");
  }
}

// The bounds of the bins: the given range, the column's extremes, or the first and last edge.
void bin_bounds(const py::module_& m, Hist& h) {
  if (h.bins_int || h.bins_str) {
    if (h.bin_range.is_none()) {
      h.extrema = h.x.attr("_agg")(max_min());
      h.mn = key(h.extrema, "min");
      h.mx = key(h.extrema, "max");
      // a column without values has no extremes
      if (h.mn.is_none()) h.mn = flt(kNaN);
      if (h.mx.is_none()) h.mx = flt(kNaN);
    } else {
      py::list as_float;
      for (py::handle v : h.bin_range) as_float.append(py::reinterpret_borrow<py::object>(v) + flt(0.0));
      std::vector<py::object> bounds = unpack(as_float, 2);
      h.mn = bounds[0];
      h.mx = bounds[1];
      if (gt(h.mn, h.mx)) vk::raise(PyExc_ValueError, "max must be larger than min in range parameter.");
    }
    // equal bounds (a given range or constant data) make one unit-wide range around them
    if (eq(h.mn, h.mx)) {
      h.mn = h.mn - flt(0.5);
      h.mx = h.mx + flt(0.5);
    }
  } else {
    h.mn = item(h.bins, 0);
    h.mx = item(h.bins, -1);
  }
  py::object isinf = m.attr("math").attr("isinf");
  if (vk::truth(isinf(h.mn)) || vk::truth(isinf(h.mx))) vk::raise(PyExc_ValueError, "data must have a finite range");
}

// The rows to bin: those with a value, within the bounds when a range or edges were given;
// a missing weight keeps its row.
void rows_to_bin(Hist& h) {
  const bool range_filter = vk::truth(h.bin_range) || !(h.bins_int || h.bins_str);
  if (h.weights.is_none()) {
    h.x = h.x.attr("dropna")();
    if (range_filter) {
      h.x = h.x[richcmp(h.x, h.mn, Py_GE)];
      h.x = h.x[richcmp(h.x, h.mx, Py_LE)];
    }
  } else {
    py::object tab = h.x.attr("concat")(h.weights, "auto_name"_a = true).attr("dropna")("subset"_a = name_of(h.x));
    py::slice all = all_rows();
    if (range_filter) {
      tab = tab[py::make_tuple(richcmp(tab[py::make_tuple(all, 0)], h.mx, Py_LE), all)];
      tab = tab[py::make_tuple(richcmp(tab[py::make_tuple(all, 0)], h.mn, Py_GE), all)];
    }
    h.x = tab[py::make_tuple(all, 0)];
    h.weights = tab[py::make_tuple(all, 1)];
  }
}

// The number of bins from the named width rule: the range divided by the width, rounded
// up; one bin when the rule gives no positive width (constant data, coinciding quartiles).
py::object bins_by_rule(const py::module_& m, Hist& h, py::object count) {
  const std::string rule = vk::text(h.bins);
  const bool takes_ptp = rule == "sqrt" || rule == "rice" || rule == "sturges" || rule == "doane" || rule == "auto";
  const bool width_only = rule == "scott" || rule == "fd";
  if (!takes_ptp && !width_only) vk::raise(PyExc_ValueError, vk::text(h.bins) + " is not a valid estimator for bins");
  const double n = dbl(count);
  auto sturges = [n](py::object ptp) { return ptp / flt(checked_log2(n) + 1); };
  py::object width;
  if (takes_ptp) {
    if (!h.bin_range.is_none()) h.extrema = h.x.attr("_agg")(max_min());
    py::object ptp = key(h.extrema, "max") - key(h.extrema, "min");
    if (rule == "sqrt") {
      width = ptp / flt(std::sqrt(n));
    } else if (rule == "rice") {
      width = ptp / flt(2.0 * std::pow(n, kThird));
    } else if (rule == "sturges") {
      width = sturges(ptp);
    } else if (rule == "doane") {
      // the skewness correction needs three values; fewer make one bin
      width = n < 3 ? flt(0.0) : m.attr("__doane")(h.x, ptp);
    } else {
      py::object by_count = sturges(ptp);
      py::object by_spread = m.attr("__fd")(h.x);
      // coinciding quartiles give no width by spread: the count rule decides
      width = (lt(by_count, by_spread) || eq(by_spread, py::int_(0))) ? by_count : by_spread;
    }
  } else if (rule == "fd") {
    width = m.attr("__fd")(h.x);
  } else {
    py::object sigma = h.x.attr("std")();
    width = sigma * flt(std::pow(24 * std::sqrt(M_PI) / n, kThird));
  }
  if (!(dbl(width) > 0)) return py::int_(1);
  return m.attr("math").attr("ceil")((h.mx - h.mn) / width);
}

// The bucket number of every row as a column proxy, computed in the database; `h.bins`
// becomes the numpy array of the edges.
py::object bucket_column(const py::module_& m, Hist& h, py::object break_name) {
  if (vk::isinstance(h.bins, vk::builtin("int"))) {
    py::object ut = vk::mod("vek.core.util");
    const std::string sql = "width_bucket(" + vk::text(item(h.x.attr("_sqlValue"), 0)) + ", " +
                            vk::text(ut.attr("_to_query_string")(h.mn)) + ", " +
                            vk::text(ut.attr("_to_query_string")(h.mx)) + ", " +
                            vk::text(vk::builtin("format")(h.bins, "d")) + ")";
    py::dict desc("name"_a = vk::L1(break_name), "type"_a = vk::L1(S("NUMBER")));
    py::object breaks = h.x.attr("_new")("dtype"_a = m.attr("Float"), "sqlValue"_a = vk::L1(py::str(sql)),
                                         "desc"_a = desc);
    h.bins = m.attr("np").attr("linspace")(h.mn, h.mx, h.bins + py::int_(1));
    return breaks;
  }
  std::vector<py::object> cut =
      unpack(h.x.attr("cut")(h.bins, "labels"_a = false, "right"_a = false, "retbins"_a = true), 2);
  h.bins = cut[1];
  return cut[0] + py::int_(1);
}

// The counts (or weight sums) of buckets 1..k, computed in the database; the values on the
// upper bound count in the last bin, an empty bucket counts 0.
py::object bin_counts(const py::module_& m, Hist& h) {
  py::object break_name = S("Bin(") + py::str(name_of(h.x)) + S(")");
  py::object breaks = bucket_column(m, h, break_name);
  py::object table;
  if (h.weights.is_none()) {
    table = m.attr("DataFrame")(breaks).attr("crosstab")(break_name, "normalize"_a = h.density);
  } else {
    table = breaks.attr("concat")(h.weights, "auto_name"_a = true)
                .attr("crosstab")(break_name, "values"_a = name_of(h.weights), "aggfunc"_a = vk::builtin("sum"),
                                  "normalize"_a = h.density);
  }
  py::object bin_values = table.attr("sort_values")(break_name).attr("pull")();

  const py::ssize_t nedges = py::len(h.bins);
  py::object iloc = bin_values.attr("iloc");
  py::object last_break = iloc[py::make_tuple(-1, 0)];
  if (gt(item(h.bins, -1), h.mx)) {
    h.bins[py::int_(-1)] = h.mx;
  } else if (vk::truth(vk::modattr("pandas", "isna")(last_break)) || eq(last_break, py::int_(nedges))) {
    // the last row holds the values on the upper bound: it is the last bin, or joins it
    if (py::len(bin_values) <= 1 || lt(iloc[py::make_tuple(-2, 0)], py::int_(nedges - 1))) {
      iloc[py::make_tuple(-1, 0)] = py::int_(nedges - 1);
    } else {
      iloc[py::make_tuple(-2, 1)] = iloc[py::make_tuple(-2, 1)] + iloc[py::make_tuple(-1, 1)];
      bin_values = iloc[py::slice(py::none(), py::int_(-1), py::none())];
    }
  }
  py::list buckets;
  for (py::ssize_t i = 1; i < nedges; ++i) buckets.append(i);
  bin_values = bin_values.attr("set_index")(break_name).attr("reindex")(buckets);
  py::slice all = all_rows();
  return bin_values.attr("iloc")[py::make_tuple(all, 0)].attr("fillna")(0).attr("values");
}

// Density, accumulation, bar widths and positions; the bars on the current axes.
py::tuple draw_bars(const py::module_& m, Hist& h, py::object n) {
  py::object np = m.attr("np");
  py::object width = np.attr("diff")(h.bins);
  if (vk::truth(h.density) && !vk::truth(h.cumulative)) {
    n = n / width;
  } else if (vk::truth(h.cumulative)) {
    py::slice slc = lt(h.cumulative, py::int_(0)) ? py::slice(py::none(), py::none(), py::int_(-1))
                                                  : all_rows();
    n = np.attr("cumsum")(n[slc]);
    if (vk::truth(h.density)) n = n / item(n, -1);
    n = n[slc];
  }
  if (!h.rwidth.is_none()) width = width * vk::builtin("max")(vk::builtin("min")(h.rwidth, 1), 0);

  py::object lefts = h.bins[py::slice(py::none(), py::int_(-1), py::none())];
  py::object rights = h.bins[py::slice(py::int_(1), py::none(), py::none())];
  py::object positions;
  if (h.align.equal(py::str("mid"))) positions = (lefts + rights) / py::int_(2);
  else if (h.align.equal(py::str("left"))) positions = lefts;
  else positions = rights;

  py::object plt = m.attr("plt");
  py::object draw = h.orientation.equal(py::str("vertical")) ? plt.attr("bar") : plt.attr("barh");
  py::object patches = draw(positions, n, width, h.bottom, "align"_a = "center", "log"_a = h.log, "color"_a = h.color);
  bool first = true;
  for (py::handle p : patches) {
    p.attr("update")(h.kwargs);
    if (!h.label.is_none()) p.attr("set_label")(first ? py::str(h.label) : py::str("_nolegend_"));
    first = false;
  }
  return py::make_tuple(n, h.bins, patches);
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Box plots and histograms of column proxies, with statistics computed in the database.";
  // docstrings are the texts given, without a generated signature line
  py::options options;
  options.disable_function_signatures();

  m.attr("math") = vk::mod("math");
  m.attr("np") = vk::mod("numpy");
  // matplotlib, its plotting module and its settings are bound by the first plot that asks
  // for them (the module's `__getattr__`): importing the package neither picks a backend nor
  // pays for loading it. A name bound already, by a plot or by a caller, stays as it is.
  m.def(
      "__getattr__",
      [m](py::str name) -> py::object {
        py::dict d = m.attr("__dict__");
        const std::string n = name;
        if (n != "matplotlib" && n != "plt" && n != "__rcParams__")
          vk::raise(PyExc_AttributeError, "module 'vek.graphics.plot' has no attribute '" + n + "'");
        if (!d.contains("matplotlib")) d["matplotlib"] = vk::mod("matplotlib");
        if (n == "plt" && !d.contains("plt")) d["plt"] = vk::mod("matplotlib.pyplot");
        if (n == "__rcParams__" && !d.contains("__rcParams__"))
          d["__rcParams__"] = py::object(d["matplotlib"]).attr("rcParams");
        return d[name];
      },
      py::arg("name"));
  m.attr("DataFrame") = vk::import_from("vek.core.frame", "DataFrame");
  m.attr("Float") = vk::import_from("vek.core.float", "Float");
  m.attr("_Vector") = vk::import_from("vek.core.vector", "_Vector");

  m.def(
      "boxplot",
      [m](py::object x, py::object notch, py::object sym, py::object vert, py::object whis,
          py::object positions, py::object widths, py::object patch_artist, py::object usermedians,
          py::object conf_intervals, py::object meanline, py::object showmeans, py::object showcaps,
          py::object showbox, py::object showfliers, py::object boxprops, py::object labels,
          py::object flierprops, py::object medianprops, py::object meanprops, py::object capprops,
          py::object whiskerprops, py::object manage_ticks, py::object autorange,
          py::object zorder) -> py::object {
        Box b{x, notch, sym, vert, whis, positions, widths, patch_artist, usermedians, conf_intervals,
              meanline, showmeans, showcaps, showbox, showfliers, boxprops, labels, flierprops, medianprops,
              meanprops, capprops, whiskerprops, manage_ticks, autorange, zorder};
        fill_from_settings(m.attr("__rcParams__"), b);
        read_whis(b);
        take_columns(m, b);
        py::list bxpstats = box_records(m, b);
        return draw_boxes(m, b, bxpstats);
      },
      py::arg("x"), py::arg("notch") = py::none(), py::arg("sym") = py::none(), py::arg("vert") = py::none(),
      py::arg("whis") = py::none(), py::arg("positions") = py::none(), py::arg("widths") = py::none(),
      py::arg("patch_artist") = py::none(), py::arg("usermedians") = py::none(),
      py::arg("conf_intervals") = py::none(), py::arg("meanline") = py::none(), py::arg("showmeans") = py::none(),
      py::arg("showcaps") = py::none(), py::arg("showbox") = py::none(), py::arg("showfliers") = py::none(),
      py::arg("boxprops") = py::none(), py::arg("labels") = py::none(), py::arg("flierprops") = py::none(),
      py::arg("medianprops") = py::none(), py::arg("meanprops") = py::none(), py::arg("capprops") = py::none(),
      py::arg("whiskerprops") = py::none(), py::arg("manage_ticks") = true, py::arg("autorange") = false,
      py::arg("zorder") = py::none(), py::doc(kBoxplotDoc));

  // Doane's rule: the Sturges count corrected by the skewness of the column.
  m.def(
      "__doane",
      [](py::object x, py::object ptp) -> py::object {
        const double n = dbl(vk::builtin("len")(x));
        const double sg = checked_sqrt((n - 2.0) * 6.0 / (n + 1.0) / (n + 3.0));
        double bins = 1 + checked_log2(n);
        const double g1 = dbl(x.attr("skew")());
        bins += std::log2(1 + std::fabs(g1) / sg);
        return ptp / flt(bins);
      },
      py::arg("x"), py::arg("ptp"));

  // The Freedman-Diaconis rule: twice the interquartile range over the cube root of n.
  m.def(
      "__fd",
      [](py::object x) -> py::object {
        py::object n = vk::builtin("len")(x);
        py::list fractions;
        fractions.append(0.25);
        fractions.append(0.75);
        py::object pct = x.attr("_percentile_query")(fractions, n);
        py::object q3 = key(pct, "75%"), q1 = key(pct, "25%");
        return flt(2.0) * (q3 - q1) / flt(std::pow(dbl(n), kThird));
      },
      py::arg("x"));

  m.def(
      "hist",
      [m](py::object x, py::object bins, py::object range, py::object density, py::object weights,
          py::object cumulative, py::object bottom, py::object align, py::object orientation, py::object rwidth,
          py::object log, py::object color, py::object label, py::kwargs kwargs) -> py::object {
        Hist h{x, bins, range, density, weights, cumulative, bottom, align, orientation, rwidth, log, color,
               label, kwargs};
        check_hist_args(m, h);
        bin_bounds(m, h);
        rows_to_bin(h);
        py::object count = vk::builtin("len")(h.x);
        if (count.equal(py::int_(0))) vk::raise(PyExc_ValueError, "'x' contains no real values within the bins");
        if (h.bins_str) h.bins = bins_by_rule(m, h, count);
        py::object n = bin_counts(m, h);
        return draw_bars(m, h, n);
      },
      py::arg("x"), py::arg("bins") = py::none(), py::arg("range") = py::none(), py::arg("density") = false,
      py::arg("weights") = py::none(), py::arg("cumulative") = false, py::arg("bottom") = py::none(),
      py::arg("align") = "mid", py::arg("orientation") = "vertical", py::arg("rwidth") = py::none(),
      py::arg("log") = false, py::arg("color") = py::none(), py::arg("label") = py::none(), py::doc(kHistDoc));

  vk::python_signatures(m);
}
