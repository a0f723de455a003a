"""The one-way analysis of variance, correlations and nested aggregates: the server's
aggregate and the driver's grouped forms, against SciPy and numpy."""
import numpy as np
import pytest
from scipy import stats

import cx_Tarvex as cx
from cx_Tarvex import _translate

ANOVA = "to_binary_double(STATS_ONE_WAY_ANOVA(%s, %s, 'F_RATIO'))"

ROWS = [  # G, N (NUMBER), D (BINARY_DOUBLE), S (text)
    ("a", 1.5, 10.0, "x"), ("a", 2.5, 11.5, "y"), ("a", 2.0, None, "x"),
    ("b", 4.0, 20.0, "y"), ("b", 5.5, 19.0, "x"), ("b", None, 18.5, "y"),
    ("c", 1000000.25, 30.0, "x"), ("c", 1000001.75, 31.0, "y"), (None, 7.0, 7.0, "z"),
]


@pytest.fixture
def table(cur):
    cur.execute('create table "ST" ("G" varchar2(5), "N" number, "D" binary_double, "S" varchar2(5),'
                ' "K" number)')
    cur.executemany('insert into "ST" values (:1, :2, :3, :4, :5)',
                    [r + (3.0 if r[0] else 1.0,) for r in ROWS])
    cur.execute("commit")
    return cur


def f_of(col):
    groups = {}
    for r in ROWS:
        v = r[col]
        if r[0] is not None and v is not None:
            groups.setdefault(r[0], []).append(v)
    return float(stats.f_oneway(*groups.values()).statistic)


def one_row(cur, sql):
    cur.execute(sql)
    rows = cur.fetchall()
    assert len(rows) == 1
    return rows[0]


def test_f_ratio_in_one_grouped_pass(table):
    sql = "SELECT %s,%s FROM ST" % (ANOVA % ('"G"', '"N"'), ANOVA % ('"G"', '"D"'))
    assert "GROUP BY" in _translate.translate(sql).sql.upper()
    n, d = one_row(table, sql)
    assert n == pytest.approx(f_of(1), rel=1e-12) and d == pytest.approx(f_of(2), rel=1e-12)


def test_f_ratio_through_the_server_aggregate(table):
    # beside another aggregate the level is not regrouped: the server's aggregate runs
    sql = "SELECT %s, count(*) FROM ST WHERE \"G\" <> 'c'" % (ANOVA % ('"G"', '"N"'))
    assert "ANOVA_F_RATIO" not in _translate.translate(sql).sql.upper()
    f, count = one_row(table, sql)
    groups = [[r[1] for r in ROWS if r[0] == g and r[1] is not None] for g in "ab"]
    assert count == 6 and f == pytest.approx(stats.f_oneway(*groups).statistic, rel=1e-12)


@pytest.mark.parametrize("where, want", [
    ("\"G\" = 'a'", None),                           # one group: undefined
    ("\"N\" in (1.5, 4.0)", None),                   # a row per group: no within-group df
    ("1 = 0", None),                                 # no rows
])
def test_undefined_f_ratio_is_null(table, where, want):
    for sql in ("SELECT %s FROM ST WHERE %s" % (ANOVA % ('"G"', '"N"'), where),
                "SELECT %s, count(*) FROM ST WHERE %s" % (ANOVA % ('"G"', '"N"'), where)):
        assert one_row(table, sql)[0] is want


def test_no_variance_at_all_is_null(table):
    for sql in ("SELECT %s FROM ST" % (ANOVA % ('"G"', '"K"')),
                "SELECT %s, max(1) FROM ST" % (ANOVA % ('"G"', '"K"'))):
        assert one_row(table, sql)[0] is None          # K is one value in every group


def test_groups_that_differ_without_inner_variance(cur):
    cur.execute('create table "EX" ("G" number, "X" number)')
    cur.executemany('insert into "EX" values (:1, :2)', [(g, g * 2.5) for g in (0, 0, 1, 1, 2, 2)])
    for sql in ("SELECT %s FROM EX" % (ANOVA % ('"G"', '"X"')),
                "SELECT %s, count(*) FROM EX" % (ANOVA % ('"G"', '"X"'))):
        assert one_row(cur, sql)[0] == float("inf")


def test_correlation_of_numbers_and_doubles(table):
    n, d = one_row(table, 'SELECT CORR("N", "K"),CORR("D", "N") FROM ST')
    pairs = np.array([(r[2], r[1]) for r in ROWS if r[1] is not None and r[2] is not None])
    nk = np.array([(r[1], 3.0 if r[0] else 1.0) for r in ROWS if r[1] is not None])
    assert n == pytest.approx(np.corrcoef(nk[:, 0], nk[:, 1])[0, 1], rel=1e-9)
    assert d == pytest.approx(np.corrcoef(pairs[:, 0], pairs[:, 1])[0, 1], rel=1e-9)
    with pytest.raises(cx.DatabaseError):
        table.execute('SELECT CORR("N", "S") FROM ST')


def test_nested_aggregates_over_groups(table):
    assert one_row(table, 'select min(count(*)), max(count(*)) from ST group by "G"') == (1, 3)
    assert one_row(table, 'select min(count(*)), max(count(*)) from ST where 1 = 0 group by "G"') == \
        (None, None)
    assert one_row(table, 'select max(sum("N")) - min(avg("N")) from ST where "G" is not null group by "G"') == \
        (pytest.approx(2000002.0 - 2.0),)


def test_a_window_over_grouped_aggregates_stays_per_group(table):
    table.execute('select "G", count(*) / sum(count(*)) over () from ST group by "G" order by 1')
    assert table.fetchall() == [("a", pytest.approx(3 / 9)), ("b", pytest.approx(3 / 9)),
                                ("c", pytest.approx(2 / 9)), (None, pytest.approx(1 / 9))]
