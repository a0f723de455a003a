// Text of the model detail queries: SQL assembled from fixed fragments, no interpreter.
//
// A detail query names the model's detail views by the references that the model base
// hands out; the builders take those references as they are and never quote or change
// them. `part` selects the form for a partitioned model, whose views carry the partition
// name as their first column.
#pragma once
#include <string>
#include <vector>

namespace vk::modelsql {

// The fragments joined with one blank between each two. Fragments keep their own blanks,
// and an empty fragment still adds its separating blanks ("a", "", "b" -> "a  b").
std::string join(const std::vector<std::string>& parts);

// Decision tree: the class distribution per node (view DM$VI).
std::string dt_distributions(const std::string& vi, bool part);
// Decision tree: one row per node with its main and surrogate split texts and the full
// rule from the root. `vo_a`, `vo_b`, `vo_c` are the three references to DM$VO (outer
// select, split values, root row), `vp` the one to DM$VP (surrogate splits). The
// partitioned form keeps the partition with every row of the rule sub-queries, so that
// the walk and the joins stay inside one partition's tree.
std::string dt_nodes(const std::string& vo_a, const std::string& vo_b, const std::string& vo_c,
                     const std::string& vp, bool part);
// The names that the node frame's columns take.
std::vector<std::string> dt_node_names(bool part);

// Naive Bayes: priors (DM$VP) and conditional probabilities (DM$VV).
std::string nb_priors(const std::string& vp, bool part);
std::string nb_conditionals(const std::string& vv, bool part);

// Random forest: attribute importance (DM$VA).
std::string rf_importance(const std::string& va, bool part);

// Neural network: hidden layers (DM$PS) and weights (DM$VA).
std::string nn_topology(const std::string& ps, bool part);
std::string nn_weights(const std::string& va, bool part);

// XGBoost: attribute importance, every column of DM$VI.
std::string xgb_importance(const std::string& vi);

// Clustering (k-means, expectation maximization): the centroids (DM$VA), the attribute
// histograms (DM$VH), the rules that describe each cluster (DM$VD and DM$VR) and the
// record counts of the leaf clusters (DM$VD).
std::string cluster_centroids(const std::string& va, bool part);
std::string cluster_hists(const std::string& vh, bool part);
std::string cluster_rules(const std::string& vd, const std::string& vr, bool part);
std::string cluster_leaf_counts(const std::string& vd, bool part);

// Feature extraction: one row per feature and attribute value of the view `v`: `lead`
// (the feature columns, with their separators), the attribute name (name.subname where
// there is a subname), then `tail` (the value columns), ordered by the leading columns.
std::string feature_matrix(const std::string& v, const std::string& lead,
                           const std::string& tail, bool part);

// k-means: the clusters (DM$VD) and the taxonomy, each cluster with its left and its right
// child (a leaf's two rows are one, which the union keeps once).
std::string km_clusters(const std::string& vd, bool part);
std::string km_taxonomy(const std::string& vd, bool part);

// Expectation maximization: the taxonomy (each cluster outer-joined with its children) and
// the clusters (DM$VD), attribute importance (DM$VI), projection (DM$VP) and components
// (DM$VO).
std::string em_taxonomy(const std::string& vd, bool part);
std::string em_clusters(const std::string& vd, bool part);
std::string em_importance(const std::string& vi, bool part);
std::string em_projection(const std::string& vp, bool part);
std::string em_components(const std::string& vo, bool part);

// Singular value decomposition: D (DM$VE), and V (DM$VV) and U (DM$VU) pivoted to one
// column per feature: `cols` the column names, `list` the feature id literals, both joined
// by ", " (empty: a model without features, whose V and U are the identifying columns).
std::string svd_d(const std::string& ve, bool part);
std::string svd_v(const std::string& vv, const std::string& cols, const std::string& list, bool part);
std::string svd_u(const std::string& vu, const std::string& cols, const std::string& list, bool part);

// Association rules: the items of each itemset (DM$VI) and the rules with the items of
// their antecedents (DM$VR); `consequent_values` when the rule view has CONSEQUENT_VALUE.
std::string ar_itemsets(const std::string& vi, bool part);
std::string ar_rules(const std::string& vr, bool consequent_values, bool part);

}  // namespace vk::modelsql
