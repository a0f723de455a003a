// Helpers shared by the AutoML engine modules (vek.automl.xengine.*).
#pragma once

#include "vek.hpp"

#include <initializer_list>
#include <utility>

namespace vk {

// The text of a task type as messages print it: an enumeration member as
// "EnumName.MEMBER" (the form str() gave integer enumerations before 3.11, which now
// print their value), anything else as str().
inline py::str enum_text(py::handle x) {
  if (vk::isinstance(x, modattr("enum", "Enum")))
    return pct("%s.%s", py::type::of(x).attr("__name__"), x.attr("name"));
  return py::str(x);
}

// An integer enumeration `name` of module `m` (class attribute __module__ is the module, so
// members pickle by reference) whose members print as "Name.MEMBER", as str() of integer
// enumerations did before 3.11.
inline py::object int_enum(const py::module_& m, const char* name,
                           std::initializer_list<std::pair<const char*, int>> members) {
  py::object enum_mod = mod("enum");
  py::object meta = enum_mod.attr("EnumMeta");
  py::tuple bases = py::make_tuple(enum_mod.attr("IntEnum"));
  py::object ns = meta.attr("__prepare__")(name, bases);
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__str__"] = enum_mod.attr("Enum").attr("__str__");
  for (const auto& [member, value] : members) ns[member] = value;
  return meta(name, bases, ns);
}

// time.time() through the module's own `time` global (tests may replace it).
inline py::object wall_time(const py::module_& m) { return m.attr("time").attr("time")(); }

// While a worker pool starts: SIGINT is ignored in the calling process from construction,
// and the module's `cus_sigint_handler` is its handler once the guard leaves scope, also
// when the start failed. Both go through the module's `signal` global (main thread only).
class SigintToAutoml {
 public:
  explicit SigintToAutoml(py::module_ m) : m_(std::move(m)) {
    py::object sig = m_.attr("signal");
    sig.attr("signal")(sig.attr("SIGINT"), sig.attr("SIG_IGN"));
  }
  ~SigintToAutoml() {
    py::error_scope keep;  // an error on its way out stays the one raised
    try {
      py::object sig = m_.attr("signal");
      sig.attr("signal")(sig.attr("SIGINT"), m_.attr("cus_sigint_handler"));
    } catch (py::error_already_set&) {
    }
  }
  SigintToAutoml(const SigintToAutoml&) = delete;
  SigintToAutoml& operator=(const SigintToAutoml&) = delete;

 private:
  py::module_ m_;
};

}  // namespace vk
