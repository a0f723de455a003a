// vek.algo.dt: the in-database decision tree classification model.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;

// Node columns such as node.id and full.splits carry the names that the rename in _sync_details
// applies, so this text and dt_node_names have to agree.
static const char* kDoc =
    "In-database Decision Tree model.\n\n"
    "A decision tree produces rules: conditions that people can read and that the database\n"
    "can use to pick out sets of records, to predict a numeric or categorical target. The\n"
    "tree predicts by a sequence of questions, each chosen by the answers to the earlier\n"
    "ones. Training repeatedly splits a set of cases into two child nodes, measuring the\n"
    "homogeneity of the nodes by gini (the default) or entropy.\n\n"
    "Attributes\n----------\n"
    "distributions : DataFrame\n"
    "    The distribution of the target classes at each node: PARTITION_NAME (partitioned\n"
    "    models only), NODE_ID, TARGET_VALUE, TARGET_COUNT (training rows with that value).\n"
    "nodes : DataFrame\n"
    "    One row per node: partition_name (partitioned models only), parent (missing for the\n"
    "    root), node.id, row.count (training rows in the node), prediction, split (the main\n"
    "    split condition), surrogate (the surrogate split condition) and full.splits (the\n"
    "    main split conditions from the first level below the root down to the node, joined\n"
    "    by ' AND ').\n";

VEK_MODULE(m) {
  vk::Class c = vk::model::model_class(m, "dt", kDoc);
  py::object cls = c.obj();

  // The same Spec goes to def_building and later to def_scoring, so every field is set before the
  // first of these calls.
  vk::sup::Spec s;
  s.algorithm = "DECISION_TREE";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_decision_tree";
  s.display = "Decision Tree";
  s.attrs = {"distributions", "nodes"};
  s.fit = vk::sup::Spec::Fit::CostMatrixThenCaseId;
  s.doc_topic = "decision tree";

  vk::sup::def_building(c, m, s);
  // Reads the partition flag, then wraps one query per attribute in a frame. This lambda captures
  // nothing, so the string c declared inside is unrelated to the class object c outside.
  c.def("_sync_details", [](py::object self) {
    namespace ms = vk::modelsql;
    const bool p = vk::model::partitioned(self);
    self.attr("distributions") = vk::model::frame(self, ms::dt_distributions(vk::model::view(self, "DM$VI"), p));
    // dt_nodes takes four view texts: three for DM$VO, then one for DM$VP. All are plain strings
    // passed by position, so the compiler would not notice a swap of c and d.
    const std::string a = vk::model::view(self, "DM$VO");
    const std::string b = vk::model::view(self, "DM$VO");
    const std::string c = vk::model::view(self, "DM$VO");
    const std::string d = vk::model::view(self, "DM$VP");
    self.attr("nodes") = vk::model::frame(self, ms::dt_nodes(a, b, c, d, p));
    // The new names form a plain list without the old ones, so they have to match the columns of
    // dt_nodes in number and order. Both sides therefore depend on the same partition flag, as a
    // partitioned model has PARTITION_NAME as an extra column. The result of rename is dropped, so
    // this step relies on it changing the frame held in nodes.
    py::list names;
    for (const auto& n : ms::dt_node_names(vk::model::partitioned(self))) names.append(py::str(n));
    self.attr("nodes").attr("rename")(names);
  });
  vk::model::def_sections_repr(c, {{"distributions", "Distributions: ", 3}, {"nodes", "Nodes: ", 2}},
                               vk::model::Layout::TableJoined);
  vk::sup::def_scoring(c, s);
  m.attr("dt") = cls;
}
