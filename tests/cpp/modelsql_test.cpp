#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pure/modelsql.hpp"

namespace ms = vk::modelsql;

TEST(ModelSqlJoin, OneBlankBetweenFragmentsEvenEmptyOnes) {
  EXPECT_EQ(ms::join({}), "");
  EXPECT_EQ(ms::join({"a"}), "a");
  EXPECT_EQ(ms::join({"a", "b"}), "a b");
  EXPECT_EQ(ms::join({"a", "", "b"}), "a  b");
  EXPECT_EQ(ms::join({"a ", " b"}), "a   b");
  EXPECT_EQ(ms::join({"", ""}), " ");
}

namespace {
// Parentheses outside quoted literals balance and never close more than they opened.
bool balanced(const std::string& s) {
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0 && !quoted;
}
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

TEST(ModelSqlQueries, BalancedAndOrderedByVariant) {
  struct Case {
    const char* what;
    std::function<std::string(bool)> build;
    const char* plain_tail;
    const char* part_tail;
  };
  const Case cases[] = {
      {"dt distributions", [](bool p) { return ms::dt_distributions("\"V\"", p); },
       " \"V\"  ORDER BY 1)", " \"V\"  ORDER BY 1,2)"},
      {"dt nodes", [](bool p) { return ms::dt_nodes("O1", "O2", "O3", "P", p); },
       "  )   order by 1,2,3,4,5,6) ", "  )   order by 1,2,3,4,5,6,7) "},
      {"nb priors", [](bool p) { return ms::nb_priors("V", p); }, "V  ORDER BY 1,2)",
       "V  ORDER BY 1,2,3)"},
      {"nb conditionals", [](bool p) { return ms::nb_conditionals("V", p); },
       "FROM  V  ORDER BY 1,2,3,4,5)", "FROM  V  ORDER BY 1,2,3,4,5,6)"},
      {"rf importance", [](bool p) { return ms::rf_importance("V", p); },
       "from  V  order by 1,2,3)", "from  V  order by 1,2,3,4)"},
      {"nn topology", [](bool p) { return ms::nn_topology("V", p); }, " from V)",
       " from V order by PARTITION_NAME)"},
      {"nn weights", [](bool p) { return ms::nn_weights("V", p); }, "from V order by 1,2,3,4,5,6)",
       "from V order by 1,2,3,4,5,6,7)"},
      {"cluster centroids", [](bool p) { return ms::cluster_centroids("V", p); },
       " FROM V  ORDER BY 1,2,3,4,5 )", " FROM V  ORDER BY 1,2,3,4,5 ,6)"},
      {"cluster hists", [](bool p) { return ms::cluster_hists("V", p); },
       "FROM   V  ORDER BY 1,2,3)", "FROM   V  ORDER BY 1,2,3,4)"},
      {"cluster rules", [](bool p) { return ms::cluster_rules("D", "R", p); },
       "'DM$$_PNVL')   ORDER BY 1,6,8,9)", "'DM$$_PNVL')   ORDER BY 1,2,7,9,10)"},
      {"cluster leaf counts", [](bool p) { return ms::cluster_leaf_counts("V", p); },
       "IS NULL   ORDER BY 1)", "IS NULL   ORDER BY 1,2)"},
      {"feature matrix", [](bool p) { return ms::feature_matrix("V", "feature_id, ", "value ", p); },
       "value  from  V  ORDER BY 1,2,3)", "value  from  V  ORDER BY 1,2,3,4)"},
  };
  for (const auto& c : cases) {
    for (bool part : {false, true}) {
      const std::string q = c.build(part);
      EXPECT_TRUE(balanced(q)) << c.what << (part ? " partitioned: " : ": ") << q;
      EXPECT_TRUE(ends_with(q, part ? c.part_tail : c.plain_tail))
          << c.what << (part ? " partitioned: " : ": ") << q;
    }
  }
}

TEST(ModelSqlQueries, PartitionColumnLeadsOnlyForPartitionedModels) {
  EXPECT_EQ(ms::dt_distributions("V", false).rfind("SELECT * FROM (SELECT   NODE NODE_ID", 0), 0u);
  EXPECT_EQ(ms::dt_distributions("V", true).rfind("SELECT * FROM (SELECT  PARTITION_NAME,  NODE", 0), 0u);
  EXPECT_EQ(ms::rf_importance("V", false).rfind("select * from (select   attribute_name", 0), 0u);
  EXPECT_EQ(ms::nn_topology("V", true).rfind("select * from (select PNAME PARTITION_NAME, HIDDEN", 0), 0u);
  EXPECT_EQ(ms::nn_weights("V", true).rfind("select * from (select partition_name, layer", 0), 0u);
  EXPECT_EQ(ms::xgb_importance("\"DM$VIX\""), " select * from \"DM$VIX\"");
}

TEST(ModelSqlQueries, TreeNodesKeepTheWalkInsideOnePartition) {
  const std::string plain = ms::dt_nodes("O1", "O2", "O3", "P", false);
  const std::string part = ms::dt_nodes("O1", "O2", "O3", "P", true);
  EXPECT_NE(plain.find(" connect by prior a.node=parent ) b where full_rule like ' AND () AND%%') b "),
            std::string::npos);
  EXPECT_EQ(plain.find("partition_name"), std::string::npos);
  EXPECT_NE(part.find("connect by prior a.node=parent and prior a.partition_name=partition_name"),
            std::string::npos);
  EXPECT_NE(part.find("where a.node=b.node(+) and a.partition_name=b.partition_name(+) "),
            std::string::npos);
  // each view reference stands where its fragment puts it
  EXPECT_NE(plain.find(" from  O1 a,  (select * from ( "), std::string::npos);
  EXPECT_NE(plain.find("ele from O2) t, xmltable"), std::string::npos);
  EXPECT_NE(plain.find("local_rule from O3 where parent is null) a, ("), std::string::npos);
  EXPECT_NE(plain.find("ele from P where split_type='Surrogate') "), std::string::npos);
  EXPECT_EQ(ms::dt_node_names(false).size(), 7u);
  EXPECT_EQ(ms::dt_node_names(true).front(), "partition_name");
}

TEST(ModelSqlQueries, ClusterDetails) {
  EXPECT_EQ(ms::cluster_leaf_counts("V", false),
            "SELECT * FROM (SELECT    CLUSTER_ID, RECORD_COUNT CNT   FROM  V  WHERE LEFT_CHILD_ID IS "
            "NULL AND RIGHT_CHILD_ID IS NULL   ORDER BY 1)");
  EXPECT_EQ(ms::cluster_leaf_counts("V", true).rfind(
                "SELECT * FROM (SELECT   PARTITION_NAME,   CLUSTER_ID, RECORD_COUNT CNT", 0),
            0u);
  EXPECT_EQ(ms::cluster_centroids("V", true).rfind("SELECT * FROM (SELECT  PARTITION_NAME,   CLUSTER_ID, ", 0),
            0u);
  EXPECT_EQ(ms::cluster_hists("V", true).rfind("SELECT * FROM (SELECT   PARTITION_NAME,  CLUSTER_ID", 0), 0u);
  // the rule view joins the cluster view by cluster and partition
  const std::string rules = ms::cluster_rules("D", "R", false);
  EXPECT_NE(rules.find(" from  D  a,  R  b where a.cluster_id=b.cluster_id   and nvl(a.partition_name, "
                       "'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') "),
            std::string::npos);
  EXPECT_EQ(rules.find("a.partition_name ,"), std::string::npos);
  EXPECT_EQ(ms::cluster_rules("D", "R", true).rfind("SELECT * FROM (SELECT  a.partition_name , a.cluster_id", 0),
            0u);
}

TEST(ModelSqlQueries, FeatureMatrixPutsTheColumnsAroundTheAttributeName) {
  EXPECT_EQ(ms::feature_matrix("V", "feature_id, ", "value ", false),
            "SELECT * FROM (SELECT   feature_id,  nvl2(attribute_subname,  attribute_name || '.' || "
            "attribute_subname,  attribute_name) attribute_name, value  from  V  ORDER BY 1,2,3)");
  EXPECT_EQ(ms::feature_matrix("V", "feature_id, feature_name,", "coefficient ", true),
            "SELECT * FROM (SELECT  PARTITION_NAME,  feature_id, feature_name, nvl2(attribute_subname,  "
            "attribute_name || '.' || attribute_subname,  attribute_name) attribute_name, coefficient  "
            "from  V  ORDER BY 1,2,3,4)");
}
