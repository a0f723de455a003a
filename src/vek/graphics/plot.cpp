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

// `a op b` as Python evaluates it, result kept as an object (a proxy comparison yields a
// predicate proxy, not a truth value).
py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
bool lt(py::handle a, py::handle b) { return vk::truth(compare(a, b, Py_LT)); }
bool gt(py::handle a, py::handle b) { return vk::truth(compare(a, b, Py_GT)); }
bool eq(py::handle a, py::handle b) { return vk::truth(compare(a, b, Py_EQ)); }
bool ne(py::handle a, py::handle b) { return vk::truth(compare(a, b, Py_NE)); }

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

// The items of an unpacking `a, b, ... = value` of `n` names, with the interpreter's error.
std::vector<py::object> unpack(py::handle value, size_t n) {
  std::vector<py::object> out;
  for (py::handle v : value) {
    if (out.size() == n)
      vk::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    out.push_back(py::reinterpret_borrow<py::object>(v));
  }
  if (out.size() < n)
    vk::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(out.size()) + ")");
  return out;
}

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
    if (!gt(w.whis, py::int_(0))) return q1_of(pcnt);
    py::object q1 = q1_of(pcnt);
    lo_lim = q1 - (q3_of(pcnt) - q1) * w.whis;
  } else {
    if (w.lo_label == "quartile") return q1_of(pcnt);
    lo_lim = key(pcnt, w.lo_label.c_str());
  }
  if (eq(lo_lim, flt(-INFINITY))) return lo_lim;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  py::object res = e[compare(e, lo_lim, Py_GE)].attr("min")();
  py::object q1 = q1_of(pcnt);
  return lt(res, q1) ? res : q1;
}

py::object whisker_hi(const Whiskers& w, py::handle pcnt, py::handle elem) {
  py::object hi_lim;
  if (w.kind == Whiskers::kIQR) {
    if (!gt(w.whis, py::int_(0))) return q3_of(pcnt);
    py::object q3 = q3_of(pcnt);
    hi_lim = q3 + (q3 - q1_of(pcnt)) * w.whis;
  } else {
    if (w.hi_label == "quartile") return q3_of(pcnt);
    hi_lim = key(pcnt, w.hi_label.c_str());
  }
  if (eq(hi_lim, flt(INFINITY))) return hi_lim;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  py::object res = e[compare(e, hi_lim, Py_LE)].attr("max")();
  py::object q3 = q3_of(pcnt);
  return gt(res, q3) ? res : q3;
}

// The values of `elem` strictly below `whislo`, then those strictly above `whishi`; an
// infinite end skips its side without a query.
py::list gen_fliers(py::handle whislo, py::handle whishi, py::handle elem) {
  py::list result;
  py::object e = py::reinterpret_borrow<py::object>(elem);
  if (gt(whislo, flt(-INFINITY))) result.attr("extend")(e[compare(e, whislo, Py_LT)].attr("pull")());
  if (lt(whishi, flt(INFINITY))) result.attr("extend")(e[compare(e, whishi, Py_GT)].attr("pull")());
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
    "that matplotlib's settings supply is read from them.\n\n"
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
    "Other arguments are those of matplotlib.pyplot.hist.\n\n"
    "Returns\n-------\n"
    "n : the values of the bins (numpy array)\n"
    "bins : the k + 1 bin edges (numpy array)\n"
    "patches : the bar rectangles";

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Box plots and histograms of column proxies, with statistics computed in the database.";
  // docstrings are the texts given, without a generated signature line
  py::options options;
  options.disable_function_signatures();

  m.attr("math") = vk::mod("math");
  m.attr("np") = vk::mod("numpy");
  m.attr("matplotlib") = vk::mod("matplotlib");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("__rcParams__") = m.attr("matplotlib").attr("rcParams");
  m.attr("DataFrame") = vk::import_from("vek.core.frame", "DataFrame");
  m.attr("Float") = vk::import_from("vek.core.float", "Float");

  // ================================================================ boxplot
  m.def(
      "boxplot",
      [m](py::object x, py::object notch, py::object sym, py::object vert, py::object whis,
          py::object positions, py::object widths, py::object patch_artist, py::object usermedians,
          py::object conf_intervals, py::object meanline, py::object showmeans, py::object showcaps,
          py::object showbox, py::object showfliers, py::object boxprops, py::object labels,
          py::object flierprops, py::object medianprops, py::object meanprops, py::object capprops,
          py::object whiskerprops, py::object manage_ticks, py::object autorange,
          py::object zorder) -> py::object {
        py::object rc = m.attr("__rcParams__");
        py::object np = m.attr("np");
        py::object Float = m.attr("Float");

        // ---- settings for the switches left as None
        struct Switch { py::object* arg; const char* key; };
        for (const Switch& s : {Switch{&whis, "boxplot.whiskers"}, Switch{&notch, "boxplot.notch"},
                                Switch{&vert, "boxplot.vertical"}, Switch{&patch_artist, "boxplot.patchartist"},
                                Switch{&meanline, "boxplot.meanline"}, Switch{&showmeans, "boxplot.showmeans"},
                                Switch{&showcaps, "boxplot.showcaps"}, Switch{&showbox, "boxplot.showbox"},
                                Switch{&showfliers, "boxplot.showfliers"}}) {
          if (s.arg->is_none()) *s.arg = rc[py::str(s.key)];
        }

        // ---- style dictionaries
        const std::vector<const char*> flier_props = {"color", "marker", "markerfacecolor", "markeredgecolor",
                                                      "markersize", "linestyle", "linewidth"};
        const std::vector<const char*> default_props = {"color", "linewidth", "linestyle"};
        boxprops = update_dict(rc, boxprops, "boxprops", default_props);
        whiskerprops = update_dict(rc, whiskerprops, "whiskerprops", default_props);
        capprops = update_dict(rc, capprops, "capprops", default_props);
        medianprops = update_dict(rc, medianprops, "medianprops", default_props);
        meanprops = update_dict(rc, meanprops, "meanprops", default_props);
        flierprops = update_dict(rc, flierprops, "flierprops", flier_props);

        // ---- filled boxes draw their outline with the line colour
        if (vk::truth(patch_artist)) {
          boxprops[py::str("linestyle")] = py::str("solid");
          boxprops[py::str("edgecolor")] = boxprops.attr("pop")("color");
        }

        // ---- what the whiskers reach, and the aggregates that takes
        py::list percentiles;
        for (double p : {0.25, 0.5, 0.75}) percentiles.append(p);
        py::list aggs;
        Whiskers w;
        const bool words = vk::isinstance(whis, vk::builtin("str"));
        if (words) {
          bool known = false;
          for (const char* word : {"range", "limit", "limits", "min/max"}) known = known || whis.equal(py::str(word));
          if (!known) vk::raise(PyExc_ValueError, "'whis' must be a float, valid string or a list of percentiles");
          aggs.append("max");
          aggs.append("min");
        } else {
          if (vk::truth(autorange)) {
            aggs.append("max");
            aggs.append("min");
          }
          w.whis = whis;
          if (vk::isinstance(whis, py::make_tuple(vk::builtin("float"), vk::builtin("int")))) {
            w.kind = Whiskers::kIQR;
          } else {
            w.kind = Whiskers::kPercentile;
            py::object lo = item(whis, 0), hi = item(whis, 1);
            py::int_ zero(0), hundred(100);
            if (lt(lo, zero) || gt(lo, hundred) || lt(hi, zero) || gt(hi, hundred))
              vk::raise(PyExc_ValueError, "Percentiles must in the range [0, 100]");
            w.lo_label = "quartile";
            w.hi_label = "quartile";
            if (lt(lo, py::int_(25))) {
              percentiles.append(lo / py::int_(100));
              w.lo_label = percentile_label(lo);
            }
            if (gt(hi, py::int_(75))) {
              percentiles.append(hi / py::int_(100));
              w.hi_label = percentile_label(hi);
            }
          }
        }
        if (vk::truth(showmeans)) aggs.append("mean");

        // ---- the columns
        bool frame_road = false;
        py::list cols;
        if (vk::isinstance(x, m.attr("DataFrame"))) {
          frame_road = true;
          x.attr("_check_all_float")();
          if (py::len(aggs) > 0) {
            // all aggregates of all columns in one query; entry i holds column i's values
            py::object raw_aggs = x.attr("_agg")(aggs);
            if (!vk::isinstance(raw_aggs, vk::modattr("pandas", "Series")))
              // one column and one aggregate: the query's single value
              raw_aggs = vk::modattr("pandas", "Series")(vk::L1(raw_aggs),
                                                         "index"_a = vk::L1(item(key(x.attr("_desc"), "name"), 0)));
            py::object n = item(x.attr("shape"), 1);
            py::list per_col;
            for (py::ssize_t i = 0; i < n.cast<py::ssize_t>(); ++i)
              per_col.append(raw_aggs.attr("iloc")[py::slice(py::int_(i), py::none(), n)]);
            aggs = per_col;
          }
          py::object n = item(x.attr("shape"), 1);
          for (py::ssize_t i = 0; i < n.cast<py::ssize_t>(); ++i)
            cols.append(x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))]);
        } else if (vk::isinstance(x, Float)) {
          cols.append(x);
        } else {
          const char* msg = "'x' must be type vek.DataFrame, vek.Float, or a sequence of the latter.";
          // one pass over the sequence: an iterator is read once
          bool ok = true;
          try {
            for (py::handle e : x) {
              if (!py::type::of(e).is(Float)) {
                ok = false;
                break;
              }
              cols.append(e);
            }
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_in_handler(PyExc_TypeError, msg, e.value());
          }
          if (!ok) vk::raise(PyExc_TypeError, msg);
        }
        const py::ssize_t ncol = py::len(cols);

        // ---- per-column aggregates (a frame had them from one query)
        if (!frame_road && py::len(aggs) > 0) {
          py::list per_col;
          for (py::handle e : cols) per_col.append(e.attr("_agg")(aggs));
          aggs = per_col;
        }

        // ---- the rows with values
        py::list valid;
        for (py::handle e : cols) valid.append(e.attr("dropna")());
        cols = valid;

        if (!conf_intervals.is_none()) {
          py::ssize_t n_ci;
          try {
            n_ci = item(np.attr("shape")(conf_intervals), 0).cast<py::ssize_t>();
          } catch (py::error_already_set& e) {
            // numpy refuses the shape of a ragged list such as [None, [1, 2]]: count entries
            if (!e.matches(PyExc_ValueError)) throw;
            n_ci = py::len(conf_intervals);
          }
          if (n_ci != ncol) vk::raise(PyExc_ValueError, "Length of 'conf_intervals' must equal number of columns in 'x'");
          for (py::handle ci : conf_intervals)
            if (!ci.is_none() && py::len(ci) != 2)
              vk::raise(PyExc_ValueError, "each confidence interval must have two values");
        }

        py::list counts, percentiles_dat, bxpstats;
        for (py::handle e : cols) counts.append(item(e.attr("shape"), 0));
        for (py::ssize_t i = 0; i < ncol; ++i)
          percentiles_dat.append(cols[i].attr("_percentile_query")(percentiles, counts[i]));
        for (py::handle pcnt : percentiles_dat) {
          py::dict rec;
          rec["q1"] = key(pcnt, "25%");
          rec["q3"] = key(pcnt, "75%");
          rec["med"] = key(pcnt, "50%");
          bxpstats.append(rec);
        }

        // ---- whisker ends
        for (py::ssize_t i = 0; i < ncol; ++i) {
          py::object rec = bxpstats[i], pcnt = percentiles_dat[i], elem = cols[i];
          bool extremes = words;
          if (!words && vk::truth(autorange))
            extremes = eq(key(pcnt, "75%") - key(pcnt, "25%"), py::int_(0));
          if (extremes) {
            rec["whislo"] = agg_value(aggs[i], "min");
            rec["whishi"] = agg_value(aggs[i], "max");
          } else {
            rec["whislo"] = whisker_lo(w, pcnt, elem);
            rec["whishi"] = whisker_hi(w, pcnt, elem);
          }
        }

        // ---- labels
        if (labels.is_none()) {
          py::list names;
          for (py::handle e : cols) names.append(name_of(e));
          labels = names;
        } else {
          if (static_cast<py::ssize_t>(py::len(labels)) != ncol)
            vk::raise(PyExc_ValueError, "Length of 'labels' must equal number of columns in 'x'");
          py::list given;
          py::ssize_t i = 0;
          for (py::handle l : labels) {
            given.append(l.is_none() ? name_of(cols[i]) : py::reinterpret_borrow<py::object>(l));
            ++i;
          }
          labels = given;
        }
        for (py::ssize_t i = 0; i < ncol; ++i)
          if (!item(labels, i).is_none()) bxpstats[i]["label"] = item(labels, i);

        // ---- means
        if (vk::truth(showmeans)) {
          const bool with_extremes = words || vk::truth(autorange);
          for (py::ssize_t i = 0; i < ncol; ++i)
            bxpstats[i]["mean"] = with_extremes ? agg_value(aggs[i], "mean") : py::object(aggs[i]);
        }

        // ---- notches
        if (vk::truth(notch)) {
          for (py::ssize_t i = 0; i < ncol; ++i) {
            py::object pcnt = percentiles_dat[i];
            py::object n = counts[i];
            // a column without values has no interval: NaN, not a division by zero
            py::object ext = n.equal(py::int_(0))
                                 ? flt(kNaN)
                                 : (flt(1.57) * (key(pcnt, "75%") - key(pcnt, "25%"))) /
                                       m.attr("math").attr("sqrt")(n);
            py::object rec = bxpstats[i];
            py::object med = rec["med"];
            rec["cilo"] = med - ext;
            rec["cihi"] = med + ext;
          }
          if (!conf_intervals.is_none()) {
            py::ssize_t i = 0;
            for (py::handle ci : conf_intervals) {
              py::object rec = bxpstats[i++];
              if (ci.is_none()) continue;
              if (!item(ci, 0).is_none()) rec["cilo"] = item(ci, 0);
              if (!item(ci, 1).is_none()) rec["cihi"] = item(ci, 1);
            }
          }
        }

        // ---- caller medians
        if (!usermedians.is_none()) {
          if (static_cast<py::ssize_t>(py::len(np.attr("ravel")(usermedians))) != ncol ||
              item(np.attr("shape")(usermedians), 0).cast<py::ssize_t>() != ncol)
            vk::raise(PyExc_ValueError, "Length of 'usermedians' must equal number of columns in 'x'");
          py::ssize_t i = 0;
          for (py::handle med : usermedians) {
            if (!med.is_none()) bxpstats[i]["med"] = med;
            ++i;
          }
        }

        // ---- outliers
        if (vk::truth(showfliers)) showfliers = compare(sym, py::str(""), Py_NE);
        if (vk::truth(showfliers)) {
          for (py::ssize_t i = 0; i < ncol; ++i) {
            py::object rec = bxpstats[i];
            rec["fliers"] = gen_fliers(rec["whislo"], rec["whishi"], cols[i]);
          }
          if (!sym.is_none()) {
            std::vector<py::object> fmt = unpack(vk::modattr("matplotlib.axes._base", "_process_plot_format")(sym), 3);
            py::object marker = fmt[1], color = fmt[2];
            if (!marker.is_none()) flierprops[py::str("marker")] = marker;
            if (!color.is_none()) {
              flierprops[py::str("color")] = color;
              flierprops[py::str("markerfacecolor")] = color;
              flierprops[py::str("markeredgecolor")] = color;
            }
          }
        }

        // ---- drawing; the orientation is given by name (matplotlib warns on `vert`)
        py::object ax = m.attr("plt").attr("gca")();
        py::object drawn = ax.attr("bxp")(
            bxpstats, "positions"_a = positions, "widths"_a = widths,
            "orientation"_a = vk::truth(vert) ? "vertical" : "horizontal", "patch_artist"_a = patch_artist,
            "shownotches"_a = notch, "showmeans"_a = showmeans, "showcaps"_a = showcaps, "showbox"_a = showbox,
            "boxprops"_a = boxprops, "flierprops"_a = flierprops, "medianprops"_a = medianprops,
            "meanprops"_a = meanprops, "meanline"_a = meanline, "showfliers"_a = showfliers,
            "capprops"_a = capprops, "whiskerprops"_a = whiskerprops, "manage_ticks"_a = manage_ticks,
            "zorder"_a = zorder);
        return py::make_tuple(ax, drawn);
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

  // ================================================================ bin-width rules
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

  // ================================================================ hist
  m.def(
      "hist",
      [m](py::object x, py::object bins, py::object range, py::object density, py::object weights,
          py::object cumulative, py::object bottom, py::object align, py::object orientation, py::object rwidth,
          py::object log, py::object color, py::object label, py::kwargs kwargs) -> py::object {
        py::object np = m.attr("np");
        py::object Float = m.attr("Float");
        py::object bin_range = range;
        if (bins.is_none()) bins = m.attr("__rcParams__")[py::str("hist.bins")];

        if (!orientation.equal(py::str("horizontal")) && !orientation.equal(py::str("vertical")))
          vk::raise(PyExc_ValueError, "orientation '" + vk::text(orientation) + "' is not recognized.");
        if (!align.equal(py::str("left")) && !align.equal(py::str("mid")) && !align.equal(py::str("right")))
          vk::raise(PyExc_ValueError, "align '" + vk::text(align) + "' is not recognized.");
        if (vk::isinstance(bins, vk::builtin("float")))
          vk::raise(PyExc_ValueError, "'bins' must be a str, int, or sequence of numbers");
        if (!vk::isinstance(x, Float)) vk::raise(PyExc_TypeError, "'x' must be a vek.Float");
        const bool bins_str = vk::isinstance(bins, vk::builtin("str"));
        const bool bins_int = vk::isinstance(bins, vk::builtin("int"));
        if (!weights.is_none()) {
          if (!vk::isinstance(weights, Float)) vk::raise(PyExc_TypeError, "'weights' must be a vek.Float");
          if (bins_str)
            vk::raise(PyExc_TypeError, "Automated estimation of the number of bins is not supported for weighted data");
        }

        // ---- the bounds of the bins
        py::list max_min;
        max_min.append("max");
        max_min.append("min");
        py::object extrema = py::none(), mn, mx;
        if (bins_int || bins_str) {
          if (bin_range.is_none()) {
            extrema = x.attr("_agg")(max_min);
            mn = key(extrema, "min");
            mx = key(extrema, "max");
            // a column without values has no extremes
            if (mn.is_none()) mn = flt(kNaN);
            if (mx.is_none()) mx = flt(kNaN);
          } else {
            py::list as_float;
            for (py::handle b : bin_range) as_float.append(py::reinterpret_borrow<py::object>(b) + flt(0.0));
            std::vector<py::object> bounds = unpack(as_float, 2);
            mn = bounds[0];
            mx = bounds[1];
            if (gt(mn, mx)) vk::raise(PyExc_ValueError, "max must be larger than min in range parameter.");
          }
          // equal bounds (a given range or constant data) make one unit-wide range around them
          if (eq(mn, mx)) {
            mn = mn - flt(0.5);
            mx = mx + flt(0.5);
          }
        } else {
          mn = item(bins, 0);
          mx = item(bins, -1);
        }
        py::object isinf = m.attr("math").attr("isinf");
        if (vk::truth(isinf(mn)) || vk::truth(isinf(mx))) vk::raise(PyExc_ValueError, "data must have a finite range");

        // ---- the rows to bin
        const bool range_filter = vk::truth(bin_range) || !(bins_int || bins_str);
        if (weights.is_none()) {
          x = x.attr("dropna")();
          if (range_filter) {
            x = x[compare(x, mn, Py_GE)];
            x = x[compare(x, mx, Py_LE)];
          }
        } else {
          py::object tab = x.attr("concat")(weights, "auto_name"_a = true).attr("dropna")("subset"_a = name_of(x));
          py::slice all = py::slice(py::none(), py::none(), py::none());
          if (range_filter) {
            tab = tab[py::make_tuple(compare(tab[py::make_tuple(all, 0)], mx, Py_LE), all)];
            tab = tab[py::make_tuple(compare(tab[py::make_tuple(all, 0)], mn, Py_GE), all)];
          }
          x = tab[py::make_tuple(all, 0)];
          weights = tab[py::make_tuple(all, 1)];
        }
        py::object count = vk::builtin("len")(x);
        if (count.equal(py::int_(0))) vk::raise(PyExc_ValueError, "'x' contains no real values within the bins");

        // ---- a named rule gives the bin width
        if (bins_str) {
          const std::string rule = vk::text(bins);
          const bool takes_ptp =
              rule == "sqrt" || rule == "rice" || rule == "sturges" || rule == "doane" || rule == "auto";
          const bool width_only = rule == "scott" || rule == "fd";
          if (!takes_ptp && !width_only)
            vk::raise(PyExc_ValueError, vk::text(bins) + " is not a valid estimator for bins");
          const double n = dbl(count);
          auto sturges = [&](py::object ptp) { return ptp / flt(checked_log2(n) + 1); };
          py::object width;
          if (takes_ptp) {
            if (!bin_range.is_none()) extrema = x.attr("_agg")(max_min);
            py::object ptp = key(extrema, "max") - key(extrema, "min");
            if (rule == "sqrt") {
              width = ptp / flt(std::sqrt(n));
            } else if (rule == "rice") {
              width = ptp / flt(2.0 * std::pow(n, kThird));
            } else if (rule == "sturges") {
              width = sturges(ptp);
            } else if (rule == "doane") {
              // the skewness correction needs three values; fewer make one bin
              width = n < 3 ? flt(0.0) : m.attr("__doane")(x, ptp);
            } else {
              py::object by_count = sturges(ptp);
              py::object by_spread = m.attr("__fd")(x);
              // coinciding quartiles give no width by spread: the count rule decides
              width = (lt(by_count, by_spread) || eq(by_spread, py::int_(0))) ? by_count : by_spread;
            }
          } else if (rule == "fd") {
            width = m.attr("__fd")(x);
          } else {
            py::object sigma = x.attr("std")();
            width = sigma * flt(std::pow(24 * std::sqrt(M_PI) / n, kThird));
          }
          // no positive width (constant data, coinciding quartiles): one bin
          const double wd = dbl(width);
          bins = wd > 0 ? m.attr("math").attr("ceil")((mx - mn) / width) : py::object(py::int_(1));
        }

        // ---- bucket numbers, computed in the database
        py::object break_name = S("Bin(") + py::str(name_of(x)) + S(")");
        py::object breaks;
        if (vk::isinstance(bins, vk::builtin("int"))) {
          py::object ut = vk::mod("vek.core.util");
          std::string sql = "width_bucket(" + vk::text(item(x.attr("_sqlValue"), 0)) + ", " +
                            vk::text(ut.attr("_to_query_string")(mn)) + ", " +
                            vk::text(ut.attr("_to_query_string")(mx)) + ", " +
                            vk::text(vk::builtin("format")(bins, "d")) + ")";
          py::dict desc("name"_a = vk::L1(break_name), "type"_a = vk::L1(S("NUMBER")));
          breaks = x.attr("_new")("dtype"_a = Float, "sqlValue"_a = vk::L1(py::str(sql)), "desc"_a = desc);
          bins = np.attr("linspace")(mn, mx, bins + py::int_(1));
        } else {
          std::vector<py::object> cut = unpack(
              x.attr("cut")(bins, "labels"_a = false, "right"_a = false, "retbins"_a = true), 2);
          breaks = cut[0] + py::int_(1);
          bins = cut[1];
        }

        // ---- counts (or weight sums) per bucket, in the database
        py::object bin_values;
        if (weights.is_none()) {
          bin_values = m.attr("DataFrame")(breaks).attr("crosstab")(break_name, "normalize"_a = density);
        } else {
          bin_values = breaks.attr("concat")(weights, "auto_name"_a = true)
                           .attr("crosstab")(break_name, "values"_a = name_of(weights),
                                             "aggfunc"_a = vk::builtin("sum"), "normalize"_a = density);
        }
        bin_values = bin_values.attr("sort_values")(break_name).attr("pull")();

        // ---- the values on the upper bound belong to the last bin
        const py::ssize_t nedges = py::len(bins);
        py::object iloc = bin_values.attr("iloc");
        py::object last_break = iloc[py::make_tuple(-1, 0)];
        if (gt(item(bins, -1), mx)) {
          bins[py::int_(-1)] = mx;
        } else if (vk::truth(vk::modattr("pandas", "isna")(last_break)) || eq(last_break, py::int_(nedges))) {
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
        // empty buckets count 0
        py::object n = bin_values.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]
                           .attr("fillna")(0)
                           .attr("values");
        py::object width = np.attr("diff")(bins);

        if (vk::truth(density) && !vk::truth(cumulative)) {
          n = n / width;
        } else if (vk::truth(cumulative)) {
          py::slice slc = lt(cumulative, py::int_(0)) ? py::slice(py::none(), py::none(), py::int_(-1))
                                                      : py::slice(py::none(), py::none(), py::none());
          n = np.attr("cumsum")(n[slc]);
          if (vk::truth(density)) n = n / item(n, -1);
          n = n[slc];
        }
        if (!rwidth.is_none())
          width = width * vk::builtin("max")(vk::builtin("min")(rwidth, 1), 0);

        py::object lefts = bins[py::slice(py::none(), py::int_(-1), py::none())];
        py::object rights = bins[py::slice(py::int_(1), py::none(), py::none())];
        py::object positions;
        if (align.equal(py::str("mid"))) positions = (lefts + rights) / py::int_(2);
        else if (align.equal(py::str("left"))) positions = lefts;
        else positions = rights;

        py::object plt = m.attr("plt");
        py::object draw = orientation.equal(py::str("vertical")) ? plt.attr("bar") : plt.attr("barh");
        py::object patches = draw(positions, n, width, bottom, "align"_a = "center", "log"_a = log, "color"_a = color);
        bool first = true;
        for (py::handle p : patches) {
          p.attr("update")(kwargs);
          if (!label.is_none()) p.attr("set_label")(first ? py::str(label) : py::str("_nolegend_"));
          first = false;
        }
        return py::make_tuple(n, bins, patches);
      },
      py::arg("x"), py::arg("bins") = py::none(), py::arg("range") = py::none(), py::arg("density") = false,
      py::arg("weights") = py::none(), py::arg("cumulative") = false, py::arg("bottom") = py::none(),
      py::arg("align") = "mid", py::arg("orientation") = "vertical", py::arg("rwidth") = py::none(),
      py::arg("log") = false, py::arg("color") = py::none(), py::arg("label") = py::none(), py::doc(kHistDoc));

  vk::python_signatures(m);
}
