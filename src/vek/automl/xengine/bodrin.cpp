// Task specifications of the AutoML engines, the give-up marker of a wait, the engine's own
// task types, the task registry and the worker hooks of the generic parallel run.
#include "vek.hpp"
#include "engine.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

using vk::run_hooked;
using vk::unpack2;
using vk::worker_may_work;

VEK_MODULE(m) {
  m.attr("time") = vk::mod("time");
  m.attr("IntEnum") = vk::modattr("enum", "IntEnum");
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");

  // ---------------------------------------------------------------- TaskTimedOut
  vk::Class tto(m, "TaskTimedOut");
  tto.def("__init__", [](py::object self, py::object retries, py::object time_taken) {
    self.attr("retries") = retries;
    self.attr("time_taken") = time_taken;
  }, py::arg("retries"), py::arg("time_taken"));
  // Why a wait gave up other than by using up its tries: `lost`, the text that names the
  // worker process that ended under the call; `at_stop_time`, true for a call that had not
  // answered by the run's stop time. A marker made otherwise keeps the class's values.
  tto.attr("lost", py::none());
  tto.attr("at_stop_time", py::bool_(false));
  m.attr("TaskTimedOut") = tto.obj();

  // ---------------------------------------------------------------- Bodrin
  vk::Class bod(m, "Bodrin", py::tuple(),
                "\n    Represents a tasks and appropriate book-keeping\n"
                "    until the task completes.\n    ");
  bod.def("__init__", [m](py::object self, py::object func_type, py::object key, py::object args) {
    self.attr("paramkey") = key;
    self.attr("ttype") = func_type;
    py::list items(vk::builtin("list")(args));
    self.attr("args") = items;
    self.attr("nr_tasks") = py::int_(py::len(items));
    self.attr("num_processed") = 0;
    self.attr("tot_returned") = 0;
    self.attr("temp_results") = py::list();
    self.attr("done") = false;
    self.attr("queue_time") = m.attr("time").attr("time")();
    self.attr("completion_time") = py::none();
    self.attr("_tq_buffer") = py::list();
  }, py::arg("func_type"), py::arg("key"), py::arg("args"));
  bod.def("__repr__", [](py::object self) {
    return vk::pct("%s %s %s %s %.6f;", py::type::of(self).attr("__name__"),
                   vk::enum_text(self.attr("ttype")), self.attr("paramkey"), self.attr("args"),
                   self.attr("queue_time"));
  });
  m.attr("Bodrin") = bod.obj();

  // ---------------------------------------------------------------- XEngineTasks
  // prints its members as "XEngineTasks.GENERIC_PARALLEL_RUN"
  m.attr("XEngineTasks") = vk::int_enum(m, "XEngineTasks", {{"GENERIC_PARALLEL_RUN", 99}});

  // ---------------------------------------------------------------- worker hooks, registry
  m.def("pre_proc_hook_starmap", [m](py::object arg1, py::object arg2) -> py::object {
    if (!worker_may_work()) return py::none();
    return run_hooked(m.attr("get_config"), arg1, arg2);
  }, py::arg("arg1"), py::arg("arg2"));

  m.def("pre_proc_hook", [m](py::object arg) -> py::object {
    return vk::hook_pair(m.attr("get_config"), arg);
  }, py::arg("arg"));

  // the factory of the generic parallel run: the same worker hook for every task record
  m.def("__generic_parallel_run", [m](py::object rspec) -> py::object {
    return m.attr("pre_proc_hook");
  }, py::arg("rspec"));

  m.def("get_all_task_types", [m]() -> py::object {
    py::object reg = vk::import_from("vek.automl.tune.pemmet", "tamsel_task_registry")();
    reg[m.attr("XEngineTasks").attr("GENERIC_PARALLEL_RUN")] = m.attr("__generic_parallel_run");
    return reg;
  });

  vk::python_signatures(m);
}
