// Test-only module: the other half of the import cycle with tka.
#include "vek.hpp"

namespace py = pybind11;

VEK_MODULE(m) {
  // bound under an alias at the top, used only when functions run
  m.attr("ta") = vk::mod("vek._testing.tka");
  vk::Class ref(m, "Ref");
  ref.def("__init__", [](py::object self, py::object name) { self.attr("name") = name; });
  m.attr("Ref") = ref.obj();
  m.def("who", [m]() { return m.attr("ta").attr("NAME"); });
}
