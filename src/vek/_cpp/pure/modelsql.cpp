/*
 * Assembles the Oracle queries that read a fitted model's detail views: tree nodes, probabilities,
 * network weights, clusters, matrix factors and association rules. The functions return text and
 * run nothing; view names and select-list fragments are pasted in as given, so they must be valid
 * SQL. Where `part` is set, the partition name comes first in the select list and shifts the
 * positions that ORDER BY numbers refer to, so a change of columns has to be matched in both
 * variants of the ordering.
 */
#include "pure/modelsql.hpp"

namespace vk::modelsql {

// An empty part still gets its separator, so "a", "" and "b" give two blanks between a and b. SQL
// ignores extra blanks between words, but a word or a quoted text must not be split over two
// parts.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out;
}

std::string dt_distributions(const std::string& vi, bool part) {
  return join({"SELECT * FROM (SELECT ", part ? "PARTITION_NAME, " : "",
               "NODE NODE_ID, TARGET_VALUE, TARGET_SUPPORT TARGET_COUNT ", " FROM ", vi,
               part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

// Joins each node of vo_a with its split rule, its surrogate rule and the chain of rules leading
// to it. The rows of vo_b become one rule text per node, attribute and operator, the root gets an
// empty rule from vo_c, the surrogates of vp are outer-joined, and connect by chains the rules
// from parent to child. With `part` the joins compare the partition too, so that equal node ids of
// different partitions are not mixed.
std::string dt_nodes(const std::string& vo_a, const std::string& vo_b, const std::string& vo_c,
                     const std::string& vp, bool part) {
  // `pn`: the partition column carried through a rule sub-query; `apn` the same, qualified
  const std::string pn = part ? "partition_name, " : "";
  const std::string apn = part ? "a.partition_name, " : "";
  const std::string frag_a = vo_a + " a,  (select * from (";
  // The added XML_ITEM root makes a series of Element siblings one well-formed document, which
  // xmltable splits into a row per Element. For the operator IN, the elements a and b are then
  // joined again by listagg as ("a" "b").
  const std::string frag_b = "xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + vo_b +
                             ") t, xmltable('/XML_ITEM/Element' passing t.ele columns ele path "
                             "'/Element') xt ";
  // The rule () marks the root, and the path filter recognises it by that text. The columns must
  // match the other branch of the union all. The fragment also closes that union and opens the
  // surrogate sub-query, so brackets balance only in the whole text.
  const std::string frag_c = " select  " + pn + "parent, node, attribute_name,  '()' local_rule from " +
                             vo_c + " where parent is null) a, (";
  const std::string frag_d = " xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + vp +
                             " where split_type='Surrogate') ";
  // Without a start with clause, connect by begins a path at each row; the like filter keeps those
  // that begin at the root's () and go at least one level down. In ' AND () AND (AGE <=(30))' the
  // rule's opening bracket is character 13, so a new bracket plus substr from 14 gives (AGE
  // <=(30)). The root fails the filter and keeps its row through the outer join, with a null
  // split. LIKE reads %% like %, so the pattern holds before and after a %-format.
  return join({
      " select * from (select * from (select ",
      part ? "a.PARTITION_NAME, " : "",
      " a.parent parent_node, a.node, node_support record_count, predicted_target_value prediction,",
      " b.local_rule, b.surr_rule local_surrogate, ",
      "'('||substr(b.full_rule, 14) full_simple_rule",
      " from ",
      frag_a,
      " select a.*, sys_connect_by_path(trim(local_rule), ' AND ') full_rule from ( ",
      " select  a.*, b.local_rule surr_rule from (",
      " select " + apn + "a.parent, a.node, a.attribute_name,",
      " case when operator ='IN' then '('||attribute_name||' '||operator||' '||local_rule||') ' ",
      " else   '('||attribute_name||' '||operator||local_rule||')'  end local_rule ",
      " from (",
      "select " + pn + "parent, node, attribute_name, operator, ",
      "'('||listagg(t.ele,' ') within group(order by node, attribute_name)||')' ",
      " local_rule  from (",
      "select " + pn + "parent, node, attribute_name,  operator, case when ",
      "operator='IN' then '\"'||xt.ele||'\"' else xt.ele end ele from ( ",
      "select " + pn + "parent, node, attribute_name, operator, ",
      frag_b,
      ") t group by " + pn + "parent, node, attribute_name, operator) a ",
      " union all ",
      frag_c,
      " select " + apn + "a.node, a.attribute_name,",
      " case when operator ='IN' then '('||attribute_name||' '||operator||' '||local_rule||') ' ",
      " else   '('||attribute_name||' '||operator||local_rule||')'  end local_rule ",
      " from (",
      " select " + pn + "node, attribute_name, operator, split_type, ",
      "'('||listagg(t.ele,' ') within group(order by node, attribute_name)||')' ",
      " local_rule  from (",
      " select " + pn + "node, attribute_name,  split_type, operator, ",
      "case when operator='IN' then '\"'||xt.ele||'\"' else xt.ele end ele ",
      " from (",
      " select " + pn + "node, attribute_name, operator, split_type,",
      frag_d,
      " t, xmltable('/XML_ITEM/Element' passing t.ele columns ele path '/Element')  xt) t group by " +
          pn + "node, attribute_name, operator,",
      " split_type) a ",
      std::string(" ) b where a.node=b.node(+)") +
          (part ? " and a.partition_name=b.partition_name(+)" : "") + ") a ",
      std::string(" connect by prior a.node=parent") +
          (part ? " and prior a.partition_name=partition_name" : "") +
          " ) b where full_rule like ' AND () AND%%') b ",
      std::string(" where a.node=b.node(+) ") +
          (part ? "and a.partition_name=b.partition_name(+) " : ""),
      " ) ",
      part ? " order by 1,2,3,4,5,6,7) " : " order by 1,2,3,4,5,6) ",
  });
}

// The names match the columns of dt_nodes by position, so the two must change together and be
// called with the same `part`.
std::vector<std::string> dt_node_names(bool part) {
  std::vector<std::string> names;
  if (part) names.push_back("partition_name");
  for (const char* n : {"parent", "node.id", "row.count", "prediction", "split", "surrogate",
                        "full.splits"})
    names.push_back(n);
  return names;
}

std::string nb_priors(const std::string& vp, bool part) {
  return join({"SELECT * FROM (SELECT ", part ? "PARTITION_NAME, " : "",
               "TARGET_NAME, TARGET_VALUE, PRIOR_PROBABILITY, COUNT ", " FROM ", vp,
               part ? " ORDER BY 1,2,3)" : " ORDER BY 1,2)"});
}

std::string nb_conditionals(const std::string& vv, bool part) {
  return join({"SELECT * FROM (SELECT ", part ? "PARTITION_NAME, " : "",
               "TARGET_NAME, TARGET_VALUE, ATTRIBUTE_NAME, ATTRIBUTE_SUBNAME, ",
               "ATTRIBUTE_VALUE, CONDITIONAL_PROBABILITY, COUNT ", "FROM ", vv,
               part ? " ORDER BY 1,2,3,4,5,6)" : " ORDER BY 1,2,3,4,5)"});
}

std::string rf_importance(const std::string& va, bool part) {
  return join({"select * from (select ", part ? "partition_name, " : "",
               "attribute_name, attribute_subname, attribute_importance ", "from ", va,
               part ? " order by 1,2,3,4)" : " order by 1,2,3)"});
}

// decode has no default, so a code outside 0 to 4 gives a null name. The pieces are added with +
// and not with join, so each must bring its own blanks. Without `part` the rows have no set order.
std::string nn_topology(const std::string& ps, bool part) {
  return std::string("select * from (select ") + (part ? "PNAME PARTITION_NAME, " : "") +
         "HIDDEN_LAYER_ID, NUM_NODE, " + "cast(decode(activation_function, " +
         "0, 'NNET_ACTIVATIONS_LOG_SIG', " + "1, 'NNET_ACTIVATIONS_LINEAR', " +
         "2, 'NNET_ACTIVATIONS_TANH', " + "3, 'NNET_ACTIVATIONS_ARCTAN', " +
         "4, 'NNET_ACTIVATIONS_BIPOLAR_SIG') as varchar2(30)) as ACTIVATION_FUNCTION " +
         " from " + ps + (part ? " order by PARTITION_NAME)" : ")");
}

// The ordering ends at attribute_value, so weights that differ only in target_value come in no set
// order.
std::string nn_weights(const std::string& va, bool part) {
  return std::string("select * from (select ") + (part ? "partition_name, " : "") +
         "layer, idx_from, idx_to, attribute_name, attribute_subname, attribute_value, "
         "target_value, weight " +
         "from " + va + (part ? " order by 1,2,3,4,5,6,7)" : " order by 1,2,3,4,5,6)");
}

std::string xgb_importance(const std::string& vi) { return " select * from " + vi; }

// nvl2 gives ADDR.ZIP for attribute ADDR with subname ZIP, and plain ADDR when the subname is
// null. The ordering numbers each selected column, five without and six with the partition.
std::string cluster_centroids(const std::string& va, bool part) {
  return join({"SELECT * FROM (SELECT ",
               part ? "PARTITION_NAME, " : "",
               " CLUSTER_ID, ",
               "nvl2(attribute_subname, ",
               "attribute_name || '.' || attribute_subname,",
               "attribute_name) ATTRIBUTE_NAME, ",
               "MEAN, ",
               "MODE_VALUE, ",
               "VARIANCE ",
               " FROM " + va,
               " ORDER BY 1,2,3,4,5",
               part ? ",6)" : ")"});
}

// Concatenating null adds nothing in Oracle, so the variable gets its subname and value only where
// they exist: COLOR with value red gives COLOR:red. Rounding affects the label alone: bounds
// 1.23456789 and 2.5 read 1.234568:2.5, while the bound columns stay unrounded.
std::string cluster_hists(const std::string& vh, bool part) {
  return join({"SELECT * FROM (SELECT ",
               part ? " PARTITION_NAME, " : "",
               "CLUSTER_ID \"cluster.id\", ",
               "nvl2(attribute_subname, ",
               "attribute_name || '.' || attribute_subname,",
               "attribute_name) || ",
               "nvl2(ATTRIBUTE_VALUE, ':' || ATTRIBUTE_VALUE, NULL) \"variable\", ",
               "BIN_ID \"bin.id\", ",
               "LOWER_BIN_BOUNDARY \"lower.bound\", ",
               "UPPER_BIN_BOUNDARY \"upper.bound\", ",
               "round(LOWER_BIN_BOUNDARY, 6) || ':'||",
               "round(UPPER_BIN_BOUNDARY, 6) \"label\", ",
               "COUNT \"count\" ",
               "FROM  ",
               vh,
               part ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}

// Pairs each cluster with its rule rows. rhs.conf divides the cluster's record count by the
// largest count in the joined result, so 50 against 200 gives 0.25. The predicate shows the
// attribute value or, when that is null, the numeric value to 4 decimals: 30.12346 reads AGE <=
// 30.1235.
std::string cluster_rules(const std::string& vd, const std::string& vr, bool part) {
  std::vector<std::string> f = {
      "SELECT * FROM (SELECT ",
      part ? "a.partition_name ," : "",
      "a.cluster_id \"cluster.id\" , ",
      "a.record_count \"rhs.support\",",
      "a.record_count/max(a.record_count) over() \"rhs.conf\",",
      "b.support \"lhr.support\",",
      "b.rule_confidence \"lhs.conf\",",
      "nvl2(b.attribute_subname, ",
      "b.attribute_name || '.' || b.attribute_subname,",
      "b.attribute_name) \"lhs.var\", ",
      "b.rule_support \"lhs.var.support\",",
      "round(b.confidence,7) \"lhs.var.conf\",",
      "nvl2(b.attribute_subname, ",
      "b.attribute_name || '.' || b.attribute_subname,",
      "b.attribute_name) || ' ' || b.operator || ' ' || ",
      "nvl(b.attribute_value, round(b.numeric_value,4)) \"predicate\" ",
      " from "};
  f.push_back(vd);
  f.push_back(" a, ");
  f.push_back(vr);
  f.push_back(" b where a.cluster_id=b.cluster_id ");
  // Null does not equal null in SQL, so rows without a partition name would not join on the bare
  // columns; nvl maps both sides to one marker. The condition can therefore stay in place whatever
  // `part` says.
  f.push_back(" and nvl(a.partition_name, 'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') ");
  // Both variants sort by cluster, lhs.var, lhs.var.conf and predicate, after the partition where
  // there is one.
  f.push_back(part ? " ORDER BY 1,2,7,9,10)" : " ORDER BY 1,6,8,9)");
  return join(f);
}

std::string cluster_leaf_counts(const std::string& vd, bool part) {
  return join({"SELECT * FROM (SELECT ",
               part ? " PARTITION_NAME, " : "",
               " CLUSTER_ID, RECORD_COUNT CNT ",
               " FROM ",
               vd,
               " WHERE LEFT_CHILD_ID IS NULL AND RIGHT_CHILD_ID IS NULL ",
               part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

// A non-empty `lead` must end with a comma, and `tail` must not, since "from" follows it. Together
// they must supply at least two columns: besides the partition, ORDER BY names three positions,
// and Oracle rejects a position beyond the select list.
std::string feature_matrix(const std::string& v, const std::string& lead,
                           const std::string& tail, bool part) {
  return join({"SELECT * FROM (SELECT ",
               part ? "PARTITION_NAME, " : "",
               lead,
               "nvl2(attribute_subname, ",
               "attribute_name",
               "||",
               "'.'",
               "||",
               "attribute_subname,  attribute_name) attribute_name,",
               tail,
               "from ",
               v,
               part ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}

// ---------------------------------------------------------------- k-means, EM, SVD, rules

std::string km_clusters(const std::string& vd, bool part) {
  return join({"SELECT * FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              " CLUSTER_ID, ",
              "RECORD_COUNT ROW_CNT, ",
              "PARENT PARENT_CLUSTER_ID, ",
              "TREE_LEVEL, ",
              "DISPERSION ",
              " FROM " + vd,
              part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

// Every cluster with its left child and with its right child; a leaf's two rows are the
// same row, which the union keeps once.
std::string km_taxonomy(const std::string& vd, bool part) {
  // Cluster 1 with the leaves 2 and 3 gives (1,2), (1,3), (2,null) and (3,null).
  std::vector<std::string> f;
  f.push_back("SELECT * FROM (SELECT * FROM (SELECT ");
  f.push_back(part ? "A.PARTITION_NAME," : "");
  f.push_back("A.CLUSTER_ID PARENT_CLUSTER_ID, B.LEFT_CHILD_ID  CHILD_CLUSTER_ID FROM ");
  f.push_back(vd);
  f.push_back(" A, ");
  f.push_back(vd);
  f.push_back(" B ");
  f.push_back("WHERE A.CLUSTER_ID=B.CLUSTER_ID ");
  // By cluster id alone, a parent could be paired with a child from another partition's tree.
  f.push_back(part ? " and A.PARTITION_NAME=B.PARTITION_NAME" : "");
  f.push_back(" UNION ");
  f.push_back("SELECT ");
  f.push_back(part ? "A.PARTITION_NAME," : "");
  f.push_back("A.CLUSTER_ID PARENT_CLUSTER_ID, B.RIGHT_CHILD_ID  CHILD_CLUSTER_ID FROM ");
  f.push_back(vd);
  f.push_back(" A, ");
  f.push_back(vd);
  f.push_back(" B ");
  f.push_back("WHERE A.CLUSTER_ID=B.CLUSTER_ID");
  f.push_back(part ? " and A.PARTITION_NAME=B.PARTITION_NAME" : "");
  f.push_back(") ORDER BY 1,2)");
  return join(f);
}

// Every cluster outer-joined with the clusters whose parent it is.
std::string em_taxonomy(const std::string& vd, bool part) {
  // A cluster without children keeps one row with a null child. The partition test needs its own
  // (+) as well: a plain condition on b would drop those rows and undo the outer join.
  return join({"SELECT * FROM (SELECT ",
              part ? "a.PARTITION_NAME," : "",
              "a.cluster_id  PARENT_CLUSTER_ID, ",
              "b.cluster_id  CHILD_CLUSTER_ID ",
              " FROM " + vd,
              " a, " + vd,
              " b where ",
              part ? " a.partition_name=b.partition_name(+) and " : "",
              " a.cluster_id=b.parent(+) ",
              part ? " order by 1, 2, 3)" : " order by 1,2)"});
}

std::string em_clusters(const std::string& vd, bool part) {
  return join({"SELECT * FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              "CLUSTER_ID, ",
              "CLUSTER_NAME, ",
              "RECORD_COUNT, ",
              "PARENT, ",
              "TREE_LEVEL, ",
              "LEFT_CHILD_ID, ",
              "RIGHT_CHILD_ID ",
              "FROM " + vd,
              part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string em_importance(const std::string& vi, bool part) {
  return join({"SELECT * FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              "ATTRIBUTE_NAME, ",
              "ATTRIBUTE_IMPORTANCE_VALUE , ",
              "ATTRIBUTE_RANK  ",
              "FROM " + vi,
              part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string em_projection(const std::string& vp, bool part) {
  // Sorted by feature name within the partition, so the attributes of one feature come in no set
  // order.
  return join({"SELECT * FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              "FEATURE_NAME , ",
              "nvl2(attribute_subname, ",
              "attribute_name || '.' || attribute_subname,",
              "attribute_name) ATTRIBUTE_NAME, ",
              "ATTRIBUTE_VALUE , ",
              "COEFFICIENT  ",
              "FROM " + vp,
              part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string em_components(const std::string& vo, bool part) {
  return join({"SELECT * FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              "COMPONENT_ID , ",
              "CLUSTER_ID , ",
              "PRIOR_PROBABILITY  ",
              "FROM " + vo,
              part ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

std::string svd_d(const std::string& v, bool part) {
  return join({"select * from (select ",
              part ? "partition_name," : "",
              "feature_id, value ",
              "from ",
              v,
              part ? " order by 1,2,3)" : " order by 1,2)"});
}

// V pivoted to one column per feature. The attribute name and value that identify each
// row are kept as its leading columns (after the partition name), so every row says which
// attribute value it belongs to, and the ordering by them holds for any number of features.
// A model without features (its detail views hold no rows) has nothing to pivot: V is then
// the identifying columns alone.
std::string svd_v(const std::string& v, const std::string& cols, const std::string& list, bool part) {
  const std::string lead = part ? "PARTITION_NAME, " : "";
  const std::string order = part ? " order by 1,2,3)" : " order by 1,2)";
  // the attribute's name, with its subname where it has one
  const std::string name = join({"nvl2(attribute_subname, ", "attribute_name", "||", "'.'", "||",
                                "attribute_subname,  attribute_name) attribute_name, "});
  // PIVOT needs at least one entry in its list. Here distinct does the grouping that PIVOT would
  // have done, leaving one row per attribute name and value.
  if (list.empty())
    return join({"select * from (select distinct ", lead, "attribute_name, attribute_value",
                " FROM (SELECT ", lead, name, "attribute_value ", "from ", v, ") ", order});
  // PIVOT groups by the inner columns it does not use itself, here partition, attribute name and
  // value, so an extra inner column would split the rows. `list` supplies the feature ids and
  // `cols` the resulting column names, so both must describe the same features.
  return join({"select * from (select ", lead, "attribute_name, attribute_value, " + cols,
              " FROM (SELECT ", lead, "feature_id p1, ", name, "attribute_value, value p2 ",
              "from ", v, ") PIVOT (max(p2) for p1 in (", list, ")) ", order});
}

// U pivoted to one column per feature (without features: the case ids alone).
std::string svd_u(const std::string& v, const std::string& cols, const std::string& list, bool part) {
  if (list.empty())
    return join({"select * from (select distinct ",
                part ? "partition_name," : "",
                "case_id",
                " FROM (SELECT ",
                part ? "PARTITION_NAME, " : "",
                "case_id ",
                "from ",
                v,
                ") ",
                part ? " order by 1,2)" : " order by 1)"});
  // The rows of one case become a single row: its values for features 1 and 2 land in two columns.
  // A feature for which the case has no row gives null.
  return join({"select * from (select ",
              part ? "partition_name," : "",
              "case_id, ",
              cols,
              " FROM (SELECT ",
              part ? "PARTITION_NAME, " : "",
              "feature_id p1, case_id, value p2 ",
              "from ",
              v,
              ") PIVOT (max(p2) for p1 in (",
              list,
              ")) ",
              part ? " order by 1,2)" : " order by 1)"});
}

// xmltable makes a row of each item, so an itemset of three items gives three rows repeating its
// id, support and size, and one without item elements gives none. The ordering uses values those
// rows share, so items within a set come in no set order.
std::string ar_itemsets(const std::string& vi, bool part) {
  return join({"select * from (select ",
              part ? "partition_name ," : "",
              "itemset_id, support, number_of_items,",
              "xt.item_name item_name,",
              "xt.item_value item_value",
              " from ",
              vi,
              " x, xmltable",
              "('/itemset/item' passing x.itemset ",
              "columns ",
              "item_name  varchar2(4000) path 'item_name',",
              "item_value varchar2(4000) path 'item_value'",
              ") xt ",
              part ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}

// Each antecedent item gets a row that repeats the rule's measures, so adding up support over the
// rows would count a rule more than once. Without consequent values a null rhs_value holds the
// place and the column positions stay the same.
std::string ar_rules(const std::string& vr, bool consequent_values, bool part) {
  return join({"select * from (select ",
              part ? " partition_name, " : "",
              "rule_id, number_of_items, ",
              "xt.item_name lhs_name,",
              "xt.item_value lhs_value,",
              "consequent_name rhs_name, ",
              consequent_values ? "CONSEQUENT_VALUE  rhs_value," : "null rhs_value,",
              "rule_support support, rule_confidence confidence,",
              "rule_revconfidence revconfidence, rule_lift lift ",
              "from ",
              vr,
              " x, xmltable('/itemset/item' passing x.ANTECEDENT ",
              "columns ",
              "item_name varchar2(4000) path 'item_name',",
              "item_value varchar2(4000) path 'item_value'",
              ") xt ",
              part ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}


}  // namespace vk::modelsql
