// Precompiled once in the toolkit library and reused by every extension module.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>
