// Records of one model evaluation of the hyper-parameter tuning (EvalResult), the cache of
// evaluations by parameter set (EvalCache), and how results are ranked (score_compare) and
// named (_get_scoring_name). The two comparison settings are module globals, read at each
// call: the search assigns them.
#include "vek.hpp"
#include "tune.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::logs_at;
using vk::num;

// `res` itself when it is an EvalResult; the last EvalResult of a tuple or list (None when
// it holds none); ValueError for anything else.
py::object get_er(const py::object& cls, py::handle res) {
  // An EvalResult is returned before the container test, so a bare result and a wrapped one can be
  // passed to score_compare alike.
  if (vk::isinstance(res, cls)) return py::reinterpret_borrow<py::object>(res);
  if (PyTuple_Check(res.ptr()) || PyList_Check(res.ptr())) {
    py::object found = py::none();
    // The loop has no early exit, so a later match replaces an earlier one. The (key, pval,
    // EvalResult) tuple that greduce_pemmet builds for each metric yields its third item.
    for (py::handle item : res)
      if (vk::isinstance(item, cls)) found = py::reinterpret_borrow<py::object>(item);
    return found;
  }
  vk::raise(PyExc_ValueError,
            py::str("EvalResult is not contained in passed object: {}").format(res).cast<std::string>());
}

// The score kept for comparison: truncated to `precision` decimal digits toward zero, or
// unchanged when precision is -1 or the score is NaN.
py::object score_trunc(const py::module_& m, py::handle val) {
  py::object precision = m.attr("g_score_precision_digits");
  // The setting -1 turns truncation off and keeps the score in its own type and unit.
  if (precision.equal(py::int_(-1))) return py::reinterpret_borrow<py::object>(val);
  // NaN has no integer value, so it has to leave before the conversion below.
  if (vk::truth(m.attr("np").attr("isnan")(val))) return py::reinterpret_borrow<py::object>(val);
  py::object scale = num(PyNumber_Power(py::int_(10).ptr(), precision.ptr(), Py_None));
  // With precision 2, a score of 0.8765 becomes 87, a whole number of hundredths. Both scores of a
  // comparison pass through here under the same setting, so their difference is taken in one unit.
  return vk::to_int(num(PyNumber_Multiply(val.ptr(), scale.ptr())));
}

// The square of numpy's default standard deviation, which divides by the number of values. Fold
// scores 0.8 and 0.9 have a deviation of 0.05 and so give 0.0025.
py::object sq_std(const py::module_& m, py::handle xs) {
  py::object s = m.attr("np").attr("std")(xs);
  return num(PyNumber_Multiply(s.ptr(), s.ptr()));
}

}  // namespace

VEK_MODULE(m) {
  m.attr("math") = vk::mod("math");
  m.attr("np") = vk::mod("numpy");
  m.attr("partial") = vk::import_from("functools", "partial");
  m.attr("log") = vk::mod("vek.automl.utils.log");
  m.attr("LOGL_VERB") = vk::import_from("vek.automl.utils.log", "LOGL_VERB");
  m.attr("logger") = m.attr("log").attr("getLogger")(m.attr("__name__"));

  // The defaults give a plain comparison: no truncation, and a threshold that no ratio can fall
  // below, because the ratio in score_compare is not negative and the test there is strict.
  m.attr("g_score_precision_digits") = -1;
  m.attr("g_score_sort_threhold") = 0.0;

  // ------------------------------------------------------------------ score_compare
  m.def("score_compare", [m](py::object first, py::object second) -> py::object {
    // The result works as a comparison value: positive when the first score is larger, negative
    // when the second is, zero for a tie. Fold spread can shift it when the scores are close.
    py::object t = m.attr("g_score_sort_threhold");
    py::object cls = m.attr("EvalResult");
    py::object a = get_er(cls, first), b = get_er(cls, second);
    // get_er gives None for a tuple or list without an EvalResult, and this is where that case
    // turns into a ValueError.
    if (!vk::isinstance(a, cls) || !vk::isinstance(b, cls))
      vk::raise(PyExc_ValueError, py::str("Objects are not EvalResult: {}, {}")
                                      .format(py::type::of(a), py::type::of(b))
                                      .cast<std::string>());
    py::object sa = a.attr("score"), sb = b.attr("score");
    py::object diff = num(PyNumber_Subtract(score_trunc(m, sa).ptr(), score_trunc(m, sb).ptr()));
    // The larger score is picked from the untruncated values.
    py::object mx = vk::truth(num(PyObject_RichCompare(sb.ptr(), sa.ptr(), Py_GT))) ? sb : sa;
    // Dividing by the larger score makes the gap relative. A larger score of zero or below is
    // replaced by 1.0, which avoids division by zero and keeps the ratio from turning negative.
    py::object scale = vk::truth(num(PyObject_RichCompare(mx.ptr(), py::int_(0).ptr(), Py_GT)))
                           ? mx
                           : py::object(py::float_(1.0));
    py::object ratio = num(PyNumber_TrueDivide(num(PyNumber_Absolute(diff.ptr())).ptr(), scale.ptr()));
    // Spread counts only for a relative gap strictly under the threshold and with two or more fold
    // scores on both sides, since a single score has no spread.
    if (vk::truth(num(PyObject_RichCompare(ratio.ptr(), t.ptr(), Py_LT))) &&
        py::len(a.attr("cv_scores")) >= 2 && py::len(b.attr("cv_scores")) >= 2) {
      // The second variance minus the first, so the value is positive when the first result is the
      // steadier one.
      py::object vd = num(PyNumber_Subtract(sq_std(m, b.attr("cv_scores")).ptr(),
                                            sq_std(m, a.attr("cv_scores")).ptr()));
      py::object np = m.attr("np");
      // The signed root brings the variance difference back to the unit of a deviation. Without
      // truncation, take scores 0.80 and 0.82 with deviations 0.01 and 0.05: the variances differ
      // by 0.0024, the term is about 0.049, and the result moves from -0.02 to about 0.029, so the
      // steadier first result wins.
      py::object term = num(PyNumber_Multiply(np.attr("sign")(vd).ptr(),
                                              np.attr("sqrt")(np.attr("abs")(vd)).ptr()));
      return num(PyNumber_Add(diff.ptr(), term.ptr()));
    }
    return diff;
  }, py::arg("first"), py::arg("second"));

  // ------------------------------------------------------------------ round_int
  m.def("round_int", [m](py::object val) -> py::object {
    // Half a unit with the sign of the value, followed by truncation, rounds halves away from
    // zero: 2.5 becomes 3 and -2.5 becomes -3, where Python's own round would give 2 and -2.
    py::object half = m.attr("math").attr("copysign")(0.5, val);
    return vk::to_int(num(PyNumber_Add(val.ptr(), half.ptr())));
  }, py::arg("val"));

  // ------------------------------------------------------------------ _get_scoring_name
  m.def("_get_scoring_name", [m](py::object scoring) -> py::str {
    py::str name;
    if (PyUnicode_Check(scoring.ptr())) {
      // A partial must be tested before the general callable case: it is callable too, but has no
      // __name__ of its own, so the name comes from the function it wraps.
      name = py::str(scoring);
    } else if (vk::isinstance(scoring, m.attr("partial"))) {
      name = py::str(scoring.attr("func").attr("__name__"));
    } else if (PyCallable_Check(scoring.ptr())) {
      name = scoring.attr("__name__");
    } else {
      name = py::str(scoring);
    }
    // A function named roc_auc_score and the string "roc_auc" thus end up under the same name.
    if (vk::truth(name.attr("endswith")("_score"))) name = name.attr("replace")("_score", "");
    bool averaged = false;
    for (const char* n : {"f1", "recall", "precision"}) averaged = averaged || name.equal(py::str(n));
    // A partial of f1_score with average="macro" is named f1_macro. A plain string or function has
    // no keywords attribute, gets the empty dictionary and keeps its short name.
    if (averaged) {
      py::object kw = vk::builtin("getattr")(scoring, "keywords", py::dict());
      if (vk::truth(kw.attr("__contains__")("average"))) {
        py::object avg = kw["average"];
        if (!avg.is_none()) name = py::str(name + py::str("_") + py::str(avg));
      }
    }
    return name;
  }, py::arg("scoring"));

  // ------------------------------------------------------------------ EvalCache
  vk::Class ec(m, "EvalCache", py::tuple(),
               "\n    Hashtable for remembering in-queue or completed model evaluation results.\n"
               "    Generates unique keys for parameter sets and keeps them in a standard dictionary.\n    ");
  // One dictionary serves as the default for all calls. The constructor copies what it is given,
  // so entries put into one cache do not reach this default or another cache.
  py::dict no_entries;
  ec.def("__init__", [](py::object self, py::object all_keys, py::object cache_param_eval) {
    self.attr("all_keys") = all_keys;
    self.attr("cache_param_eval") = vk::builtin("dict")(cache_param_eval);
  }, py::arg("all_keys"), py::arg("cache_param_eval") = no_entries);

  // The key joins the printed values in the sorted order of their names, so insertion order does
  // not matter: {"b": 2, "a": 1} gives "1,2". Names starting with two underscores are accepted
  // without being listed in all_keys.
  ec.def("hash_params", [m](py::object self, py::object params) -> py::str {
    py::object log = m.attr("logger");
    py::object all_keys = self.attr("all_keys");
    py::list texts;
    {
      vk::LegacyPrint lp;
      for (py::handle key : vk::builtin("sorted")(params.attr("keys")())) {
        const bool marker = PyUnicode_Check(key.ptr()) && vk::truth(key.attr("startswith")("__"));
        if (marker || vk::truth(all_keys.attr("__contains__")(key))) {
          texts.append(vk::pct("%r", params[key]));
        } else {
          // A name outside all_keys contributes its name in place of its value, and a warning is
          // logged.
          texts.append(vk::pct("%r", key));
          log.attr("warning")(vk::cat(py::str("[WARN] Some eval-results doesn't have all the params set ("),
                                      py::repr(params), py::str(" doesn't have "), py::str(key),
                                      py::str(" hp)")));
        }
      }
    }
    py::str key = py::str(",").attr("join")(texts);
    py::object verb = m.attr("LOGL_VERB");
    // The level is tested first so that the text is not built when it would not be logged.
    if (logs_at(log, verb))
      log.attr("log")(verb, vk::cat(py::str("[EC] -- "), vk::legacy_repr(params), py::str(" -> "), key));
    return key;
  }, py::arg("params"));

  ec.def("put_with_key", [m](py::object self, py::object key, py::object val) {
    py::dict table = self.attr("cache_param_eval");
    // The first entry stays. A second put under the same key is logged as an error and dropped,
    // without an exception for the caller.
    if (table.contains(key)) {
      m.attr("logger").attr("error")(vk::cat(py::str("Duplicate Param list already exists (score match? "),
                                             vk::legacy_repr(val), py::str(" =?  "),
                                             vk::legacy_repr(table[key]), py::str(")")));
      return;
    }
    table[key] = val;
  }, py::arg("key"), py::arg("val"));

  ec.def("get_with_key", [](py::object self, py::object cache_key) {
    py::dict table = self.attr("cache_param_eval");
    // This call returns a borrowed reference and tells a missing key from a failed lookup, such as
    // one with an unhashable key, which is passed on as an exception.
    PyObject* v = PyDict_GetItemWithError(table.ptr(), cache_key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    // The key comes back with the value, so a caller can store a result later through put_with_key
    // without computing the key again. A miss is shown by None in second place.
    return py::make_tuple(cache_key, v ? py::reinterpret_borrow<py::object>(v) : py::none());
  }, py::arg("cache_key"));

  ec.def("put", [](py::object self, py::object params, py::object val) {
    self.attr("put_with_key")(self.attr("hash_params")(params), val);
  }, py::arg("params"), py::arg("val"));

  ec.def("get", [](py::object self, py::object params) {
    return self.attr("get_with_key")(self.attr("hash_params")(params));
  }, py::arg("params"));

  // The constructor makes the new dictionary, so later puts stay separate while the stored results
  // themselves are shared. Using the type of self keeps a subclass intact.
  ec.def("copy", [](py::object self) {
    return py::type::of(self)(self.attr("all_keys"), self.attr("cache_param_eval"));
  });
  m.attr("EvalCache") = ec.obj();

  // ------------------------------------------------------------------ EvalResult
  vk::Class er(m, "EvalResult", py::tuple(),
               "\n    A class for gathering all relevant results for each model\n"
               "    evaluation as required for the user\n    ");
  py::list no_scores;
  er.def("__init__", [m](py::object self, py::object params, py::object score, py::object time,
                         py::object scoring, py::object cv_id, py::object cv_scores,
                         py::object completion_time, py::object max_completion_time) {
    self.attr("params") = params;
    self.attr("score") = score;
    self.attr("time") = time;
    self.attr("scoring") = scoring;
    self.attr("cv_id") = cv_id;
    self.attr("cv_scores") = cv_scores;
    self.attr("completion_time") = completion_time;
    self.attr("max_completion_time") = max_completion_time;
    // A result that belongs to no single fold and has no fold scores lists its own score as the
    // only one. That is still too few for the spread step in score_compare.
    if (cv_id.equal(py::int_(-1)) && py::len(cv_scores) == 0) self.attr("cv_scores") = vk::L1(score);
    self.attr("paramkey") = py::none();
    self.attr("runtimes") = vk::L1(m.attr("np").attr("nan"));
  }, py::arg("params"), py::arg("score"), py::arg("time"), py::arg("scoring"), py::arg("cv_id") = -1,
     py::arg("cv_scores") = no_scores, py::arg("completion_time") = py::none(),
     py::arg("max_completion_time") = py::none());

  er.def("__str__", [](py::object self) {
    vk::LegacyPrint lp;
    py::object text = vk::cat(py::repr(self.attr("params")), py::str(": "), py::repr(self.attr("score")));
    py::object cvs = self.attr("cv_scores");
    // Length is tested instead of truth because fold scores may be a numpy array, and an array of
    // several elements has no single truth value.
    if (py::len(cvs) != 0) text = vk::cat(text, py::str(", cv_scores: "), py::repr(cvs));
    return text;
  });
  er.def("__repr__", [](py::object self) -> py::str {
    py::object score = self.attr("score");
    // A matrix-valued metric has a dictionary as its score, which the %f format below would
    // reject.
    if (PyDict_Check(score.ptr())) return py::str(score);
    return vk::pct("%f", score);
  });
  m.attr("EvalResult") = er.obj();

  vk::python_signatures(m);
}
