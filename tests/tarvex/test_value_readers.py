"""The readers of a row's values that scoring expressions call once per value and column
(tarvex."DM_NUM", tarvex."DM_CAT"): the planner writes them into the statement instead of
calling a function per value, they give what the value's JSON text gives, and another user
can neither change them nor make them read anything else."""
import psycopg
import pytest

NUMBERS = ["0", "-0", "1.5", "-2.25", "0.000001", "123456789012345678901234567890.5",
           "9.99e299", "1e300", "-1e300", "1e-300", "1e-301", "-3e-320", "1e-400", "NaN", None]
TEXTS = ["1.5", " -2.25\t", "0", "-0", "123456789012345", "1234567890123456", "1e5", "abc", "",
         "  ", "Infinity", "0x10", None]
DOUBLES = ["0", "-0", "2.5", "-7", "999999999999999", "1e15", "1e16", "1e-320", "NaN", "Infinity",
           None]

# (reader, column type, values, the JSON route the reader stands for)
CASES = [
    ("DM_NUM", "numeric", NUMBERS, "tarvex.dm_num_json(pg_catalog.to_json(v))"),
    ("DM_NUM", "text", TEXTS, "tarvex.dm_num_json(pg_catalog.to_json(v))"),
    ("DM_NUM", "character(17)", TEXTS, "tarvex.dm_num_json(pg_catalog.to_json(v::text))"),
    ("DM_CAT", "numeric", NUMBERS, "tarvex.dm_cat_json(pg_catalog.to_json(v))"),
    ("DM_CAT", "double precision", DOUBLES, "tarvex.dm_cat_json(pg_catalog.to_json(v))"),
]


def _connect(u):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


def _table(conn, name, sqltype, values):
    conn.execute('CREATE TABLE "%s" (i int, v %s)' % (name, sqltype))
    with conn.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%%s, CAST(%%s AS %s))' % (name, sqltype),
                        list(enumerate(values)))


@pytest.mark.parametrize("reader,sqltype,values,route", CASES,
                         ids=["%s-%s" % (c[0], c[1].split("(")[0]) for c in CASES])
def test_readers_are_written_into_the_statement_with_the_values_of_the_json_route(
        tarvex_user, reader, sqltype, values, route):
    with _connect(tarvex_user) as conn:
        _table(conn, "VALS", sqltype, values)
        plan = "\n".join(r[0] for r in conn.execute(
            'EXPLAIN VERBOSE SELECT tarvex."%s"(v) FROM "VALS"' % reader).fetchall())
        # no call of the reader per value: its body stands in the statement
        assert '"%s"(' % reader not in plan, plan
        for i, raw in enumerate(values):
            # the value, or the error, of each way alone
            got, expected = (_outcome(conn, 'SELECT %s FROM "VALS" AS t(i, v) WHERE i = %d' % (e, i))
                             for e in ('tarvex."%s"(v)' % reader, route))
            assert got == expected, (raw, got, expected)


def _outcome(conn, sql):
    try:
        value = conn.execute(sql).fetchone()[0]
    except psycopg.Error as e:
        return ("error", type(e).__name__, str(e).splitlines()[0])
    return ("value", type(value).__name__, "nan" if value != value else repr(value))


def test_another_user_can_neither_change_the_readers_nor_make_them_read_its_own(
        tarvex_user, hostile_user):
    owner = _connect(tarvex_user)
    hostile = _connect(hostile_user)
    try:
        _table(owner, "VALS", "numeric", NUMBERS)
        want = owner.execute('SELECT tarvex."DM_NUM"(v), tarvex."DM_CAT"(v) FROM "VALS" ORDER BY i').fetchall()
        # functions and an operator of its own, named like the ones the readers call, first
        # on its path
        schema = hostile_user["user"]
        for name, ret in (("dm_num_of", "double precision"), ("dm_cat_of", "text")):
            hostile.execute('CREATE FUNCTION "%s".%s(v anyelement) RETURNS %s LANGUAGE sql '
                            "IMMUTABLE AS 'SELECT 42'" % (schema, name, ret))
        hostile.execute('CREATE FUNCTION "%s".dm_num_json(v json) RETURNS double precision '
                        "LANGUAGE sql IMMUTABLE RETURN 42" % schema)
        hostile.execute('CREATE FUNCTION "%s".abs(v numeric) RETURNS numeric LANGUAGE sql '
                        "IMMUTABLE RETURN 42" % schema)
        hostile.execute('SET search_path = "%s", pg_catalog, tarvex' % schema)
        _table(hostile, "VALS", "numeric", NUMBERS)
        got = hostile.execute('SELECT tarvex."DM_NUM"(v), tarvex."DM_CAT"(v) FROM "VALS" ORDER BY i').fetchall()
        assert [tuple(map(str, r)) for r in got] == [tuple(map(str, r)) for r in want]
        # nor can it replace, alter or drop what the readers call
        for sql in ("CREATE OR REPLACE FUNCTION tarvex.dm_num_of(v anyelement) RETURNS double "
                    "precision LANGUAGE sql IMMUTABLE AS 'SELECT 42'",
                    "ALTER FUNCTION tarvex.dm_cat_of(anyelement) VOLATILE",
                    'ALTER FUNCTION tarvex."DM_NUM"(numeric) VOLATILE',
                    "DROP FUNCTION tarvex.dm_num_of(anyelement)",
                    'DROP FUNCTION tarvex."DM_CAT"(numeric)'):
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                hostile.execute(sql)
        # and the owner's statement still reads its values alike
        again = owner.execute('SELECT tarvex."DM_NUM"(v), tarvex."DM_CAT"(v) FROM "VALS" ORDER BY i').fetchall()
        assert [tuple(map(str, r)) for r in again] == [tuple(map(str, r)) for r in want]
    finally:
        owner.close()
        hostile.close()
