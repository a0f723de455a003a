"""vek.embed.trevail: the XML text of Python values, arrays, frames and image results."""
import enum
import gc
import math
import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from vek.embed import trevail


class _DataImage:
    """An image result as the embedded engine hands it over: recognised by its type's name."""

    def __init__(self, dat, img, title):
        self.dat = dat
        self.img = img
        self.title = title


def root(body):
    return "<root>" + body + "</root>"


def matrix(name, rows, labels=None):
    """`rows`: per row a list of (element, text) cells; `labels`: one row label per row."""
    out = ["<%s>" % name]
    for k, row in enumerate(rows):
        out.append("<ROW-%s>" % name)
        if labels is not None:
            out.append("<name-%s>%s</name-%s>" % (name, labels[k], name))
        out += ["<%s>%s</%s>" % (tag, text, tag) for tag, text in row]
        out.append("</ROW-%s>" % name)
    out.append("</%s>" % name)
    return "".join(out)


def values(rows, name="numpy_array"):
    """A matrix of an array without fields: every cell is named value."""
    return matrix(name, [[("value", t) for t in row] for row in rows])


def frame(columns, rows, labels=None, name="pandas_dataFrame"):
    return matrix(name, [list(zip(columns, row)) for row in rows], labels)


class Plain:
    def __repr__(self):
        return "Plain<&>"


class Color(enum.IntEnum):
    RED = 3


SCALARS = [
    (5, "<int>5</int>"),
    (-2**63, "<int>-9223372036854775808</int>"),
    (2**63 - 1, "<int>9223372036854775807</int>"),
    (True, "<bool>TRUE</bool>"),
    (False, "<bool>FALSE</bool>"),
    (None, "<NoneType>None</NoneType>"),
    (1.5, "<float>1.5</float>"),
    (float("nan"), "<float>nan</float>"),
    (-0.0, "<float>0</float>"),
    (float("-inf"), "<float>-inf</float>"),
    (0.1 + 0.2, "<float>0.3</float>"),
    (1 / 3, "<float>0.333333333333333</float>"),
    (1e300, "<float>1e+300</float>"),
    (1 - 2.5j, "<complex>1-2.5i</complex>"),
    (complex(0, -0.0), "<complex>0+0i</complex>"),
    ("a<b", "<str>a&lt;b</str>"),
    ("", "<str></str>"),
    ("ab\x00<cd", "<str>ab</str>"),
    ("\"'&<>", "<str>&quot;&apos;&amp;&lt;&gt;</str>"),
    ("h\u00e9\u2603\x01", "<str>h\u00e9\u2603\x01</str>"),
    (b"", "<bytes>00</bytes>"),
    (b"f", "<bytes>Zg==</bytes>"),
    (b"fo", "<bytes>Zm8=</bytes>"),
    (b"foo", "<bytes>Zm9v</bytes>"),
    (b"foobar\x00", "<bytes>Zm9vYmFyAA==</bytes>"),
    (bytearray(b"fo"), "<bytearray>Zm8=</bytearray>"),
    (bytearray(), "<bytearray>00</bytearray>"),
    # subclasses take their type's name and their base's form
    (np.float64(2.5), "<numpyfloat64>2.5</numpyfloat64>"),
    (np.str_("x&y"), "<numpystr_>x&amp;y</numpystr_>"),
    (Color.RED, "<Color>3</Color>"),
    # other values: their repr; numpy scalars as numpy has always shown them
    (Plain(), "<Plain>Plain&lt;&amp;&gt;</Plain>"),
    (np.int64(5), "<numpyint64>5</numpyint64>"),
    (np.float32(1.5), "<numpyfloat32>1.5</numpyfloat32>"),
    (np.bool_(True), "<numpybool>True</numpybool>"),
    (pd.Series([1, 2]), "<Series>0    1\n1    2\ndtype: int64</Series>"),
    (range(2), "<range>range(0, 2)</range>"),
]


@pytest.mark.parametrize("value, body", SCALARS, ids=[repr(v)[:30] for v, _ in SCALARS])
def test_scalars_text_and_bytes(value, body):
    assert trevail.PyToXML(value) == root(body)


CONTAINERS = [
    ([1, "x"], "<list><item>1</item><item>x</item></list>"),
    ((1, "x"), "<tuple><item>1</item><item>x</item></tuple>"),
    ([], "<list></list>"),
    ([[1], (None,)], "<list><item><item>1</item></item><item><item>None</item></item></list>"),
    ({"b": 1, "a": 2},
     "<dict><item><key>a</key><value>2</value></item><item><key>b</key><value>1</value></item></dict>"),
    # equal key texts keep the dictionary's order, in either order of insertion
    ({1: "int", "1": "str"},
     "<dict><item><key>1</key><value>int</value></item><item><key>1</key><value>str</value></item></dict>"),
    ({"1": "str", 1: "int"},
     "<dict><item><key>1</key><value>str</value></item><item><key>1</key><value>int</value></item></dict>"),
    # code-point order: upper case before lower case, 10 before 9
    ({"b": 0, "B": 1, 9: 2, 10: 3},
     "<dict><item><key>10</key><value>3</value></item><item><key>9</key><value>2</value></item>"
     "<item><key>B</key><value>1</value></item><item><key>b</key><value>0</value></item></dict>"),
    ({}, "<dict></dict>"),
    ({"k": [1.5]}, "<dict><item><key>k</key><value><item>1.5</item></value></item></dict>"),
    # names given inside lists and dicts replace the defaults
    ([np.array([1, 2])], "<list>" + values([["1"], ["2"]], "item") + "</list>"),
    ([pd.DataFrame({"a": [1]})], "<list><item><ROW-item><a>1</a></ROW-item></item></list>"),
    ({"df": pd.DataFrame({"a": [1]})},
     "<dict><item><key>df</key><value><ROW-value><a>1</a></ROW-value></value></item></dict>"),
]


@pytest.mark.parametrize("value, body", CONTAINERS, ids=[repr(v)[:30] for v, _ in CONTAINERS])
def test_lists_tuples_and_dicts(value, body):
    assert trevail.PyToXML(value) == root(body)


def _fortran():
    return np.asfortranarray(np.arange(6, dtype=np.int64).reshape(2, 3))


ARRAYS = [
    ("0-D", np.array(3), values([["3"]])),
    ("1-D int64", np.array([1, 2, 3]), values([["1"], ["2"], ["3"]])),
    ("2-D float with NaN", np.array([[1.5, 2], [3, np.nan]]), values([["1.5", "2"], ["3", "NA"]])),
    ("3-D: columns are the product of the other dimensions",
     np.arange(8, dtype=np.int32).reshape(2, 2, 2), values([["0", "1", "2", "3"], ["4", "5", "6", "7"]])),
    ("no rows", np.zeros((0, 3)), "<numpy_array></numpy_array>"),
    ("no columns", np.zeros((3, 0)), "<numpy_array></numpy_array>"),
    ("empty", np.array([]), "<numpy_array></numpy_array>"),
    ("Fortran-ordered", _fortran(), values([["0", "1", "2"], ["3", "4", "5"]])),
    ("sliced", np.arange(12, dtype=np.int64).reshape(3, 4)[::2, 1::2], values([["1", "3"], ["9", "11"]])),
    ("reversed", np.array([1.0, 2.0])[::-1], values([["2"], ["1"]])),
    ("big-endian", np.array([1.5, -2], dtype=">f8"), values([["1.5"], ["-2"]])),
    ("bool", np.array([True, False]), values([["TRUE"], ["FALSE"]])),
    ("int32 extremes", np.array([-2**31, 2**31 - 1], dtype=np.int32), values([["-2147483648"], ["2147483647"]])),
    ("uint32 past the int32 range", np.array([0, 2**32 - 1], dtype=np.uint32), values([["0"], ["4294967295"]])),
    ("uint64 past the int64 range", np.array([2**63 - 1, 2**63, 2**64 - 1], dtype=np.uint64),
     values([["9223372036854775807"], ["9223372036854775808"], ["18446744073709551615"]])),
    ("complex with NaN", np.array([1 + 2j, complex(np.nan, 1)]), values([["1+2i"], ["NA"]])),
    # pandas hands the elements to str as Python floats
    ("float32: str texts", np.array([1.5, np.nan, 0.1], dtype=np.float32),
     values([["1.5"], ["nan"], ["0.10000000149011612"]])),
    ("float32 matrix, row-major", np.array([[1, 2], [3, np.inf]], dtype=np.float32),
     values([["1.0", "2.0"], ["3.0", "inf"]])),
    ("Fortran-ordered int16 matrix", np.asfortranarray(np.array([[1, 2], [3, 4]], dtype=np.int16)),
     values([["1", "2"], ["3", "4"]])),
    ("0-D float32", np.array(2.5, dtype=np.float32), values([["2.5"]])),
    ("unicode", np.array(["a<", "b"]), values([["a&lt;"], ["b"]])),
    ("byte strings", np.array([b"x"]), values([["b&apos;x&apos;"]])),
    ("dates", np.array(["2020-01-02"], dtype="datetime64[D]"), values([["2020-01-02 00:00:00"]])),
    ("objects", np.array([True, 7, 2.5, None, Plain(), float("nan"), "s", b"", 2**63 - 1, 1j], dtype=object),
     values([["TRUE"], ["7"], ["2.5"], ["NA"], ["Plain&lt;&amp;&gt;"], ["NA"], ["s"], ["00"],
             ["9223372036854775807"], ["0+1i"]])),
    ("records", np.array([(1, 2.5), (3, np.nan)], dtype=[("a", "i4"), ("b.c", "f8")]),
     matrix("numpy_array", [[("a", "1"), ("bc", "2.5")], [("a", "3"), ("bc", "NA")]])),
    ("records, 2-D: one row per element", np.array([[(1,), (2,)]], dtype=[("x", "i8")]),
     matrix("numpy_array", [[("x", "1")], [("x", "2")]])),
    ("0-D record", np.array((1, b"z"), dtype=[("a", "i8"), ("s", "S1")]),
     matrix("numpy_array", [[("a", "1"), ("s", "b&apos;z&apos;")]])),
    ("packed record fields", np.array([(1, 2.5)], dtype=np.dtype([("a", "i1"), ("b", "f8")], align=False)),
     matrix("numpy_array", [[("a", "1"), ("b", "2.5")]])),
    ("record field holding a sub-array", np.array([(1, [1, 2])], dtype=[("a", "i8"), ("v", "i8", (2,))]),
     matrix("numpy_array", [[("a", "1"), ("v", "[1 2]")]])),
]


@pytest.mark.parametrize("what, value, body", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_arrays(what, value, body):
    assert trevail.PyToXML(value) == root(body)


class Sub(np.ndarray):
    pass


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
def test_array_subclasses():
    m = np.array([[1, 2]]).view(Sub)
    assert trevail.PyToXML({"m": m}) == root(
        "<dict><item><key>m</key>" + values([["1", "2"]], "value") + "</item></dict>")
    # a subclass whose ravel keeps two dimensions
    assert trevail.PyToXML(np.matrix([[1, 2], [3, 4]])) == root(values([["1", "2"], ["3", "4"]]))
    assert trevail.PyToXML(np.matrix([[1, 2]], dtype=np.float32)) == root(values([["1.0", "2.0"]]))


FRAMES = [
    ("RangeIndex: no row labels", pd.DataFrame({"a": [1, 2], "b": ["x", None]}),
     frame(["a", "b"], [["1", "x"], ["2", "NA"]])),
    ("index labels", pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}, index=["r1", "r.2"]),
     frame(["a", "b"], [["1", "x"], ["2", "y"]], ["r1", "r2"])),
    ("integer index that is not a range", pd.DataFrame({"a": [1.5]}, index=[7]),
     frame(["a"], [["1.5"]], ["7"])),
    ("column names through the name filter", pd.DataFrame({"Sepal.Length": [5.1], 0: [1]}),
     frame(["SepalLength", "0"], [["5.1", "1"]])),
    ("non-ASCII names and labels lose those characters",
     pd.DataFrame({"na\u00efve": ["\u00e9t\u00e9"], "\u00e9": [1]}, index=["\u00fcber"]),
     frame(["nave", ""], [["\u00e9t\u00e9", "1"]], ["ber"])),
    ("no rows", pd.DataFrame({"a": []}), "<pandas_dataFrame></pandas_dataFrame>"),
    ("no columns", pd.DataFrame(index=[1, 2]), "<pandas_dataFrame></pandas_dataFrame>"),
    ("float32 and int8 columns converted", pd.DataFrame({"f": np.array([0.1, np.nan], np.float32),
                                                         "i": np.array([1, -2], np.int8)}),
     frame(["f", "i"], [["0.10000000149011612", "1"], ["nan", "-2"]])),
    ("object cells", pd.DataFrame({"o": np.array([True, 7, 2.5, None], dtype=object)}),
     frame(["o"], [["TRUE"], ["7"], ["2.5"], ["NA"]])),
    ("duplicate labels: one column each", pd.DataFrame([[1, 2.5]], columns=["a", "a"]),
     frame(["a", "a"], [["1", "2.5"]])),
    ("extension columns", pd.DataFrame({"c": pd.Categorical(["x", None]),
                                        "n": pd.array([1, None], dtype="Int64"),
                                        "s": pd.array(["p", None], dtype="string")}),
     frame(["c", "n", "s"], [["x", "1", "p"], ["NA", "NA", "NA"]])),
    ("uint64 column", pd.DataFrame({"u": np.array([2**64 - 1], np.uint64)}),
     frame(["u"], [["18446744073709551615"]])),
    ("frame subclass", type("Sub", (pd.DataFrame,), {})({"a": [1]}), frame(["a"], [["1"]])),
]


@pytest.mark.parametrize("what, value, body", FRAMES, ids=[f[0] for f in FRAMES])
def test_frames(what, value, body):
    assert trevail.PyToXML(value) == root(body)


def test_image_results():
    png = [b"\x89PNG\r\n", b"ab"]
    img = '<image><img src="data:image/pngbase64"><![CDATA[%s]]></img></image>'
    assert trevail.PyToXML(_DataImage(1, png, ["t1", "t2"])) == root(
        "<Py-data><int>1</int></Py-data><images>" + img % "iVBORw0K" + img % "YWI=" + "</images>")
    assert trevail.PyToXML(_DataImage(1, [], [])) == root(
        "<Py-data><int>1</int></Py-data><images></images>")
    df = pd.DataFrame({"a": [1]})
    assert trevail.PyToXML(_DataImage(df, (b"",), None)) == root(
        "<Py-data>" + frame(["a"], [["1"]]) + "</Py-data><images>" + img % "00" + "</images>")
    # only the type's name counts: an image result nested in a list is just an object
    assert trevail.PyToXML([_DataImage(1, [], [])]).startswith("<root><list><item>&lt;")


def test_caller_objects_stay_untouched():
    marker = Plain()
    arr = np.array([True, marker, 2.5, None], dtype=object)
    df = pd.DataFrame({"o": arr.copy(), "b": np.array([False, True, True, False], dtype=object)})
    before = (list(arr), [list(df[c]) for c in df])
    trevail.PyToXML(arr)
    trevail.PyToXML(df)
    trevail.PyToXML([arr, {"x": df}])
    assert all(a is b for a, b in zip(arr, before[0]))
    assert [list(df[c]) for c in df] == before[1]
    assert df["b"].map(type).tolist() == [bool] * 4


def test_convert_to_str_keeps_its_form():
    out = trevail.convertToStr(np.array([1.5, np.nan], dtype=np.float32))
    assert isinstance(out, np.ndarray) and out.dtype == object and list(out) == ["1.5", "nan"]
    with pytest.raises(ValueError):  # a Series is one-dimensional
        trevail.convertToStr(np.zeros((2, 2), dtype=np.float32))


def test_module_attributes():
    import inspect
    assert str(inspect.signature(trevail.PyToXML)) == "(data)"
    assert str(inspect.signature(trevail.convertToStr)) == "(array)"
    trevail.PyToXML(1)
    assert trevail.nppd_module is None


# ---------------------------------------------------------------- random documents, parsed back

def _cells(doc, name):
    rows = ET.fromstring(doc).find(name).findall("ROW-" + name)
    return [[(c.tag, c.text or "") for c in row] for row in rows]


def _text(v):
    """The expected text of one float or int cell."""
    if isinstance(v, float):
        return "NA" if math.isnan(v) else "0" if v == 0 else "%.15g" % v
    return str(v)


@pytest.mark.parametrize("seed", range(6))
def test_random_frames_and_arrays_parse_back(seed):
    rng = np.random.default_rng(seed)
    nrow, ncol = int(rng.integers(1, 40)), int(rng.integers(1, 8))
    cols = {}
    for j in range(ncol):
        kind = rng.integers(0, 4)
        if kind == 0:
            v = rng.normal(size=nrow) * 10.0 ** rng.integers(-300, 300)
            v[rng.random(nrow) < 0.2] = np.nan
        elif kind == 1:
            v = rng.integers(-2**63, 2**63 - 1, size=nrow, dtype=np.int64, endpoint=True)
        elif kind == 2:
            v = rng.integers(-2**31, 2**31 - 1, size=nrow, dtype=np.int32, endpoint=True)
        else:
            v = rng.choice(np.array([0, 1, 2**32 - 1], np.uint32), size=nrow)
        cols["c%d_%s" % (j, "xyz"[j % 3])] = v
    df = pd.DataFrame(cols)
    cells = _cells(trevail.PyToXML(df), "pandas_dataFrame")
    assert len(cells) == nrow
    for i in range(nrow):
        assert [tag for tag, _ in cells[i]] == list(cols)
        assert [text for _, text in cells[i]] == [_text(cols[c][i].item()) for c in cols]

    mat = rng.normal(size=(nrow, ncol))
    mat[rng.random(mat.shape) < 0.1] = np.nan
    cells = _cells(trevail.PyToXML(mat[:, ::-1].T), "numpy_array")  # a non-contiguous view
    want = mat[:, ::-1].T
    assert [[text for _, text in row] for row in cells] == [[_text(x) for x in row] for row in want.tolist()]


def test_unsigned_extremes_parse_back_exactly():
    a = np.array([[0, 2**63 - 1], [2**63, 2**64 - 1]], dtype=np.uint64)
    b = np.array([[0, 2**31], [2**32 - 1, 1]], dtype=np.uint32)
    for arr in (a, b):
        cells = _cells(trevail.PyToXML(arr), "numpy_array")
        assert [[int(t) for _, t in row] for row in cells] == arr.tolist()


# ---------------------------------------------------------------- failures

class Boom(Exception):
    pass


class BadStr:
    def __str__(self):
        raise Boom("str")

    def __repr__(self):
        raise Boom("repr")


class BadKey:
    def __str__(self):
        raise Boom("key")


FAILURES = [
    ("repr of a value", BadStr(), Boom),
    ("repr inside a list", [1, [BadStr()]], Boom),
    ("str of an object cell", np.array([1, BadStr()], dtype=object), Boom),
    ("str of an object cell in a frame", pd.DataFrame({"a": [1, 2], "o": [3, BadStr()]}), Boom),
    ("str of a dict key", {BadKey(): 1}, Boom),
    ("int past 64 bits", 2**63, OverflowError),
    ("negative int past 64 bits", [-2**63 - 1], OverflowError),
    ("int cell past 64 bits", np.array([1, 2**64], dtype=object), OverflowError),
    ("image result without dat", type("_DataImage", (), {"img": []})(), AttributeError),
    ("image result without img", type("_DataImage", (), {"dat": 1})(), AttributeError),
    ("image that is not bytes", _DataImage(1, [b"ok", "png"], None), TypeError),
    ("img that has no length", _DataImage(1, 5, None), TypeError),
    ("a list that holds itself", None, RecursionError),
]


@pytest.mark.parametrize("what, value, error", FAILURES, ids=[f[0] for f in FAILURES])
def test_python_errors_pass_through(what, value, error):
    if value is None:
        value = [1]
        value.append(value)
    with pytest.raises(error):
        trevail.PyToXML(value)
    assert trevail.PyToXML(1) == root("<int>1</int>")  # the module goes on working


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_failures_leak_nothing():
    big = np.arange(60_000, dtype=np.float64)  # documents of megabytes
    marker = Plain()
    cells = np.array([1.5] * (len(big) - 1) + [BadStr()], dtype=object)
    cases = [[big, marker, BadStr()], [big, {"k": marker}, 2**64],
             pd.DataFrame({"a": big, "o": cells})]  # the last cell raises
    refs = sys.getrefcount(marker)
    for value in cases:  # warm up
        with pytest.raises((Boom, OverflowError)):
            trevail.PyToXML(value)
    gc.collect()
    start = _rss()
    for _ in range(20):
        for value in cases:
            with pytest.raises((Boom, OverflowError)):
                trevail.PyToXML(value)
    gc.collect()
    grown = _rss() - start
    assert grown < 40 * 2**20, grown  # a buffer leaked per call would add up to hundreds of MB
    assert sys.getrefcount(marker) == refs


def _run(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_numpy_interface_failure_then_retry():
    run = _run("""
        import sys
        from vek.embed import trevail
        names = ["numpy._core._multiarray_umath", "numpy.core._multiarray_umath"]
        saved = {n: sys.modules.get(n) for n in names}
        for n in names:
            sys.modules[n] = None
        try:
            trevail.PyToXML(1)
        except ImportError as e:
            print("error:", type(e).__name__, e)
        print("marker:", hasattr(trevail, "nppd_module"))
        for n, m in saved.items():
            if m is None:
                del sys.modules[n]
            else:
                sys.modules[n] = m
        print("retry:", trevail.PyToXML([1.5]), trevail.nppd_module)
        """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "error: ImportError numpy.core.multiarray failed to import",
        "marker: False",
        "retry: <root><list><item>1.5</item></list></root> None"]
    assert "ModuleNotFoundError" in run.stderr  # the cause, printed


def test_numpy_interface_is_loaded_on_the_first_call():
    run = _run("""
        from vek.embed import trevail
        print(hasattr(trevail, "nppd_module"))
        trevail.PyToXML(None)
        print(trevail.nppd_module)
        """)
    assert run.stdout.split() == ["False", "None"], run.stderr


# ---------------------------------------------------------------- the library beside the module

def test_module_loads_the_writer_beside_it():
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    run = _run("""
        import os
        from vek.embed import trevail
        print(os.path.dirname(trevail.__file__))
        with open("/proc/self/maps") as f:
            print(sorted({l.split()[-1] for l in f if "faxlet" in l}))
        print(trevail.PyToXML({"a": 1}))
        """, env)
    assert run.returncode == 0, run.stderr
    here, loaded, text = run.stdout.splitlines()
    assert eval(loaded) == [os.path.join(here, "libfaxlet.so")]
    assert text == root("<dict><item><key>a</key><value>1</value></item></dict>")


def test_writer_exports_only_its_interface():
    lib = os.path.join(os.path.dirname(trevail.__file__), "libfaxlet.so")
    try:
        nm = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True)
        needed = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("binutils are not installed")
    names = sorted(line.split()[-1] for line in nm.stdout.splitlines() if line.strip())
    assert names == sorted(["genZVXMLCtx", "zvWriteToXMLBufferByLength", "zvWriteToXMLBuffer",
                            "zvWriteAsXMLName", "zvWriteXMLTag", "zvWriteAsXMLValue",
                            "zvWriteMatrixAsXML", "zvWriteImgsAsXML", "zverBase64Tab"])
    libs = sorted(line.split("[")[1].rstrip("]") for line in needed.stdout.splitlines() if "NEEDED" in line)
    assert libs == ["libc.so.6", "libm.so.6"]


# ---------------------------------------------------------------- the server's embedded Python

PROBE = '''
import pandas as pd
from vek.embed import trevail

class _DataImage:
    def __init__(self, dat, img, title):
        self.dat, self.img, self.title = dat, img, title

df = pd.DataFrame({"a": [1, 2], "b.c": [0.5, None], "s": ["x<", None]}, index=["r1", "r2"])
return [trevail.PyToXML(df), trevail.PyToXML(_DataImage({"n": 1.5}, [b"\\x89PNG", b""], ["t"]))]
'''


def test_server_engine_loads_the_bridge(tarvex_admin):
    with tarvex_admin.cursor() as cur:
        cur.execute("CREATE FUNCTION pg_temp.vek_xml_probe() RETURNS text[] LANGUAGE plpython3u AS $py$"
                    + PROBE + "$py$")
        cur.execute("SELECT pg_temp.vek_xml_probe()")
        server = cur.fetchone()[0]
    df = pd.DataFrame({"a": [1, 2], "b.c": [0.5, None], "s": ["x<", None]}, index=["r1", "r2"])
    client = [trevail.PyToXML(df), trevail.PyToXML(_DataImage({"n": 1.5}, [b"\x89PNG", b""], ["t"]))]
    assert server == client
    assert client[0] == root(frame(["a", "bc", "s"], [["1", "0.5", "x&lt;"], ["2", "NA", "NA"]], ["r1", "r2"]))
