// The model-selection configuration of regression on the in-database back end. Its groups
// hold skew and kurtosis, which none of its base meta-feature names use.
#include "vek.hpp"
#include "msconfig.hpp"

VEK_MODULE(m) {
  using vk::ms::texts;
  m.attr("ms_cfg") = vk::ms::config(
      "vekGLM", {"vekSVMGaussian", "vekGLM", "vekNN", "vekSVMLinear", "vekGLMRidge"},
      texts({"simple_regress", "statistical_mean", "statistical_stddev", "statistical_skew",
             "statistical_kurtosis", "statistical_f_regress", "statistical_mutual_info_regress"}),
      texts({"r2", "explained_variance", "neg_mean_absolute_error", "neg_mean_squared_error",
             "neg_median_absolute_error"}),
      vk::ms::base_names("f_regression", "mutual_info_regression"));
}
