// Values stored on the server as pickles cut into chunk rows.
#pragma once

#include "vek_pch.hpp"

namespace vk {

namespace py = pybind11;

// The value of the chunk rows `rows` (sequences): sorted by their column `chunk_col`
// (a stable sort), the bytes of the column `value_col` (negative: counted from the end)
// joined in that order and unpickled. `rows` itself is not changed.
py::object unpickle_chunks(py::handle rows, py::ssize_t chunk_col, py::ssize_t value_col);

// A value that reads as missing in a key column: None or a float NaN.
bool is_null(py::handle v);

}  // namespace vk
