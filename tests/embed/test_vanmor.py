"""vek.embed.vanmor: a stored list or dictionary rebuilt from chunk rows by position and
name, nested elements, and what pull hands out of image results."""
import io
import pickle
import random
import subprocess
import sys

import pytest

from _embed_tables import chunk_table, param_rows, result_rows, session  # noqa: F401

from vek.embed.vanmor import Vanmor  # noqa: E402
from vek.embed.sulkin import _DataImage  # noqa: E402


def handle(rows, otype="list", layout="result", is_num=False, graphics=True):
    ref = chunk_table(rows, layout)
    return Vanmor._create(otype, [([0], "table")], is_pos=layout != "result", is_num=is_num,
                          graphics=graphics, sarnow=[ref])


def test_construction_fields_and_queries():
    assert vars(Vanmor()) == {"_dataQry": "", "_sqlTable": "", "_graphics": None,
                              "_is_pos": False, "_is_num": False, "_otype": "", "_sarnow": ""}
    v = Vanmor._create("dict", "T")
    assert v._sarnow == [] and v._sarnow is Vanmor._create("list", "U")._sarnow
    assert v._dataQry[0][1][1] == [-1]   # names no table
    with pytest.raises(Exception):
        v.pull()
    assert Vanmor.__doc__.strip().startswith("Representation of serialized list and dict")
    v = Vanmor._create("list", "T", is_pos=True, sarnow=["a", "b"])
    assert v._dataQry == [("", ('( select pos1, name1, pos2, name2, total, chunk, value value '
                                'from "%s"."%s" )', [1]))]


def test_importing_does_not_load_the_image_module():
    code = ("import sys, vek.core, vek.embed.dovrin; "
            "print('vek.embed.sulkin' in sys.modules, 'vek.embed.object' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.split() == ["False", "False"], out.stderr


@pytest.mark.parametrize("is_num, otype, expected", [
    (False, "list", ["ten", "nine"]),          # names ordered as texts: "10" first
    (True, "list", ["nine", "ten"]),           # ordered as numbers
    (False, "dict", {"10": "ten", "9": "nine"}),
])
def test_names_ordered_as_text_or_number(session, is_num, otype, expected):
    rows = result_rows({"9": "nine", "10": "ten"})
    random.Random(1).shuffle(rows)
    v = handle(rows, otype, is_num=is_num)
    got = v.pull()
    assert got == expected
    if otype == "dict":
        assert list(got) == list(expected)
    assert repr(v) == repr(expected)


def test_values_of_many_slices_and_empty_tables(session):
    big = tuple(range(2000))   # a list element would be spliced by pull
    assert handle(result_rows({"a": big, "b": None})).pull() == [big, None]
    assert handle([]).pull() == []
    assert handle([]).pull(graphics=True) == ([], [])
    assert handle([], "dict").pull() == {}


def test_stored_positions_nesting_gaps_and_nulls(session):
    rows = param_rows([
        (3, "c", 2, "m2", "second"), (3, "c", 1, "m1", "first"),   # nested, by pos2
        (1, "a", None, None, {"x": 1}),
        (None, "z", None, None, "no element"),                      # no pos1: left out
    ])
    random.Random(3).shuffle(rows)
    lst = handle(rows, "list", layout="param")
    assert repr(lst) == repr([{"x": 1}, ["first", "second"]])
    # list pull splices the members of nested elements
    assert lst.pull() == [{"x": 1}, "first", "second"]
    d = handle(rows, "dict", layout="param")
    assert d.pull() == {"a": {"x": 1}, "c": ["first", "second"]}
    # the parameter table's handle: no kind
    p = handle(rows, "", layout="param")
    assert p.pull() is None
    assert repr(p) == repr({"a": {"x": 1}, "c": ["first", "second"]})


def test_mixed_null_pos2_is_one_value_and_equal_names_merge(session):
    data = pickle.dumps(list(range(1500)))
    half = len(data) // 2
    rows = [(1, "a", None, None, len(data), 0, data[:half]),
            (1, "a", 7, "x", len(data), 1, data[half:]),
            (2, "b", None, None) + (len(pickle.dumps("b1")), 0, pickle.dumps("b1")),
            (5, "b", None, None) + (len(pickle.dumps("b2")), 0, pickle.dumps("b2"))]
    # one element of many values would read as a list (and pull would splice it)
    assert repr(handle(rows, "list", layout="param")) == repr([list(range(1500)), "b2"])
    assert list(handle(rows, "dict", layout="param").pull().items()) == [
        ("a", list(range(1500))), ("b", "b2")]


def png(n):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(1, 1))
    fig.suptitle(str(n))
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getvalue()


@pytest.fixture
def images():
    return {"i1": _DataImage(1, [png(1)], ["t1"]), "i2": _DataImage(2, [png(2)], ["t2"])}


def test_pull_of_images_by_kind_and_flags(session, images):
    i1, i2 = images["i1"], images["i2"]
    rows = param_rows([(1, "p", None, None, "plain"), (2, "g", None, None, i1),
                       (3, "n", 1, None, i2), (3, "n", 2, None, "member"),
                       (4, "e", 1, None, "only plain")])
    table = chunk_table(rows, "param")
    cases = [
        # otype, graphics flag, pull(graphics), expected
        ("list", True, False, ["plain", 1, 2, "member", "only plain"]),
        ("list", True, True, ([["t1"], ["t2"]], [i1.img, i2.img])),
        ("list", False, True, ([], [1, 2])),
        ("dict", True, False, {"p": "plain", "g": 1, "n": [2, "member"], "e": ["only plain"]}),
        ("dict", True, True, {"g": (["t1"], i1.img), "n": ([["t2"]], [i2.img]), "e": ([], [])}),
        ("dict", False, True, {"g": 1, "n": ([], [2]), "e": ([], [])}),
    ]
    for otype, flag, pull_graphics, expected in cases:
        v = Vanmor._create(otype, [([0], "table")], is_pos=True, graphics=flag, sarnow=[table])
        assert v.pull(graphics=pull_graphics) == expected, (otype, flag, pull_graphics)
