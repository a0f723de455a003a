// vek.algo.nmf: non-negative matrix factorization models held by the server.
#include "unsup.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;

namespace {

const char* const kDoc =
    "In-database non-negative matrix factorization.\n\n"
    "Extracts features, each a linear combination of the input attributes with non-negative\n"
    "coefficients (one coefficient for each numeric attribute and for each distinct value of\n"
    "each categorical attribute), by factoring the data matrix into the product of two\n"
    "smaller matrices, W (the basis) and H (the coefficients).\n\n"
    "Attributes (frame proxies over the model's detail views; a partitioned model adds\n"
    "PARTITION_NAME as the first column of each):\n"
    "  h: the H matrix, the weight of each attribute or attribute value in each feature:\n"
    "      feature_id, feature_name, attribute_name (name.subname where there is a subname),\n"
    "      attribute_value, coefficient.\n"
    "  w: the W matrix, the basis, with the inverse coefficients: the same columns.";

const char* const kInitDoc =
    "nmf(model_name=None, model_owner=None, **params)\n\n"
    "model_name, model_owner: an existing model to attach to (owner None: current user).\n"
    "params: server setting names and values for the build.";

const char* const kFitDoc =
    "fit(x, model_name=None, case_id=None, ctx_settings=None)\n\n"
    "Builds the model in the server from the frame proxy x and returns the object.\n"
    "model_name: name of the server model (None: generated). case_id: column of unique case\n"
    "identifiers. ctx_settings: dictionary from text column name to its text transformation.";

std::string matrix_query(py::handle self, const char* prefix) {
  const bool p = us::partitioned(self);
  const std::string v = us::view(self, prefix);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   "feature_id, feature_name,",
                   "nvl2(attribute_subname, ",
                   "attribute_name",
                   "||",
                   "'.'",
                   "||",
                   "attribute_subname,  attribute_name) attribute_name,",
                   "attribute_value, coefficient ",
                   "from ",
                   v,
                   us::partitioned(self) ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}

}  // namespace

VEK_MODULE(m) {
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");

  vk::Class c(m, "nmf", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  us::ClassInfo info;
  info.algorithm = "NONNEGATIVE_MATRIX_FACTOR";
  info.function = "FEATURE_EXTRACTION";
  info.routine = "dbms_data_mining.algo_nonnegative_matrix_factor";
  info.display = "Non-Negative Matrix Factorization";
  info.attrs = {"h", "w"};
  info.ctx = true;
  us::def_protocol(c, info, kInitDoc, kFitDoc);

  c.def("_sync_details", [](py::object self) {
    self.attr("h") = us::frame(self, matrix_query(self, "DM$VE"));
    self.attr("w") = us::frame(self, matrix_query(self, "DM$VI"));
  });

  c.def("__repr__", [cls](py::object self) -> py::object {
    py::object out = us::parent(cls, self).attr("__repr__")();
    if (us::no_model(self)) return out;
    py::object f = self.attr("h");
    if (!f.is_none())
      out = out + us::append_section(self, "H", f, us::first_columns(f, 4 + us::partition_int(self)));
    f = self.attr("w");
    if (!f.is_none())
      out = out + us::append_section(self, "W", f, us::first_columns(f, 2 + us::partition_int(self)));
    return out;
  });

  c.def("predict",
        [](py::object self, py::object x, py::object supplemental_cols) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "class",
                                       "supervised"_a = false);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(),
        py::doc("predict(x, supplemental_cols=None)\n\n"
                "The predicted feature of each row of x, beside the supplemental_cols columns."));

  c.def("transform",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "raw",
                                       "supervised"_a = false, "topN"_a = topN);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN") = py::none(),
        py::doc("transform(x, supplemental_cols=None, topN=None)\n\n"
                "Per feature, the value of each row of x for it; topN keeps the N features with\n"
                "the highest values."));

  c.def("feature_compare",
        [](py::object self, py::object x, py::object compare_cols, py::object supplemental_cols) {
          return self.attr("_feature_compare")(x, compare_cols, supplemental_cols);
        },
        py::arg("x"), py::arg("compare_cols") = py::none(),
        py::arg("supplemental_cols") = py::none(),
        py::doc("feature_compare(x, compare_cols=None, supplemental_cols=None)\n\n"
                "A frame proxy with the column SIMILARITY measuring how related the rows of x\n"
                "are through the model's features; compare_cols: the columns compared (None:\n"
                "all); supplemental_cols: columns shown beside it."));

  m.attr("nmf") = cls;
}
