// The per-parameter state of the tuning search: epochs of a parameter's exploration
// (major.minor ids), the best points of each major epoch and the last significant change
// of the other parameters.
#include "vek.hpp"
#include "tune.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The registered class, the published module attribute and the mangled private names all use this
// text; a change in only one place would make the lookups through priv() miss their methods.
constexpr const char* kCls = "ParamState";

std::string priv(const char* n) { return vk::mangle(kCls, n); }

// Goes through the registered Python method, so its format and range checks run before a caller
// uses the major id as a list index.
py::object from_eid(py::handle self, py::handle eid) {
  return self.attr(priv("__from_eid").c_str())(eid);
}
py::object to_eid(py::handle self, py::handle major, py::handle minor) {
  return self.attr(priv("__to_eid").c_str())(major, minor);
}

// Adds with Python arithmetic, so an epoch number cannot overflow. PyNumber_Add hands over a new
// reference, which reinterpret_steal takes without raising the count again.
py::object add1(py::handle x) {
  PyObject* r = PyNumber_Add(x.ptr(), py::int_(1).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A comparison that raises in Python returns -1; turning it into an exception here keeps it from
// being read as "not less".
bool lt(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// the best-points list of the major epoch `major` (item 0 of its entry)
py::object epoch_pts(py::handle self, py::handle major) {
  return self.attr("maj_epochs")[major][py::int_(0)];
}

// A point is indexed as value at 0 and result at 1, the latter carrying `score`. The same point is
// logged twice, once as plain info and once at the LOGL_UI level with separate fields.
void log_best_pt(const py::module_& m, py::handle self, py::handle p) {
  py::object log = m.attr("logger");
  py::object key = py::str(self.attr("key"));
  log.attr("info")(vk::cat(py::str("["), key, py::str("] Best Pt.: "), vk::legacy_repr(p)));
  py::object score = py::reinterpret_borrow<py::object>(p)[py::int_(1)].attr("score");
  log.attr("log")(m.attr("LOGL_UI"),
                  vk::cat(py::str("Best Pt. hp_name: "), key, py::str(" hp_val: "),
                          vk::legacy_repr(py::reinterpret_borrow<py::object>(p)[py::int_(0)]),
                          py::str(" score: "), vk::builtin("format")(score, "f")));
}

}  // namespace

VEK_MODULE(m) {
  m.attr("cmp_to_key") = vk::import_from("functools", "cmp_to_key");
  m.attr("log") = vk::mod("vek.automl.utils.log");
  m.attr("LOGL_UI") = vk::import_from("vek.automl.utils.log", "LOGL_UI");
  m.attr("score_compare") = vk::import_from("vek.automl.tune.harrik", "score_compare");
  m.attr("logger") = m.attr("log").attr("getLogger")(m.attr("__name__"));

  vk::Class ps(m, kCls, py::tuple(),
               "\n    Maintains hyperparameter dimension exploration, their best points\n"
               "    in the search space and the asynchronous epochs.\n    ");

  ps.def("__init__", [](py::object self, py::object key, py::object score_threshold, py::object best_2pts) {
    self.attr("key") = key;
    self.attr("maj_eid") = 0;
    self.attr("min_eid") = 0;
    // The list index is the major epoch id, so the length must stay maj_eid + 1. It starts with
    // one entry for major 0, whose item 0 is the given points.
    self.attr("maj_epochs") = vk::L1(vk::L1(best_2pts));
    self.attr("score_threshold") = score_threshold;
    self.attr("sig_change_map") = py::dict();
  }, py::arg("key"), py::arg("score_threshold"), py::arg("best_2pts"));

  ps.def(ps.priv("__from_eid").c_str(), [](py::object self, py::object eid) {
    py::list parts = eid.attr("split")(".");
    vk::check(py::len(parts) == 2);
    if (py::len(parts) != 2) {
      // what unpacking the parts into two names raises with assertions off
      if (py::len(parts) > 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
      vk::raise(PyExc_ValueError,
                "not enough values to unpack (expected 2, got " + std::to_string(py::len(parts)) + ")");
    }
    py::object major = vk::to_int(parts[0]), minor = vk::to_int(parts[1]);
    // An id may name an old major epoch but not one that was not opened yet: with maj_eid 2, "0.3"
    // and "2.1" pass and "3.0" fails. Negative majors are refused because Python would take -1 as
    // the last epoch.
    vk::check(!lt(self.attr("maj_eid"), major));
    vk::check(!lt(major, py::int_(0)));
    vk::check(!lt(minor, py::int_(0)));
    return py::make_tuple(major, minor);
  }, py::arg("eid"));

  ps.def(ps.priv("__to_eid").c_str(), [](py::object self, py::object major, py::object minor) {
    return py::str(vk::to_int(major)) + py::str(".") + py::str(vk::to_int(minor));
  }, py::arg("major"), py::arg("minor"));

  ps.def("get_current_eid", [](py::object self) {
    return to_eid(self, self.attr("maj_eid"), self.attr("min_eid"));
  });

  // Just the major part selects the points, so "1.0" and "1.4" give equal lists. The list is a new
  // one, and a caller may reorder it without changing the epoch.
  ps.def("get_best_pts", [](py::object self, py::object eid) {
    py::tuple mm = from_eid(self, eid);
    return vk::builtin("list")(epoch_pts(self, mm[0]));
  }, py::arg("eid"));

  ps.def("get_state", [](py::object self, py::object eid) {
    py::tuple mm = from_eid(self, eid);
    py::dict st;
    st["epoch_id"] = eid;
    st["best_2pts"] = vk::builtin("list")(epoch_pts(self, mm[0]));
    return st;
  }, py::arg("eid"));

  // points by value, None-valued points last
  py::object by_value = vk::builtin("eval")("lambda p: (p[0] is None, p[0])");
  // Joins both lists without duplicates, sorts by value and groups neighbours into pairs, then
  // keeps the pair with the best point and the best other pair. Values 1 to 5 become 1,2,3,4,5,5;
  // if 3 ranks first, 4 second and 2 third, the result is 3,4,1,2.
  ps.def("find_best_of_2", [m, by_value](py::object self, py::object pts1, py::object pts2) -> py::object {
    py::object uniq = vk::builtin("set")(pts1 + pts2);
    py::object key = by_value;
    // The key puts a flag before the value, so None and a number are told apart by the flag and
    // are never compared with each other, which would raise a TypeError.
    py::list merged = vk::builtin("sorted")(uniq, "key"_a = key);
    if (py::len(merged) <= 4) return merged;
    // An odd count repeats the last point so that it too has a partner; otherwise merged[pos + 1]
    // could run past the end.
    if (py::len(merged) % 2 == 1) merged.append(merged[py::len(merged) - 1]);
    vk::check(py::len(merged) % 2 == 0);
    py::list ranked_in;
    for (size_t i = 0; i < py::len(merged); ++i) {
      auto pv = vk::unpack(merged[i], 2);
      // Carries the pair number i / 2 through the ranking, since positions in `merged` are lost
      // once the points are ordered by score.
      ranked_in.append(py::make_tuple(pv[0], pv[1], py::int_(i / 2), py::int_(i)));
    }
    py::list ranked = vk::rank_best_first(ranked_in, m.attr("score_compare"));
    py::object first = ranked[0][py::int_(2)];
    py::object second = ranked[1][py::int_(2)];
    // A pair has two members, so when the two best points share one, the third must belong to
    // another.
    if (second.equal(first)) second = ranked[2][py::int_(2)];
    py::list out;
    for (py::object pair : {first, second}) {
      size_t pos = pair.cast<size_t>() * 2;
      out.append(merged[pos]);
      out.append(merged[pos + 1]);
    }
    return out;
  }, py::arg("pts1"), py::arg("pts2"));

  // Merges new points into the major epoch of `eid` and tells whether a score moved by more than
  // the threshold. An epoch without points takes the new ones as they are and counts as changed.
  ps.def("add_best_pts", [m](py::object self, py::object eid, py::object best_2pts) -> bool {
    py::tuple mm = from_eid(self, eid);
    py::object major = mm[0];
    py::list entry = self.attr("maj_epochs")[major];
    py::object prev = entry[0];
    if (py::len(prev) == 0) {
      entry[0] = best_2pts;
      py::list ranked = vk::rank_best_first(best_2pts, m.attr("score_compare"));
      if (py::len(ranked) == 0) vk::raise(PyExc_IndexError, "list index out of range");
      log_best_pt(m, self, ranked[0]);
      return true;
    }
    py::object nw = self.attr("find_best_of_2")(prev, best_2pts);
    bool changed = false;
    // Old and new points are compared position by position up to the shorter list; with 2 old and
    // 4 new points, the last two do not influence the answer.
    const size_t n = std::min(py::len(prev), py::len(nw));
    py::object thr = self.attr("score_threshold");
    for (size_t i = 0; i < n; ++i) {
      py::object a = prev[py::int_(i)], b = nw[py::int_(i)];
      if (a.equal(b)) continue;
      py::object d = py::reinterpret_steal<py::object>(PyNumber_Subtract(
          a[py::int_(1)].attr("score").ptr(), b[py::int_(1)].attr("score").ptr()));
      if (!d) throw py::error_already_set();
      py::object ad = vk::builtin("abs")(d);
      if (vk::truth(py::reinterpret_steal<py::object>(PyObject_RichCompare(ad.ptr(), thr.ptr(), Py_GT)))) {
        changed = true;
        break;
      }
    }
    if (changed) {
      py::list rp = vk::rank_best_first(prev, m.attr("score_compare"));
      py::list rn = vk::rank_best_first(nw, m.attr("score_compare"));
      if (!py::object(rp[0]).equal(rn[0])) log_best_pt(m, self, rn[0]);
    }
    // Stored even when the move was below the threshold, so small improvements are kept although
    // the caller gets false.
    entry[0] = nw;
    return changed;
  }, py::arg("eid"), py::arg("best_2pts"));

  // Picks the epoch that follows `prev_eid`: a new major one when another parameter's value
  // differs from the last recorded map, a new minor one when only the best points changed, else
  // the same id. The major case wins if both hold.
  ps.def("get_next_eid", [m](py::object self, py::object prev_eid, py::object defs_changed,
                             py::object best_pts_changed) -> py::object {
    py::object log = m.attr("logger");
    bool sig = false;
    py::object smap = self.attr("sig_change_map");
    for (py::handle k : defs_changed) {
      if (!vk::truth(smap.attr("__contains__")(k)) ||
          vk::truth(py::reinterpret_steal<py::object>(
              PyObject_RichCompare(smap[k].ptr(), defs_changed[k].ptr(), Py_NE)))) {
        // The whole map is replaced, not merged, so the next call compares against exactly these
        // values. Keys missing from `defs_changed` do not trigger a change.
        self.attr("sig_change_map") = defs_changed;
        sig = true;
        break;
      }
    }
    if (sig) {
      py::tuple mm = from_eid(self, prev_eid);
      py::object major = mm[0];
      py::object new_maj = add1(major);
      // Only a caller working in the newest major epoch opens another: with maj_eid 2, "2.3" leads
      // to "3.0". A caller at "1.4" joins the existing epoch 2 and gets "2.0".
      if (lt(self.attr("maj_eid"), new_maj)) {
        self.attr("maj_eid") = add1(self.attr("maj_eid"));
        vk::check(!lt(self.attr("maj_eid"), new_maj));
        log.attr("debug")(vk::cat(py::str("[PSTATE] "), py::str(self.attr("key")), py::str(" to new major id: "),
                                  py::str(prev_eid), py::str(" -> "), py::str(self.attr("maj_eid")),
                                  py::str(".0")));
        self.attr("min_eid") = 0;
        // Must go together with the raised maj_eid, so that the new entry lands at that index. The
        // points are copied, which lets the old and the new epoch develop separately.
        self.attr("maj_epochs").attr("append")(vk::L1(vk::builtin("list")(epoch_pts(self, major))));
      } else {
        py::list target = epoch_pts(self, new_maj);
        py::object merged = self.attr("find_best_of_2")(epoch_pts(self, major), target);
        // Assigning to the full slice writes the merged points into the target list itself instead
        // of binding a new one.
        target.attr("__setitem__")(vk::builtin("slice")(py::none()), merged);
      }
      return to_eid(self, new_maj, py::int_(0));
    }
    if (vk::truth(best_pts_changed)) {
      py::tuple mm = from_eid(self, prev_eid);
      py::object minor = add1(mm[1]);
      log.attr("debug")(vk::cat(py::str("[PSTATE] "), py::str(self.attr("key")), py::str(" to new MINOR id: "),
                                py::str(prev_eid), py::str(" -> "), py::str(mm[0]), py::str("."), py::str(minor)));
      // The counter only rises here: with min_eid 4, a late caller at "2.1" gets "2.2" and the
      // counter stays 4.
      if (lt(self.attr("min_eid"), minor)) self.attr("min_eid") = minor;
      return to_eid(self, mm[0], minor);
    }
    log.attr("debug")("[PSTATE] retaining same epoch");
    return prev_eid;
  }, py::arg("prev_eid"), py::arg("defs_changed"), py::arg("best_pts_changed"));

  m.attr(kCls) = ps.obj();
  vk::python_signatures(m);
}
