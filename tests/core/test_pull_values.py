"""What a frame pull gives, value by value: Python types, pandas dtypes and the exact
values of every column type, and the same frame as the driver's rows give it."""
import datetime
from decimal import Decimal

import pandas as pd

from _column_tables import mt, table  # noqa: F401  (mt is a fixture)

D = Decimal
TINY = D("1e-400")          # a fraction whose float is 0.0 (-0.0 when negative)


def snapshot(frame):
    """{column: (dtype, [repr of every value])}: tells 0.0 from -0.0, NaN from None, an int
    from a float or a numpy scalar, a LOB from its content."""
    return {c: (str(frame[c].dtype), [repr(v) for v in frame[c].tolist()])
            for c in frame.columns}


COLUMNS = ("K number, NI number, NW number, NB number, NF number, NS number(10, 2), "
           "NX number, NH number, D binary_double, DF binary_float, DN binary_double, "
           "S varchar2(10), C char(3), R raw(10), BL blob, CL clob, DT date, TS timestamp, "
           "B boolean, BB boolean, DD date")

ROWS = [
    (1, 2 ** 63 - 1, 1, 2 ** 63, D("0.1"), D("1"), None, D("3.00"), float("nan"), 0.1, 1.5,
     "", "a", b"\x00\x01", b"blob", "clob", datetime.datetime(2020, 1, 2, 3, 4, 5),
     datetime.datetime(2020, 1, 2, 3, 4, 5, 678901), True, True,
     datetime.datetime(2021, 3, 4, 5, 6, 7)),
    (2, -(2 ** 63), None, 5, D("0.30000000000000004"), D("2.5"), None, D("-7.0"),
     float("inf"), None, -0.0, None, "bcd", None, None, None, None, None, None, False, None),
    (3, 2 ** 53 + 1, 2 ** 53 + 1, D("1e300"), D("1e-300"), None, None, 2 ** 53 + 1,
     float("-inf"), 3.25, 1e-300, "ü\tx", None, b"", b"", "", None,
     datetime.datetime(1969, 12, 31, 23, 59, 59), False, True, datetime.datetime(1970, 1, 1)),
    (4, 0, 0, -1, D("2.0000000000000000001"), D("-0.01"), None, 0, -0.0, -2.0, 1e300,
     "x" * 10, "  e", b"\xff" * 10, b"\xff" * 3, "ü" * 5, datetime.datetime(2000, 2, 29),
     None, None, False, datetime.datetime(2262, 4, 11)),
    (5, -1, -5, -(2 ** 63) - 1, TINY, D("0"), None, D("12345678901234567"), None, 5e-324,
     -5e-324, "None", "x", b"a", None, None, datetime.datetime(1, 1, 1),
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), True, True, None),
    (6, 12, 7, 9, -TINY, D("99999999.99"), None, 8, 2.0, 0.0, 0.0, "nan", "", b"b", b"c",
     "d", datetime.datetime(2020, 1, 2), datetime.datetime(2020, 1, 2), None, False,
     datetime.datetime(1677, 9, 22)),
]

# what a pull of ROWS gives (recorded from the row-by-row fetch and pandas'
# DataFrame.from_records): dtype and repr of every value
EXPECTED = {
    "B": ("object", ['True', 'None', 'False', 'None', 'True', 'None']),
    "BB": ("bool", ['True', 'False', 'True', 'False', 'True', 'False']),
    "BL": ("object", [
        '<cx_Tarvex.LOB BLOB of size 4>', 'None', '<cx_Tarvex.LOB BLOB of size 0>',
        '<cx_Tarvex.LOB BLOB of size 3>', 'None', '<cx_Tarvex.LOB BLOB of size 1>']),
    "C": ("object", ["'a  '", "'bcd'", 'None', "'  e'", "'x  '", "'   '"]),
    "CL": ("object", [
        '<cx_Tarvex.LOB CLOB of size 4>', 'None', '<cx_Tarvex.LOB CLOB of size 0>',
        '<cx_Tarvex.LOB CLOB of size 5>', 'None', '<cx_Tarvex.LOB CLOB of size 1>']),
    "D": ("float64", ['nan', 'inf', '-inf', '-0.0', 'nan', '2.0']),
    "DD": ("datetime64[ns]", [
        "Timestamp('2021-03-04 05:06:07')", 'NaT', "Timestamp('1970-01-01 00:00:00')",
        "Timestamp('2262-04-11 00:00:00')", 'NaT', "Timestamp('1677-09-22 00:00:00')"]),
    "DF": ("float64", ['0.1', 'nan', '3.25', '-2.0', '5e-324', '0.0']),
    "DN": ("float64", ['1.5', '-0.0', '1e-300', '1e+300', '-5e-324', '0.0']),
    "DT": ("object", [
        'datetime.datetime(2020, 1, 2, 3, 4, 5)', 'None', 'None',
        'datetime.datetime(2000, 2, 29, 0, 0)', 'datetime.datetime(1, 1, 1, 0, 0)',
        'datetime.datetime(2020, 1, 2, 0, 0)']),
    "K": ("int64", ['1', '2', '3', '4', '5', '6']),
    "NB": ("float64", [
        '9.223372036854776e+18', '5.0', '1e+300', '-1.0', '-9.223372036854776e+18', '9.0']),
    "NF": ("float64", ['0.1', '0.30000000000000004', '1e-300', '2.0', '0.0', '-0.0']),
    "NH": ("int64", ['3', '-7', '9007199254740993', '0', '12345678901234567', '8']),
    "NI": ("int64", [
        '9223372036854775807', '-9223372036854775808', '9007199254740993', '0', '-1', '12']),
    "NS": ("float64", ['1.0', '2.5', 'nan', '-0.01', '0.0', '99999999.99']),
    "NW": ("float64", ['1.0', 'nan', '9007199254740992.0', '0.0', '-5.0', '7.0']),
    "NX": ("object", ['None', 'None', 'None', 'None', 'None', 'None']),
    "R": ("object", [
        "b'\\x00\\x01'", 'None', "b''", "b'\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff'",
        "b'a'", "b'b'"]),
    "S": ("object", ["''", 'None', "'ü\\tx'", "'xxxxxxxxxx'", "'None'", "'nan'"]),
    "TS": ("object", [
        'datetime.datetime(2020, 1, 2, 3, 4, 5, 678901)', 'None',
        'datetime.datetime(1969, 12, 31, 23, 59, 59)', 'None',
        'datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)',
        'datetime.datetime(2020, 1, 2, 0, 0)']),
}


def test_a_pull_keeps_every_type_and_value(mt):
    got = table(mt, "T", COLUMNS, ROWS).sort_values("K").pull()
    assert list(got.columns) == [c.split()[0] for c in COLUMNS.replace("(10, 2)", "").split(", ")]
    assert got.index.equals(pd.RangeIndex(6))
    assert snapshot(got) == EXPECTED
    lobs = got[["BL", "CL"]].map(lambda v: v if v is None else v.read())
    assert lobs["BL"].tolist() == [b"blob", None, b"", b"\xff" * 3, None, b"c"]
    assert lobs["CL"].tolist() == ["clob", None, "", "ü" * 5, None, "d"]


def test_pulls_without_rows_and_with_repeated_names(mt):
    frame = table(mt, "T", "A number, B varchar2(5), C binary_double", [(1, "x", 0.5)])
    empty = frame[frame["A"] > 1].pull()
    assert list(empty.columns) == ["A", "B", "C"] and len(empty) == 0
    assert [str(t) for t in empty.dtypes] == ["object"] * 3
    twice = frame[["A", "B", "A", "C"]].pull()
    assert list(twice.columns) == ["A", "B", "A", "C"]
    assert [str(t) for t in twice.dtypes] == ["int64", "object", "int64", "float64"]
    assert twice.values.tolist() == [[1, "x", 1, 0.5]]
