// The checks of the user's options and data that the AutoML stages and the pipeline make
// before any trial runs, and the notice of a run that scored nothing.
#pragma once

#include "vek.hpp"

// Defines `_check_columns(ds, mining_function, text_ok=False)` in the interface module `m`:
// a classification target must hold class labels (no numbers with fractions), a feature
// column of long text or large binary values is refused unless `text_ok`, and a feature
// column that holds an identifier or binary values is named in a warning. Returns a list
// of (column, note) pairs, the columns that may explain a run that scored nothing.
void vek_iface_add_checks(pybind11::module_& m);

// `algo_name` (the argument `arg`) must be the external name of an algorithm of the task:
// TypeError for a value that is no text, ValueError naming the valid names otherwise.
void vek_iface_check_algo_name(const pybind11::module_& m, pybind11::handle algo_name, pybind11::handle task,
                               const char* arg);

// The algorithm names of the pipeline's `algo_list` (None: none), checked as
// vek_iface_check_algo_name checks one name; a text is refused (it is no list of names).
// Returns the names as a new list.
pybind11::list vek_iface_check_algo_list(const pybind11::module_& m, pybind11::handle algo_list,
                                         pybind11::handle task);

// `value` (the argument `arg`) must be a whole number of at least 1.
void vek_iface_check_count(const pybind11::module_& m, pybind11::handle value, const char* arg);

// Warns that a run scored nothing: `what` says what has no score, then why: the time
// budget (None: none) too short for one trial on `rows` rows in `elapsed` seconds, the
// column notes of `_check_columns`, or else the failed trials.
void vek_iface_warn_scored_nothing(const pybind11::module_& m, const std::string& what, pybind11::handle budget,
                                   double elapsed, pybind11::handle rows, pybind11::handle notes);

// True when `score` is no score: None or NaN.
bool vek_iface_no_score(pybind11::handle score);
