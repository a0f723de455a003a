#include "pure/modelsql.hpp"

namespace vk::modelsql {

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

std::string dt_nodes(const std::string& vo_a, const std::string& vo_b, const std::string& vo_c,
                     const std::string& vp, bool part) {
  // `pn`: the partition column carried through a rule sub-query; `apn` the same, qualified
  const std::string pn = part ? "partition_name, " : "";
  const std::string apn = part ? "a.partition_name, " : "";
  const std::string frag_a = vo_a + " a,  (select * from (";
  const std::string frag_b = "xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + vo_b +
                             ") t, xmltable('/XML_ITEM/Element' passing t.ele columns ele path "
                             "'/Element') xt ";
  const std::string frag_c = " select  " + pn + "parent, node, attribute_name,  '()' local_rule from " +
                             vo_c + " where parent is null) a, (";
  const std::string frag_d = " xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + vp +
                             " where split_type='Surrogate') ";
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

std::string nn_topology(const std::string& ps, bool part) {
  return std::string("select * from (select ") + (part ? "PNAME PARTITION_NAME, " : "") +
         "HIDDEN_LAYER_ID, NUM_NODE, " + "cast(decode(activation_function, " +
         "0, 'NNET_ACTIVATIONS_LOG_SIG', " + "1, 'NNET_ACTIVATIONS_LINEAR', " +
         "2, 'NNET_ACTIVATIONS_TANH', " + "3, 'NNET_ACTIVATIONS_ARCTAN', " +
         "4, 'NNET_ACTIVATIONS_BIPOLAR_SIG') as varchar2(30)) as ACTIVATION_FUNCTION " +
         " from " + ps + (part ? " order by PARTITION_NAME)" : ")");
}

std::string nn_weights(const std::string& va, bool part) {
  return std::string("select * from (select ") + (part ? "partition_name, " : "") +
         "layer, idx_from, idx_to, attribute_name, attribute_subname, attribute_value, "
         "target_value, weight " +
         "from " + va + (part ? " order by 1,2,3,4,5,6,7)" : " order by 1,2,3,4,5,6)");
}

std::string xgb_importance(const std::string& vi) { return " select * from " + vi; }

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
  f.push_back(" and nvl(a.partition_name, 'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') ");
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

}  // namespace vk::modelsql
