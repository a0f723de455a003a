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
  } catch (const std::exception&) {
  }
}

py::str legacy_repr(py::handle x) {
  LegacyPrint lp;
  return py::repr(x);
}


}  // namespace vk
