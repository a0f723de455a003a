"""The types that translated statements cast to: each type's text is parsed once, and
every statement gets type nodes of its own, so that one translation never changes another."""
import pytest
from sqlglot import exp

from cx_Tarvex import _clauses, _translate


@pytest.fixture
def type_parses(monkeypatch):
    """The texts that types are built from during the test, with the types known so far
    forgotten."""
    getattr(_clauses, "_built_types", {}).clear()
    texts = []
    build = exp.DataType.build

    def counting(dtype, *args, **kw):
        if isinstance(dtype, str):
            texts.append(dtype)
        return build(dtype, *args, **kw)
    monkeypatch.setattr(exp.DataType, "build", counting)
    return texts


def test_each_type_is_parsed_once_and_every_statement_has_its_own(type_parses):
    texts = ["select cast(a as binary_double) x%d, cast(b as number(*, 2)) y, "
             "cast(cast(c as binary_double) as raw(8)) z from t%d" % (i, i) for i in range(30)]
    first = [_translate._translate_any(t).sql for t in texts]
    # three types, whatever the number of statements and casts
    assert len(type_parses) <= 3, type_parses
    for i, sql in enumerate(first):
        assert sql == ('SELECT CAST("A" AS DOUBLE PRECISION) AS "X%d", CAST("B" AS DECIMAL(1000, 2)) AS "Y", '
                       'CAST(CAST("C" AS DOUBLE PRECISION) AS BYTEA) AS "Z" FROM "T%d"' % (i, i)), sql
    # translated again, the same texts
    assert [_translate._translate_any(t).sql for t in texts] == first

