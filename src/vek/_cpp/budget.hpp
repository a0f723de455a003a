// The time budget of the AutoML run under way.
//
// A run whose steps get stop times of their own (Pipeline.fit: feature selection's share of
// the budget, each tuned algorithm's turn) writes the end of its whole budget into the
// AutoML configuration as `run_stoptime` for as long as it runs. Reaching a step's stop
// time ends that step while the run still has time. The log tells the two apart: "Time
// budget exceeded" is the run's own budget spent; a step's stop time reached is news.
#pragma once

#include "vek.hpp"

namespace vk {

// Writes `stoptime` (None: no budget) as the configuration's `run_stoptime` while alive;
// the value before comes back when the run ends, however it ends.
class RunStoptime {
 public:
  RunStoptime(py::object config, py::object stoptime) : config_(std::move(config)) {
    prev_ = py::getattr(config_, "run_stoptime", py::none());
    config_.attr("set")(**py::dict(py::arg("run_stoptime") = stoptime));
  }
  ~RunStoptime() {
    py::error_scope keep;  // an error on its way out stays the one raised
    try {
      config_.attr("set")(**py::dict(py::arg("run_stoptime") = prev_));
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  RunStoptime(const RunStoptime&) = delete;
  RunStoptime& operator=(const RunStoptime&) = delete;

 private:
  py::object config_, prev_;
};

// For a stop time found passed at `now`: the seconds by which the run's time budget is
// exceeded, or None while the run still has time (a step's own earlier stop time was
// reached). Outside an interface run the stop time given is the caller's whole budget.
inline py::object run_overrun(py::handle config, py::handle stoptime, py::handle now) {
  py::object run = py::getattr(config, "run_stoptime", py::none());
  py::object t = py::reinterpret_borrow<py::object>(now);
  if (run.is_none()) return t - py::reinterpret_borrow<py::object>(stoptime);
  if (cmp(t, run, Py_GT)) return t - run;
  return py::none();
}

// The seconds of the run's time budget left at `now` (None outside a run with a budget).
inline py::object run_time_left(py::handle config, py::handle now) {
  py::object run = py::getattr(config, "run_stoptime", py::none());
  if (run.is_none()) return run;
  return run - py::reinterpret_borrow<py::object>(now);
}

}  // namespace vk
