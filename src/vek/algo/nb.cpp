// vek.algo.nb: the in-database naive Bayes classification model.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

static const char* kDoc =
    "In-database Naive Bayes model.\n\n"
    "Naive Bayes predicts a numeric or categorical target from conditional probabilities,\n"
    "which training computes from how often attribute values, and combinations of them,\n"
    "occur with each target value in the training data. It assumes that the predictors are\n"
    "conditionally independent of one another.\n\n"
    "Attributes\n----------\n"
    "priors : DataFrame\n"
    "    The prior probability of each target class: PARTITION_NAME (partitioned models\n"
    "    only), TARGET_NAME, TARGET_VALUE, PRIOR_PROBABILITY, COUNT.\n"
    "conditionals : DataFrame\n"
    "    The probability of each attribute value given each target value: PARTITION_NAME\n"
    "    (partitioned models only), TARGET_NAME, TARGET_VALUE, ATTRIBUTE_NAME,\n"
    "    ATTRIBUTE_SUBNAME, ATTRIBUTE_VALUE, CONDITIONAL_PROBABILITY, COUNT.\n";

VEK_MODULE(m) {
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");
  vk::Class c(m, "nb", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  vk::sup::Spec s;
  s.cls = "nb";
  s.algorithm = "NAIVE_BAYES";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_naive_bayes";
  s.display = "Naive Bayes";
  s.attrs = {"priors", "conditionals"};
  s.fit = vk::sup::Spec::Fit::PriorsCase;
  s.doc_topic = "naive Bayes";

  vk::sup::def_init(c, m, s);
  vk::sup::def_reset(c, s);
  vk::sup::def_fit(c, s);
  c.def("_sync_details", [](py::object self) {
    namespace ms = vk::modelsql;
    self.attr("priors") = vk::sup::frame(
        self, ms::nb_priors(vk::sup::view(self, "DM$VP"), vk::sup::partitioned(self)));
    self.attr("conditionals") = vk::sup::frame(
        self, ms::nb_conditionals(vk::sup::view(self, "DM$VV"), vk::sup::partitioned(self)));
  });
  c.def("__repr__", [cls](py::object self) {
    py::object res = vk::sup::super(cls, self).attr("__repr__")();
    if (vk::sup::eq(self.attr("_model_name"), py::str(""))) return res;
    const long p = vk::to_int(self.attr("partition")).cast<long>();
    if (!self.attr("priors").is_none())
      res = res + vk::sup::table_section(self.attr("priors"), "Priors: ", 3 + p) + py::str("\n\n");
    if (!self.attr("conditionals").is_none())
      res = res + vk::sup::table_section(self.attr("conditionals"), "Conditionals: ", 2 + p);
    return res;
  });
  vk::sup::def_predict(c, s);
  vk::sup::def_predict_proba(c, s);
  vk::sup::def_score(c, s);
  vk::sup::def_attrs(c, s);
  m.attr("nb") = cls;
}
