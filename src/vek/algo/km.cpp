// vek.algo.km: k-means clustering models held by the server.
#include "unsup.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;

namespace {

const char* const kDoc =
    "In-database k-means clustering.\n\n"
    "k-means is a distance-based clustering algorithm that partitions the data into a given\n"
    "number of clusters; each case is assigned to the nearest cluster according to the\n"
    "distance function.\n\n"
    "Attributes (frame proxies over the model's detail views; a partitioned model adds\n"
    "PARTITION_NAME as the first column of each):\n"
    "  clusters: CLUSTER_ID, ROW_CNT (build rows in the cluster), PARENT_CLUSTER_ID,\n"
    "      TREE_LEVEL (splits from the root), DISPERSION (sum of squared errors).\n"
    "  taxonomy: PARENT_CLUSTER_ID, CHILD_CLUSTER_ID (empty for a cluster without children).\n"
    "  centroids: CLUSTER_ID, ATTRIBUTE_NAME (name.subname where there is a subname), MEAN\n"
    "      (numeric attributes), MODE_VALUE (categorical attributes), VARIANCE.\n"
    "  cluster_hists: cluster.id, variable (attribute[:value]), bin.id, lower.bound,\n"
    "      upper.bound, label (lower:upper, rounded to 6 places), count.\n"
    "  rules: cluster.id, rhs.support, rhs.conf, lhr.support, lhs.conf, lhs.var,\n"
    "      lhs.var.support, lhs.var.conf, predicate.\n"
    "  leaf_cluster_counts: CLUSTER_ID, CNT (records in each leaf cluster).";

const char* const kInitDoc =
    "km(n_clusters=None, model_name=None, model_owner=None, **params)\n\n"
    "n_clusters: number of clusters (None leaves it to the settings or the server).\n"
    "model_name, model_owner: an existing model to attach to (owner None: current user).\n"
    "params: server setting names and values for the build.";

const char* const kFitDoc =
    "fit(x, model_name=None, case_id=None, ctx_settings=None)\n\n"
    "Builds the model in the server from the frame proxy x and returns the object.\n"
    "model_name: name of the server model (None: generated). case_id: column of unique case\n"
    "identifiers. ctx_settings: dictionary from text column name to its text transformation.";

std::string clusters_query(py::handle self) {
  const bool p = us::partitioned(self);
  return us::join({"SELECT * FROM (SELECT ",
                   p ? "PARTITION_NAME, " : "",
                   " CLUSTER_ID, ",
                   "RECORD_COUNT ROW_CNT, ",
                   "PARENT PARENT_CLUSTER_ID, ",
                   "TREE_LEVEL, ",
                   "DISPERSION ",
                   " FROM " + us::view(self, "DM$VD"),
                   us::partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

// Every cluster with its left child and with its right child; a leaf's two rows are the
// same row, which the union keeps once.
std::string taxonomy_query(py::handle self) {
  const bool p = us::partitioned(self);
  std::vector<std::string> f;
  f.push_back("SELECT * FROM (SELECT * FROM (SELECT ");
  f.push_back(p ? "A.PARTITION_NAME," : "");
  f.push_back("A.CLUSTER_ID PARENT_CLUSTER_ID, B.LEFT_CHILD_ID  CHILD_CLUSTER_ID FROM ");
  f.push_back(us::view(self, "DM$VD"));
  f.push_back(" A, ");
  f.push_back(us::view(self, "DM$VD"));
  f.push_back(" B ");
  f.push_back("WHERE A.CLUSTER_ID=B.CLUSTER_ID ");
  f.push_back(us::partitioned(self) ? " and A.PARTITION_NAME=B.PARTITION_NAME" : "");
  f.push_back(" UNION ");
  f.push_back("SELECT ");
  f.push_back(us::partitioned(self) ? "A.PARTITION_NAME," : "");
  f.push_back("A.CLUSTER_ID PARENT_CLUSTER_ID, B.RIGHT_CHILD_ID  CHILD_CLUSTER_ID FROM ");
  f.push_back(us::view(self, "DM$VD"));
  f.push_back(" A, ");
  f.push_back(us::view(self, "DM$VD"));
  f.push_back(" B ");
  f.push_back("WHERE A.CLUSTER_ID=B.CLUSTER_ID");
  f.push_back(us::partitioned(self) ? " and A.PARTITION_NAME=B.PARTITION_NAME" : "");
  f.push_back(") ORDER BY 1,2)");
  return us::join(f);
}

}  // namespace

VEK_MODULE(m) {
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");

  vk::Class c(m, "km", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  us::ClassInfo info;
  info.algorithm = "KMEANS";
  info.function = "CLUSTERING";
  info.routine = "dbms_data_mining.algo_kmeans";
  info.display = "K-Means";
  info.attrs = {"clusters", "taxonomy", "centroids", "cluster_hists", "rules",
                "leaf_cluster_counts"};
  info.n_clusters = true;
  info.ctx = true;
  us::def_protocol(c, info, kInitDoc, kFitDoc);

  c.def("_sync_details", [](py::object self) {
    self.attr("clusters") = us::frame(self, clusters_query(self));
    self.attr("taxonomy") = us::frame(self, taxonomy_query(self));
    self.attr("centroids") = us::frame(self, us::centroids_query(self));
    self.attr("cluster_hists") = us::frame(self, us::cluster_hists_query(self));
    self.attr("rules") = us::frame(self, us::rules_query(self));
    self.attr("leaf_cluster_counts") = us::frame(self, us::leaf_counts_query(self));
  });

  c.def("__repr__", [cls](py::object self) -> py::object {
    py::object out = us::parent(cls, self).attr("__repr__")();
    if (us::no_model(self)) return out;
    struct Section {
      const char* attr;
      const char* label;
      bool needs_rows;
      py::ssize_t count;
    };
    static const Section sections[] = {
        {"clusters", "Clusters: ", false, 1},
        {"taxonomy", "Taxonomy: ", false, 2},
        {"centroids", "Centroids: ", true, 5},
        {"leaf_cluster_counts", "Leaf Cluster Counts: ", false, 1},
        {"cluster_hists", "Cluster Hists: ", true, 3},
        {"rules", "Rules: ", true, 4},
    };
    for (const auto& s : sections) {
      py::object f = self.attr(s.attr);
      if (f.is_none()) continue;
      if (s.needs_rows && !(py::len(f) > 0)) continue;
      out = out + us::cluster_section(s.label, f, s.count + us::partition_int(self));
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

  // Distance of every row of x to the cluster the model assigns it to, computed by the
  // server over a temporary view of x that lives as long as the returned frame.
  c.def("transform",
        [](py::object self, py::object x) {
          py::object v = x.attr("create_view")("use_colname"_a = true);
          py::object refs = v.attr("_sarnow");
          std::string model = vk::text(self.attr("_addrefIdx")("model"));
          std::string source = vk::text(self.attr("_addrefIdx")("view", py::len(refs)));
          std::string q = "SELECT CLUSTER_DISTANCE(" + model + " USING *) cluster_distance FROM " +
                          source;
          return self.attr("_create_frame")(q, "sarnow"_a = refs);
        },
        py::arg("x"),
        py::doc("transform(x)\n\n"
                "A frame proxy with the column CLUSTER_DISTANCE: for each row of x, its distance\n"
                "to the cluster the model assigns it to."));

  // The opposite of the k-means objective on x: minus the sum of squared distances,
  // summed in the server.
  c.def("score",
        [](py::object self, py::object x) {
          py::object d = self.attr("transform")(x);
          py::object col = d[py::str("CLUSTER_DISTANCE")];
          py::object squares = py::reinterpret_steal<py::object>(
              PyNumber_Power(col.ptr(), py::int_(2).ptr(), Py_None));
          if (!squares) throw py::error_already_set();
          py::object total = squares.attr("sum")();
          return vk::round(-total, 6);
        },
        py::arg("x"),
        py::doc("score(x)\n\n"
                "Minus the sum of the squared distances of the rows of x to their clusters,\n"
                "rounded to 6 places: higher is better, 0 at best."));

  m.attr("km") = cls;
}
