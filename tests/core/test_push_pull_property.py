"""push then pull, over generated frames: the pulled frame is the pushed one as the README
says a pull gives it back (its rules are written once, in ``expected``).

Frames hold numbers (NaN, infinities, -0.0, the least subnormal, 1e300, whole numbers past
2**53 and at the ends of 64 bits), booleans, text (empty, unicode, quotes, None), date-times
(with NaT) and bytes, in 0 to 15 rows with repeated rows, pushed with both numeric types.

VEK_PROPERTY_EXAMPLES sets the number of examples (60 by default)."""
import datetime
import decimal
import math
import os

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import cx_Tarvex

from _column_tables import mt  # noqa: F401  (a fixture)

EXAMPLES = int(os.environ.get("VEK_PROPERTY_EXAMPLES", "60"))
SETTINGS = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow, HealthCheck.data_too_large])

FLOATS = st.one_of(
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, -5e-324, 1e300,
                     -1e300, 0.1, 2.0 ** 53 + 2, -(2.0 ** 63), 1.5]),
    st.floats(allow_nan=False, allow_infinity=False, width=64))
INTS = st.one_of(st.sampled_from([0, -1, 2 ** 63 - 1, -(2 ** 63), 2 ** 53 + 1]),
                 st.integers(-(2 ** 63), 2 ** 63 - 1))
TEXTS = st.one_of(st.none(), st.sampled_from(["", "it's", '"q"', "ü\tx", "None", "nan"]),
                  st.text(st.characters(exclude_categories=["Cs"], exclude_characters="\x00"),
                          max_size=8))
DATES = st.one_of(st.none(), st.datetimes(datetime.datetime(1900, 1, 1),
                                          datetime.datetime(2100, 12, 31)))
BYTES = st.one_of(st.none(), st.binary(max_size=8))
KINDS = {"float": FLOATS, "int": INTS, "bool": st.booleans(), "text": TEXTS, "date": DATES,
         "bytes": BYTES}


def frame_of(kinds, rows):
    """The pandas frame of ``rows`` whose columns hold values of ``kinds``, with a key
    column "K" that numbers the rows."""
    data = {"K": np.arange(len(rows), dtype=np.int64)}
    for j, k in enumerate(kinds):
        values = [r[j] for r in rows]
        name = "C%d" % j
        if k in ("float", "int", "bool"):
            data[name] = np.array(values, dtype={"float": np.float64, "int": np.int64,
                                                 "bool": bool}[k])
        elif k == "date":
            data[name] = pd.Series(pd.to_datetime(values), dtype="datetime64[ns]")
        else:
            data[name] = pd.Series(values, dtype=object)
    return kinds, pd.DataFrame(data)


@st.composite
def frames(draw):
    kinds = draw(st.lists(st.sampled_from(sorted(KINDS)), min_size=1, max_size=4))
    n = draw(st.integers(0, 15))
    rows = [[draw(KINDS[k]) for k in kinds] for _ in range(draw(st.integers(0, n)))]
    # repeated rows
    rows = (rows * (1 + n // max(len(rows), 1)))[:n] if rows else rows
    return frame_of(kinds, rows)


# --- the README's rules ---------------------------------------------------------------------

def number(v):
    """What a NUMBER holds of a Python number: an int as it is, a float as the decimal of its
    shortest text (repr)."""
    return decimal.Decimal(int(v) if isinstance(v, int) else repr(v))


def whole64(d):
    return d == d.to_integral_value() and -(2 ** 63) <= d < 2 ** 63


def expected_column(kind, values, qzrnumber):
    """(dtype, values) of a pulled column of ``kind`` pushed from ``values``."""
    if not values:
        return "object", []
    if kind in ("float", "int", "bool"):
        if not qzrnumber:
            # BINARY_DOUBLE holds every double as it is, NaN a value
            return "float64", [float(v) for v in values]
        # NUMBER: no NaN (missing), no negative zero; whole numbers within 64 bits are ints
        nums = [None if isinstance(v, float) and math.isnan(v) else abs(number(v)) if v == 0
                else number(v) for v in values]
        present = [v for v in nums if v is not None]
        if not present:
            return "object", [None] * len(values)
        if len(present) == len(nums) and all(whole64(v) for v in present):
            return "int64", [int(v) for v in present]
        return "float64", [math.nan if v is None else float(v) for v in nums]
    if kind == "date":
        stamps = [None if pd.isna(v) else pd.Timestamp(v) for v in values]
        if all(v is None for v in stamps):
            return "object", [None] * len(values)
        return "datetime64[ns]", [pd.NaT if v is None else v for v in stamps]
    # text and bytes (BLOB: the content its handle reads)
    return "object", list(values)


def expected(kinds, frame, qzrnumber):
    """The pulled frame's {column: (dtype, values)}, or the exception push raises."""
    out = {"K": expected_column("int", frame["K"].tolist(), qzrnumber)}
    for j, kind in enumerate(kinds):
        values = frame["C%d" % j].tolist()
        if kind in ("text", "bytes") and values and all(v is None for v in values):
            return ValueError      # no value tells the column's type
        if kind == "float" and qzrnumber and any(math.isinf(v) for v in values):
            return cx_Tarvex.DataError      # NUMBER holds no infinity
        out["C%d" % j] = expected_column(kind, values, qzrnumber)
    return out


def same(a, b):
    """Equal values, NaN equal to NaN, -0.0 told from 0.0, None from NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                     math.copysign(1, b))
    if a is pd.NaT or b is pd.NaT:
        return a is b
    return type(a) is type(b) and a == b


def pulled(frame):
    got = {}
    for c in frame.columns:
        values = [v.read() if isinstance(v, cx_Tarvex.LOB) else v for v in frame[c].tolist()]
        got[c] = (str(frame[c].dtype), values)
    return got


@SETTINGS
@given(case=frames(), qzrnumber=st.booleans())
# shrunk failures: whole floats beyond 2**53 in a NUMBER (the decimal of their shortest text),
# a LOB and a pull of no rows (as pandas reads the fetched values)
@example(case=frame_of(["float"], [[3.3007556129887312e16]]), qzrnumber=True)
@example(case=frame_of(["float"], [[-(2.0 ** 63)]]), qzrnumber=True)
@example(case=frame_of(["bytes"], [[b""]]), qzrnumber=False)
@example(case=frame_of(["float"], []), qzrnumber=False)
@example(case=frame_of(["float", "date"], [[math.nan, None], [math.nan, None]]),
         qzrnumber=True)
def test_push_then_pull_gives_the_frame_back(mt, case, qzrnumber):
    kinds, frame = case
    want = expected(kinds, frame, qzrnumber)
    if isinstance(want, type):
        with pytest.raises(want):
            mt.push(frame, qzrnumber=qzrnumber)
        return
    got = pulled(mt.push(frame, qzrnumber=qzrnumber).sort_values("K").pull())
    assert list(got) == list(want)
    for c in want:
        assert got[c][0] == want[c][0], (c, got[c], want[c])
        assert len(got[c][1]) == len(want[c][1]) and \
            all(same(a, b) for a, b in zip(got[c][1], want[c][1])), (c, got[c], want[c])
