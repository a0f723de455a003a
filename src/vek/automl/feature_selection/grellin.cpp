// Feature rankings: the ids of a dataset's features ordered by the scores of one ranking
// method, with a read cursor, and three rankings that aggregate several others (average of
// normalised scores, positional majority vote, consensus position).
#include "vek.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Turns one score per feature into a best-first list of (feature id, score) pairs and lets callers
// walk it with a cursor. An aggregation reads the pair lists of finished rankings, reduces them to
// one value per feature id and hands these to the base constructor, which sorts them like the
// scores of a simple ranking. Reading and prefix calls share the cursor `previous_id`, the index
// of the pair handed out last, so their order matters; the aggregations read `ranking` directly
// and leave the cursors alone.
constexpr const char* kName = "vek.automl.feature_selection.grellin";

py::object logger(const py::module_& m) { return m.attr("log").attr("getLogger")(py::str(kName)); }

py::list ranking_of(py::handle self) { return self.attr("ranking"); }

[[noreturn]] void index_error() { vk::raise(PyExc_IndexError, "list index out of range"); }

// The ids of each ranking in its current order.
std::vector<std::vector<long long>> id_lists(py::handle ranking_list) {
  std::vector<std::vector<long long>> out;
  for (auto r : py::iter(ranking_list)) {
    std::vector<long long> ids;
    for (auto pair : py::iter(r.attr("ranking"))) ids.push_back(vk::to_int(pair[py::int_(0)]).cast<long long>());
    out.push_back(std::move(ids));
  }
  return out;
}

// Values n, n-1, ..., 1 by pick order, as floats in ascending id order.
py::list pick_values(const std::vector<long long>& order, std::size_t n) {
  // The base constructor sorts by score, so a pick order must be encoded as falling values. With
  // order {2, 0, 1} and n = 3, feature 2 gets 3, feature 0 gets 2 and feature 1 gets 1; the result
  // [2, 1, 3] sorts back to 2, 0, 1. An id that was not picked keeps 0 and lands at the end.
  std::vector<double> v(n, 0.0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const long long id = order[k];
    if (id < 0 || static_cast<std::size_t>(id) >= n) index_error();
    v[static_cast<std::size_t>(id)] = static_cast<double>(n - k);
  }
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

double now(const py::module_& m) { return m.attr("time").attr("time")().cast<double>(); }

// The base construction of an aggregation: named after its class, timed from `start`.
void construct(const py::module_& m, py::handle self, py::object values, double start) {
  py::object elapsed = py::float_(m.attr("time").attr("time")().cast<double>() - start);
  // The class name becomes the ranking's name and thus its `str()`, which other modules use as a
  // key, for example "AVGRanking".
  m.attr("FeatureRanking").attr("__init__")(self, vk::builtin("type")(self).attr("__name__"), values, elapsed);
}

}  // namespace

VEK_MODULE(m) {
  m.attr("time") = vk::mod("time");
  m.attr("np") = vk::mod("numpy");
  m.attr("log") = vk::mod("vek.automl.utils.log");

  vk::Class fr(m, "FeatureRanking", py::tuple(),
               "The (feature id, score) pairs of one ranking method, best first, with the method's "
               "name and run time and a read cursor.");
  fr.def("__init__", [m](py::object self, py::object name, py::object values, py::object runtime) {
    // -1 stands for "before the first pair", because `get_next` advances before it reads.
    self.attr("previous_id") = py::int_(-1);
    self.attr("name") = name;
    self.attr("runtime") = runtime;
    py::object np = m.attr("np");
    py::list raw;
    for (auto v : py::iter(values)) raw.append(v.is_none() ? py::object(np.attr("nan")) : py::reinterpret_borrow<py::object>(v));
    py::object arr = np.attr("array")(raw);
    py::object inf = py::float_(INFINITY);
    const long long n_nan = vk::to_int(np.attr("isnan")(arr).attr("sum")()).cast<long long>();
    const long long n_inf = vk::to_int((arr.attr("__eq__")(inf)).attr("sum")()).cast<long long>();
    if (n_nan > 0 || n_inf > 0) {
      logger(m).attr("info")(py::str("{0} - applying nan({1}) or inf ({2}) processing").format(name, n_nan, n_inf));
      // NaN becomes 0 before the maximum is taken, since comparisons with NaN would make that
      // maximum unreliable. Then +inf becomes 100000 times the largest finite score: [inf, 2, nan]
      // turns into [200000, 2, 0]. If no finite score remains, `max` raises ValueError.
      arr = np.attr("where")(np.attr("isnan")(arr), 0, arr);
      py::list finite;
      for (auto v : py::iter(arr))
        if (!vk::eq(v, inf)) finite.append(v);
      py::object big = vk::builtin("max")(finite) * py::int_(100000);
      arr = np.attr("where")(arr.attr("__eq__")(inf), big, arr);
    }
    // Scores rank by magnitude, so -3 comes before 2.
    arr = np.attr("abs")(arr);
    logger(m).attr("debug")(py::str("(RS) {0} Ranking Scores {1}").format(name, arr));
    py::list items = vk::list_copy(arr);
    std::vector<double> key;
    for (auto v : items) key.push_back(vk::to_float(v).cast<double>());
    std::vector<std::size_t> order(key.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps equal scores in ascending id order, which makes the ranking
    // reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] > key[b]; });
    py::list ranking;
    // The id is the position in `values`, so callers must pass the scores in the dataset's column
    // order.
    for (std::size_t i : order) ranking.append(py::make_tuple(py::int_(i), items[i]));
    self.attr("ranking") = ranking;
  }, py::arg("name"), py::arg("values"), py::arg("runtime"));

  fr.def("get_next", [](py::object self) {
    // The cursor is stored before the read, so a call past the end raises IndexError with the
    // cursor already moved on.
    py::int_ next = vk::to_int(self.attr("previous_id")) + py::int_(1);
    self.attr("previous_id") = next;
    return ranking_of(self).attr("__getitem__")(next);
  });
  fr.def("reset_counter", [](py::object self) { self.attr("previous_id") = py::int_(-1); });
  fr.def("prioritize_min_features", [](py::object self, py::object x) {
    vk::check(py::isinstance<py::list>(x), "Expecting list of minimum features");
    // A stable partition: both groups keep their ranking order, and the order of `x` plays no
    // part. Scores may therefore no longer fall along the list. The returned count serves the
    // caller as the minimum prefix length.
    py::list front, rest;
    for (auto pair : ranking_of(self)) {
      if (vk::truth(x.attr("__contains__")(pair[py::int_(0)]))) front.append(pair);
      else rest.append(pair);
    }
    self.attr("ranking") = front + rest;
    return py::int_(py::len(x));
  }, py::arg("x"));
  fr.def("get_first_x", [](py::object self, py::object x) {
    py::list ranking = ranking_of(self);
    const long long n = static_cast<long long>(py::len(ranking));
    long long k = vk::to_int(x).cast<long long>();
    k = std::max(0LL, std::min(k, n));
    // Leaves the cursor on the last id returned, so `get_next` continues right behind the prefix:
    // after a request for 3 it is 2 and the next pair is index 3. A request for 0 or less puts it
    // back to -1.
    self.attr("previous_id") = py::int_(k - 1);
    py::list ids;
    for (long long i = 0; i < k; ++i) ids.append(ranking[static_cast<std::size_t>(i)][py::int_(0)]);
    return ids;
  }, py::arg("x"));
  fr.def("get_all_values", [](py::object self) {
    py::list out;
    for (auto pair : ranking_of(self)) out.append(pair[py::int_(1)]);
    return out;
  });
  fr.def("get_all_IDs", [](py::object self) {
    py::list out;
    for (auto pair : ranking_of(self)) out.append(pair[py::int_(0)]);
    return out;
  });
  fr.def("__repr__", [](py::object self) { return py::str("{0}").format(self.attr("name")); });
  fr.def("__str__", [](py::object self) { return py::str("{0}").format(self.attr("name")); });
  m.attr("FeatureRanking") = fr.obj();

  vk::Class avg(m, "AVGRanking", py::make_tuple(fr.obj()),
                "Sum over the rankings of each feature's score divided by its ranking's total.");
  avg.def("__init__", [m](py::object self, py::object ranking_list) {
    const double start = now(m);
    py::list rankings = vk::list_copy(ranking_list);
    vk::check(py::len(rankings) > 0);
    std::vector<py::object> values;
    py::object by_id = vk::modattr("operator", "itemgetter")(0);
    for (auto r : rankings) {
      // Sorting by id lines the rankings up, so index i means the same feature in each of them.
      py::list data = vk::builtin("sorted")(r.attr("ranking"), "key"_a = by_id);
      py::object total = py::int_(0);
      for (auto pair : data) total = total + pair[py::int_(1)];
      // A ranking whose scores are all 0 has no total to divide by and contributes nothing.
      // Otherwise [3, 1] adds 0.75 and 0.25, which gives each ranking the same weight whatever its
      // scale.
      if (vk::eq(total, py::int_(0))) continue;
      for (std::size_t i = 0; i < py::len(data); ++i) {
        if (values.size() <= i) values.push_back(py::int_(0));
        values[i] = values[i] + py::object(data[i][py::int_(1)]) / total;
      }
    }
    py::list out;
    if (values.empty()) {
      // No ranking had a usable total: all features get 0 and end up in id order.
      for (std::size_t i = 0; i < py::len(rankings[0].attr("get_all_IDs")()); ++i) out.append(py::int_(0));
    } else {
      for (auto& v : values) out.append(v);
    }
    construct(m, self, out, start);
  }, py::arg("ranking_list"));
  m.attr("AVGRanking") = avg.obj();

  vk::Class maj(m, "MajorityRanking", py::make_tuple(fr.obj()),
                "Features in the order of positional majority votes over the rankings.");
  maj.def("__init__", [m](py::object self, py::object ranking_list) {
    const double start = now(m);
    auto lists = id_lists(ranking_list);
    if (lists.empty()) index_error();
    const std::size_t n = lists[0].size();
    const double R = static_cast<double>(lists.size());
    std::vector<double> counter(n, 0.0);
    std::vector<long long> order;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& l : lists) {
        if (i >= l.size()) index_error();
        const long long id = l[i];
        if (id < -static_cast<long long>(n) || id >= static_cast<long long>(n)) index_error();
        // Votes accumulate over the positions, so a feature listed early but not yet picked keeps
        // its votes. A negative id counts from the end, as a Python index does.
        counter[static_cast<std::size_t>(id < 0 ? id + static_cast<long long>(n) : id)] += 1;
      }
      std::size_t best = 0;
      for (std::size_t j = 1; j < n; ++j)
        if (counter[j] > counter[best]) best = j;
      order.push_back(static_cast<long long>(best));
      // A ranking that lists each id once can give a picked feature at most R more votes in total,
      // so it stays at or below -R, under the unpicked ones at 0 or more. The strict comparison
      // above gives ties to the lowest id.
      counter[best] = -2 * R;
    }
    construct(m, self, pick_values(order, n), start);
  }, py::arg("ranking_list"));
  m.attr("MajorityRanking") = maj.obj();

  vk::Class con(m, "ConsentsRanking", py::make_tuple(fr.obj()),
                "Features in the order of the position by which every ranking has listed them.");
  con.def("__init__", [m](py::object self, py::object ranking_list) {
    const double start = now(m);
    auto lists = id_lists(ranking_list);
    if (lists.empty()) index_error();
    const std::size_t n = lists[0].size();
    const std::size_t R = lists.size();
    std::map<long long, std::size_t> count;
    std::vector<long long> order;
    for (std::size_t i = 0; i < n; ++i)
      for (auto& l : lists) {
        if (i >= l.size()) index_error();
        const long long id = l[i];
        // A feature is picked when the last ranking reaches it. For [0, 1, 2] and [1, 0, 2],
        // position 1 completes 1 and then 0, and position 2 completes 2, giving 1, 0, 2.
        if (++count[id] == R) {
          order.push_back(id);
          count.erase(id);
        }
      }
    construct(m, self, pick_values(order, n), start);
  }, py::arg("ranking_list"));
  m.attr("ConsentsRanking") = con.obj();

  vk::python_signatures(m);
}
