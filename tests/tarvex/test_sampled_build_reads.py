"""Sampled builds of one session that read the same data query again (the server keeps the
rows a build drew for the next build that draws them): each build reads the data as it is
when it runs, after a column was dropped, added or renamed, and from a view whose rows
depend on the time, a random draw or a setting of the session.  Built as a user builds them
through ``vek.cursor()``."""
import json

import numpy as np
import pandas as pd
import pytest

SAMPLED = {"ALGO_NAME": "ALGO_DECISION_TREE", "KULM_SAMPLING": "KULM_SAMPLING_ENABLE",
           "KULM_SAMPLE_SIZE": "120", "ODMS_RANDOM_SEED": "3"}


@pytest.fixture
def data(vek_session):
    """"DATA": ID, X0 (which decides the target), X1, X2, C (a category), TARGET; 300 rows."""
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 3)).round(4)
    df = pd.DataFrame({"ID": np.arange(1, 301), "X0": x[:, 0], "X1": x[:, 1], "X2": x[:, 2],
                       "C": np.where(x[:, 1] > 0, "p", "n"), "TARGET": np.where(x[:, 0] > 0, "a", "b")})
    vek_session.create(df, table="DATA")
    return vek_session


def run(mt, sql, binds=()):
    cur = mt.cursor()
    try:
        cur.execute(sql, binds)
        return cur.fetchall() if cur.description else None
    finally:
        cur.close()


def build(mt, name, query):
    run(mt, "begin DBMS_DATA_MINING.CREATE_MODEL2(model_name => :1, mining_function => 'CLASSIFICATION', "
            "data_query => :2, set_list => :3, case_id_column_name => 'ID', target_column_name => 'TARGET'); end;",
        (name, query, json.dumps(SAMPLED)))


def attributes(mt, model):
    """The model's attributes but for its case id and target."""
    return sorted(r[0] for r in run(mt, "select attribute_name from user_mining_model_attributes "
                                        "where model_name = :1", (model,)) if r[0] not in ("ID", "TARGET"))


def probabilities(mt, model):
    return [r[0] for r in run(mt, 'select PREDICTION_PROBABILITY(%s, \'a\' USING *) from "DATA" order by "ID"'
                              % model)]


def splits(mt, model):
    return sorted(map(str, run(mt, 'select * from "DM$VP%s"' % model)))


def test_a_column_dropped_added_or_renamed_between_two_sampled_builds(data):
    mt = data
    build(mt, "M0", 'SELECT * FROM "DATA"')
    assert attributes(mt, "M0") == ["C", "X0", "X1", "X2"]
    steps = [('ALTER TABLE "DATA" DROP COLUMN "X2"', ["C", "X0", "X1"]),
             ('ALTER TABLE "DATA" ADD "X9" NUMBER DEFAULT 7', ["C", "X0", "X1", "X9"]),
             ('ALTER TABLE "DATA" RENAME COLUMN "X1" TO "Y1"', ["C", "X0", "X9", "Y1"]),
             ('ALTER TABLE "DATA" DROP COLUMN "C"', ["X0", "X9", "Y1"])]
    for i, (ddl, want) in enumerate(steps, 1):
        run(mt, ddl)
        build(mt, "M%d" % i, 'SELECT * FROM "DATA"')
        assert attributes(mt, "M%d" % i) == want, ddl
    # a view over the table sees the table's columns as they are now too
    run(mt, 'CREATE VIEW "V" AS SELECT "ID", "X0", "Y1", "TARGET" FROM "DATA"')
    build(mt, "MV1", 'SELECT * FROM "V"')
    run(mt, 'ALTER TABLE "DATA" RENAME COLUMN "Y1" TO "Z1"')
    build(mt, "MV2", 'SELECT * FROM "V"')
    assert attributes(mt, "MV1") == attributes(mt, "MV2") == ["X0", "Y1"]
    assert probabilities(mt, "MV1") == probabilities(mt, "MV2")


@pytest.mark.parametrize("view, between", [
    # a random draw in every read
    ('SELECT "ID", "X0" + 1000 * DBMS_RANDOM.VALUE "X0", "X1", "TARGET" FROM "DATA"', None),
    # a setting of the session, changed between the builds
    ('SELECT "ID", "X0" + TO_NUMBER(current_setting(\'vek.shift\')) "X0", "X1", "TARGET" FROM "DATA"',
     "select set_config('vek.shift', '1000', false) from dual"),
    # the time (of the statement: each build's own)
    ('SELECT "ID", "X0" + 1e6 * EXTRACT(SECOND FROM SYSDATE) "X0", "X1", "TARGET" FROM "DATA"', None),
], ids=["random", "setting", "time"])
def test_a_view_whose_rows_change_at_each_read_is_read_again(data, view, between):
    mt = data
    run(mt, "select set_config('vek.shift', '0', false) from dual")
    run(mt, 'CREATE VIEW "V" AS ' + view)
    build(mt, "A", 'SELECT * FROM "V"')
    if between:
        run(mt, between)
    build(mt, "B", 'SELECT * FROM "V"')
    # the trees split X0 where each build's rows put it
    assert splits(mt, "A") != splits(mt, "B")


@pytest.fixture
def kept(tarvex_admin, tarvex_user):
    """kept(query): whether the server keeps the rows that a sampled build of the test user
    draws from ``query``, asked of the server's own check as that user."""
    tarvex_admin.execute("CREATE FUNCTION pg_temp.kept(q text, u text) RETURNS boolean LANGUAGE plpython3u AS $$\n"
                         "from vekdm import drawn\n"
                         "plpy.execute('SET ROLE %s' % plpy.quote_ident(u))\n"
                         "try:\n"
                         "    return drawn.source_key(plpy, q) is not None\n"
                         "finally:\n"
                         "    plpy.execute('RESET ROLE')\n$$")
    return lambda q: tarvex_admin.execute("SELECT pg_temp.kept(%s, %s)", (q, tarvex_user["user"])).fetchone()[0]


KEPT_VIEWS = [
    # what a client's generated views are: columns of a sub-query, numbers and conversions
    ('SELECT "OBJ1"."ID" "ID", "OBJ1"."X0" "X0", "OBJ1"."TARGET" "TARGET" FROM (SELECT * FROM "DATA") "OBJ1"', True),
    ('SELECT "ID", "X0" * 2 + 1 "X0", UPPER("C") "C", CAST("X1" AS VARCHAR2(30)) "X1", "TARGET" FROM "DATA"', True),
    ('SELECT "ID", CASE WHEN "X0" > 0 THEN ROUND("X0", 1) END "X0", COALESCE("C", \'-\') "C", "TARGET" FROM "DATA" '
     'WHERE "X1" IS NOT NULL ORDER BY "ID"', True),
    ('SELECT "ID", "X0", "TARGET" FROM "DATA" WHERE DBMS_RANDOM.VALUE < 2', False),
    ('SELECT "ID", "X0", SYSDATE "D", "TARGET" FROM "DATA"', False),
    ('SELECT "ID", "X0", USER "U", "TARGET" FROM "DATA"', False),
    ('SELECT "ID", "X0", current_setting(\'TimeZone\') "Z", "TARGET" FROM "DATA"', False),
    # a conversion to text that the session's time zone decides
    ('SELECT "ID", CAST("T" AS VARCHAR2(40)) "T", "TARGET" FROM "TS"', False),
]


def test_which_sources_the_server_keeps_drawn_rows_of(data, kept, tarvex_admin, tarvex_user):
    mt = data
    run(mt, 'CREATE TABLE "TS" ("ID" NUMBER, "T" TIMESTAMP WITH TIME ZONE, "TARGET" VARCHAR2(5))')
    assert kept('SELECT * FROM "DATA"') and kept('SELECT * FROM "TS"')
    for i, (view, want) in enumerate(KEPT_VIEWS):
        run(mt, 'CREATE VIEW "V%d" AS %s' % (i, view))
        assert kept('SELECT * FROM "V%d"' % i) is want, view
    # a table with a column of an enumerated type (its labels can be renamed in place)
    u = tarvex_user["user"]
    tarvex_admin.execute('CREATE TYPE "%s"."MOOD" AS ENUM (\'a\', \'b\')' % u)
    tarvex_admin.execute('CREATE TABLE "%s"."E" ("ID" integer, "M" "%s"."MOOD")' % (u, u))
    tarvex_admin.execute('ALTER TABLE "%s"."E" OWNER TO "%s"' % (u, u))
    assert not kept('SELECT * FROM "E"')
