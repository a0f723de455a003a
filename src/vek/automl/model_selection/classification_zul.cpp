// The model-selection configuration of classification on the in-database back end.
#include "vek.hpp"
#include "msconfig.hpp"

// Importing the module builds one configuration object and leaves it in ms_cfg; the five group
// names and ten metric names go through texts first, and vekNB is passed both alone and among the
// eight models.
VEK_MODULE(m) {
  using vk::ms::texts;
  m.attr("ms_cfg") = vk::ms::config(
      "vekNB",
      {"vekDT", "vekRF", "vekGLM", "vekNN", "vekGLMRidge", "vekSVMGaussian", "vekSVMLinear", "vekNB"},
      texts({"simple_classif", "statistical_mean", "statistical_stddev", "statistical_f_classif",
             "statistical_mutual_info_classif"}),
      texts({"accuracy", "f1_micro", "f1_macro", "f1_weighted", "precision_micro", "precision_macro",
             "precision_weighted", "recall_micro", "recall_macro", "recall_weighted"}),
      vk::ms::base_names("f_classif", "mutual_info_classif"));
}
