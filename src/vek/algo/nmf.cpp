// vek.algo.nmf: non-negative matrix factorization models held by the server.
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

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

// Builds the query for either matrix. H and W have the same columns, so the view prefix is the one
// thing that differs. The column lists are pieces of SQL text, with attribute_name going between
// them, which is why the first ends in a comma.
std::string matrix_query(py::handle self, const char* prefix) {
  const bool p = md::partitioned(self);
  return ms::feature_matrix(md::view(self, prefix), "feature_id, feature_name,",
                            "attribute_value, coefficient ", p);
}

}  // namespace

// Order of assembly: the class, the shared protocol driven by info, then the parts that are
// particular to this algorithm. The detail reader fills the attributes that info.attrs names and
// the printed sections show.
VEK_MODULE(m) {
  vk::Class c = md::model_class(m, "nmf", kDoc);
  py::object cls = c.obj();

  us::ClassInfo info;
  info.algorithm = "NONNEGATIVE_MATRIX_FACTOR";
  info.function = "FEATURE_EXTRACTION";
  info.routine = "dbms_data_mining.algo_nonnegative_matrix_factor";
  info.display = "Non-Negative Matrix Factorization";
  info.attrs = {"h", "w"};
  info.ctx = true;
  us::def_protocol(c, info);

  // DM$VE holds the coefficients and becomes h, DM$VI holds the inverse coefficients and becomes
  // w. Swapping the prefixes would still give frames with the right columns, so the mistake would
  // show in the values alone.
  c.def("_sync_details", [](py::object self) {
    self.attr("h") = md::frame(self, matrix_query(self, "DM$VE"));
    self.attr("w") = md::frame(self, matrix_query(self, "DM$VI"));
  });

  md::def_sections_repr(c, {{"h", "H", 4}, {"w", "W", 2}});

  // Hands the work to _predict, found on the object at call time. Mode "class" asks for the
  // feature itself, and supervised is false because there is no target column to compare with.
  c.def("predict",
        [](py::object self, py::object x, py::object supplemental_cols) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "class",
                                       "supervised"_a = false);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(),
        py::doc("predict(x, supplemental_cols=None)\n\n"
                "The predicted feature of each row of x, beside the supplemental_cols columns."));

  us::def_transform(c);

  us::def_feature_compare(c);

  m.attr("nmf") = cls;
}
