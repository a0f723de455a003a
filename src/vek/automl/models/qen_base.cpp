// The AutoML adapter base: one in-database model proxy handled as an estimator. Parameters
// go by server setting name; fit, predict and score run in the database on a ZULDataset.
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Wraps one model proxy, held in _qenmodel, behind an estimator's interface. Settings travel
// through set_params, which records them in a cache on the adapter and hands them to the proxy;
// fit merges the fixed settings with its details and sampling choices, sends them the same way,
// then starts the build. The cache and a details flag decide what a later fit sends. Prediction
// and scoring pass a dataset's own proxies to the model, so fit has to come before them.
const char* CLS = "QENBaseModel";

py::str details_flag() { return vk::P(CLS, "__details_run"); }
py::str cache_attr() { return vk::P(CLS, "__cached_params"); }

// the class of `x` derives from the data proxy base
bool is_proxy(py::handle x) {
  py::object vector = vk::modattr("vek.core.vector", "_Vector");
  return PyObject_IsSubclass((PyObject*)Py_TYPE(x.ptr()), vector.ptr()) == 1;
}

bool is_dataset(py::module_ m, py::handle x) { return vk::isinstance(x, m.attr("ZULDataset")); }

// int conversion first, then float; values neither takes stay as they are
py::object convert_param(py::module_ m, py::object v) {
  // An ordered dict stands for its first value; an empty one raises StopIteration here, outside
  // the try below.
  if (vk::isinstance(v, m.attr("OrderedDict"))) v = vk::builtin("next")(vk::builtin("iter")(v.attr("values")()));
  if (Py_TYPE(v.ptr()) == &PyLong_Type) return v;
  // The text "20" becomes 20; "0.05" fails int with ValueError and becomes 0.05; "KULM_ENABLE"
  // fails both and is returned unchanged.
  for (const char* conv : {"int", "float"}) {
    try {
      return vk::builtin(conv)(v);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
  }
  return v;
}

// Without supp_cols one named column of the result is pulled. With them the whole result is
// pulled, supplemental columns included, and `column` plays no part.
py::object predict_with(py::object self, const char* method, const char* column, py::object testData,
                        py::object supp_cols, py::module_ m) {
  vk::check(is_dataset(m, testData));
  py::object X = testData.attr("_qen_X");
  vk::check(is_proxy(X));
  py::object model = self.attr("_qenmodel");
  if (supp_cols.is_none()) return model.attr(method)(X)[py::str(column)].attr("pull")();
  py::object all = testData.attr("_get_combined_qen_df")();
  // The Python slice `:`, so the lookup below keeps all rows and picks just the supp_cols columns.
  py::object rows = vk::builtin("slice")(py::none(), py::none(), py::none());
  py::object supp = all[py::make_tuple(rows, supp_cols)];
  return model.attr(method)(X, "supplemental_cols"_a = supp).attr("pull")();
}

}  // namespace

VEK_MODULE(m) {
  m.attr("np") = vk::mod("numpy");
  m.attr("OrderedDict") = vk::import_from("collections", "OrderedDict");
  m.attr("islice") = vk::import_from("itertools", "islice");
  m.attr("ZULDataset") = vk::import_from("vek.automl.dataset", "ZULDataset");
  m.attr("g_qen_installed") = true;
  try {
    m.attr("cx_Tarvex") = vk::mod("cx_Tarvex");
    m.attr("vek") = vk::mod("vek");
  } catch (py::error_already_set& e) {
    // A failed import still lets this module load; the check in the constructor is what then
    // refuses to make an adapter.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("g_qen_installed") = false;
  }
  py::dict types;
  types["CLASSIFICATION"] = "classifier";
  types["REGRESSION"] = "regressor";
  types["ANOMALY_DETECTION"] = "anomaly_detector";
  m.attr("_estimator_type") = types;

  vk::Class c(m, CLS, py::tuple(), "A wrapper base model for QEN proxy models");

  c.def("__init__", [m](py::object self, py::object task, py::object model, py::object fixed_settings,
                        py::kwargs kwargs) {
    self.attr("_qenmodel") = model;
    self.attr("fixed_settings") = fixed_settings;
    self.attr("mining_function") = task;
    py::dict table = m.attr("_estimator_type");
    // A task outside the table gives None rather than an error.
    self.attr("_estimator_type") = table.attr("get")(task);
    // The flag and the cache must exist before the set_params call below, which writes to both.
    self.attr(details_flag()) = true;
    self.attr(cache_attr()) = py::dict();
    vk::check(vk::truth(m.attr("g_qen_installed")));
    if (py::len(kwargs)) self.attr("set_params")(**kwargs);
  }, py::arg("task"), py::arg("model"), py::arg("fixed_settings"));

  // Updates the dict in place. The model itself sees the new values at the next fit, which copies
  // them into what it sends.
  c.def("set_fixed_params", [](py::object self, py::object params) {
    vk::check(vk::isinstance(params, vk::builtin("dict")));
    self.attr("fixed_settings").attr("update")(params);
  }, py::arg("params"));

  c.def("set_model", [](py::object self, py::object model) {
    vk::check(!model.is_none());
    self.attr("_qenmodel") = model;
    self.attr("_sanity_check_model")();
  }, py::arg("model"));

  c.def("get_model", [](py::object self) { return self.attr("_qenmodel"); });

  c.def("_sanity_check_model", [](py::object self) {
    py::object settings = self.attr("_qenmodel").attr("settings");
    for (py::handle kv : self.attr("fixed_settings").attr("items")()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      // Just the settings the model already holds are compared; a fixed setting it lacks passes,
      // since fit will send it.
      if (settings.contains(t[0])) vk::check(vk::eq(settings[t[0]], t[1]));
    }
  });

  c.def("set_params", [m](py::object self, py::kwargs kwargs) {
    vk::check(vk::truth(self.attr("_qenmodel")));
    bool any_plain = false;
    for (auto kv : kwargs)
      if (!py::str(kv.first).attr("upper")().attr("__contains__")("KULM").cast<bool>()) any_plain = true;
    // This has to precede the loop below, where a None value turns the flag back on:
    // TREE_TERM_MAX_DEPTH=5 leaves it false, TREE_TERM_MAX_DEPTH=None leaves it true.
    if (any_plain) self.attr(details_flag()) = false;
    py::object np = m.attr("np");
    py::object keep = py::make_tuple(vk::builtin("int"), vk::builtin("float"), vk::builtin("str"));
    py::dict params;
    for (auto kv : kwargs) {
      py::object v = py::reinterpret_borrow<py::object>(kv.second);
      if (v.is_none()) {
        self.attr(details_flag()) = true;
      } else if (!vk::isinstance(v, keep)) {
        py::handle t = (PyObject*)Py_TYPE(v.ptr());
        // NumPy integers are not Python ints, so these two types are converted; values of other
        // types go to the model as they came.
        if (t.is(np.attr("int64")) || t.is(np.attr("int32"))) v = vk::builtin("int")(v);
      }
      params[kv.first] = v;
    }
    self.attr(cache_attr()).attr("update")(params);
    self.attr("_qenmodel").attr("set_params")(**params);
  });

  c.def("get_params", [m](py::object self, py::object deep) {
    py::object params = self.attr("_qenmodel").attr("get_params")("deep"_a = deep);
    for (py::handle k : vk::builtin("list")(params)) params[k] = convert_param(m, params[k]);
    // Names the model reports enter the cache too, so the lookups in fit also find settings that
    // did not come through set_params.
    self.attr(cache_attr()).attr("update")(params);
    return params;
  }, py::arg("deep") = true);

  c.def("fit", [m](py::object self, py::object features, py::object labels) {
    vk::check(vk::truth(self.attr("_qenmodel")));
    vk::check(is_dataset(m, features));
    // One dataset carries both inputs and target, so callers pass it twice; X and y are both taken
    // from `features`.
    vk::check(vk::eq(features, labels));
    py::object X = features.attr("_qen_X");
    py::object y = features.attr("_qen_y");
    py::object case_id = features.attr("_qen_case_id");
    vk::check(is_proxy(X));
    vk::check(is_proxy(y));
    py::object case_name = py::none();
    if (!case_id.is_none()) {
      vk::check(is_proxy(case_id));
      vk::check(vk::eq(case_id.attr("shape")[py::int_(1)], py::int_(1)));
      // The case id becomes part of the build input, and its column name tells the model which
      // column that is.
      X = case_id.attr("concat")(X, "auto_name"_a = true);
      case_name = case_id.attr("_desc")[py::str("name")][py::int_(0)];
    }
    // A copy, so that the details and sampling entries of this fit stay out of fixed_settings.
    py::dict settings = vk::builtin("dict")(self.attr("fixed_settings"));
    py::dict cache = self.attr(cache_attr());
    // An explicit choice wins over the flag. The value chosen here is cached by set_params, so
    // later fits keep it.
    if (!cache.contains("KULM_DETAILS") && !self.attr("fixed_settings").contains("KULM_DETAILS"))
      settings["KULM_DETAILS"] = vk::truth(self.attr(details_flag())) ? "KULM_ENABLE" : "KULM_DISABLE";
    const bool sampled = vk::truth(py::reinterpret_steal<py::object>(PyObject_RichCompare(
        features.attr("get_sample_size")().ptr(), py::float_(1.0).ptr(), Py_LT)));
    bool withdraw = false;
    if (sampled) {
      settings["KULM_SAMPLING"] = "KULM_SAMPLING_ENABLE";
      // The size is a row count, not the fraction tested above; with asserts on, it must be below
      // the row count of _qen_X, so 2500 of 10000 passes and 10000 of 10000 fails.
      settings["KULM_SAMPLE_SIZE"] = vk::builtin("int")(features.attr("n_instances")());
      if (vk::asserts_enabled()) {
        py::object full = features.attr("_qen_X").attr("shape")[py::int_(0)];
        vk::check(vk::truth(py::reinterpret_steal<py::object>(
                      PyObject_RichCompare(features.attr("n_instances")().ptr(), full.ptr(), Py_LT))),
                  "Expected a sampled dataset");
      }
    } else {
      // a sample of an earlier fit (of this adapter or of the one it was cloned from) must
      // not restrict a build on the whole dataset
      withdraw = cache.contains("KULM_SAMPLING") || cache.contains("KULM_SAMPLE_SIZE");
    }
    self.attr("set_params")(**settings);
    if (withdraw) {
      for (const char* k : {"KULM_SAMPLING", "KULM_SAMPLE_SIZE"})
        if (cache.contains(k)) PyDict_DelItemString(cache.ptr(), k);
      // Goes straight to the model: the adapter's set_params would put both names back in the
      // cache and, on seeing None, turn the details flag on.
      self.attr("_qenmodel").attr("set_params")("KULM_SAMPLING"_a = py::none(), "KULM_SAMPLE_SIZE"_a = py::none());
    }
    self.attr("_qenmodel").attr("fit")("x"_a = X, "y"_a = y, "case_id"_a = case_name);
  }, py::arg("features"), py::arg("labels"));

  c.def("predict", [m](py::object self, py::object testData, py::object supp_cols) {
    return predict_with(self, "predict", "PREDICTION", testData, supp_cols, m);
  }, py::arg("testData"), py::arg("supp_cols") = py::none());

  // Without supp_cols the caller gets the single PROBABILITY_OF_1 column, not one column per
  // class.
  c.def("predict_proba", [m](py::object self, py::object testData, py::object supp_cols) {
    return predict_with(self, "predict_proba", "PROBABILITY_OF_1", testData, supp_cols, m);
  }, py::arg("testData"), py::arg("supp_cols") = py::none());

  // Inputs come from X and labels from y_true; unlike fit, this does not require the two datasets
  // to be equal.
  c.def("score", [m](py::object self, py::object X, py::object y_true, py::object scoring) {
    vk::check(is_dataset(m, X));
    vk::check(is_dataset(m, y_true));
    return self.attr("_qenmodel").attr("score")(X.attr("_qen_X"), y_true.attr("_qen_y"));
  }, py::arg("X"), py::arg("y_true"), py::arg("scoring") = py::none());

  m.attr(CLS) = c.obj();
  vk::python_signatures(m);
}
