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
py::object importance(py::handle self) {
  return vk::sup::frame(self, vk::modelsql::rf_importance(vk::sup::view(self, "DM$VA"),
                                                          vk::sup::partitioned(self)));
}
}  // namespace

VEK_MODULE(m) {
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");
  vk::Class c(m, "rf", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  vk::sup::Spec s;
  s.cls = "rf";
  s.algorithm = "RANDOM_FOREST";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_random_forest";
  s.display = "Random Forest";
  s.attrs = {"importance"};
  s.fit = vk::sup::Spec::Fit::CostCase;
  s.doc_topic = "random forest";

  vk::sup::def_init(c, m, s);
  vk::sup::def_reset(c, s);
  vk::sup::def_fit(c, s);
  c.def("_sync_details", [](py::object self) { self.attr("importance") = importance(self); });
  c.def("__repr__", [cls](py::object self) {
    py::object res = vk::sup::super(cls, self).attr("__repr__")();
    if (vk::sup::eq(self.attr("_model_name"), py::str("")) || self.attr("importance").is_none()) return res;
    const long p = vk::to_int(self.attr("partition")).cast<long>();
    py::object imp = self.attr("importance");
    py::list cols(imp.attr("columns"));
    return res + self.attr("_repr__append")("Importance", imp, cols[py::slice(0, 4 + p, 1)],
                                            "pull"_a = true);
  });
  c.def("_sync",
        [cls](py::object self, py::object modname, py::object owner) {
          vk::sup::super(cls, self).attr("_sync")(modname, owner);
          if (vk::sup::eq(self.attr("get_params")("params"_a = "KULM_DETAILS"), py::str("KULM_ENABLE")))
            self.attr("importance") = importance(self);
        },
        py::arg("modname"), py::arg("owner") = py::none(),
        py::doc("Attach the object to the existing model `modname` of `owner` (None: the "
                "current user) and read its details."));
  vk::sup::def_predict(c, s);
  vk::sup::def_predict_proba(c, s);
  vk::sup::def_score(c, s);
  vk::sup::def_attrs(c, s);
  m.attr("rf") = cls;
}
