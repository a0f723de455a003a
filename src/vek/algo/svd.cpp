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
  // The three matrices that each model has. U is optional and is passed to def_protocol
  // separately.
  info.attrs = {"features", "d", "v"};
  info.ctx = true;
  info.fit_note = "The U matrix is produced only when both a case id and the setting SVDS_U_MATRIX_OUTPUT\n"
                  "are given.";
  us::def_protocol(c, info, {"u"}, false);

  // Builds the list on each call, because whether u belongs in it depends on the state of the
  // object: it is named once _sync_details has assigned it.
  c.def("_attrs", [](py::object self) {
    py::list out;
    out.append("features");
    out.append("d");
    out.append("v");
    if (!self.attr("u").is_none()) out.append("u");
    return out;
  });

  // Reads the plain frames first, then the feature ids, because V and U can be queried only when
  // their column names are known.
  c.def("_sync_details", [m](py::object self) {
    const bool part = md::partitioned(self);
    self.attr("features") = md::frame(
        self, ms::feature_matrix(md::view(self, "DM$VV"), "feature_id, ", "attribute_value, value ", part));
    self.attr("d") = md::frame(self, ms::svd_d(md::view(self, "DM$VE"), part));

    // the model's feature ids, ascending: they name the pivoted columns of V and U
    py::object ut = m.attr("ut");
    // The owner and the view name are quoted separately and joined by a dot, so that each stays
    // one identifier with its case kept.
    py::object quote = ut.attr("_dQuote");
    // DISTINCT matters because an id may occur in more than one partition, while the pivot needs
    // one column for each. The ordering fixes the column order of both V and U.
    std::string ids_query = "SELECT DISTINCT feature_id FROM " +
                            vk::text(quote(self.attr("_owner"))) + "." +
                            vk::text(quote(py::str("DM$VE") + py::str(self.attr("_model_name")))) +
                            " ORDER BY feature_id";
    py::object rows = ut.attr("_fetchqry")(ids_query);
    // Two parallel lists in the same order: list holds the ids as quoted literals for the pivot,
    // and cols holds those literals quoted again as column names. The second quoting is needed
    // because the database names a pivoted column after its literal when no alias is given.
    std::string cols, list;
    for (py::handle row : rows) {
      py::object literal = ut.attr("_sQuote")(py::str(row[py::int_(0)]));
      // Both strings grow together, so testing one of them is enough to put a separator before
      // each item but the first.
      if (!list.empty()) {
        list += ", ";
        cols += ", ";
      }
      list += vk::text(literal);
      cols += vk::text(quote(literal));
    }

    // V comes from the same view as features: the same entries, turned from one row per feature
    // and attribute value into one column per feature.
    self.attr("v") = md::frame(self, ms::svd_v(md::view(self, "DM$VV"), cols, list, part));

    // U has one row per case, so without a case id there is nothing to identify its rows. The
    // setting is checked next, and u is assigned only when both conditions hold.
    if (self.attr("case_id").is_none()) return;
    if (!self.attr("get_params")("svds_u_matrix_output").equal(py::str("SVDS_U_MATRIX_ENABLE")))
      return;
    self.attr("u") = md::frame(self, ms::svd_u(md::view(self, "DM$VU"), cols, list, part));
  });

  // Appends one section per matrix to the base text. Features and D pass a fixed number, raised by
  // p for the partition column. V and U pass the frame's own column list, because their columns
  // depend on the feature ids of the model.
  c.def("__repr__", [cls](py::object self) -> py::object {
    py::object out = md::super(cls, self).attr("__repr__")();
    // Without a model the base text stands alone, and no matrix is read.
    if (md::no_model(self)) return out;
    const py::ssize_t p = md::partition_int(self);
    py::object f = self.attr("features");
    if (!f.is_none()) out = out + md::append_section(self, "Features", f, 4 + p);
    f = self.attr("d");
    if (!f.is_none()) out = out + md::append_section(self, "D", f, 2 + p);
    f = self.attr("v");
    if (!f.is_none()) out = out + md::append_section(self, "V", f, py::list(f.attr("columns")));
    // U is None for a model that doesn't produce it, and its section is then left out.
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
