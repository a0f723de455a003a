// The AutoML pipeline class of vek.automl.interface.vek.
#pragma once

#include "vek.hpp"

// Defines the class `Pipeline` in the module `m` (made with type()) and sets
// `m.attr("Pipeline")`. Called last while the interface module loads: the pipeline reads
// the interface's checks, tables and bound modules from the module dictionary at call time.
void vek_iface_add_pipeline(pybind11::module_& m);
