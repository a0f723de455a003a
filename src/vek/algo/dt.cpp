// vek.algo.dt: the in-database decision tree classification model.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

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
  m.attr("brelModel") = vk::modattr("vek.algo.model", "brelModel");
  vk::Class c(m, "dt", py::make_tuple(m.attr("brelModel")), kDoc);
  py::object cls = c.obj();

  vk::sup::Spec s;
  s.cls = "dt";
  s.algorithm = "DECISION_TREE";
  s.function = "CLASSIFICATION";
  s.build = "dbms_data_mining.algo_decision_tree";
  s.display = "Decision Tree";
  s.attrs = {"distributions", "nodes"};
  s.fit = vk::sup::Spec::Fit::CostCase;
  s.doc_topic = "decision tree";

  vk::sup::def_init(c, m, s);
  vk::sup::def_reset(c, s);
  vk::sup::def_fit(c, s);
  c.def("_sync_details", [](py::object self) {
    namespace ms = vk::modelsql;
    const bool p = vk::sup::partitioned(self);
    self.attr("distributions") = vk::sup::frame(self, ms::dt_distributions(vk::sup::view(self, "DM$VI"), p));
    const std::string a = vk::sup::view(self, "DM$VO");
    const std::string b = vk::sup::view(self, "DM$VO");
    const std::string c = vk::sup::view(self, "DM$VO");
    const std::string d = vk::sup::view(self, "DM$VP");
    self.attr("nodes") = vk::sup::frame(self, ms::dt_nodes(a, b, c, d, p));
    py::list names;
    for (const auto& n : ms::dt_node_names(vk::sup::partitioned(self))) names.append(py::str(n));
    self.attr("nodes").attr("rename")(names);
  });
  c.def("__repr__", [cls](py::object self) {
    py::object res = vk::sup::super(cls, self).attr("__repr__")();
    if (vk::sup::eq(self.attr("_model_name"), py::str(""))) return res;
    const long p = vk::to_int(self.attr("partition")).cast<long>();
    if (!self.attr("distributions").is_none())
      res = res + vk::sup::table_section(self.attr("distributions"), "Distributions: ", 3 + p) +
            py::str("\n\n");
    if (!self.attr("nodes").is_none())
      res = res + vk::sup::table_section(self.attr("nodes"), "Nodes: ", 2 + p);
    return res;
  });
  vk::sup::def_predict(c, s);
  vk::sup::def_predict_proba(c, s);
  vk::sup::def_score(c, s);
  vk::sup::def_attrs(c, s);
  m.attr("dt") = cls;
}
