"""Tarvex statements in, rows out, for the clauses that the model detail queries use:
hierarchical queries (CONNECT BY PRIOR, LEVEL, SYS_CONNECT_BY_PATH), PIVOT, XMLTABLE over
XMLTYPE values, LISTAGG, (+) outer joins, DECODE, CAST to VARCHAR2, NVL of text and number,
and || with NULL.  Each runs on small tables made in the test and is checked on its rows."""
import pytest

import cx_Tarvex as cx
from cx_Tarvex import _translate


def rows(cur, sql, binds=None):
    cur.execute(sql, binds) if binds is not None else cur.execute(sql)
    return [tuple(r) for r in cur.fetchall()]


def names(cur):
    return [d[0] for d in cur.description]


@pytest.fixture
def data(cur):
    con = cur.connection
    # a tree:            1
    #                  /   \
    #                 2     3
    #                / \
    #               4   5
    cur.execute("create table tree (id NUMBER, parent NUMBER, name VARCHAR2(10))")
    cur.executemany("insert into tree values (:1, :2, :3)",
                    [(1, None, "root"), (2, 1, "b"), (3, 1, "c"), (4, 2, "d"), (5, 2, "e")])
    # a loop: 1 -> 2 -> 3 -> 1, and 4 under 3
    cur.execute("create table ring (id NUMBER, parent NUMBER)")
    cur.executemany("insert into ring values (:1, :2)", [(1, 3), (2, 1), (3, 2), (4, 3)])
    # long form of a matrix: feature, attribute, value
    cur.execute("create table lf (part VARCHAR2(5), feature_id NUMBER, attr VARCHAR2(10), "
                "sub VARCHAR2(10), val NUMBER)")
    cur.executemany("insert into lf values (:1, :2, :3, :4, :5)", [
        ("p1", 1, "x", None, 0.5), ("p1", 2, "x", None, -1), ("p1", 3, "x", None, 2),
        ("p1", 1, "y", "s", 4), ("p1", 3, "y", "s", 8), ("p2", 2, "x", None, 7),
        ("p1", 1, "x", None, 0.25)])
    # XML documents
    cur.execute("create table docs (id NUMBER, itemset CLOB, els VARCHAR2(200))")
    cur.executemany("insert into docs values (:1, :2, :3)", [
        (1, "<itemset><item><item_name>A</item_name><item_value>1</item_value></item>"
            "<item><item_name>B</item_name><item_value>x &amp; y</item_value></item>"
            "</itemset>", "<Element>30</Element>"),
        (2, "<itemset><item><item_name>C</item_name></item></itemset>",
         "<Element>red</Element><Element>blue</Element>"),
        (3, "<itemset></itemset>", None)])
    # codes and labels
    cur.execute("create table codes (k NUMBER, code NUMBER, label VARCHAR2(20), n NUMBER)")
    cur.executemany("insert into codes values (:1, :2, :3, :4)", [
        (1, 0, "a", 1.23456), (2, 4, None, 2), (3, 7, "c", None), (4, None, None, 3)])
    con.commit()
    return cur


CASES = [
    # -- CONNECT BY PRIOR: the rows of each walk, LEVEL, the path; depth-first order
    ("select id, level, sys_connect_by_path(name, '/') from tree start with parent is null "
     "connect by prior id = parent", None,
     [(1, 1, "/root"), (2, 2, "/root/b"), (4, 3, "/root/b/d"), (5, 3, "/root/b/e"),
      (3, 2, "/root/c")]),
    # no START WITH: a walk starts at every row
    ("select id, sys_connect_by_path(id, '.') p from tree connect by prior id = parent "
     "order by p", None,
     [(1, ".1"), (2, ".1.2"), (4, ".1.2.4"), (5, ".1.2.5"), (3, ".1.3"), (2, ".2"),
      (4, ".2.4"), (5, ".2.5"), (3, ".3"), (4, ".4"), (5, ".5")]),
    # the parent on the right, a bind in START WITH, WHERE filters rows after the walk
    ("select t.name, level lv from tree t where level > 1 start with t.id = :1 "
     "connect by parent = prior t.id order by 1", (2,), [("d", 2), ("e", 2)]),
    # a condition on LEVEL stops the walk; a star over the walked table
    ("select t.*, level from tree t start with id = 1 connect by prior id = parent "
     "and level <= 2 order by id", None,
     [(1, None, "root", 1), (2, 1, "b", 2), (3, 1, "c", 2)]),
    # walking a sub-query; aggregates over the walk
    ("select count(*), max(level) from (select id, parent from tree where id <> 5) s "
     "start with parent is null connect by prior s.id = s.parent", None, [(4, 3)]),
    ("select level, count(*) from tree start with id = 1 connect by prior id = parent "
     "group by level order by 1", None, [(1, 1), (2, 2), (3, 2)]),
    # the path of a text expression with a NULL value keeps its separator
    ("select sys_connect_by_path(decode(id, 2, null, name), ' > ') from tree where id = 4 "
     "start with id = 1 connect by prior id = parent", None, [(" > root >  > d",)]),
    # NOCYCLE leaves out the row that closes a loop
    ("select id, level from ring start with id = 1 connect by nocycle prior id = parent",
     None, [(1, 1), (2, 2), (3, 3), (4, 4)]),
    # the walk as a sub-query of a union
    ("select 0, 'x' from dual union all select level, name from tree where id = 5 "
     "start with id = 1 connect by prior id = parent", None, [(0, "x"), (3, "e")]),

    # -- PIVOT: one column per value, named by the value's text; grouped by the other columns
    ("select * from (select feature_id p1, attr, val p2 from lf where part = 'p1') "
     "pivot (max(p2) for p1 in ('1', '2', '3')) order by 1", None,
     [("x", 0.5, -1, 2), ("y", 4, None, 8)]),
    ("select \"'3'\", \"'1'\" from (select part, feature_id p1, attr, val p2 from lf) "
     "pivot (max(p2) for p1 in ('1', '3')) order by 1, 2", None,
     [(2, 0.5), (8, 4), (None, None)]),
    ("select attr, one, two from (select feature_id, attr, val from lf where part = 'p1') "
     "pivot (sum(val) for feature_id in (1 as one, 2 as two)) order by attr", None,
     [("x", 0.75, -1), ("y", 4, None)]),
    ("select * from (select feature_id, attr from lf) pivot (count(*) for feature_id in "
     "(1, 2)) p where p.attr = 'x'", None, [("x", 2, 2)]),
    # several aggregates with aliases name their columns value_alias
    ("select * from (select feature_id, val from lf) pivot (min(val) as lo, max(val) as hi "
     "for feature_id in (1))", None, [(0.25, 4)]),

    # -- XMLTABLE over XMLTYPE and over a CLOB of XML
    ("select d.id, xt.item_name, xt.item_value from docs d, xmltable('/itemset/item' "
     "passing d.itemset columns item_name varchar2(4000) path 'item_name', "
     "item_value varchar2(4000) path 'item_value') xt order by 1, 2", None,
     [(1, "A", "1"), (1, "B", "x & y"), (2, "C", None)]),
    ("select t.id, xt.ele from (select id, xmltype('<XML_ITEM>'||els||'</XML_ITEM>') ele "
     "from docs) t, xmltable('/XML_ITEM/Element' passing t.ele columns ele path '/Element') "
     "xt order by 1, 2", None, [(1, "30"), (2, "blue"), (2, "red")]),

    # -- LISTAGG ... WITHIN GROUP (ORDER BY ...)
    ("select part, listagg(feature_id, ',') within group (order by feature_id desc, val) "
     "from lf group by part order by 1", None, [("p1", "3,3,2,1,1,1"), ("p2", "2")]),
    ("select '(' || listagg(attr || nvl(sub, ''), ' ') within group (order by val) || ')' "
     "from lf where feature_id = 1", None, [("(x x ys)",)]),
    ("select listagg(name) within group (order by id) from tree where id > 3", None,
     [("de",)]),
    ("select listagg(name, '-') within group (order by id) from tree where id > 9", None,
     [(None,)]),

    # -- (+) outer joins, also nested inside a joined sub-query
    ("select a.id, b.id from tree a, tree b where a.id = b.parent(+) and a.id > 2 "
     "order by 1", None, [(3, None), (4, None), (5, None)]),
    ("select a.id, c.n from tree a, (select x.id, y.id n from tree x, tree y "
     "where x.id = y.parent(+)) c where a.id = c.id(+) and a.id in (2, 5) order by 1, 2", None,
     [(2, 4), (2, 5), (5, None)]),

    # -- DECODE, CAST(... AS VARCHAR2(n)), NVL of a text and a number, || with NULL
    ("select k, cast(decode(code, 0, 'ZERO', 4, 'FOUR') as varchar2(30)) from codes "
     "order by k", None, [(1, "ZERO"), (2, "FOUR"), (3, None), (4, None)]),
    ("select decode(code, null, 'none', 7, 'seven', 'other') from codes order by k", None,
     [("other",), ("other",), ("seven",), ("none",)]),
    ("select k, nvl(label, round(n, 4)) from codes order by k", None,
     [(1, "a"), (2, "2"), (3, "c"), (4, "3")]),
    ("select '(' || null, '(' || substr(null, 14), null || null from dual", None,
     [("(", "(", None)]),
    # || inside the operands of another || (through nvl, nvl2) treats NULL as empty text too
    ("select nvl(name || null, 'x') || '!', nvl2(id, parent || '.', 'r') || name from tree "
     "where id = 1", None, [("root!", ".root")]),
]


@pytest.mark.parametrize("sql,binds,expected", CASES, ids=[c[0][:70] for c in CASES])
def test_rows(data, sql, binds, expected):
    assert rows(data, sql, binds) == expected


@pytest.mark.parametrize("sql,expected", [
    ("select id, level from tree start with id = 4 connect by prior id = parent",
     ["ID", "LEVEL"]),
    ("select sys_connect_by_path(name, '/') from tree where id = 1 start with id = 1 "
     "connect by prior id = parent", ["SYS_CONNECT_BY_PATH(NAME, '/')"]),
    ("select * from (select feature_id p1, attr, val p2 from lf) pivot (max(p2) for p1 in "
     "('1', 2))", ["ATTR", "'1'", "2"]),
    ("select t.* from tree t start with id = 4 connect by prior id = parent",
     ["ID", "PARENT", "NAME"]),
])
def test_column_names(data, sql, expected):
    data.execute(sql)
    data.fetchall()
    assert names(data) == expected


def test_loop_without_nocycle_raises(data):
    with pytest.raises(cx.DatabaseError) as ei:
        rows(data, "select id from ring start with id = 1 connect by prior id = parent")
    assert "CONNECT BY loop" in ei.value.args[0].message


@pytest.mark.parametrize("sql,construct", [
    ("select level from dual connect by level < 3", "CONNECT BY without PRIOR"),
    ("select level from tree", "LEVEL"),
    ("select sys_connect_by_path(name, '/') from tree", "SYS_CONNECT_BY_PATH"),
    ("select connect_by_root name from tree connect by prior id = parent",
     "CONNECT_BY_ROOT"),
    ("select name from tree connect by prior id = parent order siblings by name",
     "ORDER SIBLINGS BY"),
    ("select a.id from tree a, tree b connect by prior a.id = b.parent", "CONNECT BY over a join"),
    ("select * from lf pivot (max(val) for feature_id in (1, 2))", "PIVOT over a table"),
    ("select * from (select * from lf) pivot (max(val) for feature_id in (1))",
     "PIVOT over a sub-query"),
    ("select * from (select feature_id, val from lf) pivot (median(val) for feature_id "
     "in (1))", "PIVOT aggregate"),
    ("select * from (select attr, val from lf) unpivot (v for c in (val))", "UNPIVOT"),
    ("select listagg(attr, ',') within group (order by val) over (partition by part) from lf",
     "LISTAGG"),
    ("select xt.n from docs d, xmltable('/a' passing d.itemset columns n for ordinality) xt",
     "FOR ORDINALITY"),
])
def test_untranslatable_raise(cur, sql, construct):
    with pytest.raises(cx.DatabaseError) as ei:
        cur.execute(sql)
    assert construct in ei.value.args[0].message


def test_binds_stay_binds_and_translation_is_cached():
    sql = ("select sys_connect_by_path(name, :sep) from tree start with id = :top "
           "connect by prior id = parent")
    st = _translate.translate(sql)
    assert st is _translate.translate(sql)
    assert st.bind_names == ["SEP", "TOP"]
    assert st.sql.count("%s") == len(st.names) and set(st.names) == {"SEP", "TOP"}


def test_bound_separator(data):
    got = rows(data, "select sys_connect_by_path(name, :sep) from tree where id = 5 "
                     "start with id = :top connect by prior id = parent",
               {"sep": "|", "top": 2})
    assert got == [("|b|e",)]


# -- the model detail queries, on tables of the shape of the detail views -----------------------

def joined(*fragments):
    return " ".join(fragments)


def tree_rule_query(nodes, splits):
    """Per node of a decision tree: parent, node, support, prediction, split text, surrogate
    split text and the full rule from the root (a hierarchical walk)."""
    return joined(
        " select * from (select * from (select ", "",
        " a.parent parent_node, a.node, node_support record_count, "
        "predicted_target_value prediction,",
        " b.local_rule, b.surr_rule local_surrogate, ",
        "'('||substr(b.full_rule, 14) full_simple_rule",
        " from ", nodes + " a,  (select * from (",
        " select a.*, sys_connect_by_path(trim(local_rule), ' AND ') full_rule from ( ",
        " select  a.*, b.local_rule surr_rule from (",
        " select a.parent, a.node, a.attribute_name,",
        " case when operator ='IN' then '('||attribute_name||' '||operator||' '||local_rule||') ' ",
        " else   '('||attribute_name||' '||operator||local_rule||')'  end local_rule ",
        " from (",
        "select parent, node, attribute_name, operator, ",
        "'('||listagg(t.ele,' ') within group(order by node, attribute_name)||')' ",
        " local_rule  from (",
        "select parent, node, attribute_name,  operator, case when ",
        "operator='IN' then '\"'||xt.ele||'\"' else xt.ele end ele from ( ",
        "select parent, node, attribute_name, operator, ",
        "xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + nodes + ") t, xmltable("
        "'/XML_ITEM/Element' passing t.ele columns ele path '/Element') xt ",
        ") t group by parent, node, attribute_name, operator) a ",
        " union all ",
        " select  parent, node, attribute_name,  '()' local_rule from " + nodes
        + " where parent is null) a, (",
        " select a.node, a.attribute_name,",
        " case when operator ='IN' then '('||attribute_name||' '||operator||' '||local_rule||') ' ",
        " else '('||attribute_name||' '||operator||local_rule||')' end local_rule",
        " from (",
        " select node, attribute_name, operator, split_type, ",
        "'('||listagg(t.ele,' ') within group(order by node, attribute_name)||')' ",
        " local_rule  from (",
        " select node, attribute_name,  split_type, operator, ",
        "case when operator='IN' then '\"'||xt.ele||'\"' else xt.ele end ele ",
        " from (",
        " select node, attribute_name, operator, split_type,",
        " xmltype('<XML_ITEM>'||value||'</XML_ITEM>') ele from " + splits
        + " where split_type='Surrogate') ",
        " t, xmltable('/XML_ITEM/Element' passing t.ele columns ele path '/Element')  xt) t "
        "group by node, attribute_name, operator,",
        " split_type) a ",
        " ) b where a.node=b.node(+)) a ",
        " connect by prior a.node=parent ) b where full_rule like ' AND () AND%%') b ",
        " where a.node=b.node(+) ",
        " ) ",
        " order by 1,2,3,4,5,6) ")


def test_tree_rules(cur):
    cur.execute("create table tnodes (parent NUMBER, node NUMBER, node_support NUMBER, "
                "predicted_target_value VARCHAR2(10), attribute_name VARCHAR2(30), "
                "operator VARCHAR2(4), value CLOB)")
    cur.executemany("insert into tnodes values (:1, :2, :3, :4, :5, :6, :7)", [
        (None, 0, 10, "a", None, None, None),
        (0, 1, 6, "a", "AGE", "<=", "<Element>30</Element>"),
        (0, 2, 4, "b", "AGE", ">", "<Element>30</Element>"),
        (1, 3, 2, "b", "DAYS", ">", "<Element>7</Element>"),
        (1, 4, 4, "a", "COLOR", "IN", "<Element>red</Element><Element>blue</Element>"),
    ])
    cur.execute("create table tsplits (node NUMBER, attribute_name VARCHAR2(30), "
                "operator VARCHAR2(4), split_type VARCHAR2(10), value CLOB)")
    cur.executemany("insert into tsplits values (:1, :2, :3, :4, :5)", [
        (1, "HEIGHT", "<=", "Surrogate", "<Element>150</Element>"),
        (1, "AGE", "<=", "Main", "<Element>30</Element>"),
        (4, "SHAPE", "IN", "Surrogate", "<Element>round</Element>"),
    ])
    cur.connection.commit()
    got = rows(cur, tree_rule_query("tnodes", "tsplits"))
    assert names(cur) == ["PARENT_NODE", "NODE", "RECORD_COUNT", "PREDICTION", "LOCAL_RULE",
                          "LOCAL_SURROGATE", "FULL_SIMPLE_RULE"]
    colors = got[3][4]
    assert colors in ('(COLOR IN ("red" "blue")) ', '(COLOR IN ("blue" "red")) ')
    assert got == [
        (0, 1, 6, "a", "(AGE <=(30))", "(HEIGHT <=(150))", "(AGE <=(30))"),
        (0, 2, 4, "b", "(AGE >(30))", None, "(AGE >(30))"),
        (1, 3, 2, "b", "(DAYS >(7))", None, "(AGE <=(30)) AND (DAYS >(7))"),
        (1, 4, 4, "a", colors, '(SHAPE IN ("round")) ',
         "(AGE <=(30)) AND " + colors.strip()),
        (None, 0, 10, "a", None, None, "("),
    ]


def feature_matrix_query(view, ids, partitioned, case=False):
    """One column per feature id, named by the id's literal, from the long form."""
    plist = ", ".join("'%s'" % i for i in ids)
    pcols = ", ".join("\"'%s'\"" % i for i in ids)
    part = "PARTITION_NAME, " if partitioned else ""
    if case:
        return joined("select * from (select ", "partition_name," if partitioned else "",
                      "case_id, ", pcols, " FROM (SELECT ", part,
                      "feature_id p1, case_id, value p2 ", "from ", view,
                      ") PIVOT (max(p2) for p1 in (", plist, ")) ",
                      " order by 1,2)" if partitioned else " order by 1)")
    return joined("select * from (select ", part, pcols, " FROM (SELECT ", part,
                  "feature_id p1, ", "nvl2(attribute_subname, ", "attribute_name", "||", "'.'",
                  "||", "attribute_subname,  attribute_name) attribute_name, ",
                  "attribute_value, value p2 ", "from ", view,
                  ") PIVOT (max(p2) for p1 in (", plist, ")) ",
                  " order by 1,2,3)" if partitioned else " order by 1,2)")


@pytest.mark.parametrize("partitioned", [False, True])
def test_feature_matrices(cur, partitioned):
    cur.execute("create table vv (partition_name VARCHAR2(5), feature_id NUMBER, "
                "attribute_name VARCHAR2(10), attribute_subname VARCHAR2(10), "
                "attribute_value VARCHAR2(10), value BINARY_DOUBLE)")
    cur.executemany("insert into vv values (:1, :2, :3, :4, :5, :6)", [
        ("P", 3, "A", None, None, 0.3), ("P", 1, "A", None, None, 0.1),
        ("P", 2, "A", None, None, 0.2), ("P", 1, "B", "X", "v", -0.5),
        ("P", 2, "B", "X", "v", 0.7), ("Q", 1, "A", None, None, 0.9)])
    cur.execute("create table vu (partition_name VARCHAR2(5), feature_id NUMBER, "
                "case_id NUMBER, value NUMBER)")
    cur.executemany("insert into vu values (:1, :2, :3, :4)", [
        ("P", 1, 10, 1), ("P", 2, 10, 2), ("P", 3, 11, 3), ("Q", 1, 12, 4)])
    cur.connection.commit()
    ids = [r[0] for r in rows(cur, "select distinct feature_id from vv order by 1")]
    got = rows(cur, feature_matrix_query("vv", ids, partitioned))
    if partitioned:
        assert names(cur) == ["PARTITION_NAME", "'1'", "'2'", "'3'"]
        assert got == [("P", -0.5, 0.7, None), ("P", 0.1, 0.2, 0.3), ("Q", 0.9, None, None)]
    else:
        # without the partition the rows of both partitions meet: the larger entry wins
        assert names(cur) == ["'1'", "'2'", "'3'"]
        assert got == [(-0.5, 0.7, None), (0.9, 0.2, 0.3)]
    got = rows(cur, feature_matrix_query("vu", ids, partitioned, case=True))
    if partitioned:
        assert names(cur) == ["PARTITION_NAME", "CASE_ID", "'1'", "'2'", "'3'"]
        assert got == [("P", 10, 1, 2, None), ("P", 11, None, None, 3), ("Q", 12, 4, None, None)]
    else:
        assert got == [(10, 1, 2, None), (11, None, None, 3), (12, 4, None, None)]


def test_itemsets_and_rules(cur):
    cur.execute("create table vi (itemset_id NUMBER, support NUMBER, number_of_items NUMBER, "
                "itemset CLOB)")
    cur.executemany("insert into vi values (:1, :2, :3, :4)", [
        (1, 0.5, 2, "<itemset><item><item_name>MILK</item_name><item_value>1</item_value>"
                    "</item><item><item_name>BREAD</item_name><item_value>1</item_value>"
                    "</item></itemset>"),
        (2, 0.25, 1, "<itemset><item><item_name>EGGS</item_name></item></itemset>")])
    cur.execute("create table vr (rule_id NUMBER, number_of_items NUMBER, antecedent CLOB, "
                "consequent_name VARCHAR2(20), rule_support NUMBER, rule_confidence NUMBER, "
                "rule_revconfidence NUMBER, rule_lift NUMBER)")
    cur.execute("insert into vr values (7, 3, '<itemset><item><item_name>MILK</item_name>"
                "</item><item><item_name>EGGS</item_name></item></itemset>', 'BREAD', "
                "0.5, 0.75, 0.6, 1.5)")
    cur.connection.commit()
    got = rows(cur, joined(
        "select * from (select ", "", "itemset_id, support, number_of_items,",
        "xt.item_name item_name,", "xt.item_value item_value", " from ", "vi", " x, xmltable",
        "('/itemset/item' passing x.itemset ", "columns ",
        "item_name  varchar2(4000) path 'item_name',",
        "item_value varchar2(4000) path 'item_value'", ") xt ", " ORDER BY 1,2,3)"))
    assert sorted(got) == [(1, 0.5, 2, "BREAD", "1"), (1, 0.5, 2, "MILK", "1"),
                           (2, 0.25, 1, "EGGS", None)]
    got = rows(cur, joined(
        "select * from (select ", "", "rule_id, number_of_items, ", "xt.item_name lhs_name,",
        "xt.item_value lhs_value,", "consequent_name rhs_name, ", "null rhs_value,",
        "rule_support support, rule_confidence confidence,",
        "rule_revconfidence revconfidence, rule_lift lift ", "from ", "vr",
        " x, xmltable('/itemset/item' passing x.ANTECEDENT ", "columns ",
        "item_name varchar2(4000) path 'item_name',", "item_value varchar2(4000) path "
        "'item_value'", ") xt ", " ORDER BY 1,2,3)"))
    assert names(cur) == ["RULE_ID", "NUMBER_OF_ITEMS", "LHS_NAME", "LHS_VALUE", "RHS_NAME",
                          "RHS_VALUE", "SUPPORT", "CONFIDENCE", "REVCONFIDENCE", "LIFT"]
    assert got == [(7, 3, "EGGS", None, "BREAD", None, 0.5, 0.75, 0.6, 1.5),
                   (7, 3, "MILK", None, "BREAD", None, 0.5, 0.75, 0.6, 1.5)]


def test_network_topology(cur):
    cur.execute("create table ps (hidden_layer_id NUMBER, num_node NUMBER, "
                "activation_function NUMBER)")
    cur.executemany("insert into ps values (:1, :2, :3)", [(0, 5, 2), (1, 3, 9)])
    cur.connection.commit()
    got = rows(cur, "".join([
        "select * from (select ", "", "HIDDEN_LAYER_ID, NUM_NODE, ",
        "cast(decode(activation_function, ", "0, 'NNET_ACTIVATIONS_LOG_SIG', ",
        "1, 'NNET_ACTIVATIONS_LINEAR', ", "2, 'NNET_ACTIVATIONS_TANH', ",
        "3, 'NNET_ACTIVATIONS_ARCTAN', ", "4, 'NNET_ACTIVATIONS_BIPOLAR_SIG') as varchar2(30)) "
        "as ACTIVATION_FUNCTION ", " from ", "ps", ")"]))
    assert sorted(got) == [(0, 5, "NNET_ACTIVATIONS_TANH"), (1, 3, None)]
    assert cur.description[2][1] is cx.STRING and cur.description[2][2] == 30


def test_cluster_queries(cur):
    cur.execute("create table vd (partition_name VARCHAR2(5), cluster_id NUMBER, "
                "parent NUMBER, record_count NUMBER)")
    cur.executemany("insert into vd values (:1, :2, :3, :4)", [
        (None, 1, None, 10), (None, 2, 1, 6), (None, 3, 1, 4)])
    cur.execute("create table vr (partition_name VARCHAR2(5), cluster_id NUMBER, "
                "attribute_name VARCHAR2(10), attribute_subname VARCHAR2(10), "
                "operator VARCHAR2(2), attribute_value VARCHAR2(10), numeric_value NUMBER, "
                "confidence NUMBER)")
    cur.executemany("insert into vr values (:1, :2, :3, :4, :5, :6, :7, :8)", [
        (None, 2, "AGE", None, "<=", None, 30.123456, 0.123456789),
        (None, 3, "COLOR", "S", "IN", "red", None, 1)])
    cur.execute("create table vh (cluster_id NUMBER, attribute_name VARCHAR2(10), "
                "attribute_subname VARCHAR2(10), attribute_value VARCHAR2(10), "
                "lower_bin_boundary BINARY_DOUBLE, upper_bin_boundary NUMBER)")
    cur.executemany("insert into vh values (:1, :2, :3, :4, :5, :6)", [
        (2, "AGE", None, None, 0.5, 1.1234567), (3, "COLOR", "S", "red", None, None)])
    cur.connection.commit()
    # every cluster with its children, by an outer join marked with (+)
    got = rows(cur, joined("SELECT * FROM (SELECT ", "", "a.cluster_id  PARENT_CLUSTER_ID, ",
                           "b.cluster_id  CHILD_CLUSTER_ID ", " FROM vd", " a, vd", " b where ",
                           "", " a.cluster_id=b.parent(+) ", " order by 1,2)"))
    assert got == [(1, 2), (1, 3), (2, None), (3, None)]
    # two marked predicates: the join stays within the partition
    cur.execute("insert into vd values ('P', 1, null, 5)")
    got = rows(cur, joined("SELECT * FROM (SELECT ", "a.PARTITION_NAME,",
                           "a.cluster_id  PARENT_CLUSTER_ID, ", "b.cluster_id  CHILD_CLUSTER_ID ",
                           " FROM vd", " a, vd", " b where ",
                           " a.partition_name=b.partition_name(+) and ",
                           " a.cluster_id=b.parent(+) ", " order by 1, 2, 3)"))
    assert got == [("P", 1, None), (None, 1, None), (None, 2, None), (None, 3, None)]
    got = rows(cur, joined(
        "SELECT * FROM (SELECT ", "", 'a.cluster_id "cluster.id" , ',
        'a.record_count/max(a.record_count) over() "rhs.conf",',
        "nvl2(b.attribute_subname, ", "b.attribute_name || '.' || b.attribute_subname,",
        'b.attribute_name) "lhs.var", ', 'round(b.confidence,7) "lhs.var.conf",',
        "nvl2(b.attribute_subname, ", "b.attribute_name || '.' || b.attribute_subname,",
        "b.attribute_name) || ' ' || b.operator || ' ' || ",
        "nvl(b.attribute_value, round(b.numeric_value,4)) \"predicate\" ", " from ", "vd",
        " a, ", "vr", " b where a.cluster_id=b.cluster_id ",
        " and nvl(a.partition_name, 'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') ",
        " ORDER BY 1,3,4,5)"))
    assert names(cur) == ["cluster.id", "rhs.conf", "lhs.var", "lhs.var.conf", "predicate"]
    assert got == [(2, 1, "AGE", 0.1234568, "AGE <= 30.1235"),
                   (3, 4 / 6, "COLOR.S", 1, "COLOR.S IN red")]
    got = rows(cur, joined(
        "SELECT * FROM (SELECT ", "", 'CLUSTER_ID "cluster.id", ', "nvl2(attribute_subname, ",
        "attribute_name || '.' || attribute_subname,", "attribute_name) || ",
        "nvl2(ATTRIBUTE_VALUE, ':' || ATTRIBUTE_VALUE, NULL) \"variable\", ",
        "round(LOWER_BIN_BOUNDARY, 6) || ':'||", "round(UPPER_BIN_BOUNDARY, 6) \"label\" ",
        "FROM  ", "vh", " ORDER BY 1,2,3)"))
    assert got == [(2, "AGE", "0.5:1.123457"), (3, "COLOR.S:red", ":")]


def test_named_arguments_and_model_functions_over_the_row(cur):
    cur.execute("create table pts (id NUMBER, x BINARY_DOUBLE, y BINARY_DOUBLE)")
    cur.executemany("insert into pts values (:1, :2, :3)",
                    [(1, 0, 0), (2, 0, 2), (3, 10, 10), (4, 10, 12)])
    cur.connection.commit()
    # a procedure called with named arguments (the names fold to upper case)
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'KM1', "
                "mining_function => 'CLUSTERING', data_query => :q, set_list => :s, "
                "case_id_column_name => 'ID'); end;",
                {"q": 'SELECT "ID", "X", "Y" FROM "PTS"',
                 "s": '{"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "2"}'})
    # each point lies 1/12 from its cluster's centre once the attributes are scaled to [0, 1]
    got = rows(cur, "SELECT CLUSTER_DISTANCE(KM1 USING *) cluster_distance FROM "
                    "(select x, y from pts order by id)")
    assert names(cur) == ["CLUSTER_DISTANCE"]
    assert [round(r[0], 9) for r in got] == [round(1 / 12, 9)] * 4
    user = cur.connection.username.upper()
    got = rows(cur, 'select id, cluster_id("%s".km1 using *) from pts p order by id' % user)
    assert got[0][1] == got[1][1] != got[2][1] == got[3][1]
