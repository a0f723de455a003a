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
