// vek.algo.em: expectation maximization clustering models held by the server.
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

namespace {

// Describes the same nine attributes that info.attrs names and the printed sections cover. The
// case and dots of the column names matter to callers: cluster_hists and rules use lower case with
// dots, the others upper case with underscores.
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






}  // namespace

// The steps run once at import: the class is made first, the shared clustering methods and this
// model's own _sync_details are added to it, and it is published under its name at the end.
VEK_MODULE(m) {
  vk::Class c = md::model_class(m, "em", kDoc);
  py::object cls = c.obj();

  // Tells the shared protocol code how this algorithm differs from its siblings. Unlike k-means,
  // it sets n_clusters but leaves ctx at its default.
  us::ClassInfo info;
  info.algorithm = "EXPECTATION_MAXIMIZATION";
  info.function = "CLUSTERING";
  info.routine = "dbms_data_mining.algo_expectation_maximization";
  info.display = "Expectation Maximization";
  info.attrs = {"clusters", "taxonomy", "centroids", "attribute_importance", "projection",
                "components", "cluster_hists", "rules", "leaf_cluster_counts"};
  info.n_clusters = true;
  us::def_protocol(c, info);

  // Assigns six of the nine attributes directly. cluster_hists, rules and leaf_cluster_counts are
  // not assigned here and are left to the closing sync_cluster_details call, so dropping that call
  // would leave them without a refresh.
  c.def("_sync_details", [](py::object self) {
    // centroids_query receives the whole model rather than a view and a flag, so it needs neither
    // part nor vd and can run before they are read.
    self.attr("centroids") = md::frame(self, us::centroids_query(self));
    const bool part = md::partitioned(self);
    // One view text serves both taxonomy and clusters, because parent and child links and the
    // cluster rows come from the same detail view.
    const std::string vd = md::view(self, "DM$VD");
    self.attr("taxonomy") = md::frame(self, ms::em_taxonomy(vd, part));
    self.attr("clusters") = md::frame(self, ms::em_clusters(vd, part));
    self.attr("attribute_importance") = md::frame(self, ms::em_importance(md::view(self, "DM$VI"), part));
    // According to the class text, projections exist only for nested or text build data, so this
    // frame can be without rows for an ordinary model.
    self.attr("projection") = md::frame(self, ms::em_projection(md::view(self, "DM$VP"), part));
    self.attr("components") = md::frame(self, ms::em_components(md::view(self, "DM$VO"), part));
    us::sync_cluster_details(self);
  });

  // Sections of attributes that hold rows; the sort counts of the model-wide sections
  // (importance, projection, components) do not grow for a partitioned model.
  using md::Partition;
  using md::WhenEmpty;
  // With WhenEmpty::Left in every entry, a section without rows is left out, which suits
  // projection in particular. For a partitioned model the sort count 1 of clusters grows because
  // of the added partition column, while the 5 of projection stays 5. The order of the entries is
  // separate from the order in which _sync_details assigns the attributes.
  md::def_sections_repr(c,
                        {
                            {"clusters", "Clusters: ", 1, Partition::SortsToo, WhenEmpty::Left},
                            {"taxonomy", "Taxonomy: ", 2, Partition::SortsToo, WhenEmpty::Left},
                            {"centroids", "Centroids: ", 5, Partition::SortsToo, WhenEmpty::Left},
                            {"leaf_cluster_counts", "Leaf Cluster Counts: ", 1, Partition::SortsToo, WhenEmpty::Left},
                            {"attribute_importance", "Attribute Importance: ", 2, Partition::Ignored, WhenEmpty::Left},
                            {"projection", "Projection: ", 5, Partition::Ignored, WhenEmpty::Left},
                            {"components", "Components: ", 2, Partition::Ignored, WhenEmpty::Left},
                            {"cluster_hists", "Cluster Hists: ", 3, Partition::SortsToo, WhenEmpty::Left},
                            {"rules", "Rules: ", 4, Partition::SortsToo, WhenEmpty::Left},
                        },
                        md::Layout::Table);

  us::def_cluster_predict(c);

  m.attr("em") = cls;
}
