/*
 * Compares the SQL text built by the ms:: functions with expected strings; no query is run, so no
 * database is needed. The query builders take view names and usually a flag for partitioned
 * models, and one table runs them with the flag off and on, checking parentheses and the exact end
 * of each query. The later tests cover what an ending can't show: the leading column, the join
 * conditions and the place where each view name lands. Blanks count in these comparisons, so even
 * a spacing change in a builder has to be matched here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pure/modelsql.hpp"

namespace ms = vk::modelsql;

// The separator goes between neighbours whatever they hold, and nothing is trimmed. Two empty
// fragments therefore give one blank, and "a " with " b" gives three: one from each fragment and
// one from the join.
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
  // Nesting level of the parentheses seen so far, counted only while outside a literal.
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    // An escaped quote ('') flips the state twice and so leaves it unchanged. Double quotes get no
    // special treatment: a name such as "'1'" works because its two single quotes cancel out.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    // The decrement runs only for a closing parenthesis, thanks to the short circuit. Returning at
    // once rejects text like ")(", whose final depth would be 0.
    if (c == ')' && --depth < 0) return false;
  }
  // A literal that is still open at the end also fails, since the parentheses after its quote were
  // skipped.
  return depth == 0 && !quoted;
}
// The length test has to come first: with a longer tail the unsigned subtraction would wrap round
// and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// ORDER BY names columns by position, so an extra leading partition column shifts the list. For
// the cluster rules, 1,6,8,9 becomes 1,2,7,9,10: the partition is the new 1 and each old position
// moves up by one. Two rows differ: "nn topology" is sorted only when partitioned, and by name,
// while "km taxonomy" keeps 1,2 in both variants.
TEST(ModelSqlQueries, BalancedAndOrderedByVariant) {
  struct Case {
    const char* what;
    // Hides the differing argument lists of the builders behind one signature, whose bool is the
    // partitioned flag.
    std::function<std::string(bool)> build;
    // Expected end of the query when the flag is false; part_tail is its counterpart for true.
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
      {"km clusters", [](bool p) { return ms::km_clusters("V", p); }, "DISPERSION   FROM V  ORDER BY 1)",
       "DISPERSION   FROM V  ORDER BY 1,2)"},
      {"km taxonomy", [](bool p) { return ms::km_taxonomy("V", p); }, "B.CLUSTER_ID  ) ORDER BY 1,2)",
       "A.PARTITION_NAME=B.PARTITION_NAME ) ORDER BY 1,2)"},
      {"em taxonomy", [](bool p) { return ms::em_taxonomy("V", p); }, "b.parent(+)   order by 1,2)",
       "b.parent(+)   order by 1, 2, 3)"},
      {"em clusters", [](bool p) { return ms::em_clusters("V", p); }, "RIGHT_CHILD_ID  FROM V  ORDER BY 1)",
       "RIGHT_CHILD_ID  FROM V  ORDER BY 1,2)"},
      {"em importance", [](bool p) { return ms::em_importance("V", p); }, "ATTRIBUTE_RANK   FROM V  ORDER BY 1)",
       "ATTRIBUTE_RANK   FROM V  ORDER BY 1,2)"},
      {"em projection", [](bool p) { return ms::em_projection("V", p); }, "COEFFICIENT   FROM V  ORDER BY 1)",
       "COEFFICIENT   FROM V  ORDER BY 1,2)"},
      {"em components", [](bool p) { return ms::em_components("V", p); },
       "PRIOR_PROBABILITY   FROM V  ORDER BY 1)", "PRIOR_PROBABILITY   FROM V  ORDER BY 1,2)"},
      {"svd d", [](bool p) { return ms::svd_d("V", p); }, "value  from  V  order by 1,2)",
       "value  from  V  order by 1,2,3)"},
      {"svd v", [](bool p) { return ms::svd_v("V", "\"'1'\"", "'1'", p); }, "in ( '1' ))   order by 1,2)",
       "in ( '1' ))   order by 1,2,3)"},
      {"svd v without features", [](bool p) { return ms::svd_v("V", "", "", p); }, "from  V )   order by 1,2)",
       "from  V )   order by 1,2,3)"},
      {"svd u", [](bool p) { return ms::svd_u("V", "\"'1'\"", "'1'", p); }, "in ( '1' ))   order by 1)",
       "in ( '1' ))   order by 1,2)"},
      {"svd u without features", [](bool p) { return ms::svd_u("V", "", "", p); }, "from  V )   order by 1)",
       "from  V )   order by 1,2)"},
      {"ar itemsets", [](bool p) { return ms::ar_itemsets("V", p); }, ") xt   ORDER BY 1,2,3)",
       ") xt   ORDER BY 1,2,3,4)"},
      {"ar rules", [](bool p) { return ms::ar_rules("V", true, p); }, ") xt   ORDER BY 1,2,3)",
       ") xt   ORDER BY 1,2,3,4)"},
  };
  for (const auto& c : cases) {
    // Both variants run for each row, and the EXPECT macros let the remaining rows continue after
    // a failure.
    for (bool part : {false, true}) {
      const std::string q = c.build(part);
      // The whole query is added to the failure message, because a wrong tail or parenthesis is
      // hard to place without it.
      EXPECT_TRUE(balanced(q)) << c.what << (part ? " partitioned: " : ": ") << q;
      EXPECT_TRUE(ends_with(q, part ? c.part_tail : c.plain_tail))
          << c.what << (part ? " partitioned: " : ": ") << q;
    }
  }
}

// Searching with rfind(prefix, 0) can match only at position 0, so a result of 0 means that the
// text starts with the prefix; otherwise the result is npos.
TEST(ModelSqlQueries, PartitionColumnLeadsOnlyForPartitionedModels) {
  EXPECT_EQ(ms::dt_distributions("V", false).rfind("SELECT * FROM (SELECT   NODE NODE_ID", 0), 0u);
  EXPECT_EQ(ms::dt_distributions("V", true).rfind("SELECT * FROM (SELECT  PARTITION_NAME,  NODE", 0), 0u);
  EXPECT_EQ(ms::rf_importance("V", false).rfind("select * from (select   attribute_name", 0), 0u);
  EXPECT_EQ(ms::nn_topology("V", true).rfind("select * from (select PNAME PARTITION_NAME, HIDDEN", 0), 0u);
  EXPECT_EQ(ms::nn_weights("V", true).rfind("select * from (select partition_name, layer", 0), 0u);
  // This builder takes no flag. The view name arrives already in double quotes and is inserted
  // unchanged, after a query that begins with a blank.
  EXPECT_EQ(ms::xgb_importance("\"DM$VIX\""), " select * from \"DM$VIX\"");
}

// The tree is walked with CONNECT BY from parent to child by node number. In a partitioned model
// the partition must match at each step too, or a node could pick up children from another
// partition that uses the same number. Four distinct view names are passed so that swapped
// arguments show up.
TEST(ModelSqlQueries, TreeNodesKeepTheWalkInsideOnePartition) {
  const std::string plain = ms::dt_nodes("O1", "O2", "O3", "P", false);
  const std::string part = ms::dt_nodes("O1", "O2", "O3", "P", true);
  EXPECT_NE(plain.find(" connect by prior a.node=parent ) b where full_rule like ' AND () AND%%') b "),
            std::string::npos);
  // The search is case-sensitive, so it rules out only the lower-case spelling that this query
  // uses.
  EXPECT_EQ(plain.find("partition_name"), std::string::npos);
  EXPECT_NE(part.find("connect by prior a.node=parent and prior a.partition_name=partition_name"),
            std::string::npos);
  // Both conditions need the (+) mark. If one lacked it, Oracle would drop the rows without a
  // match in b, and the outer join would act as an inner one.
  EXPECT_NE(part.find("where a.node=b.node(+) and a.partition_name=b.partition_name(+) "),
            std::string::npos);
  // each view reference stands where its fragment puts it
  EXPECT_NE(plain.find(" from  O1 a,  (select * from ( "), std::string::npos);
  EXPECT_NE(plain.find("ele from O2) t, xmltable"), std::string::npos);
  EXPECT_NE(plain.find("local_rule from O3 where parent is null) a, ("), std::string::npos);
  EXPECT_NE(plain.find("ele from P where split_type='Surrogate') "), std::string::npos);
  // The column names come from a separate function, so its list has to follow the same flag as the
  // query and start with the partition column when the flag is true.
  EXPECT_EQ(ms::dt_node_names(false).size(), 7u);
  EXPECT_EQ(ms::dt_node_names(true).front(), "partition_name");
}

TEST(ModelSqlQueries, ClusterDetails) {
  // Leaves are the clusters where both child columns are NULL; the full text is compared because
  // the query is short.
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
  // NULL never equals NULL in SQL, so nvl replaces a missing partition name by the same marker on
  // both sides. Without it, rows with no partition name would find no partner. The condition is
  // present even when the flag is false.
  EXPECT_NE(rules.find(" from  D  a,  R  b where a.cluster_id=b.cluster_id   and nvl(a.partition_name, "
                       "'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') "),
            std::string::npos);
  // Without the flag the partition name may take part in the join but must not be selected, as it
  // would shift the positions in ORDER BY.
  EXPECT_EQ(rules.find("a.partition_name ,"), std::string::npos);
  EXPECT_EQ(ms::cluster_rules("D", "R", true).rfind("SELECT * FROM (SELECT  a.partition_name , a.cluster_id", 0),
            0u);
}

TEST(ModelSqlQueries, FeatureMatrixPutsTheColumnsAroundTheAttributeName) {
  // The column fragments carry their own commas and blanks, so a caller that forgets the trailing
  // comma breaks the select list. The nvl2 call yields "name.subname" when there is a subname and
  // the plain name otherwise.
  EXPECT_EQ(ms::feature_matrix("V", "feature_id, ", "value ", false),
            "SELECT * FROM (SELECT   feature_id,  nvl2(attribute_subname,  attribute_name || '.' || "
            "attribute_subname,  attribute_name) attribute_name, value  from  V  ORDER BY 1,2,3)");
  // The sort list grows with the flag, not with the number of columns passed. Here positions 1 to
  // 4 are partition, feature id, feature name and attribute name, so the coefficient is not sorted
  // on; in the query above, position 3 is the value itself.
  EXPECT_EQ(ms::feature_matrix("V", "feature_id, feature_name,", "coefficient ", true),
            "SELECT * FROM (SELECT  PARTITION_NAME,  feature_id, feature_name, nvl2(attribute_subname,  "
            "attribute_name || '.' || attribute_subname,  attribute_name) attribute_name, coefficient  "
            "from  V  ORDER BY 1,2,3,4)");
}

TEST(ModelSqlQueries, PivotsAndRuleValues) {
  // the pivoted columns follow the identifying ones; without features nothing is pivoted
  EXPECT_EQ(ms::svd_v("V", "\"'1'\", \"'2'\"", "'1', '2'", false).rfind(
                "select * from (select   attribute_name, attribute_value, \"'1'\", \"'2'\"  FROM", 0),
            0u);
  EXPECT_EQ(ms::svd_v("V", "", "", true).find("PIVOT"), std::string::npos);
  // With no features to pivot, only the case ids are left, and distinct reduces repeated ones to a
  // single row.
  EXPECT_EQ(ms::svd_u("V", "", "", false), "select * from (select distinct   case_id  FROM (SELECT   case_id  from  V )   order by 1)");
  EXPECT_EQ(ms::svd_u("V", "\"'1'\"", "'1'", true).rfind("select * from (select  partition_name, case_id,", 0), 0u);
  // a rule view without consequent values gives NULL values
  EXPECT_NE(ms::ar_rules("V", true, false).find("consequent_name rhs_name,  CONSEQUENT_VALUE  rhs_value,"),
            std::string::npos);
  // Selecting null under the same alias keeps the number and order of the columns, so callers and
  // the positions in ORDER BY work for both kinds of view.
  EXPECT_NE(ms::ar_rules("V", false, false).find("consequent_name rhs_name,  null rhs_value,"), std::string::npos);
  EXPECT_EQ(ms::ar_rules("V", false, true).rfind("select * from (select   partition_name,  rule_id", 0), 0u);
  // the taxonomies join a partition's clusters only with the same partition's
  EXPECT_NE(ms::em_taxonomy("V", true).find("a.partition_name=b.partition_name(+) and"), std::string::npos);
  EXPECT_EQ(ms::km_taxonomy("V", false).find("PARTITION_NAME"), std::string::npos);
}
