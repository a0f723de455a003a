"""Row chunks and groups of the client runner: chunk sizes, groups over one to three columns,
missing keys, runs of equal keys in sort order, keys that collide, every row in exactly one
chunk or group, and row numbers that stay the same across statements run at once."""
import threading

import numpy as np
import pandas as pd
import pytest

from _cloud import cloud, fn, mt, query  # noqa: F401  (cloud is a fixture)

row_chunking = fn("__row_chunking")
get_grouping = fn("__get_grouping")
subset_cols = fn("__get_subset_cols")


def ids(proxies, col="ID"):
    return [sorted(p.pull()[col].tolist()) for p in proxies]


@pytest.mark.parametrize("n, size, expected", [
    (10, 3, [3, 3, 3, 1]),
    (9, 3, [3, 3, 3]),
    (2, 5, [2]),
    (0, 3, [0]),          # no rows: one empty chunk
    (1, 1, [1]),
])
def test_chunk_sizes_cover_every_row_once(cloud, n, size, expected):
    x = mt.push(pd.DataFrame({"ID": np.arange(n, dtype=float), "S": ["s"] * n}),
                dbtypes=["NUMBER", "VARCHAR2(10)"])
    chunks = row_chunking(x, size)
    got = ids(chunks)
    assert [len(c) for c in got] == expected
    assert sorted(sum(got, [])) == list(range(n))
    # chunks hold the input's columns only
    assert all(c.columns == ["ID", "S"] for c in chunks)


KEYS = pd.DataFrame({
    "ID": list(range(12)),
    "A": ["x", "x", "y", "y", None, None, "x", "y", "x", "x", "y", None],
    "B": [1, 1, 1, 2, 2, 2, 1, 2, 2, 2, 1, 1],
    "C": ["p", "q", "p", "p", "p", "p", "p", "p", "p", "p", "p", "p"],
})


def grouped(x, by, order=None):
    keys, groups = get_grouping(x, by, order)
    return dict(zip(keys, ids(groups))), keys, groups


def expected_groups(by):
    out = {}
    for _, row in KEYS.iterrows():
        text = "".join(str(row[c]) for c in by)
        out.setdefault(text, []).append(row["ID"])
    return {k: sorted(v) for k, v in out.items()}


@pytest.mark.parametrize("by", [["A"], ["A", "B"], ["A", "B", "C"], ["B", "C"]])
def test_groups_without_order(cloud, by):
    x = mt.push(KEYS, dbtypes={"A": "VARCHAR2(5)"})
    got, keys, groups = grouped(x, by)
    assert got == expected_groups(by)
    assert all(g.columns == ["ID", "A", "B", "C"] for g in groups)
    # the None key is found by the NULL test and keyed with the text None
    assert any(k.startswith("None") for k in keys) == ("A" in by)


def test_colliding_key_texts_keep_every_group(cloud):
    x = mt.push(pd.DataFrame({"ID": [0, 1, 2, 3], "P": [1, 12, 1, 12], "Q": [23, 3, 23, 3]}))
    got, keys, _ = grouped(x, ["P", "Q"])
    assert sorted(keys) == ["123", "123_2"]
    assert sorted(got.values()) == [[0, 2], [1, 3]]


def test_none_and_text_none_are_two_groups(cloud):
    x = mt.push(pd.DataFrame({"ID": [0, 1, 2], "A": [None, "None", None]}),
                dbtypes=["NUMBER", "VARCHAR2(10)"])
    got, keys, _ = grouped(x, ["A"])
    # the missing key reads None, the text None is told apart by a backslash
    assert sorted(keys) == ["None", "\\None"]
    assert got == {"None": [0, 2], "\\None": [1]}


@pytest.mark.parametrize("dbtype", ["NUMBER", "BINARY_DOUBLE"])
def test_missing_numeric_key_selects_its_rows(cloud, dbtype):
    x = mt.push(pd.DataFrame({"ID": [0, 1, 2, 3], "K": [1.0, np.nan, 1.0, np.nan]}),
                dbtypes=["NUMBER", dbtype])
    got, keys, _ = grouped(x, ["K"])
    assert sorted(got.values()) == [[0, 2], [1, 3]]
    assert sorted(keys) == ["1.0", "nan"]


def test_runs_in_sort_order(cloud):
    x = mt.push(pd.DataFrame({"ID": [5, 1, 4, 2, 3, 6], "G": ["a", "a", "b", "a", "b", "a"]}))
    got, keys, groups = grouped(x, ["G"], ["ID"])
    assert keys == ["a", "b", "a_2"]
    assert [sorted(g.pull()["ID"].tolist()) for g in groups] == [[1, 2], [3, 4], [5, 6]]


def test_runs_with_two_key_columns_in_sort_order(cloud):
    x = mt.push(pd.DataFrame({"ID": [1, 2, 3, 4, 5], "A": ["a", "a", "a", "b", "a"],
                              "B": [1, 1, 2, 2, 1]}))
    got, keys, _ = grouped(x, ["A", "B"], ["ID"])
    assert keys == ["a1", "a2", "b2", "a1_2"]
    assert [got[k] for k in keys] == [[1, 2], [3], [4], [5]]


def test_subset_columns():
    class P:
        def __init__(self, values, names=None):
            self._sqlValue, self.columns = values, names
    x = P(['"A"', '"B"', '"C"'], ["A", "B", "C"])
    assert subset_cols(x, P(['"B"', '"A"'])) == ["B", "A"]
    assert subset_cols(x, P(['"Z"', '"C"'])) == ["C"]
    assert subset_cols(x, P(['"Z"'])) == []
    assert subset_cols(x, None) is None


def test_subset_columns_of_a_proxy(cloud):
    x = mt.push(pd.DataFrame({"A": [1], "B": [2], "C": [3]}))
    assert subset_cols(x, x[["B", "A"]]) == ["B", "A"]


def test_row_numbers_stay_the_same_across_statements_run_at_once(cloud, tarvex_admin):
    """Chunks are separate statements over one unordered table: pulled from 8 threads at
    once, every row lands in exactly one chunk."""
    user = cloud["user"]
    tarvex_admin.execute(
        'CREATE TABLE "%s"."BIG" AS SELECT g::numeric AS "ID", repeat(md5(g::text), 5) AS "PAD" '
        "FROM generate_series(1, 200000) g" % user)
    tarvex_admin.execute('ALTER TABLE "%s"."BIG" OWNER TO "%s"' % (user, user))
    x = mt.sync(table="BIG")
    chunks = row_chunking(x, 25000)
    assert len(chunks) == 8
    out = [None] * 8
    lock = threading.Lock()

    def pull(i):
        conn = zul_conn()
        try:
            cur = conn.cursor()
            from vek.core import util as ut
            cur.execute(ut._genQry(chunks[i][["ID"]]._dataQry, chunks[i]._sarnow))
            rows = [r[0] for r in cur.fetchall()]
            cur.close()
        finally:
            release(conn)
        with lock:
            out[i] = rows

    threads = [threading.Thread(target=pull, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert all(o is not None and len(o) == 25000 for o in out)
    assert sorted(int(v) for o in out for v in o) == list(range(1, 200001))


def zul_conn():
    from _cloud import pool
    return pool().acquire()


def release(conn):
    from _cloud import pool
    pool().release(conn)
