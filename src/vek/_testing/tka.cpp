// Test-only module: checks of the toolkit (classes, names, globals, defaults,
// assertions, exceptions, formatting, waiting). Imports tkb, which imports this
// module back: an import cycle resolved as between Python modules.
#include "vek.hpp"

#include <chrono>
#include <thread>

namespace py = pybind11;

VEK_MODULE(m) {
  // the cycle: tkb binds this (still initialising) module under an alias
  py::object tkb = vk::mod("vek._testing.tkb");
  m.attr("Ref") = tkb.attr("Ref");
  m.attr("NAME") = "tka";
  m.attr("COUNTER") = 1;

  // ---- a class with fields in __dict__, private names, all kinds of methods
  vk::Class point(m, "Point", py::tuple(), "A point.");
  point.def("__init__", [](py::object self, py::object x, py::object y) {
         self.attr("x") = x;
         self.attr("y") = y;
         self.attr(vk::P("Point", "__secret")) = py::make_tuple(x, y);
       }, py::arg("x"), py::arg("y") = 0)
      .def("__repr__", [](py::object self) {
         return vk::pct("Point(%r, %r)", self.attr("x"), self.attr("y"));
       })
      .def("__eq__", [](py::object self, py::object other) -> py::object {
         if (!vk::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
         return py::bool_(self.attr("x").equal(other.attr("x")) && self.attr("y").equal(other.attr("y")));
       })
      .def("norm2", [](py::object self) {
         return self.attr("x") * self.attr("x") + self.attr("y") * self.attr("y");
       }, "The squared distance from the origin.")
      .def("__len__", [](py::object self) { return self.attr("__dict__")[py::str("x")]; })
      .def("secret", [](py::object self) { return self.attr(vk::P("Point", "__secret")); })
      .def_classmethod("origin", [](py::object cls) { return cls(0, 0); })
      .def_staticmethod("add", [](py::object a, py::object b) { return a + b; })
      .def_property("total", [](py::object self) { return self.attr("x") + self.attr("y"); },
                    [](py::object self, py::object v) {
                      self.attr("x") = v - self.attr("y");
                    });
  // help texts given apart from the definitions
  vk::set_docs(point.obj(), {{"secret", "The coordinates as made."}, {"total", "x + y."}, {"origin", "(0, 0)."}});
  m.attr("Point") = point.obj();

  // ---- a class whose base is a Python class
  vk::Class enc(m, "Encoder", py::make_tuple(vk::modattr("json", "JSONEncoder")));
  enc.def("default", [](py::object self, py::object o) -> py::object {
    if (vk::isinstance(o, vk::builtin("set"))) return vk::builtin("sorted")(o);
    return vk::modattr("json", "JSONEncoder").attr("default")(self, o);
  });
  m.attr("Encoder") = enc.obj();

  // ---- module functions
  py::list shared;  // one default object, made once
  m.def("default_list", [](py::object x) { return x; }, py::arg("x") = shared);
  m.def("counter", [m]() { return m.attr("COUNTER"); });
  m.def("square", [](py::object x) { return x * x; });
  m.def("checked", [](py::object x) {
    vk::check(x.cast<double>() > 0, "x must be positive");
    return x;
  });
  m.def("fail", [](const std::string& how) {
    if (how == "value") vk::raise(PyExc_ValueError, "bad value");
    if (how == "type") vk::raise(PyExc_TypeError, "bad type");
    if (how == "none") {
      try {
        vk::raise(PyExc_KeyError, "inner");
      } catch (py::error_already_set&) {
        vk::raise_from_none(PyExc_ValueError, "outer");
      }
    }
    try {
      vk::raise(PyExc_KeyError, "inner");
    } catch (py::error_already_set& e) {
      vk::raise_from(PyExc_ValueError, "outer", e.value());
    }
  });
  // catches Exception, lets KeyboardInterrupt through
  m.def("guarded", [](py::object f) -> py::object {
    try {
      return f();
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
      return py::str("caught");
    }
  });
  // `with ctx as v: return body(v)`
  m.def("within", [](py::object ctx, py::object body) {
    py::object out = py::none();
    vk::with(ctx, [&](py::object v) { out = body(v); });
    return out;
  });
  m.def("fmt", [](py::object a, py::object b) { return vk::pct("%s-%05.1f", a, b); }, "a-bbb.b");
  m.def("rnd", [](py::object x) { return vk::round(x); });
  m.def("nap", [](double s) {
    py::gil_scoped_release nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  });
  m.def("who", [tkb]() { return tkb.attr("who")(); });
  m.def("described", [](py::object a, py::object b, py::kwargs kwargs) {
    return py::make_tuple(a, b, kwargs);
  }, py::arg("a"), py::arg("b") = shared);
  m.def("starred", [](py::object a, py::args rest, py::object c) {
    return py::make_tuple(a, rest, c);
  }, py::arg("a"), py::kw_only(), py::arg("c") = 3);

  // every module function above gets a Python signature with its defaults
  vk::python_signatures(m);
  vk::set_docs(m, {{"square", "x * x."}});
  // what cannot take a help text is refused: a name not there, a pybind11 function
  m.def("overloaded", [](int x) { return x; });
  m.def("overloaded", [](const std::string& x) { return x; });
  auto refused = [m](const char* name) -> py::object {
    try {
      vk::set_docs(m, {{name, "?"}});
    } catch (py::error_already_set& e) {
      return e.type();
    }
    return py::none();
  };
  m.attr("DOC_REFUSED") = py::make_tuple(refused("no_such_name"), refused("overloaded"));
}
