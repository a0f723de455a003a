// The time budget of the AutoML run under way.
//
// A run whose steps get stop times of their own (Pipeline.fit: feature selection's share of
// the budget, each tuned algorithm's turn) writes the end of its whole budget into the
// AutoML configuration as `run_stoptime` for as long as it runs. Reaching a step's stop
// time ends that step while the run still has time. The log tells the two apart: "Time
// budget exceeded" is the run's own budget spent; a step's stop time reached is news.
#pragma once

#include "vek.hpp"

#include <memory>

namespace vk {

// Writes `stoptime` (None: no budget) as the configuration's `run_stoptime`, and the budget
// in seconds as its `run_budget`, while alive; the values before come back when the run
// ends, however it ends.
class RunStoptime {
 public:
  RunStoptime(py::object config, py::object stoptime, py::object budget) : config_(std::move(config)) {
    prev_ = py::getattr(config_, "run_stoptime", py::none());
    prev_budget_ = py::getattr(config_, "run_budget", py::none());
    config_.attr("set")(**py::dict(py::arg("run_stoptime") = stoptime, py::arg("run_budget") = budget));
  }
  ~RunStoptime() {
    py::error_scope keep;  // an error on its way out stays the one raised
    try {
      config_.attr("set")(**py::dict(py::arg("run_stoptime") = prev_, py::arg("run_budget") = prev_budget_));
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  RunStoptime(const RunStoptime&) = delete;
  RunStoptime& operator=(const RunStoptime&) = delete;

 private:
  py::object config_, prev_, prev_budget_;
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

// The seconds by which a run with a time budget of `budget` seconds may overrun it: a tenth
// of the budget, and at least 5 seconds.
inline double allowed_overrun(double budget) { return budget / 10 > 5.0 ? budget / 10 : 5.0; }

// The overrun past which a run is ended whatever it does: twice the one it may take, so that
// the model build that every run ends with, slower than its share on a loaded server, is
// not lost for being late.
inline double hard_overrun(double budget) { return 2 * allowed_overrun(budget); }

// The seconds kept, before an end that a run must meet, for a run to wind up: a step given
// up then to fail and the run to clean up, or a cancelled statement that runs code of the
// server's own (a model build) to end at its next interrupt check.
constexpr double kUnwinding = 2.5;

// The time (wall clock) by which the run under way must wind up to end within its budget
// and the overrun it may take, or None outside a run with a budget.
inline py::object run_wind_up_time(py::handle config) {
  py::object stop = py::getattr(config, "run_stoptime", py::none());
  py::object budget = py::getattr(config, "run_budget", py::none());
  if (stop.is_none() || budget.is_none()) return py::none();
  return py::float_(stop.cast<double>() + allowed_overrun(budget.cast<double>()) - kUnwinding);
}

// The hard end of a run with a time budget, armed while alive. A run ends its steps at its
// stop time and still has to refit its model; but a statement that waits on the server (a
// table that another session locks) would hold it for ever. So once the run is past its
// stop time by most of its hard overrun (what is left is for its unwinding), every
// server statement that the process's sessions run is cancelled, and again each second until
// the run ends: a cancelled statement fails in its own thread, and the run with it.
class HardStop {
 public:
  // `stoptime` (None: no budget, nothing is armed) and `budget` in seconds; `logger` logs
  // the cancellation.
  HardStop(py::object stoptime, py::object budget, py::object logger) {
    if (stoptime.is_none() || budget.is_none()) return;
    const double b = budget.cast<double>();
    const double at = stoptime.cast<double>() + hard_overrun(b) - kUnwinding;
    auto st = state_;
    py::object threading = mod("threading");
    done_ = threading.attr("Event")();
    py::object done = done_;
    py::object time = mod("time");
    py::cpp_function watch([st, done, time, logger, at, b, stoptime]() {
      py::object wait = done.attr("wait");
      double first = at - time.attr("time")().cast<double>();
      if (truth(wait(first > 0 ? first : 0.0))) return;
      for (;;) {
        try {
          // (noted first: the statements fail in their threads as soon as they are cancelled)
          const bool first_time = !st->fired;
          st->fired = true;
          py::object zul = mod("sys").attr("modules").attr("get")("vek.core.zul");
          const int n = zul.is_none() ? 0 : zul.attr("cancel_statements")().cast<int>();
          if (first_time || n) {
            double late = time.attr("time")().cast<double>() - stoptime.cast<double>();
            logger.attr("warning")(pct("Time budget of %s s exceeded by %.2fs: cancelled %d server statement(s) still running",
                                       py::float_(b), late, n));
          }
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
        }
        if (truth(wait(1.0))) return;
      }
    });
    thread_ = threading.attr("Thread")("target"_a = watch, "name"_a = "vek-time-budget", "daemon"_a = true);
    thread_.attr("start")();
    end_ = stoptime.cast<double>() + hard_overrun(b);
  }
  // The watcher is told to stop and waited for (it wakes at once): no thread of the run is
  // left to wake while the interpreter finalises, should the program end with the fit.
  ~HardStop() {
    if (done_.is_none()) return;
    py::error_scope keep;  // an error on its way out stays the one raised
    try {
      done_.attr("set")();
      thread_.attr("join")(5.0);
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  }
  HardStop(const HardStop&) = delete;
  HardStop& operator=(const HardStop&) = delete;

  // True once statements were cancelled (or their sessions looked for) at the hard end.
  bool fired() const { return state_->fired; }

  // The hard end (wall clock), past which the run ends whatever it does; 0 without a budget.
  double end() const { return end_; }

 private:
  struct State {
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  py::object done_ = py::none();
  py::object thread_ = py::none();
  double end_ = 0;
};

}  // namespace vk
