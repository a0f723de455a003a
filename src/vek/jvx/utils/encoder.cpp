// The JSON encoder of the explanation package: numpy scalars and arrays and pandas frames
// written as plain JSON values.
#include "vek.hpp"

namespace py = pybind11;

VEK_MODULE(m) {
  m.attr("json") = vk::mod("json");
  m.attr("np") = vk::mod("numpy");
  m.attr("pd") = vk::mod("pandas");

  vk::Class enc(m, "PyTypesEncoder", py::make_tuple(m.attr("json").attr("JSONEncoder")),
                "Encoder class for serializing objects to JSON.");
  enc.def(
      "default",
      [m](py::object self, py::object obj) -> py::object {
        py::object np = m.attr("np");
        if (vk::isinstance(obj, np.attr("integer"))) return vk::to_int(obj);
        if (vk::isinstance(obj, np.attr("floating"))) return vk::to_float(obj);
        if (vk::isinstance(obj, np.attr("bool_"))) return py::bool_(vk::truth(obj));
        if (vk::isinstance(obj, np.attr("ndarray"))) return obj.attr("tolist")();
        // a frame's value array comes back here and becomes a list of rows
        if (vk::isinstance(obj, m.attr("pd").attr("DataFrame"))) return obj.attr("values");
        return vk::builtin("super")(m.attr("PyTypesEncoder"), self).attr("default")(obj);
      },
      py::arg("obj"));
  m.attr("PyTypesEncoder") = enc.obj();

  vk::python_signatures(m);
}
