// The protocol shared by the supervised model classes (dt, nb, rf, nn, xgb): construction,
// fitting, prediction, probabilities, scoring, reset and the list of detail attributes.
// Each class module makes its class over the model base and defines these methods through
// the calls below, in its own order, beside its detail reader and summary.
#pragma once

#include "vek.hpp"

#include <string>
#include <vector>

namespace vk::sup {

namespace py = pybind11;

// What one class adds to the model base.
struct Spec {
  std::string cls;          // class name
  std::string algorithm;    // the base's algorithm
  std::string function;     // fixed mining function; empty: taken from the constructor
  std::string build;        // build routine, the value of the setting "algo_name2"
  std::string display;      // _algorithm_name
  std::vector<std::string> attrs;  // detail attributes, in order
  // fit's two parameters after model_name, in order, and which is what
  enum class Fit { CostCase, PriorsCase, CaseWeight, CaseText } fit;
  bool version_check = false;      // the constructor needs server release 21 or later
  bool explicit_supervised = false;  // predict passes supervised=True
  bool proba_supervised = false;     // predict_proba passes supervised=True
  bool classification_only_proba = false;  // predict_proba needs "CLASSIFICATION"
  std::string doc_topic;    // "decision tree" ... for the help texts
};

// Python's `a == b`, tested for truth.
bool eq(py::handle a, py::handle b);

// super(cls, self): the parent class's view of the object.
py::object super(py::handle cls, py::handle self);
// int(self.partition): 0 or 1 for the query forms and the sort widths.
bool partitioned(py::handle self);
// The model's detail view of `prefix` as text for a FROM clause (the base's _addrefIdx).
std::string view(py::handle self, const char* prefix);
// The base's frame proxy over a query.
py::object frame(py::handle self, const std::string& query);
// A section of a printed summary formatted by the class: label, two line feeds, the pulled
// table sorted by its first `n_by` columns with its index renumbered from 0.
py::object table_section(py::handle frame, const char* label, long n_by);

void def_init(Class& c, py::module_ m, const Spec& s);
void def_reset(Class& c, const Spec& s);
void def_fit(Class& c, const Spec& s);
void def_predict(Class& c, const Spec& s);
void def_predict_proba(Class& c, const Spec& s);
void def_score(Class& c, const Spec& s);
void def_attrs(Class& c, const Spec& s);

}  // namespace vk::sup
