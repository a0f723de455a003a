"""A table made by `create` from local data holds what the same rows inserted one at a
time hold: every number with its digits and scale (huge, tiny, negative zero, whole floats,
ints beyond 53 bits), NULL for every missing value (None, NaN, NA, NaT), text with the
characters the COPY text escapes, date-times; over a batch of several parts."""
import datetime
import random
import struct

import numpy as np
import pandas as pd
import pytest

from _column_tables import mt  # noqa: F401  (a fixture)

# more rows than a COPY of one part takes: the batch goes in several parts
N = 1700

FLOATS = [0.1 + 0.2, 1e300, -1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
          -0.0, 0.0, 1.0, -3.0, 1e16, 1e15, 1e-5, 1e-7, 1.5e-300, 123456789012345.6,
          9007199254740993.0, 1e22, 0.0001, 12.0]
TEXTS = ["plain", "tab\there", "new\nline", "back\\slash", "\\N", "crlf\r\n", "ünï©ødé 中文",
         "it's", "x" * 300]


def _floats(rnd, n):
    out = list(FLOATS)
    while len(out) < n:
        f = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
        if f == f and abs(f) != float("inf"):
            out.append(f)
        out.append(rnd.random() * 10.0 ** rnd.randint(-20, 20))
    return out[:n]


def _frame():
    rnd = random.Random(11)
    floats = _floats(rnd, N)
    return pd.DataFrame({
        "ID": np.arange(N),
        "I": [rnd.randint(-2 ** 62, 2 ** 62) if i % 3 else i for i in range(N)],
        "F": floats,
        # missing floats: NaN
        "G": [np.nan if i % 7 == 0 else floats[-i] for i in range(N)],
        "S": pd.Series([None if i % 5 == 0 else np.nan if i % 5 == 1 else TEXTS[i % len(TEXTS)]
                        for i in range(N)], dtype=object),
        "C": pd.Series([pd.NA if i % 4 == 0 else "c%d" % (i % 9) for i in range(N)],
                       dtype="string"),
        "D": pd.Series([pd.NaT if i % 6 == 0 else
                        datetime.datetime(2000, 1, 1) + datetime.timedelta(seconds=977 * i,
                                                                           microseconds=i)
                        for i in range(N)]),
        "B": [bool(i % 2) for i in range(N)],
        "W": [float(i % 13) for i in range(N)],
    })


def _as_rows(frame):
    """The frame's rows as plain values, None for every missing one."""
    out = []
    for row in frame.astype(object).itertuples(index=False):
        out.append(tuple(None if v is None or v is pd.NA or v is pd.NaT
                         or (isinstance(v, float) and v != v)
                         else v.to_pydatetime() if isinstance(v, pd.Timestamp)
                         else int(v) if isinstance(v, (bool, np.bool_)) else v for v in row))
    return out


@pytest.mark.parametrize("shape", ["frame", "rows"])
def test_create_stores_what_single_inserts_store(mt, tarvex_admin, tarvex_user,  # noqa: F811
                                                 shape):
    frame = _frame()
    rows = _as_rows(frame)
    names = list(frame.columns)
    x = frame if shape == "frame" else rows
    random.seed(3)
    # (a list's date-times have no default type)
    mt.create(x, "T_MADE", dbtypes=None if shape == "frame" else {"COL7": "TIMESTAMP"})
    cols = [c for (c,) in tarvex_admin.execute(
        "select attname from pg_attribute where attrelid = %s::regclass and attnum > 0 "
        "and not attisdropped order by attnum", ('"%s"."T_MADE"' % tarvex_user["user"],))]
    cur = mt.cursor()
    try:
        cur.execute('create table "T_ONE" as select * from "T_MADE" where 1 = 0')
        binds = ", ".join(":%d" % (i + 1) for i in range(len(cols)))
        for r in rows:
            cur.execute('insert into "T_ONE" values (%s)' % binds, list(r))
        mt.commit()
    finally:
        cur.close()
    schema = tarvex_user["user"]
    order = cols[0]

    def stored(table):
        return tarvex_admin.execute('select %s from "%s"."%s" order by "%s"' % (
            ", ".join('"%s"::text' % c for c in cols), schema, table, order)).fetchall()

    got, want = stored("T_MADE"), stored("T_ONE")
    assert len(got) == N
    assert got == want
    # and the values are the frame's: every float as itself, NULL where one was missing
    fcol = cols[names.index("F")]
    floats = [float(v) for (v,) in tarvex_admin.execute('select "%s"::float8 from "%s"."T_MADE" '
                                                        'order by "%s"' % (fcol, schema, order))]
    assert floats == [f + 0.0 for f in frame["F"]]
    nulls = tarvex_admin.execute(
        'select count(*) filter (where "%s" is null), count(*) filter (where "%s" is null), '
        'count(*) filter (where "%s" is null), count(*) filter (where "%s" is null) '
        'from "%s"."T_MADE"' % (cols[names.index("G")], cols[names.index("S")],
                                cols[names.index("C")], cols[names.index("D")],
                                schema)).fetchone()
    assert nulls == (sum(v != v for v in frame["G"]), frame["S"].isna().sum(),
                     frame["C"].isna().sum(), frame["D"].isna().sum())
