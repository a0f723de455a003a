// vek.algo.km: k-means clustering models held by the server.
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

namespace {

// Passed to model_class as the class's text; its six attributes are those of info.attrs.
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



}  // namespace

VEK_MODULE(m) {
  vk::Class c = md::model_class(m, "km", kDoc);
  py::object cls = c.obj();

  // Both n_clusters and ctx are switched on here. The fields are set before def_protocol because
  // that call reads the description while adding the shared methods.
  us::ClassInfo info;
  info.algorithm = "KMEANS";
  info.function = "CLUSTERING";
  info.routine = "dbms_data_mining.algo_kmeans";
  info.display = "K-Means";
  info.attrs = {"clusters", "taxonomy", "centroids", "cluster_hists", "rules",
                "leaf_cluster_counts"};
  info.n_clusters = true;
  info.ctx = true;
  us::def_protocol(c, info);

  // Sets clusters, taxonomy and centroids itself and leaves cluster_hists, rules and
  // leaf_cluster_counts to sync_cluster_details. Clusters and taxonomy share the text of one view,
  // vd, while centroids_query works from the model object.
  c.def("_sync_details", [](py::object self) {
    const bool part = md::partitioned(self);
    const std::string vd = md::view(self, "DM$VD");
    self.attr("clusters") = md::frame(self, ms::km_clusters(vd, part));
    self.attr("taxonomy") = md::frame(self, ms::km_taxonomy(vd, part));
    self.attr("centroids") = md::frame(self, us::centroids_query(self));
    us::sync_cluster_details(self);
  });

  using md::Partition;
  using md::WhenEmpty;
  // Empty clusters, taxonomy and leaf_cluster_counts sections are still printed, while empty
  // centroids, cluster_hists and rules are left out. All six use SortsToo, so their sort counts
  // grow for a partitioned model.
  md::def_sections_repr(c,
                        {
                            {"clusters", "Clusters: ", 1, Partition::SortsToo, WhenEmpty::Printed},
                            {"taxonomy", "Taxonomy: ", 2, Partition::SortsToo, WhenEmpty::Printed},
                            {"centroids", "Centroids: ", 5, Partition::SortsToo, WhenEmpty::Left},
                            {"leaf_cluster_counts", "Leaf Cluster Counts: ", 1, Partition::SortsToo, WhenEmpty::Printed},
                            {"cluster_hists", "Cluster Hists: ", 3, Partition::SortsToo, WhenEmpty::Left},
                            {"rules", "Rules: ", 4, Partition::SortsToo, WhenEmpty::Left},
                        },
                        md::Layout::Table);

  us::def_cluster_predict(c);

  // Distance of every row of x to the cluster the model assigns it to, computed by the
  // server over a temporary view of x that lives as long as the returned frame.
  c.def("transform",
        [](py::object self, py::object x) {
          // USING * matches the model's attributes to columns by name, so the view has to keep the
          // column names of x.
          py::object v = x.attr("create_view")("use_colname"_a = true);
          // v is a local that ends with this call. Handing refs on to the new frame is what keeps
          // the temporary view in existence while the frame can still query it.
          py::object refs = v.attr("_sarnow");
          std::string model = vk::text(self.attr("_addrefIdx")("model"));
          // The index is the current length of refs, so a list with one entry gives 1. It has to
          // be taken before anything is added to the list.
          std::string source = vk::text(self.attr("_addrefIdx")("view", py::len(refs)));
          // No cluster id is given to CLUSTER_DISTANCE, so the server measures to the most
          // probable cluster of each row. The alias is unquoted, so Oracle reports it as
          // CLUSTER_DISTANCE, the upper-case name that score looks up.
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
          // Goes through the object's own transform, so a subclass that replaces it also changes
          // the score. The frame has to stay referenced until the sum has run, since it holds the
          // temporary view.
          py::object d = self.attr("transform")(x);
          py::object col = d[py::str("CLUSTER_DISTANCE")];
          py::object squares = vk::power(col, 2);
          py::object total = squares.attr("sum")();
          // Distances 1, 2 and 2 give squares 1, 4 and 4, a total of 9 and a score of -9. The sign
          // is turned so that tighter clusters score higher.
          return vk::round(-total, 6);
        },
        py::arg("x"),
        py::doc("score(x)\n\n"
                "Minus the sum of the squared distances of the rows of x to their clusters,\n"
                "rounded to 6 places: higher is better, 0 at best."));

  m.attr("km") = cls;
}
