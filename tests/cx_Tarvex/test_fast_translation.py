"""Plain queries are translated without the parser: the text must be the full translation's,
and anything the lexical pass does not know must go the full way."""
import re

import pytest

from cx_Tarvex import _fast, _translate

SAME = [
    'select "S1", "F1" from "BENCH_PATHS" where "I1" = 4321',
    "select a, b c, t.d as e from t where a = 1 and not b is null and c != :x",
    "select * from (select a from t) x where a <> 2 order by a desc nulls first, b asc, "
    "c nulls first, d desc nulls last, e asc nulls last",
    "select a from t where a in (1, 2, 'x') and b between -1 and 2.50 and c not like 'a%' "
    "and d is not null and not (e = 1 or f=2) and g not in (1) and h not between 1 and 2",
    "select a*2+-b x, -(a-3) y from t",
    "select * from (select * from t)",
    "select x.*, \"mixed Case\" from owner.t x where (a+1)*2 > 3 or (b = 1 and c = 2)",
    "select distinct a, b from t group by a, b order by 2, 1",
    "select a from t where b = :1 and c = :name and d like '%x%' and e = :1",
    "select a from t1, t2 where t1.k = t2.k and t2.v >= -0.5;",
    "select a$b, c#d x from t$1 where e_f = 1 and g = 'x\u00a0y'",
    "select a from\n  t\twhere a = 'it''s'",
    # the levels of a chain of derivations
    'select "VAL001" "VAL001", (case when "VAL001" is null then null when "VAL001" > 0 then '
    '1 else 0 end) "VAL004" from (select "I1" "VAL001" from "VEK_TEST"."CH") OBJ4 where '
    '"VAL004" = 1 order by nanvl("VAL002", null) ASC NULLS LAST',
    # the shapes of earlier statements with other literals
    'select "S1", "F1" from "BENCH_PATHS" where "I1" = 1234',
    "select \"S1\", \"F1\" from \"BENCH_PATHS\" where \"I1\" = 'it''s 5%'",
    "select a from t where b = :1 and c = :name and d like '%y' and e = :1",
    "select a*7+-b x, -(a-3.25) y from t",
    "select count(1) a, count(*) b, count(distinct x) c, sum(x) d, avg(x) e, min(x) f, "
    "max(x) g, abs(x) h, upper(s) i, lower(s) j, sqrt(x) k, ln(x) l, exp(x) m, ceil(x) n, "
    "floor(x) o, sign(x) p, greatest(x, 1) w, least(x, 1) y, coalesce(x, 1, :z) z, "
    "nullif(x, 1) z2 from t group by x, s having count(1) > 1 and max(x) < :m order by 1",
    'select count(1) "VAL001" from (select "I1" "VAL001" from "VEK_TEST"."CH") OBJ4',
    "select case when a = 1 and (b > 2 or c < 3) then -a * 2 end x from t "
    "where (case when a > 1 then 1 else 0 end) = 1 and ((a)) + 1 > 2",
]


def _norm(sql):
    return re.sub(r'"TX\$Q\d+"', '"TX$Q"', sql)


@pytest.mark.parametrize("text", SAME)
def test_plain_queries_read_as_the_full_translation(text):
    fast = _fast.query(text.strip().rstrip(";"), _translate._next_alias)
    assert fast is not None
    full = _translate._translate(text, fast=False)
    assert (_norm(fast[0]), fast[1]) == (_norm(full.sql), full.names)
    st = _translate._translate(text)
    assert (st.kind, _norm(st.sql), st.names) == ("query", _norm(full.sql), full.names)


OTHER = [
    "select a / 2 from t",                       # division: typed
    "select a || b x from t",                    # concatenation
    "select a + 1 from t",                       # an unnamed expression: named by its text
    "select to_char(a) x from t",                # a function of its own translation
    "select rownum, a from t",                   # pseudo-columns
    "select a from t where rownum < 3",
    "select user x from dual",
    "select sysdate x from t",
    "select a from t where b = 1.5d",            # binary float literal
    "select a from t where b = 1e5",
    "select a from t -- a comment",
    "select a from t /* a comment */",
    "select pkg.member x from t",                # a package function
    "select a from t where a in (select b from u)",
    "select a from t where b is nan",
    "select unique a from t",
    "select a from t x, u y where x.k = y.k(+)",
    "select a from sys.dual",
    "select a from t for update",
    "select date x from t",
    'select "a""b" from t',
    "select a from t where b = :x::int",
    "select a from t where c = 'a' || 'b'",
    "select a from t start with a = 1 connect by prior a = b",
    "select a from t union all select b from u",
    "select a from t where b = e'x'",
    "select " + "x" * 64 + " from t",            # too long a name: refused by the full way
    "select case a when 1 then 2 end x from t",  # the simple CASE
    "select nvl(a, 0) x from t",
    "select min(count(*)) x from t group by a",    # nested aggregates
    "select count(unique a) x from t",
    "select max(a) over (partition by b) x from t",
    "select max(a) keep (dense_rank first order by b) x from t",
    "select stddev(a) x from t",
    "select round(a, 2) x from t",
    "select mod(a, 2) x, substr(s, 1, 2) y from t",
    "select count(*) from t",                       # an unnamed aggregate
    "select a\u00a0from t",                          # a space of another kind
]


@pytest.mark.parametrize("text", OTHER)
def test_other_statements_go_the_full_way(text):
    assert _fast.query(text, _translate._next_alias) is None


_NUMBER = re.compile(r"(?<![\w.$#:])\d+(?:\.\d+)?(?![\w.$#])")
_STRING = re.compile(r"'(?:[^']|'')*'")


def _other_literals(text):
    """``text`` with other numbers and strings in the places of its literals (strings
    with a quote and a percent sign in them)."""
    text = _STRING.sub(lambda m: "'o''k %%%d'" % len(m.group()), text)
    return _NUMBER.sub(lambda m: str(int(float(m.group())) * 7 + 3), text)


@pytest.mark.parametrize("text", SAME)
def test_a_known_form_with_other_literals_reads_as_the_full_translation(text):
    assert _fast.query(text.strip().rstrip(";"), _translate._next_alias) is not None
    for other in (_other_literals(text), "\n  " + _other_literals(text) + "  "):
        assert other not in _translate._cache and _fast.known(other) is not None
        st = _translate.translate(other)
        full = _translate._translate(other, fast=False)
        assert (st.kind, _norm(st.sql), st.names) == ("query", _norm(full.sql), full.names)
        assert st.source == other
        # kept by its text apart from the other translations
        assert _translate.translate(other) is st and other not in _translate._cache


def test_only_a_form_translated_before_is_known():
    text = 'select "A" from "T" where "B" = 12 and "C" = \'x\''
    _fast._shapes.clear()
    assert _fast.known(text) is None
    _translate.translate(text)
    assert _fast.known(text.replace("12", "13").replace("'x'", "'y'")) == (
        'SELECT "A" FROM "T" WHERE "B" = 13 AND "C" = \'y\'', ())
    # refused forms, other statements and texts the lexical pass does not read stay unknown
    for refused in ("select a / 2 from t", "select a from t where b = 1 -- 2"):
        _translate.translate(refused)
        assert _fast.known(refused) is None
    assert _fast.known("insert into t values (1)") is None
    assert _fast.known('select "A" from "T" where "B" = 12 and "C" = \'x\'\x00') is None
