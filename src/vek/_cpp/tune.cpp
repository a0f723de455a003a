#define VEK_MODULE_NAME _toolkit
#include "tune.hpp"

#include <cmath>

#include "pure/ranking.hpp"

namespace vk {

namespace {

// The sign of compare(a, b): +1, -1, 0, or NaN when it is no number we can order.
double cmp_value(py::handle compare, py::handle a, py::handle b) {
  py::object r = compare(a, b);
  double v = PyFloat_AsDouble(r.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

py::list rank_best_first(py::handle items, py::handle compare) {
  py::list in(builtin("list")(items));
  const std::size_t n = py::len(in);
  std::vector<bool> last(n, false);
  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) last[i] = std::isnan(cmp_value(compare, in[i], in[i]));
  }
  auto order = pure::best_first_order(last, [&](std::size_t i, std::size_t j) {
    return cmp_value(compare, in[i], in[j]) > 0;
  });
  py::list out;
  for (std::size_t i : order) out.append(in[i]);
  return out;
}

LegacyPrint::LegacyPrint() {
  ctx_ = mod("numpy").attr("printoptions")("legacy"_a = "1.25");
  ctx_.attr("__enter__")();
}

LegacyPrint::~LegacyPrint() {
  py::error_scope keep;  // an error on its way out stays the one raised
  try {
    ctx_.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set&) {
  }
}

py::str legacy_repr(py::handle x) {
  LegacyPrint lp;
  return py::repr(x);
}

std::vector<py::object> unpack(py::handle x, std::size_t n) {
  PyObject* it = PyObject_GetIter(x.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               py::type::of(x).attr("__name__").cast<std::string>() + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> got;
  while (got.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got.push_back(py::reinterpret_steal<py::object>(item));
  }
  const std::string want = std::to_string(n);
  if (got.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + want + ", got " +
                                std::to_string(got.size()) + ")");
  if (got.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + want + ")");
  return got;
}

}  // namespace vk
