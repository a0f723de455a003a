// Shared code of the clustering, feature-extraction and association model classes
// (vek.algo.em, km, svd, nmf, esa, ar): the constructor / _reset / fit / _attrs
// protocol, detail-query assembly and the cluster detail queries and summary sections
// that k-means and expectation maximization have in common.
#pragma once

#include "vek.hpp"

#include <string>
#include <vector>

namespace vk::unsup {

namespace py = pybind11;

// What tells one class of the family from another.
struct ClassInfo {
  std::string algorithm;            // first argument of the base constructor
  std::string function;             // mining function
  std::string routine;              // build routine, written to settings["algo_name2"]
  std::string display;              // _algorithm_name
  std::vector<std::string> attrs;   // detail attributes, in _attrs order
  bool n_clusters = false;          // the constructor takes the number of clusters first
  bool ctx = false;                 // fit takes ctx_settings and hands it to the base
  bool text_policy = false;         // fit with ctx_settings needs "kulm_text_policy_name"
};

// Defines __init__, _reset, fit and _attrs on `c` (the model class `cls_obj`).
// `extra_reset` names detail attributes that _reset clears besides info.attrs; when
// `def_attrs` is false the class defines its own _attrs.
void def_protocol(Class& c, const ClassInfo& info, const char* init_doc, const char* fit_doc,
                  std::vector<std::string> extra_reset = {}, bool def_attrs = true);

// Fragments joined with one blank between each two (an empty fragment still takes its
// place, so two blanks meet there).
std::string join(const std::vector<std::string>& parts);

// super(cls, self): the base class's operations of the object.
py::object parent(py::handle cls, py::handle self);

// The truth of the base's `partition` flag, and the flag as the integer 0 or 1.
bool partitioned(py::handle self);
py::ssize_t partition_int(py::handle self);

// The text standing for the model's detail view of `prefix` in a detail query.
std::string view(py::handle self, const char* prefix);

// A frame proxy over `query` (nothing fetched yet).
py::object frame(py::handle self, const std::string& query);

// True while the object holds no model (`_model_name` is the empty text).
bool no_model(py::handle self);

// The first `n` column names of a frame proxy (all of them when it has fewer).
py::list first_columns(py::handle frame, py::ssize_t n);

// The base's `_repr__append` of one section, the frame pulled and sorted by `cols`.
py::object append_section(py::handle self, const char* label, py::handle frame, py::list cols);

// A cluster summary section: the label, two line feeds, the pulled frame sorted by its
// first `n` columns and renumbered from 0, two line feeds.
py::object cluster_section(const char* label, py::handle frame, py::ssize_t n);

// Cluster detail queries shared by k-means and expectation maximization.
std::string centroids_query(py::handle self);
std::string cluster_hists_query(py::handle self);
std::string rules_query(py::handle self);
std::string leaf_counts_query(py::handle self);

}  // namespace vk::unsup
