// Helpers shared by the AutoML engine modules (vek.automl.xengine.*).
#pragma once

#include "vek.hpp"

namespace vk {

// The text of a task type as messages print it: an enumeration member as
// "EnumName.MEMBER" (the form str() gave integer enumerations before 3.11, which now
// print their value), anything else as str().
inline py::str enum_text(py::handle x) {
  if (vk::isinstance(x, modattr("enum", "Enum")))
    return pct("%s.%s", py::type::of(x).attr("__name__"), x.attr("name"));
  return py::str(x);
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
