// vek.algo.rf: the in-database random forest classification model.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

static const char* kDoc =
    "In-database Random Forest model.\n\n"
    "A random forest is an ensemble, or forest, of decision trees for classification. It\n"
    "combines bagging with a random selection of variables, so that the variance of the\n"
    "trees stays controlled and overfitting is avoided.\n\n"
    "Attributes\n----------\n"
    "importance : DataFrame\n"
    "    The importance of each attribute in the forest: partition_name (partitioned models\n"
    "    only), attribute_name, attribute_subname, attribute_importance.\n";

namespace {
// The one place that names the view behind the importance frame. _sync_details and _sync both call
// it, so the two ways of filling the attribute can't drift apart.
py::object importance(py::handle self) {
  return vk::model::frame(self, vk::modelsql::rf_importance(vk::model::view(self, "DM$VA"),
                                                          vk::model::partitioned(self)));
}
}  // namespace

// The spec must be complete before def_building receives it, and def_scoring reads the same object
// at the end. The attribute named in s.attrs is the one that the two readers assign and that the
// printed section shows.
VEK_MODULE(m) {
  vk::Class c = vk::model::model_class(m, "rf", kDoc);
  py::object cls = c.obj();

  vk::sup::Spec s;
  s.algorithm = "RANDOM_FOREST";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_random_forest";
  s.display = "Random Forest";
  s.attrs = {"importance"};
  s.fit = vk::sup::Spec::Fit::CostMatrixThenCaseId;
  s.doc_topic = "random forest";

  vk::sup::def_building(c, m, s);
  c.def("_sync_details", [](py::object self) { self.attr("importance") = importance(self); });
  vk::model::def_sections_repr(c, {{"importance", "Importance", 4}});
  // The base method attaches the model first, because the view name is derived from the attached
  // object. The importance is then read here when the KULM_DETAILS setting equals KULM_ENABLE;
  // with another value, or None, this override adds nothing. The class is captured because super
  // needs it explicitly in a C++ lambda.
  c.def("_sync",
        [cls](py::object self, py::object modname, py::object owner) {
          vk::model::super(cls, self).attr("_sync")(modname, owner);
          if (vk::eq(self.attr("get_params")("params"_a = "KULM_DETAILS"), py::str("KULM_ENABLE")))
            self.attr("importance") = importance(self);
        },
        py::arg("modname"), py::arg("owner") = py::none(),
        py::doc("Attach the object to the existing model `modname` of `owner` (None: the "
                "current user) and read its details."));
  vk::sup::def_scoring(c, s);
  m.attr("rf") = cls;
}
