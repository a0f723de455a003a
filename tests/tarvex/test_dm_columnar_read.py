"""The mining server reads a data query as columns (one aggregate over the query's rows) and
hands scores back as arrays.  Both must give exactly what reading the rows one at a time
and returning one row per score gave: the same values and kinds of every column type, the
query's own row order, NULLs, NaN and infinities, labels and keys of any text."""
import json
import math

import psycopg
import pytest

PKG = '"DBMS_DATA_MINING"'

# the columnar read against the row read, inside the server (a temporary function of the
# superuser's session): the frames must be equal value for value, type for type
COMPARE = r'''
CREATE FUNCTION pg_temp.vek_read_both(query text) RETURNS text LANGUAGE plpython3u AS $$
import math
from vekdm import prep
row_reads, row_read = [], prep._read_rows
prep._read_rows = lambda p, q: row_reads.append(q) or row_read(p, q)
try:
    a, ka = prep.read_query(plpy, query)
finally:
    prep._read_rows = row_read
b, kb = prep._read_rows(plpy, query)
if ka != kb:
    return "kinds %r != %r" % (ka, kb)
if list(a.columns) != list(b.columns) or len(a) != len(b):
    return "shape %r %d != %r %d" % (list(a.columns), len(a), list(b.columns), len(b))
for c in a.columns:
    for i, (x, y) in enumerate(zip(a[c].tolist(), b[c].tolist())):
        same = (x is None and y is None) or (type(x) is type(y) and (
            x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))))
        if not same:
            return "%s row %d: %r != %r" % (c, i, x, y)
return "same %d rows by %s: %s" % (len(a), "rows" if row_reads else "columns",
                                   ", ".join("%s=%s" % (c, ka[c]) for c in a.columns))
$$
'''


@pytest.fixture
def both(tarvex_admin):
    tarvex_admin.execute(COMPARE)
    try:
        yield lambda q: tarvex_admin.execute("SELECT pg_temp.vek_read_both(%s)", (q,)).fetchone()[0]
    finally:
        tarvex_admin.execute("DROP FUNCTION pg_temp.vek_read_both(text)")


VALUES = ("SELECT t.*, t.tf::tarvex.clob AS tc FROM (VALUES %s) "
          "AS t(n, d, r, i, b, s, c, v, tf, dt, ts, tz, k, o) ORDER BY o DESC")
ROWS = [
    "(1.5::numeric, 0.1::float8, 0.1::float4, 9007199254740993::int8, true, 'x'::text, "
    "'ab'::char(4), 'é'::varchar(3), 'y'::tarvex.clob, '2020-02-29'::date, "
    "'1969-12-31 23:59:59.123457'::timestamp, '2021-06-01 12:00:00.5+02'::timestamptz, "
    "7::smallint, 1)",
    "(NULL, 'NaN', 'Infinity', NULL, false, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2)",
    "('NaN', '-Infinity', '-0', -3, NULL, NULL, '', 'a,b', '{\"q\"}', '1900-01-01', "
    "'2262-04-11 23:47:16', '1970-01-01 00:00:00+00', -1, 3)",
    "(123456789012345678901234567890.123456789, 1e-310, 3.4e38, 0, true, 'x y', 'z', "
    "'\\\\', '', '2000-01-01', '2000-01-01 00:00:00', '2000-01-01 00:00:00-05', 0, 4)",
]


@pytest.mark.parametrize("query, expect", ids=[
    "every type", "no rows", "semicolon", "comment", "row read types", "beyond a double"],
    argvalues=[
    # every kind of column, NULLs, NaN, infinities, padding and the query's order
    (VALUES % ", ".join(ROWS), "same 4 rows by columns: n=num, d=num, r=num, i=num, b=cat, s=cat, c=cat, "
     "v=cat, tf=cat, dt=num, ts=num, tz=num, k=num, o=num, tc=text"),
    # no rows
    (VALUES % ", ".join(ROWS) + " LIMIT 0", "same 0 rows by columns"),
    # a statement that ends in a semicolon or a comment
    ("SELECT 1 AS a, 'x' AS b;", "same 1 rows by rows: a=num, b=cat"),
    ("SELECT 2 AS a -- the end", "same 1 rows by columns: a=num"),
    # types that only the row read takes (binary, arrays) and a NUMBER beyond a double
    ("SELECT '\\x0102'::bytea AS a, ARRAY[1, 2] AS b, 1 AS c", "same 1 rows by rows: a=cat, b=cat, c=num"),
    ("SELECT 1e400::numeric AS a, 1e-400::numeric AS b", "same 1 rows by rows: a=num, b=num"),
])
def test_columnar_read_equals_the_row_read(both, query, expect):
    assert both(query).startswith(expect)


def connect(u):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


@pytest.fixture
def db(tarvex_user):
    conn = connect(tarvex_user)
    try:
        yield conn
    finally:
        conn.close()


def build(conn, model, function, query, settings, target=None, partition=None):
    conn.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
                 '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
                 '"TARGET_COLUMN_NAME" => %%s, "PARTITION_COLUMNS" => %%s)' % PKG,
                 (model, function, query, json.dumps(settings), target, partition))


def apply(conn, model, query, kind="PREDICTION", **kw):
    args = "".join(', "%s" => %%(%s)s' % (k.upper(), k) for k in kw)
    return conn.execute('SELECT "ROW_NUM", "KEY", "LABEL", "VALUE" FROM tarvex.dm_apply(%%(m)s, '
                        '%%(q)s, %%(k)s%s)' % args, dict(m=model, q=query, k=kind, **kw)).fetchall()


ODD = ["a,b", "{x}", 'q"t', "back\\slash", "NULL", " sp "]


@pytest.fixture
def odd(db):
    """Table "ODD" (ID, X, Y, "TARGET" with labels that arrays must quote, "GRP") and a
    decision tree over it, partitioned by GRP (DTP) and not (DT)."""
    db.execute('CREATE TABLE "ODD" ("ID" numeric, "X" float8, "Y" float8, "TARGET" text, '
               '"GRP" text)')
    with db.cursor() as cur:
        cur.executemany('INSERT INTO "ODD" VALUES (%s, %s, %s, %s, %s)', [
            (i, float(i % 6) + (i % 7) / 10.0, float(i % 5), ODD[i % 6], "AB"[i % 2])
            for i in range(1, 121)])
    for name, part in (("DT", None), ("DTP", "GRP")):
        build(db, name, "CLASSIFICATION", 'SELECT * FROM "ODD"',
              {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_SPLIT": "2",
               "TREE_TERM_MINREC_NODE": "1", "TREE_TERM_MINPCT_SPLIT": "0",
               "TREE_TERM_MINPCT_NODE": "0"}, "TARGET", part)
    return db


def test_labels_keys_and_missing_scores_through_arrays(odd):
    q = 'SELECT * FROM "ODD" ORDER BY "ID" DESC'
    got = apply(odd, "DT", q, key_column="TARGET")
    assert [r[0] for r in got] == list(range(1, 121))
    assert [r[1] for r in got] == [ODD[i % 6] for i in range(120, 0, -1)]
    assert [r[2] for r in got] == [ODD[i % 6] for i in range(120, 0, -1)]
    assert all(isinstance(r[3], float) and 0 < r[3] <= 1 for r in got)
    # a row of a partition the model does not know: no label and no value; a NULL key
    got = apply(odd, "DTP", 'SELECT "ID", "X", "Y", CASE WHEN "ID" = 3 THEN \'C\' ELSE '
                '"GRP" END AS "GRP", NULLIF("TARGET", \'a,b\') AS "K" FROM "ODD" '
                'WHERE "ID" <= 6 ORDER BY "ID"', key_column="K")
    assert [r[0] for r in got] == [1, 2, 3, 4, 5, 6]
    assert got[2][2:] == (None, None)
    assert [r[1] for r in got] == [ODD[i % 6] if i % 6 else None for i in range(1, 7)]
    # every class of every row, highest first; one class that the model lacks
    sets = apply(odd, "DT", 'SELECT * FROM "ODD" WHERE "ID" <= 2 ORDER BY "ID"', "SET",
                 top_n=3)
    assert [r[0] for r in sets] == [1, 1, 1, 2, 2, 2]
    for rn in (1, 2):
        vals = [r[3] for r in sets if r[0] == rn]
        assert vals == sorted(vals, reverse=True) and len(set(r[2] for r in sets
                                                             if r[0] == rn)) == 3
    none = apply(odd, "DT", 'SELECT * FROM "ODD" WHERE "ID" <= 2', "PROBABILITY", arg="zz")
    assert none == [(1, None, "zz", 0.0), (2, None, "zz", 0.0)]


def test_numbers_exact_through_arrays(db):
    """The predicted numbers arrive as the doubles the model computed: the same as the row
    function gives them (a network of one input and one node computes the same for a row
    alone as in a batch)."""
    db.execute('CREATE TABLE "R" ("ID" numeric, "X" float8, "T" float8)')
    with db.cursor() as cur:
        cur.executemany('INSERT INTO "R" VALUES (%s, %s, %s)',
                        [(i, i / 7.0, (i * 0.1) ** 2) for i in range(1, 41)])
    build(db, "RG", "REGRESSION", 'SELECT * FROM "R"',
          {"ALGO_NAME": "ALGO_NEURAL_NETWORK", "NNET_NODES_PER_LAYER": "1",
           "NNET_ITERATIONS": "5"}, "T")
    got = apply(db, "RG", 'SELECT * FROM "R" ORDER BY "ID"')
    one = db.execute('SELECT tarvex.prediction_value(\'RG\', to_jsonb(r)) FROM "R" r '
                     'ORDER BY "ID"').fetchall()
    assert [r[2] for r in got] == [None] * 40
    assert [r[3] for r in got] == [r[0] for r in one]
    assert len({r[3] for r in got}) > 30
