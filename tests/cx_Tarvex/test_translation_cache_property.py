"""The translation caches against no cache, over generated statements.

A statement is translated once and kept by its text, by its shape with the literals taken
out (plain queries) and by its form with the client's generated names taken out.  Its twin
is the full translation of the text alone, with every cache cleared.  Generated statements
(literals in every quoting, comments, quoted identifiers, keywords and alias-like words
inside strings, generated table names and sub-query aliases) run with the caches warm from a
statement of the same form, and with them cleared, give the same text and the same rows;
each literal reads back as its own text.

VEK_PROPERTY_EXAMPLES sets the number of examples (100 by default)."""
import os
import re
import secrets
import string

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from cx_Tarvex import _fast, _translate

EXAMPLES = int(os.environ.get("VEK_PROPERTY_EXAMPLES", "100"))
SETTINGS = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow, HealthCheck.data_too_large])


def clear():
    for kept in (_translate._cache, _translate._filled, _translate._forms, _fast._shapes):
        kept.clear()


# --- statements -------------------------------------------------------------------------------

# pieces of text that a scan which misreads a literal takes for something of the statement
PIECES = ["'", "''", '"', ") x1 ", "a') x1 '", "it's) a1 's", ") OBJ12 ", ")\nv3,", '"QEN$T7_1"', ":x", ":1", "1d", "2F",
          " unique ", "--", "/*", "*/", " from dual where ", " select ", " order by ", "%",
          "%s", "\\", "\n", "]", "}", ")", ">", "é", "q'[", "N'", "nq'{"]
_PIECE = st.sampled_from(PIECES)
TEXT = st.lists(st.one_of(_PIECE, _PIECE, _PIECE,
                          st.text(string.ascii_letters + string.digits + " ,.;$#", min_size=1,
                                  max_size=4)),
                min_size=1, max_size=5).map("".join)

PAIRS = {"[": "]", "{": "}", "(": ")", "<": ">"}
DELIMITERS = sorted(set(string.ascii_letters + string.digits + string.punctuation))


@st.composite
def quoting(draw):
    """A way to write a literal: (prefix, closing text) of the alternative quoting, or
    ("'", None) / ("N'", None) for quotes written twice."""
    kind = draw(st.sampled_from(["plain", "plain", "national", "q", "q", "q"]))
    if kind == "plain":
        return ("'", None)
    if kind == "national":
        return (draw(st.sampled_from(["N'", "n'"])), None)
    d = draw(st.sampled_from(DELIMITERS))
    prefix = draw(st.sampled_from(["q'", "Q'", "nq'", "NQ'", "Nq'"]))
    return (prefix + d, PAIRS.get(d, d) + "'")


def literal(way, text):
    """The literal of ``text`` written ``way``, or None where that way cannot hold it."""
    prefix, close = way
    if close is None:
        return prefix + text.replace("'", "''") + "'"
    if (text + close).find(close) != len(text):
        return None
    return prefix + text + close


def comment(text):
    if "*/" in text:
        return "-- %s\n" % re.sub(r"[\r\n]", " ", text)
    return "/*%s*/" % text


@st.composite
def statements(draw):
    """(kind, template, the two fillings): a template with holes for the literals' texts,
    the table and the sub-query's alias, filled twice, for statements of one form."""
    n = draw(st.integers(1, 3))
    ways = [draw(quoting()) for _ in range(n)]
    texts = []
    for way in ways:
        pair = []
        for _ in range(2):
            t = draw(TEXT)
            while literal(way, t) is None:
                t = draw(TEXT)
            pair.append(t)
        texts.append(pair)
    aliases = [draw(st.sampled_from(["v%d" % i, '"V %d"' % i, '"it\'s) w%d"' % i,
                                     '"QEN$A%d_1"' % i, "as x%d" % i]))
               for i in range(n)]
    notes = [draw(st.one_of(st.none(), TEXT)) for _ in range(n + 1)]
    other = draw(st.sampled_from(["literals", "names", "both"]))
    kind = draw(st.sampled_from(["select", "select", "insert"]))
    return kind, ways, texts, aliases, notes, other


def render(spec, which, table, alias):
    kind, ways, texts, aliases, notes, other = spec
    lits = [literal(w, t[which]) for w, t in zip(ways, texts)]

    def note(i):
        return "" if notes[i] is None else " " + comment(notes[i]) + " "
    if kind == "insert":
        return ('insert into "%s" ("ID", "S") values (:id, %s%s)'
                % (table, note(0), " || ".join(lits)))
    items = ", ".join("%s%s %s" % (note(i), lit, a) for i, (lit, a) in enumerate(zip(lits, aliases)))
    return ('select "ID", %s from (select "ID" from "%s" where "ID" <= :lim) %s%s order by "ID"'
            % (items, table, alias, note(len(lits))))


def values(spec, which):
    kind, ways, texts, *_ = spec
    vals = [t[which] for t in texts]
    return ["".join(vals)] if kind == "insert" else vals


# --- runs -------------------------------------------------------------------------------------

@pytest.fixture
def tables(con):
    tag = secrets.token_hex(4).upper()
    names = ["QEN$T%s_%d" % (tag, k) for k in (11, 12)]
    cur = con.cursor()
    for name in names:
        cur.execute('create table "%s" ("ID" number, "S" varchar2(4000))' % name)
        cur.executemany('insert into "%s" ("ID") values (:1)' % name, [(1,), (2,), (3,)])
    con.commit()
    return names


def full(text, regression=frozenset()):
    """The twin: the text translated alone, every cache cleared, by the parser."""
    clear()
    return _translate._translate(text, regression, fast=False)


def _norm(sql):
    return re.sub(r'"TX\$Q\d+"', '"TX$Q"', sql or "")


def outcome(con, kind, text, table):
    """(translated text, column names, rows) of running ``text``, or the error's text."""
    cur = con.cursor()
    try:
        st_ = _translate.translate(text)
        if kind == "insert":
            cur.execute(text, id=9)
            cur.execute('select "S" from "%s" where "ID" = 9' % table)
            return _norm(st_.sql), None, cur.fetchall()
        cur.execute(text, lim=2)
        return (_norm(st_.sql), [d[0] for d in cur.description], cur.fetchall())
    except Exception as e:  # noqa: BLE001 - both paths must fail alike
        return ("error", type(e).__name__, str(e).replace(_translate._MARK, "<mark>"))
    finally:
        con.rollback()


def warm_and_cold(con, monkeypatch, spec, tables):
    """The second statement of the form run after the first (warm caches), and alone with
    the caches cleared (its twin)."""
    kind, *_, other = spec
    first = render(spec, 0, tables[0], "OBJ21")
    table = tables[0] if other == "literals" else tables[1]
    second = render(spec, 0 if other == "names" else 1, table,
                    "OBJ21" if other == "literals" else "OBJ305")
    clear()
    outcome(con, kind, first, tables[0])
    warm = outcome(con, kind, second, table)
    again = outcome(con, kind, second, table)
    with monkeypatch.context() as m:
        m.setattr(_translate, "translate", full)
        cold = outcome(con, kind, second, table)
    return second, warm, again, cold


ISSUE = ("select", [("q'[", "]'")], [["a') x1 ", "b') y2 "]], ["v1"], [None, None], "names")


@SETTINGS
@given(spec=statements())
@example(spec=ISSUE)
# shrunk failures: a quote in an alternatively quoted literal, which the lexer took for the
# literal's end; an alias-like text there, which the form cache took for an alias
@example(spec=("select", [("q'!", "!'")], [["'", "'"]], ["v0"], [None, None], "literals"))
@example(spec=("select", [("'", None), ("'", None), ("q'!", "!'")],
               [["'", "'"], ["'", "'"], ["'", "a') x1 '"]], ["v0", "v1", "v2"],
               [None, None, None, None], "literals"))
@example(spec=("insert", [("q'{", "}'")], [["it's) a1 's", "it's) b2 's"]], ["v1"],
               [None, None], "both"))
def test_warm_caches_translate_as_no_cache(con, monkeypatch, tables, spec):
    text, warm, again, cold = warm_and_cold(con, monkeypatch, spec, tables)
    assert warm == again == cold, text
    # every statement made here is one the server runs: its literals read as their texts
    assert cold[0] != "error", (text, cold)
    want = values(spec, 0 if spec[-1] == "names" else 1)
    rows = cold[2]
    if spec[0] == "insert":
        assert rows == [tuple(want)], text
    else:
        assert [r[1:] for r in rows] == [tuple(want)] * 2, text
