// The regression adapters of the in-database back end: each ties one model class to the
// regression task and to the fixed settings of its algorithm variant.
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// an adapter on QENBaseModel over the model class stored as `model_cls` in the module
void def_fixed(py::module_ m, const char* name, const char* model_cls, const char* setting, const char* value) {
  vk::Class c(m, name, py::make_tuple(m.attr("QENBaseModel")));
  c.def("__init__", [m, model_cls, setting, value](py::object self, py::object model, py::kwargs kwargs) {
    py::object task = py::str("REGRESSION");
    py::dict fixed;
    fixed[setting] = value;
    py::object cls = m.attr(model_cls);
    if (model.is_none())
      model = cls("mining_function"_a = task);
    else
      vk::check(vk::isinstance(model, cls));
    m.attr("QENBaseModel").attr("__init__")(self, task, model, fixed, **kwargs);
  }, py::arg("model") = py::none());
  m.attr(name) = c.obj();
}

}  // namespace

VEK_MODULE(m) {
  m.attr("g_qen_installed") = true;
  try {
    m.attr("QENBaseModel") = vk::import_from("vek.automl.models.qen_base", "QENBaseModel");
    m.attr("proxyVEKGLM") = vk::import_from("vek.algo", "glm");
    m.attr("vekSVM") = vk::import_from("vek.algo", "svm");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("g_qen_installed") = false;
  }
  m.attr("vekNNBase") = vk::import_from("vek.automl.models.qen_nn", "vekNNBase");

  def_fixed(m, "vekSVMGaussian", "vekSVM", "SVMS_KERNEL_FUNCTION", "SVMS_GAUSSIAN");
  def_fixed(m, "vekSVMLinear", "vekSVM", "SVMS_KERNEL_FUNCTION", "SVMS_LINEAR");
  def_fixed(m, "vekGLM", "proxyVEKGLM", "GLMS_RIDGE_REGRESSION", "GLMS_RIDGE_REG_DISABLE");
  def_fixed(m, "vekGLMRidge", "proxyVEKGLM", "GLMS_RIDGE_REGRESSION", "GLMS_RIDGE_REG_ENABLE");

  vk::Class nn(m, "vekNN", py::make_tuple(m.attr("vekNNBase")));
  nn.def("__init__", [m](py::object self, py::object model, py::kwargs kwargs) {
    m.attr("vekNNBase").attr("__init__")(self, "REGRESSION", model, **kwargs);
  }, py::arg("model") = py::none());
  m.attr("vekNN") = nn.obj();
  vk::python_signatures(m);
}
