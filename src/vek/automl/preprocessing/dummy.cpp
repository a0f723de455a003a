// Pass-through preprocessors: the interface of an AutoML preprocessor over data that stays
// as it is. Fitting only numbers the target classes from 0.
#include "vek.hpp"

namespace py = pybind11;

VEK_MODULE(m) {
  vk::Class lab(m, "DummyLabelPreprocessor");
  // classes_ stays None until the fit_transform of DummyPreprocessor assigns it; fit doesn't
  // derive it from y.
  lab.def("__init__", [](py::object self) { self.attr("classes_") = py::none(); });
  lab.def("fit", [](py::object self, py::object y) { return self; }, py::arg("y"));
  for (const char* name : {"fit_transform", "transform", "inverse_transform"})
    lab.def(name, [](py::object self, py::object y) { return y; }, py::arg("y"));
  m.attr("DummyLabelPreprocessor") = lab.obj();

  vk::Class pre(m, "DummyPreprocessor");
  // The options are only stored; no method here reads them, so enabling one changes no data.
  pre.def("__init__", [](py::object self, py::object impute_strategy, py::object enable_ohe, py::object enable_std,
                         py::object drop_threshold) {
    self.attr("impute_strategy") = impute_strategy;
    self.attr("enable_ohe") = enable_ohe;
    self.attr("enable_std") = enable_std;
    // These attributes exist from the start as None, so code that reads them gets a value and not
    // an AttributeError.
    for (const char* a : {"impute", "var_filter", "ohe", "x_scaler", "label_preprocessor", "keep_rows"})
      self.attr(a) = py::none();
    self.attr("keep_threshold") = 0.8;
    for (const char* a : {"keep_cols", "fill_vals_cat", "fill_vals_num", "keep_cols_cat", "keep_cols_num",
                          "col_names", "feature_encoders"})
      self.attr(a) = py::none();
    self.attr("drop_threshold") = drop_threshold;
  }, py::arg("impute_strategy") = py::none(), py::arg("enable_ohe") = false, py::arg("enable_std") = false,
     py::arg("drop_threshold") = 0.0);
  // Creates a fresh label preprocessor on each call and numbers its classes by count alone: three
  // classes give range(0, 3). The dataset returned is the same object, not a copy.
  pre.def("fit_transform", [m](py::object self, py::object ds) {
    self.attr("label_preprocessor") = m.attr("DummyLabelPreprocessor")();
    self.attr("label_preprocessor").attr("classes_") = vk::builtin("range")(ds.attr("n_classes")());
    return ds;
  }, py::arg("ds"));
  // No fitted state is used, so both work before fit_transform and hand back the object they were
  // given.
  for (const char* name : {"transform", "inverse_transform"})
    pre.def(name, [](py::object self, py::object ds) { return ds; }, py::arg("ds"));
  // The dataset comes back unchanged whatever validation holds.
  pre.def("insert_classes", [](py::object self, py::object ds, py::object validation) { return ds; }, py::arg("ds"),
          py::arg("validation") = false);
  m.attr("DummyPreprocessor") = pre.obj();
  vk::python_signatures(m);
}
