// Entries of the default parameter spaces of the AutoML models: {"type": ..., "range": [...]}
// with the bounds kept as the Python ints and floats they are written as. Every call makes a
// new dictionary and a new list, so no two spaces share an entry.
#pragma once

#include "vek.hpp"

#include <initializer_list>

namespace vk::pspace {

// A bound: I(5) is the int 5, F(0.1) the float 0.1, T("$nr_features") a text.
inline py::object I(long v) { return py::int_(v); }
inline py::object F(double v) { return py::float_(v); }
inline py::object T(const char* v) { return py::str(v); }

inline py::dict entry(const char* type, py::list range) {
  py::dict d;
  d["type"] = type;
  d["range"] = range;
  return d;
}
inline py::dict continuous(py::object lo, py::object hi) { return entry("continuous", list_of(lo, hi)); }
inline py::dict discrete(py::object lo, py::object hi) { return entry("discrete", list_of(lo, hi)); }
inline py::dict categorical(std::initializer_list<const char*> values) {
  py::list r;
  for (const char* v : values) r.append(py::str(v));
  return entry("categorical", r);
}
// class weighting: the one setting that takes the plain values "ON" and "OFF"
inline py::dict balanced() { return categorical({"ON", "OFF"}); }

}  // namespace vk::pspace
