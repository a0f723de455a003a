"""Statements that differ only in the names a client generates for its tables, views, models
and sub-queries ("QEN$T..._1", OBJ12) are translated once per form: each still runs over
its own objects, the models it names are those it names (also when a model of the same name
is built again as another kind), and another user's statements of the same form never reach
the first user's objects."""
import json
import secrets

import pytest

import cx_Tarvex

PKG = "DBMS_DATA_MINING"


def _tag():
    return secrets.token_hex(5).upper()


def _table(cur, name, rows):
    cur.execute('create table "%s" ("ID" number, "X1" binary_double, "X2" number, '
                '"CLS" varchar2(8), "Y" number)' % name)
    cur.executemany('insert into "%s" values (:1, :2, :3, :4, :5)' % name, rows)


def _rows(n, shift=0.0):
    out = []
    for i in range(n):
        x1, x2 = (i % 7) / 2.0 + shift, float(i % 5)
        out.append((i + 1, x1, x2, "hi" if x1 + x2 > 4 else "lo", 3.0 * x1 - x2 + 1.0))
    return out


def _build(cur, model, table, function, algo, target):
    cur.execute("begin %s.CREATE_MODEL2(:1, :2, :3, :4, :5, :6); end;" % PKG,
                [model, function, 'select "ID", "X1", "X2", "%s" from "%s"' % (target, table),
                 json.dumps({"ALGO_NAME": algo}), "ID", target])


# a division and nvl take the full translation
FORM = ('select count(1) "N", sum("X1" / 2) "H", max(nvl("X2", 0)) "M" from '
        '(select "X1", "X2" from "VEK_TEST_UNUSED"."%s" where "ID" > :lo) %s')


@pytest.mark.parametrize("qualified", [False, True])
def test_a_new_generated_name_reuses_the_translation_of_its_form(vek_session, tarvex_user,
                                                                 parses, qualified):
    cur = vek_session.cursor()
    tag = _tag()
    t1, t2 = "QEN$T%s_1" % tag, "QEN$T%s_2" % tag
    _table(cur, t1, _rows(10))
    _table(cur, t2, _rows(4, shift=10.0))
    form = FORM.replace('"VEK_TEST_UNUSED".', ('"%s".' % tarvex_user["user"]) if qualified else "")
    cur.execute(form % (t1, "OBJ%d" % 11), lo=0)
    assert cur.fetchall() == [(10, pytest.approx(sum(r[1] for r in _rows(10)) / 2), 4)]
    before = parses[0]
    cur.execute(form % (t2, "OBJ%d" % 240), lo=1)
    assert cur.fetchall() == [(3, pytest.approx(sum(r[1] for r in _rows(4, 10.0)[1:]) / 2), 3)]
    assert parses[0] == before
    # a name given twice is filled in twice
    pair = ('select count(1) "N" from "%s" a join "%s" b on a."ID" = b."ID" '
            'where a."ID" / 2 >= 1')
    for name, n in ((t1, 9), (t2, 3)):
        cur.execute(pair % (name, name))
        assert cur.fetchall() == [(n,)]
    # the same names in a string are the statement's own: not taken for generated ones
    cur.execute("select count(1) \"N\", max(nvl('%s', 'x')) \"S\" from \"%s\" where \"ID\" / 2 > 1" % (t1, t2))
    assert cur.fetchall() == [(2, t1)]


def test_ddl_between_statements_of_one_form(vek_session, parses):
    cur = vek_session.cursor()
    tag = _tag()
    t1, t2, v = "QEN$T%s_1" % tag, "QEN$T%s_2" % tag, "QEN$T%s_3" % tag
    _table(cur, t1, _rows(6))
    _table(cur, t2, _rows(3, shift=5.0))
    query = 'select count(1) "N", sum("X1" / 2) "H" from (select "X1" from "%s") %s'
    cur.execute('create view "%s" as select * from "%s"' % (v, t1))
    cur.execute(query % (v, "OBJ1"))
    assert cur.fetchall() == [(6, pytest.approx(sum(r[1] for r in _rows(6)) / 2))]
    cur.execute('drop view "%s"' % v)
    cur.execute('create view "%s" as select * from "%s"' % (v, t2))
    cur.execute(query % (v, "OBJ1"))
    assert cur.fetchall() == [(3, pytest.approx(sum(r[1] for r in _rows(3, 5.0)) / 2))]
    # a table that a view reads is dropped all the same; the view stays, invalid
    cur.execute('drop table "%s"' % t2)
    with pytest.raises(cx_Tarvex.DatabaseError):
        cur.execute(query % (v, "OBJ2"))
    cur.execute('drop view "%s"' % v)
    cur.execute(query % (t1, "OBJ3"))
    assert cur.fetchall()[0][0] == 6


def test_models_of_one_form_score_as_their_own_kind(vek_session):
    """Two models whose names differ in their serial number, one classification and one
    regression, scored by statements of one form; then the classification model is built
    again under its name as a regression model: the same text scores it as one."""
    cur = vek_session.cursor()
    tag = _tag()
    table = "QEN$T%s_1" % tag
    m1, m2 = "QEN$DM%s_1" % tag, "QEN$DM%s_2" % tag
    _table(cur, table, _rows(60))
    _build(cur, m1, table, "CLASSIFICATION", "ALGO_DECISION_TREE", "CLS")
    _build(cur, m2, table, "REGRESSION", "ALGO_GENERALIZED_LINEAR_MODEL", "Y")
    query = ('select "ID", prediction("%s" using *) "P" from (select "ID", "X1", "X2" from '
             '"%s" where "ID" <= 5) OBJ7 order by "ID"')
    cur.execute(query % (m1, table))
    labels = [r[1] for r in cur.fetchall()]
    assert set(labels) <= {"hi", "lo"} and len(labels) == 5
    cur.execute(query % (m2, table))
    numbers = [r[1] for r in cur.fetchall()]
    truth = [r[4] for r in _rows(5)]
    assert all(isinstance(p, float) for p in numbers)
    assert numbers == pytest.approx(truth, abs=0.05)
    cur.execute("begin %s.DROP_MODEL(:1); end;" % PKG, [m1])
    _build(cur, m1, table, "REGRESSION", "ALGO_GENERALIZED_LINEAR_MODEL", "Y")
    cur.execute(query % (m1, table))
    again = [r[1] for r in cur.fetchall()]
    assert all(isinstance(p, float) for p in again)
    assert again == pytest.approx(truth, abs=0.05)


def test_another_users_statement_of_the_same_form_stays_in_its_own_schema(
        vek_session, tarvex_user, hostile_user):
    cur = vek_session.cursor()
    tag = _tag()
    name, own = "QEN$T%s_1" % tag, "QEN$T%s_2" % tag
    _table(cur, name, _rows(8))
    other = cx_Tarvex.connect(user=hostile_user["user"], password=hostile_user["password"],
                              dsn="%s:%s/%s" % (hostile_user["host"], hostile_user["port"],
                                                hostile_user["service_name"]))
    try:
        ocur = other.cursor()
        # a name of the same form in the hostile user's own schema, and the same name
        _table(ocur, own, _rows(2, shift=3.0))
        _table(ocur, name, _rows(5, shift=3.0))
        query = 'select count(1) "N", sum("X1" / 2) "H" from (select "X1" from %s"%s") OBJ%d'
        cur.execute(query % ("", name, 1))
        mine = cur.fetchall()
        ocur.execute(query % ("", own, 2))
        assert ocur.fetchall() == [(2, pytest.approx(sum(r[1] for r in _rows(2, 3.0)) / 2))]
        ocur.execute(query % ("", name, 2))
        assert ocur.fetchall() == [(5, pytest.approx(sum(r[1] for r in _rows(5, 3.0)) / 2))]
        cur.execute(query % ("", name, 3))
        assert cur.fetchall() == mine == [(8, pytest.approx(sum(r[1] for r in _rows(8)) / 2))]
        # the first user's table by its full name: refused, cached form or not
        with pytest.raises(cx_Tarvex.DatabaseError) as e:
            ocur.execute(query % ('"%s".' % tarvex_user["user"], name, 4))
        assert "permission denied" in e.value.args[0].message
    finally:
        other.close()


def clear_translations():
    """Every translation the driver keeps: by text, filled in from a form, by form."""
    from cx_Tarvex import _fast, _translate
    for kept in (_translate._cache, _translate._filled, _translate._forms, _fast._shapes):
        kept.clear()


# literals of every quoting whose text reads, to a scan that does not know the quoting, as
# an alias after a sub-query, a generated name, a bind, a comment or the end of the literal
QUOTED = [
    ("q'[a') x1 ']'", "a') x1 '"),
    ("q'{it's) a1 's}'", "it's) a1 's"),
    ("Q'(x) OBJ12 )'", "x) OBJ12 "),
    ("q'<'\"QEN$T9_1\"'>'", "'\"QEN$T9_1\"'"),
    ("q'!it's :x 1d unique!'", "it's :x 1d unique"),
    ("nq'#a') b2 -- c#'", "a') b2 -- c"),
    ("NQ'|/* it's ) c3 |'", "/* it's ) c3 "),
    ("q'a'') d4 'a'", "'') d4 '"),
    ("N'it''s) e5 '", "it's) e5 "),
]


@pytest.mark.parametrize("literal, value", QUOTED)
def test_literals_of_every_quoting_keep_their_text(cur, literal, value):
    """Inserted and selected the first time, again (the translation kept), and in statements
    of the same form over other generated names: the literal's own text each time."""
    tag = _tag()
    tables = ["QEN$T%s_%d" % (tag, k) for k in (1, 2)]
    for t in tables:
        cur.execute('create table "%s" ("ID" number, "S" varchar2(100))' % t)
    clear_translations()
    for table, k in ((tables[0], 1), (tables[0], 1), (tables[1], 2)):
        cur.execute('insert into "%s" ("ID", "S") values (:k, %s)' % (table, literal), k=k)
        cur.execute('select %s v, "S" from (select "S" from "%s" where "ID" = :k) OBJ%d'
                    % (literal, table, k + 6), k=k)
        assert set(cur.fetchall()) == {(value, value)}
        cur.execute("select %s from dual" % literal)
        assert cur.fetchall() == [(value,)]
