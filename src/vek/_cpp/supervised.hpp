// The protocol shared by the supervised model classes (dt, nb, rf, nn, xgb): construction,
// fitting, prediction, probabilities, scoring, reset and the list of detail attributes.
// Each class module makes its class over the model base and defines these methods through
// the two calls below, before and after its detail reader and summary.
#pragma once

#include "model.hpp"

#include <string>
#include <vector>

namespace vk::sup {

namespace py = pybind11;

// What one class adds to the model base.
struct Spec {
  std::string algorithm;    // the base's algorithm
  std::string function;     // fixed mining function; empty: taken from the constructor
  std::string build;        // build routine, the value of the setting "algo_name2"
  std::string display;      // _algorithm_name
  std::vector<std::string> attrs;  // detail attributes, in order
  // fit's two parameters after model_name, in order
  enum class Fit { CostMatrixThenCaseId, PriorsThenCaseId, CaseIdThenClassWeight, CaseIdThenCtxSettings } fit;
  bool version_check = false;      // the constructor needs server release 21 or later
  bool explicit_supervised = false;  // predict passes supervised=True
  bool proba_supervised = false;     // predict_proba passes supervised=True
  bool classification_only_proba = false;  // predict_proba needs "CLASSIFICATION"
  bool score = true;                 // the class has score
  std::string doc_topic;    // "decision tree" ... for the help texts
};

// __init__, _reset and fit, in that order.
void def_building(Class& c, py::module_ m, const Spec& s);
// predict, predict_proba, score (unless the class has none) and _attrs, in that order.
void def_scoring(Class& c, const Spec& s);

}  // namespace vk::sup
