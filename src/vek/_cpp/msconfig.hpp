// The model-selection configuration of one task: candidate algorithms, meta-feature
// groups, micro-model metrics and the names of the base meta-features.
#pragma once

#include "vek.hpp"

#include <initializer_list>

namespace vk::ms {

namespace py = pybind11;

inline py::list texts(std::initializer_list<const char*> items) {
  py::list l;
  for (const char* s : items) l.append(py::str(s));
  return l;
}

// The 33 base meta-feature names: five size measures, four class statistics, then six
// aggregates (mean, max, min, quartiles 1-3) of four per-feature statistics; `fstat` and
// `mutual` name the last two ("f_classif", "mutual_info_classif" for classification).
inline py::list base_names(const char* fstat, const char* mutual) {
  py::list l = texts({"n_instances", "n_features", "n_categorical_features", "n_numeric_features",
                      "dimensionality", "n_classes", "majority_class_size", "minority_class_size",
                      "class_ratio"});
  for (const char* stat : {"mean", "std", fstat, mutual})
    for (const char* agg : {"mean", "max", "min", "quartile1", "quartile2", "quartile3"})
      l.append(py::str(std::string(agg) + "_feature_" + stat));
  return l;
}

inline py::dict config(const char* timebudget_model, std::initializer_list<const char*> models,
                       py::list groups, py::list scoring, py::list names) {
  py::dict cfg, table;
  for (const char* name : models) table[py::str(name)] = py::none();
  cfg["0_timebudget_model"] = py::str(timebudget_model);
  cfg["models"] = table;
  cfg["base_metafeatures"] = groups;
  cfg["micromodel_scoring"] = scoring;
  cfg["base_metafeatures_names"] = names;
  return cfg;
}

}  // namespace vk::ms
