// The record of one tuning task: a Bodrin that also carries the run constants
// and base parameter set its evaluation functions read, the epoch of the parameter state it
// was built in, and the count of its results that timed out.
#include "vek.hpp"
#include "engine.hpp"
#include "tune.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Items that are iterable count their length, others 1.
py::ssize_t result_count(const py::module_& m, py::handle results) {
  py::object iterable = m.attr("Iterable");
  py::ssize_t n = 0;
  for (py::handle r : results) n += vk::isinstance(r, iterable) ? py::len(r) : 1;
  return n;
}

py::object age(const py::module_& m, py::handle self) {
  PyObject* r = PyNumber_Subtract(vk::wall_time(m).ptr(), self.attr("queue_time").ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

VEK_MODULE(m) {
  m.attr("time") = vk::mod("time");
  m.attr("Iterable") = vk::import_from("collections.abc", "Iterable");
  for (const char* n : {"Bodrin", "TaskTimedOut", "get_xengine_ctx"})
    m.attr(n) = vk::import_from("vek.automl.xengine", n);
  m.attr("getLogger") = vk::import_from("vek.automl.utils.log", "getLogger");
  m.attr("TamselTaskType") = vk::import_from("vek.automl.tune.pemmet", "TamselTaskType");

  vk::Class g(m, "Gatrel", py::make_tuple(m.attr("Bodrin")),
              "\n    Represents a model evaluation tasks and appropriate book-keeping\n"
              "    until the task completes.\n    ");

  g.def("__init__", [m](py::object self, py::object func_type, py::object key, py::object args,
                        py::object constants, py::object def_params, py::object pstate) {
    m.attr("Bodrin").attr("__init__")(self, func_type, key, args);
    py::object items = self.attr("args");
    if (self.attr("ttype").equal(m.attr("TamselTaskType").attr("PVAL_RUN"))) {
      py::ssize_t n = 0;
      for (py::handle a : items) n += py::len(a);
      self.attr("nr_tasks") = n;
    } else {
      self.attr("nr_tasks") = py::len(items);
    }
    self.attr("def_params") = def_params.attr("copy")();
    self.attr("globals") = constants;
    constants["eval_cache"] = py::object(constants["eval_cache"]).attr("copy")();
    if (key.is_none()) {
      self.attr("epoch_id") = "0.0";
      self.attr("best_2pts") = py::none();
    } else {
      if (pstate.is_none()) vk::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
      self.attr("epoch_id") = pstate["epoch_id"];
      self.attr("best_2pts") = py::object(pstate["best_2pts"]).attr("copy")();
    }
    self.attr("timedout_tasks") = 0;
  }, py::arg("func_type"), py::arg("key"), py::arg("args"), py::arg("constants"), py::arg("def_params"),
     py::arg("pstate") = py::none());

  g.def("__repr__", [m](py::object self) {
    py::object tt = self.attr("ttype");
    // an enumeration member as <TamselTaskType.PVAL_RUN: 1>, a plain number as its digits
    py::object ttext = vk::isinstance(tt, vk::modattr("enum", "Enum")) ? py::object(py::repr(tt)) : py::object(py::str(tt));
    vk::LegacyPrint lp;
    return vk::pct("%s %s %s %s %s %f;", self.attr("def_params"), ttext, self.attr("epoch_id"),
                   self.attr("paramkey"), self.attr("args"), age(m, self));
  });

  g.def("sanitize_result", [m](py::object self, py::object results) {
    py::object log = m.attr("getLogger")();
    py::object marker = m.attr("TaskTimedOut");
    py::object iterable = m.attr("Iterable");
    // A call lost with the worker process that ran it (killed, say) is no time-out: the
    // tuning cannot do without its scores, and fails as a run does at any other moment,
    // naming the worker. A call given up at the run's stop time is dropped like a time-out,
    // though it is younger than the engine's time-out.
    bool all_at_stop = true;
    auto note = [&](py::handle x) {
      py::object lost = py::getattr(x, "lost", py::none());
      if (!lost.is_none()) vk::raise(PyExc_RuntimeError, vk::text(lost));
      all_at_stop = all_at_stop && vk::truth(py::getattr(x, "at_stop_time", py::bool_(false)));
    };
    py::list kept;
    for (py::handle r : results) {
      if (vk::isinstance(r, marker)) {
        note(r);
        self.attr("timedout_tasks") = py::object(self.attr("timedout_tasks")) + py::int_(1);
        continue;
      }
      if (vk::isinstance(r, iterable)) {
        py::list inner;
        bool dropped = false;
        for (py::handle x : r) {
          if (vk::isinstance(x, marker)) {
            note(x);
            dropped = true;
          } else {
            inner.append(x);
          }
        }
        if (dropped) {
          kept.append(inner);
          continue;
        }
      }
      kept.append(r);
    }
    const py::ssize_t nr_len = result_count(m, kept), orig_len = result_count(m, results);
    vk::check(orig_len >= nr_len);
    if (orig_len != nr_len) {
      log.attr("warning")("Tasks timedout, completed " + std::to_string(nr_len) + "/" + std::to_string(orig_len));
      if (vk::asserts_enabled() && !all_at_stop) {
        py::object max_to = m.attr("get_xengine_ctx")().attr("get_max_timeout")();
        if (!vk::truth(py::reinterpret_steal<py::object>(
                PyObject_RichCompare(age(m, self).ptr(), max_to.ptr(), Py_GE))))
          vk::check(false, vk::cat(py::str("Task runtime > 25min: "), py::repr(age(m, self)),
                                   py::str(" for task "), py::repr(self)));
      }
    }
    return py::make_tuple(kept, orig_len != nr_len);
  }, py::arg("results"));

  m.attr("Gatrel") = g.obj();
  vk::python_signatures(m);
}
