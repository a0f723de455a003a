// Default micro-model parameters of the configured back end. Each back end keeps its table
// `default_parameter` (model name -> parameter dict) in a module beside this one, named
// after the back end.
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

VEK_MODULE(m) {
  m.def("get_micro_model_params", [m](py::object model) -> py::object {
    py::object backend = vk::modattr("vek.automl.core", "get_config")().attr("backend");
    // this module's package with the back end's name as the last component
    py::list parts = py::str(m.attr("__name__")).attr("split")(".");
    parts[py::len(parts) - 1] = backend;
    py::str name = py::str(".").attr("join")(parts);
    py::object table = vk::mod(name).attr("default_parameter");
    if (vk::truth(table.attr("__contains__")(model))) return vk::modattr("copy", "copy")(table[model]);
    return py::dict();
  }, py::arg("model"));
  vk::python_signatures(m);
}
