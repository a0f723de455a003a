// vek.algo.nb: the in-database naive Bayes classification model.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;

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

// The spec is filled in before def_building and handed over again to def_scoring, so a field set
// after the first call would reach just the second. In between, the class gets its own detail
// reader and the printed sections.
VEK_MODULE(m) {
  vk::Class c = vk::model::model_class(m, "nb", kDoc);
  py::object cls = c.obj();

  vk::sup::Spec s;
  s.algorithm = "NAIVE_BAYES";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_naive_bayes";
  s.display = "Naive Bayes";
  // These are the names that _sync_details assigns and def_sections_repr prints; a renamed
  // attribute has to change in all three places.
  s.attrs = {"priors", "conditionals"};
  s.fit = vk::sup::Spec::Fit::PriorsThenCaseId;
  s.doc_topic = "naive Bayes";

  vk::sup::def_building(c, m, s);
  // Replaces both attributes with frames over the model's detail views: DM$VP gives the priors,
  // DM$VV the conditionals. The partitioned flag goes into each query because a partitioned model
  // has PARTITION_NAME as an extra column.
  c.def("_sync_details", [](py::object self) {
    namespace ms = vk::modelsql;
    self.attr("priors") = vk::model::frame(
        self, ms::nb_priors(vk::model::view(self, "DM$VP"), vk::model::partitioned(self)));
    self.attr("conditionals") = vk::model::frame(
        self, ms::nb_conditionals(vk::model::view(self, "DM$VV"), vk::model::partitioned(self)));
  });
  vk::model::def_sections_repr(c, {{"priors", "Priors: ", 3}, {"conditionals", "Conditionals: ", 2}},
                               vk::model::Layout::TableJoined);
  vk::sup::def_scoring(c, s);
  // The class becomes reachable under its public name after its last method is defined.
  m.attr("nb") = cls;
}
