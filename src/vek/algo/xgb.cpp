// vek.algo.xgb: the in-database XGBoost model, for classification or regression.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;

static const char* kDoc =
    "In-database XGBoost model.\n\n"
    "XGBoost is a scalable gradient tree boosting algorithm for regression and\n"
    "classification. The database prepares the training data, builds and persists the\n"
    "model, and applies it for prediction. Needs release 21 or later of the server.\n\n"
    "Attributes\n----------\n"
    "importance : DataFrame\n"
    "    The model's coefficients, one row for each predictor.\n"
    "    Classification (or ranking): partition name (partitioned models only), attribute\n"
    "    name, attribute subname, attribute value, gain (the relative contribution of the\n"
    "    feature to the model), cover (the relative number of observations related to the\n"
    "    feature), frequency (the percentage of times the feature occurs in the trees).\n"
    "    Regression: partition name (partitioned models only), attribute name, attribute\n"
    "    subname, attribute value, weight (the importance of the feature to the model),\n"
    "    class (the class name).\n";

// As for the other supervised models, the spec is completed first and then drives both
// def_building and def_scoring.
VEK_MODULE(m) {
  vk::Class c = vk::model::model_class(m, "xgb", kDoc);
  m.attr("_get_conn") = vk::modattr("vek.core.methods", "_get_conn");
  py::object cls = c.obj();

  // The function field is left unset because the algorithm serves both classification and
  // regression; _sync_details looks at the object's mining_function instead.
  vk::sup::Spec s;
  s.algorithm = "XGBOOST";
  s.build = "dbms_data_mining.algo_xgboost";
  s.display = "XGBOOST";
  s.attrs = {"importance"};
  s.fit = vk::sup::Spec::Fit::CaseIdThenCtxSettings;
  // Asks for the server release to be checked, as the algorithm needs release 21 or later.
  s.version_check = true;
  s.explicit_supervised = true;
  s.proba_supervised = true;
  s.classification_only_proba = true;
  s.doc_topic = "XGBoost";
  s.score = false;

  vk::sup::def_building(c, m, s);
  // The importance query runs for the two known mining functions. Another value sets the attribute
  // to None, which also clears a frame left from an earlier model. Unlike the detail queries of
  // the other supervised models, this one takes no partitioned flag, so a change to partition
  // handling belongs in xgb_importance.
  c.def("_sync_details", [](py::object self) {
    py::object f = self.attr("mining_function");
    if (vk::eq(f, py::str("CLASSIFICATION")) || vk::eq(f, py::str("REGRESSION")))
      self.attr("importance") =
          vk::model::frame(self, vk::modelsql::xgb_importance(vk::model::view(self, "DM$VI")));
    else
      self.attr("importance") = py::none();
  });
  vk::model::def_sections_repr(c, {{"importance", "ATTRIBUTE IMPORTANCE: ", 2}},
                               vk::model::Layout::TableJoined);
  vk::sup::def_scoring(c, s);
  m.attr("xgb") = cls;
}
