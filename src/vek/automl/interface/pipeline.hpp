// The AutoML pipeline class of vek.automl.interface.vek.
#pragma once

#include "vek.hpp"

// Defines the class `Pipeline` in the module `m` (made with type()) and sets
// `m.attr("Pipeline")`. Called last while the interface module loads: the pipeline reads
// the interface's checks, tables and bound modules from the module dictionary at call time.
void vek_iface_add_pipeline(pybind11::module_& m);

// Lets go of the local variables of the finished frames in the traceback of a failed run
// (and of the exceptions chained to it): the datasets, splits and trial models that those
// frames held go as soon as the run has failed, even while the caller, a notebook or a
// debugger keeps the exception. The traceback still shows where the run failed.
void vek_iface_release_failed_frames(const pybind11::error_already_set& e);

// The end of a stage run, after its engine is discarded: a failed run first lets the engine
// calls still under way end (within the engine's bound); then what the run held goes, cycles
// included (its temporary objects with it), instead of waiting for the cycle collector's
// next pass, so that a failure leaves none of the run's temporary objects behind. Never
// raises. `wait` (seconds; None: the engine's bound) bounds the wait for the calls.
void vek_iface_end_run(bool failed, pybind11::handle wait = pybind11::none());

// The process's connection as a run starts (None without one).
pybind11::object vek_iface_run_connection();

// A run that failed after its server session ended (from outside, or with its link lost)
// fails with an error that names the lost session, chained to the error the run met: the
// session's temporary objects, the run's data among them, went with it, so the run cannot go
// on. Returns normally when the session the run started with is still the process's and
// answers.
void vek_iface_raise_if_session_lost(pybind11::handle conn, const pybind11::error_already_set& e);

// A run (a fit of a stage or of the Pipeline, nested ones included) under way, from the
// guard's construction to its end, told to the engine core: a Ctrl+C that stopped the run's
// work is kept in mind till the next run, so that the run stops even where the interrupt
// itself was lost on its way (see vek.automl.xengine.core.run_begins).
class VekIfaceRun {
 public:
  VekIfaceRun();
  ~VekIfaceRun();
  VekIfaceRun(const VekIfaceRun&) = delete;
  VekIfaceRun& operator=(const VekIfaceRun&) = delete;
};
