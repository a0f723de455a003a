// vek.algo.em: expectation maximization clustering models held by the server.
#include "unsup.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;

namespace {

const char* const kDoc =
    "In-database expectation maximization clustering.\n\n"
    "Probabilistic clustering based on density estimation: a density function built from\n"
    "the observed data captures how the population is distributed.\n\n"
    "Attributes (frame proxies over the model's detail views; a partitioned model adds\n"
    "PARTITION_NAME as the first column of each):\n"
    "  clusters: CLUSTER_ID, CLUSTER_NAME, RECORD_COUNT, PARENT, TREE_LEVEL, LEFT_CHILD_ID,\n"
    "      RIGHT_CHILD_ID.\n"
    "  taxonomy: PARENT_CLUSTER_ID, CHILD_CLUSTER_ID (empty for a cluster that is no other\n"
    "      cluster's parent).\n"
    "  centroids: CLUSTER_ID, ATTRIBUTE_NAME, MEAN, MODE_VALUE, VARIANCE.\n"
    "  attribute_importance: ATTRIBUTE_NAME, ATTRIBUTE_IMPORTANCE_VALUE, ATTRIBUTE_RANK.\n"
    "  projection: FEATURE_NAME, ATTRIBUTE_NAME, ATTRIBUTE_VALUE, COEFFICIENT: coefficients\n"
    "      of the random projections that map nested columns to fewer dimensions; present\n"
    "      only when nested or text data is in the build data.\n"
    "  components: COMPONENT_ID, CLUSTER_ID (the cluster it maps to), PRIOR_PROBABILITY.\n"
    "  cluster_hists: cluster.id, variable, bin.id, lower.bound, upper.bound, label, count.\n"
    "  rules: cluster.id, rhs.support, rhs.conf, lhr.support, lhs.conf, lhs.var,\n"
    "      lhs.var.support, lhs.var.conf, predicate.\n"
    "  leaf_cluster_counts: CLUSTER_ID, CNT.";

const char* const kInitDoc =
    "em(n_clusters=None, model_name=None, model_owner=None, **params)\n\n"
    "n_clusters: number of clusters (None leaves it to the settings or the server).\n"
    "model_name, model_owner: an existing model to attach to (owner None: current user).\n"
    "params: server setting names and values for the build.";

const char* const kFitDoc =
    "fit(x, model_name=None, case_id=None)\n\n"
    "Builds the model in the server from the frame proxy x and returns the object.\n"
    "model_name: name of the server model (None: generated). case_id: column of unique case\n"
    "identifiers.";

// Every cluster outer-joined with the clusters whose parent it is.
std::string taxonomy_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "a.PARTITION_NAME," : "",
                   "a.cluster_id  PARENT_CLUSTER_ID, ",
                   "b.cluster_id  CHILD_CLUSTER_ID ",
                   " FROM " + us::view(self, "DM$VD"),
                   " a, " + us::view(self, "DM$VD"),
                   " b where ",
                   us::partitioned(self) ? " a.partition_name=b.partition_name(+) and " : "",
                   " a.cluster_id=b.parent(+) ",
                   us::partitioned(self) ? " order by 1, 2, 3)" : " order by 1,2)"});
}

std::string clusters_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   "CLUSTER_ID, ",
                   "CLUSTER_NAME, ",
                   "RECORD_COUNT, ",
                   "PARENT, ",
                   "TREE_LEVEL, ",
                   "LEFT_CHILD_ID, ",
                   "RIGHT_CHILD_ID ",
                   "FROM " + us::view(self, "DM$VD"),
                   us::partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string importance_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   "ATTRIBUTE_NAME, ",
                   "ATTRIBUTE_IMPORTANCE_VALUE , ",
                   "ATTRIBUTE_RANK  ",
                   "FROM " + us::view(self, "DM$VI"),
                   us::partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string projection_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   "FEATURE_NAME , ",
                   "nvl2(attribute_subname, ",
                   "attribute_name || '.' || attribute_subname,",
                   "attribute_name) ATTRIBUTE_NAME, ",
                   "ATTRIBUTE_VALUE , ",
                   "COEFFICIENT  ",
                   "FROM " + us::view(self, "DM$VP"),
                   us::partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string components_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   "COMPONENT_ID , ",
                   "CLUSTER_ID , ",
                   "PRIOR_PROBABILITY  ",
                   "FROM " + us::view(self, "DM$VO"),
                   us::partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

}  // namespace

VEK_MODULE(m) {
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");

  vk::Class c(m, "em", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  us::ClassInfo info;
  info.algorithm = "EXPECTATION_MAXIMIZATION";
  info.function = "CLUSTERING";
  info.routine = "dbms_data_mining.algo_expectation_maximization";
  info.display = "Expectation Maximization";
  info.attrs = {"clusters", "taxonomy", "centroids", "attribute_importance", "projection",
                "components", "cluster_hists", "rules", "leaf_cluster_counts"};
  info.n_clusters = true;
  us::def_protocol(c, info, kInitDoc, kFitDoc);

  c.def("_sync_details", [](py::object self) {
    self.attr("centroids") = us::frame(self, us::centroids_query(self));
    self.attr("taxonomy") = us::frame(self, taxonomy_query(self));
    self.attr("clusters") = us::frame(self, clusters_query(self));
    self.attr("attribute_importance") = us::frame(self, importance_query(self));
    self.attr("projection") = us::frame(self, projection_query(self));
    self.attr("components") = us::frame(self, components_query(self));
    self.attr("cluster_hists") = us::frame(self, us::cluster_hists_query(self));
    self.attr("rules") = us::frame(self, us::rules_query(self));
    self.attr("leaf_cluster_counts") = us::frame(self, us::leaf_counts_query(self));
  });

  // Sections of attributes that hold rows; the sort counts of the model-wide sections
  // (importance, projection, components) do not grow for a partitioned model.
  c.def("__repr__", [cls](py::object self) -> py::object {
    py::object out = us::parent(cls, self).attr("__repr__")();
    if (us::no_model(self)) return out;
    struct Section {
      const char* attr;
      const char* label;
      py::ssize_t count;
      bool grows;
    };
    static const Section sections[] = {
        {"clusters", "Clusters: ", 1, true},
        {"taxonomy", "Taxonomy: ", 2, true},
        {"centroids", "Centroids: ", 5, true},
        {"leaf_cluster_counts", "Leaf Cluster Counts: ", 1, true},
        {"attribute_importance", "Attribute Importance: ", 2, false},
        {"projection", "Projection: ", 5, false},
        {"components", "Components: ", 2, false},
        {"cluster_hists", "Cluster Hists: ", 3, true},
        {"rules", "Rules: ", 4, true},
    };
    for (const auto& s : sections) {
      py::object f = self.attr(s.attr);
      if (f.is_none() || !(py::len(f) > 0)) continue;
      const py::ssize_t n = s.count + (s.grows ? us::partition_int(self) : 0);
      out = out + us::cluster_section(s.label, f, n);
    }
    return out;
  });

  c.def("predict",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN_attrs) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "class",
                                       "supervised"_a = false, "topN_attrs"_a = topN_attrs);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN_attrs") = false,
        py::doc("predict(x, supplemental_cols=None, topN_attrs=False)\n\n"
                "The predicted cluster of each row of x, beside the supplemental_cols columns;\n"
                "topN_attrs (True: 5, or N) adds the N most likely clusters with their weights."));

  c.def("predict_proba",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "raw",
                                       "supervised"_a = false, "topN"_a = topN);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN") = py::none(),
        py::doc("predict_proba(x, supplemental_cols=None, topN=None)\n\n"
                "Per cluster, the probability that each row of x belongs to it; topN keeps the\n"
                "N most probable clusters."));

  m.attr("em") = cls;
}
