// The memory profiler of the AutoML side.
//
// `MemoryProfiler` samples the resident memory of the running process and of its child
// processes at named stages, keeps the samples in call order and writes them to the AutoML
// log. Two ways of measuring:
//   "resource"  the peak resident memory of the process and of its terminated, waited-for
//               children (getrusage, kilobytes on Linux);
//   "psutil"    the current resident memory of a process and of each live descendant.
// The measuring library is imported at the first sample that needs it, never at load: a
// machine without psutil loads this module and only has profiling switched off.
#include "vek.hpp"

#include <limits>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kHeader = "pomrackr";
constexpr double kBytesPerMB = 1048576.0;
constexpr double kKBPerMB = 1024.0;

// The AutoML logger, taken afresh at every call.
py::object logger() { return vk::modattr("vek.automl.utils.log", "getLogger")(); }

// `import name`, as the statement does it: a module blocked by None in sys.modules, or
// one that is not installed, raises ImportError.
py::object import_library(const char* name) { return py::module_::import(name); }

// (main, children) in megabytes with the peak resident sizes of getrusage.
py::tuple sample_resource() {
  py::object resource = import_library("resource");
  py::object getrusage = resource.attr("getrusage");
  py::object self_max = getrusage(resource.attr("RUSAGE_SELF")).attr("ru_maxrss");
  py::object child_max = getrusage(resource.attr("RUSAGE_CHILDREN")).attr("ru_maxrss");
  return py::make_tuple(self_max / py::float_(kKBPerMB), child_max / py::float_(kKBPerMB));
}

// (main, [one value per live descendant]) in megabytes with psutil; NaN for a descendant
// that ended between listing and measuring.
py::tuple sample_psutil(py::object self, const py::object& log) {
  py::object psutil = import_library("psutil");
  if (self.attr("pid").is_none()) {
    py::object pid = vk::modattr("os", "getpid")();
    self.attr("pid") = pid;
    log.attr("debug")(py::str("The process ID is not provided for Memory Profiling, using "
                              "current script's PID: {}").attr("format")(pid));
  }
  py::object proc = psutil.attr("Process")(self.attr("pid"));
  py::object main = py::object(proc.attr("memory_info")().attr("rss")) / py::float_(kBytesPerMB);
  py::list children;
  if (vk::truth(proc.attr("children")("recursive"_a = true))) {
    py::object no_such = psutil.attr("NoSuchProcess");
    for (py::handle child : proc.attr("children")("recursive"_a = true)) {
      try {
        children.append(py::object(child.attr("memory_info")().attr("rss")) / py::float_(kBytesPerMB));
      } catch (py::error_already_set& e) {
        if (!e.matches(no_such)) throw;
        children.append(py::float_(std::numeric_limits<double>::quiet_NaN()));
      }
    }
  }
  return py::make_tuple(main, children);
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Memory profiling of the process and its children at named stages.";
  // docstrings are the texts below, without a generated signature line
  py::options options;
  options.disable_function_signatures();

  vk::Class prof(m, "MemoryProfiler", py::tuple(), "Memory profiler class");
  prof.def("__init__", [](py::object self, py::object util, py::object pid) {
        self.attr("util") = util;
        self.attr("pid") = pid;
        py::list header;
        header.append(py::str(kHeader));
        header.append(util);
        self.attr("mem_usage") = vk::L1(header);
      }, py::arg("util") = "psutil", py::arg("pid") = py::none())
      .def("get_memory_usage", [](py::object self, py::object stage) {
        py::object log = logger();
        py::object main = py::none();
        py::object children = py::none();
        py::object util = self.attr("util");
        try {
          if (util.equal(py::str("resource"))) {
            py::tuple s = sample_resource();
            main = s[0];
            children = s[1];
          } else if (util.equal(py::str("psutil"))) {
            py::tuple s = sample_psutil(self, log);
            main = s[0];
            children = s[1];
          }
        } catch (py::error_already_set& e) {
          // only a library that cannot be loaded switches profiling off; every other error
          // of the measurement reaches the caller with nothing recorded
          if (!e.matches(PyExc_ImportError)) throw;
          log.attr("info")("Memory profiling is disabled");
          self.attr("util") = py::none();
          main = py::none();
          children = py::none();
        }
        log.attr("debug")(vk::cat(py::str("Main process mem_usage: "), py::str(main),
                                  py::str(" (MB), Child process mem_usage: "), py::str(children),
                                  py::str(" (MB)")));
        py::list sample;
        sample.append(stage);
        sample.append(py::make_tuple(main, children));
        self.attr("mem_usage").attr("append")(sample);
      }, py::arg("stage") = "Unknown", py::doc("Utility function that computes memory usage"))
      .def("print_summary", [](py::object self) {
        py::object log = logger();
        py::str line("main process {0:30} used {1:4.2f} (MB)");
        for (py::handle entry : self.attr("mem_usage")) {
          if (self.attr("util").is_none()) break;
          py::object name = entry[py::int_(0)];
          if (name.equal(py::str(kHeader))) continue;
          // a sample of an unknown method has no main value: there is nothing to print
          py::object main = entry[py::int_(1)][py::int_(0)];
          if (main.is_none()) continue;
          log.attr("info")(line.attr("format")(name, main));
        }
      }, py::doc("print memory usage summary"));
  m.attr("MemoryProfiler") = prof.obj();
}
