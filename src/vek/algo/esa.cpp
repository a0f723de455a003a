// vek.algo.esa: explicit semantic analysis models held by the server.
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

namespace {

// Passed to model_class as the class's text. The column order given for features is the one that
// features_query produces, so the two change together.
const char* const kDoc =
    "In-database explicit semantic analysis.\n\n"
    "Takes the concepts of an existing knowledge base as its features instead of latent\n"
    "features: each training row (for example a document) becomes one feature, a concept,\n"
    "so it works best on concepts given as text documents. It serves semantic relatedness\n"
    "(text similarity, such as matching resumes or finding similar postings) and explicit\n"
    "topic modelling.\n\n"
    "Attributes (a frame proxy over the model's detail view; a partitioned model adds\n"
    "PARTITION_NAME as its first column):\n"
    "  features: feature_id (from the training data), attribute_name (name.subname where\n"
    "      there is a subname), ATTRIBUTE_VALUE, COEFFICIENT: the weight of each attribute\n"
    "      or attribute value in each feature.";

// The two fragments are pieces of a select list, so their punctuation counts: the first ends in a
// comma because attribute_name follows it, and the second ends in a space because more SQL text
// comes after. The partition flag is passed on so that PARTITION_NAME can be put in front.
std::string features_query(py::handle self) {
  const bool p = md::partitioned(self);
  return ms::feature_matrix(md::view(self, "DM$VA"), "feature_id, ", "ATTRIBUTE_VALUE, COEFFICIENT ", p);
}

}  // namespace

VEK_MODULE(m) {
  vk::Class c = md::model_class(m, "esa", kDoc);
  py::object cls = c.obj();

  // The algorithm and routine strings both end in ANALYS, which is how Oracle spells this
  // constant; completing the word would name something the server does not know. ctx and
  // text_policy are both switched on for this model, which works mainly on text.
  us::ClassInfo info;
  info.algorithm = "EXPLICIT_SEMANTIC_ANALYS";
  info.function = "FEATURE_EXTRACTION";
  info.routine = "dbms_data_mining.algo_explicit_semantic_analys";
  info.display = "Explicit Semantic Analysis";
  info.attrs = {"features"};
  info.ctx = true;
  info.text_policy = true;
  us::def_protocol(c, info);

  c.def("_sync_details", [](py::object self) {
    self.attr("features") = md::frame(self, features_query(self));
  });

  md::def_sections_repr(c, {{"features", "Features", 4}});

  // A thin wrapper that fixes supervised to false and leaves the work to _predict, looked up on
  // the object so that a subclass can replace it. topN_attrs stays a Python object because True
  // and a number mean different things: True asks for 5 features, whereas converting it to an int
  // here would turn it into 1.
  c.def("predict",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN_attrs) {
          return self.attr("_predict")(x, supplemental_cols, "supervised"_a = false,
                                       "topN_attrs"_a = topN_attrs);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN_attrs") = false,
        py::doc("predict(x, supplemental_cols=None, topN_attrs=False)\n\n"
                "The predicted feature of each row of x, beside the supplemental_cols columns;\n"
                "topN_attrs (True: 5, or N) adds the N most important features with their\n"
                "weights."));

  us::def_transform(c);

  us::def_feature_compare(c);

  m.attr("esa") = cls;
}
