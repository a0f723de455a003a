// Task specifications of the AutoML engines, the give-up marker of a wait, the engine's own
// task types, the task registry and the worker hooks of the generic parallel run.
#include "vek.hpp"
#include "engine.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// `a, b = x`, with Python's errors.
std::pair<py::object, py::object> unpack2(py::handle x) {
  PyObject* it = PyObject_GetIter(x.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    vk::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   py::type::of(x).attr("__name__").cast<std::string>() + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object got[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got[n] = py::reinterpret_steal<py::object>(item);
  }
  if (n < 2)
    vk::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  if (n > 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {got[0], got[1]};
}

// `f(**cfg)`'s check of its mapping.
py::dict as_kwargs(py::handle cfg) {
  // the call gets a dictionary of its own from these keywords: cfg is never changed
  if (PyDict_CheckExact(cfg.ptr())) return py::reinterpret_borrow<py::dict>(cfg);
  if (!py::hasattr(cfg, "keys"))
    vk::raise(PyExc_TypeError, "set() argument after ** must be a mapping, not " +
                                   py::type::of(cfg).attr("__name__").cast<std::string>());
  py::dict kw;
  for (py::handle k : cfg.attr("keys")()) kw[k] = cfg[k];
  return kw;
}

// The worker side of one call of the generic parallel run: install the master's
// configuration, then call the function with the call's arguments.
py::object run_hooked(const py::module_& m, py::handle arg1, py::handle arg2) {
  auto [cfg, func] = unpack2(arg1);
  py::dict kw = as_kwargs(cfg);
  py::object config = m.attr("get_config")();
  // the calls of one map share one configuration: it is set again only when the worker's
  // differs from it (the values are the very same objects after a set)
  bool same = false;
  PyObject* have = PyObject_GenericGetDict(config.ptr(), nullptr);
  if (!have) PyErr_Clear();
  if (have && PyDict_Check(have)) {
    same = true;
    for (auto kv : kw)
      if (PyDict_GetItemWithError(have, kv.first.ptr()) != kv.second.ptr()) {
        same = false;
        break;
      }
  }
  Py_XDECREF(have);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!same) {
    PyObject* r = PyObject_Call(config.attr("set").ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  py::object call_args = PyTuple_Check(arg2.ptr()) ? py::reinterpret_borrow<py::object>(arg2)
                                                   : py::object(vk::builtin("tuple")(arg2));
  PyObject* res = PyObject_Call(func.ptr(), call_args.ptr(), nullptr);
  if (!res) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(res);
}

bool may_work() {
  // looked up once: the engine core's module stays loaded
  static PyObject* can_work = nullptr;
  if (!can_work) can_work = vk::import_from("vek.automl.xengine.core", "can_work").release().ptr();
  PyObject* r = PyObject_CallNoArgs(can_work);
  if (!r) throw py::error_already_set();
  return vk::truth(py::reinterpret_steal<py::object>(r));
}

}  // namespace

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
    if (!may_work()) return py::none();
    return run_hooked(m, arg1, arg2);
  }, py::arg("arg1"), py::arg("arg2"));

  m.def("pre_proc_hook", [m](py::object arg) -> py::object {
    if (!may_work()) return py::none();
    auto [arg1, arg2] = unpack2(arg);
    return run_hooked(m, arg1, arg2);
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
