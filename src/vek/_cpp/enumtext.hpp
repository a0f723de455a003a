// The text of a task type as messages print it: an enumeration member as
// "EnumName.MEMBER" (the form str() gave integer enumerations before 3.11, which now
// print their value), anything else as str().
#pragma once

#include "vek.hpp"

namespace vk {

inline py::str enum_text(py::handle x) {
  if (vk::isinstance(x, modattr("enum", "Enum")))
    return pct("%s.%s", py::type::of(x).attr("__name__"), x.attr("name"));
  return py::str(x);
}

}  // namespace vk
