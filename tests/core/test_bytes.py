"""Binary columns: RAW and BLOB conversions, byte lengths, pulls as bytes."""
import pytest

from _column_tables import mt, table  # noqa: F401  (mt is a fixture)

N = None
ROWS = [(b"\x00\x01", b"first blob"), (N, N), (b"\xff" * 3, b""), (b"abc", b"\x00" * 5000)]


def bytes_class():
    from vek.core.bytes import Bytes
    return Bytes


@pytest.fixture
def binary(mt):
    df = table(mt, "T", "R raw(16), L blob", ROWS)
    return df["R"], df["L"]


def test_frame_columns_of_binary_types_are_bytes(binary):
    raw, lob = binary
    Bytes = bytes_class()
    import vek.core
    assert vek.core.Bytes is Bytes
    assert type(raw) is Bytes and type(lob) is Bytes
    assert (raw._desc["type"], lob._desc["type"]) == (["RAW"], ["BLOB"])


def test_empty_proxies():
    Bytes = bytes_class()
    for b in (Bytes(), Bytes(None, "raw"), Bytes(other=None, dbtype="nonsense")):
        assert b._desc == {"name": [None], "type": [None]}


def test_pull_gives_bytes_and_none(binary):
    raw, lob = binary
    assert raw.pull() == [r for r, _ in ROWS]
    pulled = lob.pull()
    assert pulled == [l for _, l in ROWS]
    assert all(type(v) is bytes for v in pulled if v is not None)


def test_pull_of_no_rows(mt):
    df = table(mt, "T", "R raw(4), L blob")
    assert df["R"].pull() == [] and df["L"].pull() == []


@pytest.mark.parametrize("source, dbtype, template, newtype", [
    ("raw", "BLOB", "to_blob(%s)", "BLOB"),
    ("raw", "blob", "to_blob(%s)", "BLOB"),
    ("lob", "raw", "dbms_lob.substr(%s)", "RAW"),
    ("lob", "Raw", "dbms_lob.substr(%s)", "RAW"),
    ("raw", "raw", None, "RAW"),             # no change of type: the value is kept
    ("lob", "blob", None, "BLOB"),
])
def test_conversions(binary, source, dbtype, template, newtype):
    raw, lob = binary
    other = raw if source == "raw" else lob
    Bytes = bytes_class()
    b = Bytes(other, dbtype)
    assert type(b) is Bytes
    assert b._desc == {"name": other._desc["name"], "type": [newtype]}
    v = other._sqlValue[0]
    assert b._sqlValue == ([v] if template is None else [template % v])
    assert (b._sqlTable, b._sqlPred, b._sarnow) == (other._sqlTable, other._sqlPred, other._sarnow)
    # the converted column reads the same values
    expected = [x for x, _ in ROWS] if source == "raw" else [y for _, y in ROWS]
    assert b.pull() == expected


def test_conversion_keeps_the_filter(mt):
    df = table(mt, "T", "R raw(16), L blob", ROWS)
    long_ones = df[df["L"].len() > 3, :]
    b = bytes_class()(long_ones["R"], "blob")
    assert b._sqlPred == long_ones["R"]._sqlPred != ""
    assert b.pull() == [b"\x00\x01", b"abc"]


@pytest.mark.parametrize("other, dbtype", [
    (5, "raw"), ("raw", "raw"), (b"x", "blob"), ("number", "raw"), ("number", "bad"),
])
def test_conversion_needs_a_bytes_column(mt, other, dbtype):
    if other == "number":
        other = table(mt, "T", "A number", [(1,)])["A"]
    with pytest.raises(TypeError, match="^'other' must be a Bytes object$"):
        bytes_class()(other, dbtype)


@pytest.mark.parametrize("dbtype", [None, "varchar2", "", "clob", 1])
def test_conversion_needs_raw_or_blob(binary, dbtype):
    raw, _ = binary
    with pytest.raises(ValueError, match="^'dbtype' should be either 'blob' or 'raw'$"):
        bytes_class()(raw, dbtype)


def test_len_counts_bytes_per_row(binary):
    from vek.core.float import Float
    raw, lob = binary
    for col, fn, values in [(raw, "utl_raw.length", [r for r, _ in ROWS]),
                            (lob, "dbms_lob.getlength", [l for _, l in ROWS])]:
        n = col.len()
        assert type(n) is Float
        assert n._desc == {"name": ["L" if col is lob else "R"], "type": ["NUMBER"]}
        assert n._sqlValue == [fn + "(" + col._sqlValue[0] + ")"]
        assert n.pull() == [None if v is None else len(v) for v in values]
    assert len(raw) == len(ROWS)


def test_derived_proxies_stay_bytes(binary):
    raw, lob = binary
    Bytes = bytes_class()
    assert type(raw.dropna()) is Bytes
    assert raw.dropna().pull() == [r for r, _ in ROWS if r is not None]
    assert type(lob._new(dtype=Bytes, subQry=True)) is Bytes


@pytest.mark.parametrize("col, value, expected", [
    ("R", b"abc", [False, None, False, True]),
    ("S", b"abc", [True, None, False, False]),
])
def test_raw_compares_with_bytes_values(mt, col, value, expected):
    df = table(mt, "T", "R raw(8), S raw(8)",
               [(b"\x00", b"abc"), (N, N), (b"\x01", b"x"), (b"abc", b"y")])
    assert (df[col] == value).pull() == expected


def test_blob_refuses_comparison_order_and_description(binary):
    _, lob = binary
    message = "^Operation cannot be performed on a LOB type column.$"
    for op in (lambda: lob == b"x", lambda: lob.sort_values(), lambda: lob.describe()):
        with pytest.raises(TypeError, match=message):
            op()
    assert lob.isnull().pull() == [False, True, False, False]


def test_raw_description_and_membership(binary):
    raw, _ = binary
    d = raw.describe()
    assert (d["count"], d["unique"], d["freq"]) == (3, 3, 1)
    assert raw._contains(b"abc", (bytes,), "bytes") is True
    assert raw._contains([b"abc", b"zz"], (bytes,), "bytes") is False
