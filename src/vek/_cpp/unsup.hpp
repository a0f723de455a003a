// Shared code of the clustering, feature-extraction and association model classes
// (vek.algo.em, km, svd, nmf, esa, ar): the constructor / _reset / fit / _attrs
// protocol, and the cluster detail queries and summary sections that k-means and
// expectation maximization have in common. The rest of what the model classes share is in
// model.hpp; the query texts are built in pure/modelsql.hpp.
#pragma once

#include "model.hpp"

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
  // for the help texts: what a case is ("" for a plain case, "transaction"), and a
  // closing remark of fit's text ("" for none)
  std::string case_kind;
  std::string fit_note;
};

// Defines __init__, _reset, fit and _attrs on the model class `c`.
// `extra_reset` names detail attributes that _reset clears besides info.attrs; when
// `def_attrs` is false the class defines its own _attrs.
// The help texts of __init__ and fit are made from `info`.
void def_protocol(Class& c, const ClassInfo& info, std::vector<std::string> extra_reset = {},
                  bool def_attrs = true);

// predict(x, supplemental_cols=None, topN_attrs=False): the class of each row (a cluster or
// a feature), with the help text `doc`.
void def_predict_class(Class& c, const char* doc);
// predict and predict_proba of a clustering model.
void def_cluster_predict(Class& c);

// transform and feature_compare of a feature-extraction model.
void def_transform(Class& c);
void def_feature_compare(Class& c);

// Cluster detail queries shared by k-means and expectation maximization.
std::string centroids_query(py::handle self);
std::string cluster_hists_query(py::handle self);
std::string rules_query(py::handle self);
std::string leaf_counts_query(py::handle self);
// Sets cluster_hists, rules and leaf_cluster_counts from those queries, in that order.
void sync_cluster_details(py::handle self);

}  // namespace vk::unsup
