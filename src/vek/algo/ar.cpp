// vek.algo.ar: association models held by the server (Apriori).
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
namespace us = vk::unsup;
namespace md = vk::model;
namespace ms = vk::modelsql;

namespace {

// Passed to model_class as the class's text. The column lists repeat what the ar_itemsets and
// ar_rules queries are expected to return, so a change to either query has to be carried over here
// by hand.
const char* const kDoc =
    "In-database association rules (Apriori).\n\n"
    "Builds an association model that discovers the probability of items occurring together\n"
    "in a collection, expressed as association rules ranked by support (how often the items\n"
    "occur together) and confidence (how likely they are to occur together). Prediction is\n"
    "not supported for association models.\n\n"
    "Attributes (frame proxies; a partitioned model adds partition_name as the first column\n"
    "of each):\n"
    "  rules: one row per antecedent item of each rule: rule_id, number_of_items (items of\n"
    "      antecedent and consequent), lhs_name, lhs_value (one antecedent item), rhs_name,\n"
    "      rhs_value (the consequent; rhs_value is null where the server keeps no consequent\n"
    "      values), support (transactions that satisfy the rule), confidence (likelihood\n"
    "      that a transaction satisfies the rule), revconfidence (transactions in which the\n"
    "      rule occurs divided by those in which the consequent occurs), lift (improvement\n"
    "      over random chance of the prediction when the rule is satisfied).\n"
    "  itemsets: one row per item of each frequent item set: itemset_id, support,\n"
    "      number_of_items, item_name, item_value.";



}  // namespace

// cursor and ut are kept as module attributes, and _sync_details looks them up on the module at
// each run, so replacing one of them there changes what later runs use.
VEK_MODULE(m) {
  m.attr("cursor") = vk::modattr("vek.core", "cursor");
  m.attr("ut") = vk::mod("vek.core.util");
  vk::Class c = md::model_class(m, "ar", kDoc);
  py::object cls = c.obj();

  // Filled in completely before def_protocol receives it. The attrs names are the same two that
  // _sync_details assigns and the sections below print, so a rename has to reach all three places.
  us::ClassInfo info;
  info.algorithm = "APRIORI_ASSOCIATION_RULES";
  info.function = "ASSOCIATION";
  info.routine = "dbms_data_mining.algo_apriori_association_rules";
  info.display = "Association Rules";
  info.attrs = {"rules", "itemsets"};
  info.case_kind = "transaction";
  us::def_protocol(c, info);

  c.def("_sync_details", [m](py::object self) {
    const bool part = md::partitioned(self);
    self.attr("itemsets") = md::frame(self, ms::ar_itemsets(md::view(self, "DM$VI"), part));

    // Does the model's rule view keep consequent values? Owner and view name are literals.
    py::object ut = m.attr("ut");
    py::object quote = ut.attr("_sQuote");
    // all_tab_columns lists only columns the connected user may access, so the count is 0 both for
    // a view without CONSEQUENT_VALUE and for one out of reach. For a model named M1 the name
    // compared is DM$VRM1, and the comparison is case-sensitive.
    std::string check =
        "select count(*) from all_tab_columns where owner = " +
        vk::text(quote(self.attr("_owner"))) + " and table_name = " +
        vk::text(quote(py::str("DM$VR") + py::str(self.attr("_model_name")))) +
        " and column_name = 'CONSEQUENT_VALUE'";
    py::object cur = m.attr("cursor")();
    py::object rows;
    // The cursor is closed on both paths: here before the exception goes on to the caller, and
    // after the block on success. Rows are fetched inside the block, since a closed cursor can no
    // longer deliver them.
    try {
      cur.attr("execute")(check);
      rows = cur.attr("fetchall")();
    } catch (...) {
      cur.attr("close")();
      throw;
    }
    cur.attr("close")();
    // A count(*) without GROUP BY returns exactly one row, even when nothing matches, so element
    // [0][0] exists.
    py::object count = rows[py::int_(0)][py::int_(0)];
    const bool values = count > py::int_(0);

    self.attr("rules") = md::frame(self, ms::ar_rules(md::view(self, "DM$VR"), values, part));
  });

  md::def_sections_repr(c, {{"itemsets", "Itemsets", 3}, {"rules", "Rules", 4}});

  m.attr("ar") = cls;
}
