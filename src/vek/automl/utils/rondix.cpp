// The no-op pipeline-info object: the AutoML configuration holds one whenever no pipeline
// run tracks its progress, so every stage can push without asking whether anybody listens.
#include "vek.hpp"

namespace py = pybind11;

VEK_MODULE(m) {
  m.doc() = "The no-op pipeline-info object.";
  vk::Class c(m, "PipelineInfoBase", py::tuple(), " Dummy PipelineInfo class");
  c.def("__init__", [](py::object, py::kwargs) {})
   .def("push", [](py::object, py::object, py::object, py::object) { return py::none(); },
        py::arg("stage"), py::arg("update"), py::arg("status") = 1)
   .def("getinfo", [](py::object) { return py::none(); });
  m.attr("PipelineInfoBase") = c.obj();
  vk::python_signatures(m);
}
