// Rebuilds a Python value from its pickled chunks by sorting, joining and loading them, and tests
// key values for missing ones.
#define VEK_MODULE_NAME _toolkit
#include "chunks.hpp"

#include <cmath>

#include "vek.hpp"

namespace vk {

py::object unpickle_chunks(py::handle rows, py::ssize_t chunk_col, py::ssize_t value_col) {
  py::list sorted = builtin("list")(rows);
  sorted.attr("sort")(py::arg("key") = mod("operator").attr("itemgetter")(chunk_col));
  py::list slices;
  for (auto row : sorted) slices.append(row[py::int_(value_col)]);
  py::object data = py::bytes("").attr("join")(slices);
  return mod("pickle").attr("loads")(data);
}

bool is_null(py::handle v) {
  if (v.is_none()) return true;
  // Subclasses of float pass this check too, so a NumPy float64 NaN counts as missing.
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  return false;
}

}  // namespace vk
