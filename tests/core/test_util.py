"""vek.core.util: SQL assembly of source chains, quoting, names, values, and the services
that run on the connection (session, schema, descriptions, fetches)."""
import os
import sys
import threading
import types

import pytest

import vek.core.util as ut

cx = pytest.importorskip("cx_Tarvex")


def ref(name, schema):
    """A reference object as the query assembly reads it."""
    return types.SimpleNamespace(_sqlname=name, _sqlschema=schema)


def proxy(sqlTable, sarnow=(), pred="", grpby="", extra=None, dataQry=None):
    return types.SimpleNamespace(_sqlTable=sqlTable, _sarnow=list(sarnow), _sqlPred=pred,
                                 _sqlGrpby=grpby, _sqlExtra=extra, _dataQry=dataQry)


def level(source_chain, select, where="", key=None):
    """The level a proxy adds over a chain, composed as the proxy base composes it."""
    src = ut._qryTable(source_chain)
    tmpl = "select " + ut._genAlias(select) + " from " + (
        "%s" if isinstance(src, str) else '"%s"."%s"')
    if where:
        tmpl += " where " + where
    return list(source_chain) + [(key or "OBJ" + ut._get_obj_num(), (tmpl, src))]


# --- SQL assembly (text) ------------------------------------------------------------------

@pytest.mark.parametrize("values, reverse, text", [
    (['"A"', "x + 1"], False, '"A" "VAL001", x + 1 "VAL002"'),
    (["count(1)"], False, 'count(1) "VAL001"'),
    (["val"], True, '"VAL001" "val"'),
    (['a"b', None], True, '"VAL001" "a""b", "VAL002" "COL2"'),
    # the text goes into a template: a percent sign is doubled
    (['"50%"', "'%s'"], False, '"50%%" "VAL001", \'%%s\' "VAL002"'),
    (["50%"], True, '"VAL001" "50%%"'),
])
def test_gen_alias(values, reverse, text):
    assert ut._genAlias(values, reverse=reverse) == text


def test_gen_value_names_the_aliases_of_the_level_below():
    values = ['"A"', "nvl(B, 0)", "rownum"]
    assert ut._genValue(values) == ['"VAL001"', '"VAL002"', '"VAL003"']
    assert ut._genValue(list(values)) == ut._genValue(values)
    # what a level above reads is what the level below exposes
    assert ut._genAlias(ut._genValue(values)) == \
        '"VAL001" "VAL001", "VAL002" "VAL002", "VAL003" "VAL003"'


@pytest.mark.parametrize("chain, source", [
    ([([("S", "T")], "table")], ("S", "T")),
    ([("OBJ1", ("select 1 from dual%s", "")), ("OBJ2", ("select * from %s", "OBJ1"))], "OBJ2"),
])
def test_qry_table(chain, source):
    assert ut._qryTable(chain) == source


def test_chain_of_levels_resolves_to_nested_statement():
    root = [([("SCH", "T")], "table")]
    c1 = level(root, ['"A"', '"B"'], key="OBJ11")
    c2 = level(c1, ut._genValue(['"A"', '"B"']), where='"VAL001" > 1', key="OBJ12")
    c3 = c2 + [("OBJ13", ('select max("VAL002") "VAL001" from %s group by "VAL001"', "OBJ12"))]
    assert ut._qryQuery(c3) == c3 and ut._qryQuery(c3) is not c3
    assert ut._genQry(c3, []) == (
        'select max("VAL002") "VAL001" from ('
        'select "VAL001" "VAL001", "VAL002" "VAL002" from ('
        'select "A" "VAL001", "B" "VAL002" from "SCH"."T") OBJ11 '
        'where "VAL001" > 1) OBJ12 '
        'group by "VAL001"')
    # a bare root stands for its whole object
    assert ut._genQry(root, []) == 'select * from "SCH"."T"'


def union_chain():
    """A union of a proxy over a temporary table and one over a query that names another
    temporary table, as appending composes it: the second chain's references shifted."""
    a = level([([0], "table")], ['"X"'], key="OBJ21")
    b = [("OBJ22", ('select "Y" from %s where "Y" like \'a%%\'', [0]))]
    b = level(b, ['"Y"'], key="OBJ23")
    b2 = ut._updateSqlTable(b, 1)
    tmpl = ('select ' + ut._genAlias(ut._genValue(["x"])) + ' from %s union all select '
            + ut._genAlias(ut._genValue(["y"])) + ' from %s')
    chain = ut._qryQuery(a + b2) + [("OBJ24", (tmpl, (ut._qryTable(a), ut._qryTable(b2))))]
    return a, b, chain


def test_references_and_union_resolve_to_one_statement():
    a, b, chain = union_chain()
    refs = [ref("TMP_A", "S1"), ref("TMP_B", "S2")]
    assert ut._genQry(chain, refs) == (
        'select "VAL001" "VAL001" from ('
        'select "X" "VAL001" from "S1"."TMP_A") OBJ21 union all '
        'select "VAL001" "VAL001" from ('
        'select "Y" "VAL001" from (select "Y" from "S2"."TMP_B" where "Y" like \'a%\') OBJ22'
        ') OBJ23')
    # the first chain alone reads reference 0
    assert ut._genQry(a, refs[:1]) == 'select "X" "VAL001" from "S1"."TMP_A"'


def test_update_sql_table_raises_every_reference_position():
    root = [([("S", "OBJ1")], "view")]
    chain = level(level([([1, 2], "table")], ["a"], key="OBJ1"), ["b"], key="OBJ2")
    chain += [("OBJ3", ("select * from %s join %s", [0, 2]))]
    before = list(chain)
    shifted = ut._updateSqlTable(chain, 3)
    assert chain == before                             # the chain itself is not changed
    assert shifted[0] == ([4, 5], "table")
    assert shifted[3] == ("OBJ3", ("select * from %s join %s", [3, 5]))
    refs = [ref("R%d" % i, "S") for i in range(6)]
    assert ut._genQry(shifted[:2], refs) == ut._genQry(chain[:2], refs[3:])
    # names are never taken for positions, not even a name that looks like a key
    assert ut._updateSqlTable(root, 3) == root


def test_a_key_names_the_nearest_level_before_it():
    # two chains that share a level (the same key) joined as appending joins them: each
    # chain's levels read that chain's own copy, with its own reference positions
    a = level([([0], "table")], ["a"], key="OBJ31")
    top = level(a, ["t"], key="OBJ34")
    b2 = ut._updateSqlTable(level(a, ["b"], key="OBJ32"), 1)
    chain = top + b2 + [("OBJ33", ("select * from %s union select * from %s",
                                   (ut._qryTable(top), ut._qryTable(b2))))]
    sql = ut._genQry(chain, [ref("T0", "S"), ref("T1", "S")])
    assert sql == ('select * from (select t "VAL001" from ('
                   'select a "VAL001" from "S"."T0") OBJ31) OBJ34 union '
                   'select * from (select b "VAL001" from ('
                   'select a "VAL001" from "S"."T1") OBJ31) OBJ32')


def test_a_table_named_like_a_level_key_stays_a_table():
    a = level([([("S", "T")], "table")], ["a"], key="OBJ41")
    b = level([([("S", "OBJ41")], "table")], ["b"], key="OBJ42")
    chain = a + b + [("OBJ43", ("select * from %s, %s", ("OBJ41", "OBJ42")))]
    assert '"S"."OBJ41"' in ut._genQry(chain, [])


@pytest.mark.parametrize("chain, sarnow, error", [
    ([("OBJ1", ("select %s, %s from dual", "x"))], [], ValueError),
    ([([3], "table")], [ref("T", "S")], ValueError),
    ([], [], ValueError),
])
def test_gen_qry_refuses_broken_chains(chain, sarnow, error):
    with pytest.raises(error):
        ut._genQry(chain, sarnow)


@pytest.mark.parametrize("template, positions, text", [
    # the stored result's read: one reference fills a quoted pair, schema then name
    ('select name,total, chunk, value value from "%s"."%s"', [0],
     'select name,total, chunk, value value from "S0"."T0"'),
    # a run's query: pairs and the script reference inside its literal, in text order
    ('table( "%s"."%s" ( cursor( select a from "%s"."%s" t ), \'%s.%s\' ))', [1, 0, 2],
     'table( "S1"."T1" ( cursor( select a from "S0"."T0" t ), \'S2.T2\' ))'),
    # a literal percent sign next to them stays one
    ('select \'%%\' p from "%s"."%s" where x like \'a%%s\'', [2],
     'select \'%\' p from "S2"."T2" where x like \'a%s\''),
    # a name with a double quote stays one quoted name; one with a single quote one literal
    ('select * from "%s"."%s", \'%s.%s\'', [3, 3], 'select * from "S""3"."T\'3", \'S"3.T\'\'3\''),
])
def test_gen_qry_fills_pairs_and_script_references(template, positions, text):
    refs = [ref("T0", "S0"), ref("T1", "S1"), ref("T2", "S2"), ref("T'3", 'S"3')]
    assert ut._genQry([("", (template, positions))], refs) == text


def test_gen_qry_pair_needs_a_reference_position():
    with pytest.raises(ValueError):
        ut._genQry([("", ('select * from "%s"."%s", %s', ["a", "b"]))], [])
    with pytest.raises(ValueError):
        ut._genQry([("", ('select * from "%s"."%s"', [5]))], [ref("T", "S")])


def test_get_full_name():
    assert ut._getFullName(proxy([([("S", 'a"b')], "table")]), separate=True) == ("S", 'a"b')
    assert ut._getFullName(proxy([([("S", 'a"b')], "table")])) == '"S"."a""b"'
    p = proxy([([1], "view")], sarnow=[ref("V0", "S"), ref("V1", "S2")])
    assert ut._getFullName(p, separate=True) == ("S2", "V1")
    with pytest.raises(ValueError):
        ut._getFullName(proxy(level([([("S", "T")], "table")], ["a"])), separate=True)


def test_check_object():
    t = [([("S", "T")], "table")]
    assert ut._checkObject(proxy(t), proxy(list(t))) is True
    assert ut._checkObject(proxy(t, grpby=""), proxy(t, grpby=[])) is True
    r0, r1 = ref("TMP0", "S"), ref("TMP1", "S")
    # the same positions, but the references name the same object: combinable
    assert ut._checkObject(proxy([([0], "table")], [r0]), proxy([([1], "table")], [r1, r0]))
    for other in (proxy([([("S", "U")], "table")]), proxy(t, pred="a > 1"),
                  proxy(t, grpby=['"A"']), proxy(level(t, ["a"]))):
        with pytest.raises(ValueError, match="same data source"):
            ut._checkObject(proxy(t), other)
    # equal chains over different temporary objects are different sources
    with pytest.raises(ValueError):
        ut._checkObject(proxy([([0], "table")], [r0]), proxy([([0], "table")], [r1]))
    with pytest.raises(TypeError):
        ut._checkObject(proxy(t), 3)


# --- quoting ------------------------------------------------------------------------------

HOSTILE = ['plain', 'with space', 'a"b', '"', '""', 'x"; drop table t; --', "it's",
           "back\\slash", "percent %s %%", "ünï cödé", "line\nbreak"]


@pytest.mark.parametrize("name", HOSTILE)
def test_dquote_cannot_end_its_quoting(name):
    q = ut._dQuote(name)
    assert q[0] == q[-1] == '"'
    inner = q[1:-1]
    assert inner.replace('""', "").count('"') == 0      # every inner quote is doubled
    assert inner.replace('""', '"') == name
    assert ut._dQuote(name, schema=name) == q + "." + q
    assert ut._dQuote([name, "B"]) == [q, '"B"']


@pytest.mark.parametrize("value, literal", [
    (None, "NULL"),
    ("it's", "'it''s'"),
    ("'", "''''"),
    ("a'; drop table t; --", "'a''; drop table t; --'"),
    ("", "''"),
    (3, "3"),
    (-7, "-7"),
    (True, "1"),
    (2.5, "2.5"),
    (1e-05, "1e-05"),
    (float("nan"), "to_binary_double('NaN')"),
    (float("inf"), "to_binary_double('Inf')"),
    (float("-inf"), "-to_binary_double('Inf')"),
    (b"\x01\xff", "hextoraw('01FF')"),
])
def test_to_query_string(value, literal):
    assert ut._to_query_string(value) == literal


def test_quoting_is_not_fooled_by_str_subclasses():
    class Sly(str):
        def __str__(self):
            return "x' or '1'='1"

        def replace(self, *a):
            return "x' or '1'='1"

    assert ut._to_query_string(Sly("ab")) == "'ab'"
    assert ut._sQuote(Sly("a'b")) == "'a''b'"


@pytest.mark.parametrize("value", [object(), [1], {"a": 1}])
def test_to_query_string_refuses_other_values(value):
    with pytest.raises(TypeError):
        ut._to_query_string(value)


@pytest.mark.parametrize("name, error", [
    ("", TypeError), (None, TypeError), (5, TypeError),
    ('a"b', ValueError), ("a\0b", ValueError), ("x" * 129, ValueError),
    ("ok", None), ("DM$VTREE", None), ("with space", None), ("x" * 128, None),
])
def test_check_table_name(name, error):
    if error is None:
        assert ut._check_table_name(name) is None
    else:
        with pytest.raises(error):
            ut._check_table_name(name)


# --- names, numbers, values ---------------------------------------------------------------

def test_object_numbers_are_unique_across_threads():
    got = []

    def draw():
        got.extend(ut._get_obj_num() for _ in range(2000))

    threads = [threading.Thread(target=draw) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(got)) == len(got) == 16000
    assert all(isinstance(n, str) and n.isdigit() for n in got)


def test_forked_child_has_its_own_pid_and_temporary_names():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, ("%s %s" % (ut._getPID(), ut._temp_name("1"))).encode())
        os._exit(0)
    os.close(w)
    child_pid, child_name = os.read(r, 200).decode().split()
    os.waitpid(pid, 0)
    assert int(child_pid) == pid != ut._getPID() == os.getpid()
    assert child_name != ut._temp_name("1")
    assert ut._temp_name("1") != ut._temp_name("2")
    assert ut._check_table_name(ut._temp_name("123")) is None


def test_is_child_thread():
    seen = []
    t = threading.Thread(target=lambda: seen.append(ut._isChildThread()))
    t.start()
    t.join()
    assert seen == [True] and ut._isChildThread() is False


@pytest.mark.parametrize("value, listed", [
    ([1, 2], [1, 2]), ((1, 2), [1, 2]), ("ab", ["ab"]), (None, [None]), (3, [3]),
])
def test_tolist(value, listed):
    assert ut._tolist(value) == listed


def test_isinstance_by_name():
    import numpy as np
    import pandas as pd

    class Sub(pd.DataFrame):
        pass

    assert ut._isinstance(pd.DataFrame(), "pandas.core.frame", "DataFrame")
    assert ut._isinstance(Sub(), "pandas.core.frame", "DataFrame")
    assert ut._isinstance(np.zeros(2), "numpy", "ndarray")
    assert not ut._isinstance([1], "numpy", "ndarray")


def test_warn_issues_the_category():
    with pytest.warns(RuntimeWarning, match="clean up"):
        ut._warn("Could not clean up", RuntimeWarning)
    with pytest.warns(UserWarning, match="^plain$"):
        ut._warn("plain")


def test_check_tolby_follows_the_mode(monkeypatch):
    assert ut._check_tolby() is False
    monkeypatch.setattr(ut, "__tolby__", True)
    assert ut._check_tolby() is True


# --- on the server ------------------------------------------------------------------------

@pytest.fixture
def conn(tarvex_user, monkeypatch):
    """A driver connection of a fresh user, served to the utility module as the process's
    connection."""
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user)
    fake = types.ModuleType("vek.core.methods")
    fake.cursor = c.cursor
    fake._get_conn = lambda: c
    monkeypatch.setitem(sys.modules, "vek.core.methods", fake)
    monkeypatch.setattr(ut, "__session__", None)
    monkeypatch.setattr(ut, "__schema__", None)
    yield c
    try:
        c.close()
    except cx.Error:
        pass


def run(conn, *statements):
    cur = conn.cursor()
    for s in statements:
        if isinstance(s, tuple):
            cur.execute(*s)
        else:
            cur.execute(s)
    conn.commit()
    cur.close()


def test_session_and_schema_are_read_once(conn, tarvex_user):
    sid = ut._session()
    assert str(sid) == str(ut._fetchqry("select sys_context('USERENV', 'SID') from dual")[0][0])
    assert ut._schema() == tarvex_user["user"]
    ut.__session__ = "cached"
    ut.__schema__ = "CACHED"
    assert (ut._session(), ut._schema()) == ("cached", "CACHED")


def test_desc_names_and_types(conn, tarvex_user):
    run(conn, 'create table "T" ("N" number, "D" binary_double, "S" varchar2(20), '
              '"R" raw(16), "B" blob, "C" clob, "DT" date)')
    d = ut._desc('select * from %s where rownum < 1' % ut._dQuote("T", tarvex_user["user"]))
    assert d == {"name": ["N", "D", "S", "R", "B", "C", "DT"],
                 "type": ["NUMBER", "BINARY_DOUBLE", "VARCHAR2", "RAW", "BLOB", "CLOB", "DATE"]}


def test_desc_failures(conn, tarvex_user):
    missing = ut._dQuote("NOPE", tarvex_user["user"])
    assert not ut._desc("select * from %s where rownum < 1" % missing, full_name=missing)
    with pytest.raises(cx.DatabaseError):
        ut._desc("select * from %s where rownum < 1" % missing)
    with pytest.raises(cx.DatabaseError):
        ut._desc("select to_number('x') from dual", fetch=True)
    # the connection goes on working after a refused statement
    assert ut._fetchqry("select 1 from dual") == [(1,)]


def test_hostile_names_and_values_round_trip(conn, tarvex_user):
    schema = tarvex_user["user"]
    names = [n for n in HOSTILE if "\n" not in n]
    table = 'tab"; drop table x; --'
    cols = ", ".join("%s varchar2(100)" % ut._dQuote(n) for n in names)
    run(conn, "create table %s (%s)" % (ut._dQuote(table), cols))
    values = ["it's", "'; drop table t; --", '"', "%s", "\\'", "''", "ü"]
    literals = ", ".join(ut._to_query_string(v) for v in values)
    assert ut._fetchqry("select %s from dual" % literals) == [tuple(values)]
    run(conn, "insert into %s (%s) values (%s)" % (
        ut._dQuote(table), ", ".join(ut._dQuote(names)),
        ", ".join(ut._sQuote(n) for n in names)))
    root = [([(schema, table)], "table")]
    chain = level(root, ut._dQuote(names))
    assert ut._desc(ut._genQry(chain, []))["name"] == \
        ["VAL%03d" % i for i in range(1, len(names) + 1)]
    assert ut._fetch(proxy(root, dataQry=chain)) == [tuple(names)]
    # renamed back to the original names, as a permanent object's query does
    renamed = chain + [("OBJ" + ut._get_obj_num(),
                        ("select " + ut._genAlias(names, reverse=True) + " from %s",
                         ut._qryTable(chain)))]
    assert ut._desc(ut._genQry(renamed, []))["name"] == names


def test_composed_statements_run_on_the_server(conn, tarvex_user):
    schema = tarvex_user["user"]
    run(conn, 'create table "TA" ("X" number)', 'create table "TB" ("Y" varchar2(10))',
        'insert into "TA" values (1)', 'insert into "TA" values (2)',
        "insert into \"TB\" values ('abc')", "insert into \"TB\" values ('xyz')")
    _, _, chain = union_chain()
    # the union of a number and a text column: read both as text
    chain[-1] = (chain[-1][0], (chain[-1][1][0].replace('"VAL001" "VAL001" from %s union',
                                                       'to_char("VAL001") "VAL001" from %s union'),
                                chain[-1][1][1]))
    refs = [ref("TA", schema), ref("TB", schema)]
    rows = ut._fetch(proxy([], refs, dataQry=chain))
    assert sorted(r[0] for r in rows) == ["1", "2", "abc"]
    # a multi-level chain with a filter, a grouping and an order
    root = [([(schema, "TA")], "table")]
    c1 = level(root, ['"X"', '"X" * 10'])
    c2 = level(c1, ut._genValue(['"X"', '"X" * 10']), where='"VAL002" > 10')
    c3 = c2 + [("OBJ" + ut._get_obj_num(),
                ('select count(1) "VAL001", max("VAL001") "VAL002" from %s', ut._qryTable(c2)))]
    assert ut._fetch(proxy(root, dataQry=c3)) == [(1, 2)]


def test_fetch_seeds_the_random_generator(conn, tarvex_user):
    run(conn, 'create table "R" ("X" number)',
        *['insert into "R" values (%d)' % i for i in range(20)])
    chain = level([([(tarvex_user["user"], "R")], "table")], ['"X"', "DBMS_RANDOM.RANDOM"])
    seeded = proxy([], dataQry=chain, extra={"seed": 12345})
    first = ut._fetch(seeded)
    assert ut._fetch(seeded) == first
    assert ut._fetch(proxy([], dataQry=chain, extra={"seed": 54321})) != first
    assert len(first) == 20 and all(-2**31 <= r[1] < 2**31 for r in first)


def test_fetchqry_returns_a_list(conn):
    rows = ut._fetchqry("select 1, 'a' from dual")
    assert rows == [(1, "a")] and isinstance(rows, list)


def test_type_map_covers_the_driver_types(conn):
    cur = conn.cursor()
    cur.execute("select 1 from dual")
    assert ut._type_map[str(cur.description[0][1])] == "NUMBER"
    cur.close()


def test_check_embed_needs_a_connection_and_the_engine(monkeypatch):
    fake = types.ModuleType("vek.core.methods")
    state = {"connected": False, "embed": None}
    fake.isconnected = lambda: state["connected"]
    fake.check_embed = lambda: state["embed"]
    monkeypatch.setitem(sys.modules, "vek.core.methods", fake)
    with pytest.raises(ValueError, match="needs a connection"):
        ut._check_embed()
    state.update(connected=True, embed=False)
    with pytest.raises(ValueError, match="no embedded Python engine"):
        ut._check_embed()
    state["embed"] = True
    assert ut._check_embed() is True


def test_check_embed_finds_the_engine(conn):
    fake = sys.modules["vek.core.methods"]
    fake.isconnected = lambda: True
    fake.check_embed = lambda: bool(ut._fetchqry(
        "select object_name from all_procedures where owner = 'ZEQSYS' "
        "and object_name like 'ZEQ%EVAL'"))
    assert ut._check_embed() is True
