// vek.algo.svd: singular value decomposition models held by the server.
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

namespace {

const char* const kDoc =
    "In-database singular value decomposition.\n\n"
    "Feature extraction by orthogonal linear transformations that capture the variance of\n"
    "the data: the data matrix, a rectangular matrix, is decomposed into three matrices U,\n"
    "D and V. D is diagonal; its singular values measure how much of the variance each\n"
    "basis vector captures. The columns of V are the right singular vectors, those of U the\n"
    "left singular vectors.\n\n"
    "Attributes (frame proxies over the model's detail views; a partitioned model adds the\n"
    "partition name as the first column of each):\n"
    "  features: feature_id, attribute_name (name.subname where there is a subname),\n"
    "      attribute_value, value: the entries of V, one row per feature and attribute value.\n"
    "  d: feature_id, value: the singular value of each feature.\n"
    "  v: ATTRIBUTE_NAME, ATTRIBUTE_VALUE, then one column per feature named by its feature\n"
    "      id: the right singular vectors, one row per attribute value.\n"
    "  u: case_id, then one column per feature named by its feature id: the left singular\n"
    "      vectors, one row per case; only for a model built with a case id and the setting\n"
    "      SVDS_U_MATRIX_OUTPUT.";

const char* const kInitDoc =
    "svd(model_name=None, model_owner=None, **params)\n\n"
    "model_name, model_owner: an existing model to attach to (owner None: current user).\n"
    "params: server setting names and values for the build.";

const char* const kFitDoc =
    "fit(x, model_name=None, case_id=None, ctx_settings=None)\n\n"
    "Builds the model in the server from the frame proxy x and returns the object.\n"
    "model_name: name of the server model (None: generated). case_id: column of unique case\n"
    "identifiers. ctx_settings: dictionary from text column name to its text transformation.\n"
    "The U matrix is produced only when both a case id and the setting SVDS_U_MATRIX_OUTPUT\n"
    "are given.";

std::string features_query(py::handle self) {
  const bool p = md::partitioned(self);
  return ms::feature_matrix(md::view(self, "DM$VV"), "feature_id, ", "attribute_value, value ", p);
}

std::string d_query(py::handle self) {
  const std::string v = md::view(self, "DM$VE");
  return ms::join({"select * from (select ",
                   md::partitioned(self) ? "partition_name," : "",
                   "feature_id, value ",
                   "from ",
                   v,
                   md::partitioned(self) ? " order by 1,2,3)" : " order by 1,2)"});
}

// V pivoted to one column per feature. The attribute name and value that identify each
// row are kept as its leading columns (after the partition name), so every row says which
// attribute value it belongs to, and the ordering by them holds for any number of features.
// A model without features (its detail views hold no rows) has nothing to pivot: V is then
// the identifying columns alone.
std::string v_query(py::handle self, const std::string& cols, const std::string& list) {
  const std::string v = md::view(self, "DM$VV");
  const bool p = md::partitioned(self);
  const std::string part = p ? "PARTITION_NAME, " : "";
  const std::string order = p ? " order by 1,2,3)" : " order by 1,2)";
  // the attribute's name, with its subname where it has one
  const std::string name = ms::join({"nvl2(attribute_subname, ", "attribute_name", "||", "'.'", "||",
                                     "attribute_subname,  attribute_name) attribute_name, "});
  if (list.empty())
    return ms::join({"select * from (select distinct ", part, "attribute_name, attribute_value",
                     " FROM (SELECT ", part, name, "attribute_value ", "from ", v, ") ", order});
  return ms::join({"select * from (select ", part, "attribute_name, attribute_value, " + cols,
                   " FROM (SELECT ", part, "feature_id p1, ", name, "attribute_value, value p2 ",
                   "from ", v, ") PIVOT (max(p2) for p1 in (", list, ")) ", order});
}

// U pivoted to one column per feature (without features: the case ids alone).
std::string u_query(py::handle self, const std::string& cols, const std::string& list) {
  const std::string v = md::view(self, "DM$VU");
  if (list.empty())
    return ms::join({"select * from (select distinct ",
                     md::partitioned(self) ? "partition_name," : "",
                     "case_id",
                     " FROM (SELECT ",
                     md::partitioned(self) ? "PARTITION_NAME, " : "",
                     "case_id ",
                     "from ",
                     v,
                     ") ",
                     md::partitioned(self) ? " order by 1,2)" : " order by 1)"});
  return ms::join({"select * from (select ",
                   md::partitioned(self) ? "partition_name," : "",
                   "case_id, ",
                   cols,
                   " FROM (SELECT ",
                   md::partitioned(self) ? "PARTITION_NAME, " : "",
                   "feature_id p1, case_id, value p2 ",
                   "from ",
                   v,
                   ") PIVOT (max(p2) for p1 in (",
                   list,
                   ")) ",
                   md::partitioned(self) ? " order by 1,2)" : " order by 1)"});
}

}  // namespace

VEK_MODULE(m) {
  m.attr("ut") = vk::mod("vek.core.util");
  vk::Class c = md::model_class(m, "svd", kDoc);
  py::object cls = c.obj();

  us::ClassInfo info;
  info.algorithm = "SINGULAR_VALUE_DECOMP";
  info.function = "FEATURE_EXTRACTION";
  info.routine = "dbms_data_mining.algo_singular_value_decomp";
  info.display = "Singular Value Decomposition";
  info.attrs = {"features", "d", "v"};
  info.ctx = true;
  us::def_protocol(c, info, kInitDoc, kFitDoc, {"u"}, false);

  c.def("_attrs", [](py::object self) {
    py::list out;
    out.append("features");
    out.append("d");
    out.append("v");
    if (!self.attr("u").is_none()) out.append("u");
    return out;
  });

  c.def("_sync_details", [m](py::object self) {
    self.attr("features") = md::frame(self, features_query(self));
    self.attr("d") = md::frame(self, d_query(self));

    // the model's feature ids, ascending: they name the pivoted columns of V and U
    py::object ut = m.attr("ut");
    py::object quote = ut.attr("_dQuote");
    std::string ids_query = "SELECT DISTINCT feature_id FROM " +
                            vk::text(quote(self.attr("_owner"))) + "." +
                            vk::text(quote(py::str("DM$VE") + py::str(self.attr("_model_name")))) +
                            " ORDER BY feature_id";
    py::object rows = ut.attr("_fetchqry")(ids_query);
    std::string cols, list;
    for (py::handle row : rows) {
      py::object literal = ut.attr("_sQuote")(py::str(row[py::int_(0)]));
      if (!list.empty()) {
        list += ", ";
        cols += ", ";
      }
      list += vk::text(literal);
      cols += vk::text(quote(literal));
    }

    self.attr("v") = md::frame(self, v_query(self, cols, list));

    if (self.attr("case_id").is_none()) return;
    if (!self.attr("get_params")("svds_u_matrix_output").equal(py::str("SVDS_U_MATRIX_ENABLE")))
      return;
    self.attr("u") = md::frame(self, u_query(self, cols, list));
  });

  c.def("__repr__", [cls](py::object self) -> py::object {
    py::object out = md::super(cls, self).attr("__repr__")();
    if (md::no_model(self)) return out;
    const py::ssize_t p = md::partition_int(self);
    py::object f = self.attr("features");
    if (!f.is_none()) out = out + md::append_section(self, "Features", f, 4 + p);
    f = self.attr("d");
    if (!f.is_none()) out = out + md::append_section(self, "D", f, 2 + p);
    f = self.attr("v");
    if (!f.is_none()) out = out + md::append_section(self, "V", f, py::list(f.attr("columns")));
    f = self.attr("u");
    if (!f.is_none()) out = out + md::append_section(self, "U", f, py::list(f.attr("columns")));
    return out;
  });

  us::def_predict_class(c,
                        "predict(x, supplemental_cols=None, topN_attrs=False)\n\n"
                        "The predicted feature of each row of x, beside the supplemental_cols "
                        "columns;\ntopN_attrs (True: 5, or N) adds the N most important features "
                        "with their\nweights.");

  us::def_transform(c);

  us::def_feature_compare(c);

  m.attr("svd") = cls;
}
