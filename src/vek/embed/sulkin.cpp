// The image result: a user function's value together with the PNG images and titles of the
// figures it drew. Stored results pickle it by this module's path and the class name, so
// both stay as they are.
#include "vek.hpp"

namespace py = pybind11;

VEK_MODULE(m) {
  m.doc() = "Image results: a value with the plots its function drew.";
  m.attr("mpimg") = vk::mod("matplotlib.image");
  m.attr("plt") = vk::mod("matplotlib.pyplot");
  m.attr("BytesIO") = vk::modattr("io", "BytesIO");

  vk::Class c(m, "_DataImage");
  const py::str imshow = vk::P("_DataImage", "__imshow");

  c.def("__init__", [](py::object self, py::object dat, py::object img, py::object title) {
    self.attr("dat") = dat;
    self.attr("img") = img;
    self.attr("title") = title;
  }, py::arg("dat"), py::arg("img"), py::arg("title"));

  // one new figure per image, axes off; the titles are not drawn
  c.def(c.priv("__imshow").c_str(), [m](py::object self) {
    py::object plt = m.attr("plt");
    for (auto entry : self.attr("img")) {
      py::object pic = m.attr("mpimg").attr("imread")(m.attr("BytesIO")(entry));
      plt.attr("figure")();
      plt.attr("imshow")(pic).attr("axes").attr("set_axis_off")();
    }
    plt.attr("show")(py::arg("block") = false);
  });

  c.def("__repr__", [imshow](py::object self) -> py::object {
    self.attr(imshow)();
    py::object dat = self.attr("dat");
    // a class value shows as its printable text in quotes, as a stored class does
    if (PyType_Check(dat.ptr())) return py::repr(py::str(dat));
    return dat.attr("__repr__")();
  });
  m.attr("_DataImage") = c.obj();
}
