// What the AutoML adapters share.
#pragma once

#include "vek.hpp"

namespace vk::adapter {

// The class of `x` derives from the data proxy base `_Vector`.
inline bool is_proxy(py::handle x) {
  py::object vector = modattr("vek.core.vector", "_Vector");
  return PyObject_IsSubclass((PyObject*)Py_TYPE(x.ptr()), vector.ptr()) == 1;
}

}  // namespace vk::adapter
