"""vek.embed.object: a stored value read back from the chunk rows of a server table,
whatever the order of the rows and the numbering of the chunks."""
import copy
import io
import pickle
import random

import pytest

from _embed_tables import chunk_table, result_rows, session  # noqa: F401

from vek.embed.object import Object  # noqa: E402
from vek.embed.sulkin import _DataImage  # noqa: E402


def stored(rows, graphics=True):
    ref = chunk_table(rows)
    return Object._create([([0], "table")], graphics=graphics, sarnow=[ref])


def value_of_pickle_size(n):
    """A bytes value whose pickle is exactly n bytes long."""
    base = len(pickle.dumps(b""))
    v = b"x" * (n - base)
    while len(pickle.dumps(v)) > n:
        v = v[:-1]
    while len(pickle.dumps(v)) < n:
        v += b"x"
    assert len(pickle.dumps(v)) == n
    return v


def test_plain_constructor_and_create_fields():
    o = Object()
    assert vars(o) == {"_sqlTable": "", "_graphics": True, "_sarnow": ""}
    assert Object.__doc__ == ("\n    Representation of serialized Python object in an Tarvex "
                              "database.\n    ")
    sarnow = ["r0", "r1"]
    o = Object._create("src", graphics=0, sarnow=sarnow)
    assert o._sarnow is sarnow and o._graphics == 0 and o._sqlTable == "src"
    assert o._dataQry == [("", ('select name,total, chunk, value value from "%s"."%s"', [1]))]


def test_create_without_references_shares_one_empty_list(session):
    a, b = Object._create("x"), Object._create("y")
    assert a._sarnow is b._sarnow and a._sarnow == []
    assert a._dataQry[0][1][1] == [-1]
    with pytest.raises(Exception):
        a.pull()
    with pytest.raises(AttributeError):
        Object().pull()


@pytest.mark.parametrize("value", [
    value_of_pickle_size(2000),           # one full slice
    value_of_pickle_size(2001),           # a second slice of one byte
    None, "", [], {"k": [1.5, "two", None]},
    "x" * 10000,
])
def test_values_read_back_equal(session, value):
    o = stored(result_rows({None: value}))
    first, second = o.pull(), o.pull()
    assert first == value and second == value
    if isinstance(value, list):
        assert first is not second   # nothing is cached
    assert repr(o) == repr(value)


@pytest.mark.parametrize("first, step", [(0, 1), (1, 1), (0, 3), (5, 7)])
def test_rows_in_any_order_and_chunk_numbering(session, first, step):
    value = list(range(3000))
    rows = result_rows({"v": value}, first=first, step=step)
    assert len(rows) > 3
    random.Random(first * 10 + step).shuffle(rows)
    assert stored(rows).pull() == value


def test_display_of_a_stored_class(session):
    o = stored(result_rows({None: ValueError}))
    assert repr(o) == repr(str(ValueError))
    assert o.pull() is ValueError


def png():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(1, 1))
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getvalue()


@pytest.mark.parametrize("graphics_flag, pull_graphics, expected", [
    (True, False, "dat"),
    (True, True, "pair"),
    (False, True, "dat"),
    (False, False, "dat"),
    (True, "yes", "pair"),   # taken by its truth
])
def test_pull_of_an_image_result(session, graphics_flag, pull_graphics, expected):
    pic = png()
    o = stored(result_rows({None: _DataImage({"r": 1}, [pic], ["t"])}), graphics=graphics_flag)
    got = o.pull(graphics=pull_graphics)
    assert got == ({"r": 1} if expected == "dat" else (["t"], [pic]))


def test_pull_graphics_of_a_plain_value_gives_nothing(session):
    o = stored(result_rows({None: 42}))
    assert o.pull(graphics=True) is None
    assert o.pull() == 42


def test_empty_table_fails_with_the_pickle_end_of_input_error(session):
    o = stored([])
    with pytest.raises(EOFError):
        o.pull()
    with pytest.raises(EOFError):
        repr(o)


def test_dropped_table_fails_at_the_next_read(session):
    o = stored(result_rows({None: 1}))
    from vek.core import methods as mt
    cur = mt.cursor()
    cur.execute("drop table %s" % o._sarnow[0]._sqlname)
    cur.close()
    with pytest.raises(Exception):
        o.pull()
    assert vars(o)["_graphics"] is True


@pytest.mark.parametrize("clone", [
    copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o)),
], ids=["copy", "deepcopy", "pickle"])
def test_pickle_and_copy_keep_the_fields(clone):
    o = Object._create("src", graphics=False, sarnow=[])
    c = clone(o)
    assert type(c) is Object and c is not o and vars(c) == vars(o)
    assert vars(c) == {"_sqlTable": "src", "_graphics": False, "_sarnow": [],
                       "_dataQry": o._dataQry}
