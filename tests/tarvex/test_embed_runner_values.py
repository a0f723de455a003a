"""The engine worker's value rules on their own (the end-to-end runs are in
tests/embed/test_embed_server_objects.py): group names that never meet, date-time output
columns, texts too long for their output column."""
import os
import sys

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tarvex", "server"))
from vekembed import runner  # noqa: E402


@pytest.mark.parametrize("keys", [
    [(None,), ("None",)],
    [(None,), ("None",), ("\\None",), ("\\\\None",)],
    [(None, "a"), ("None", "a"), ("None,a", None), ("\\None", "a")],
])
def test_group_names_never_meet(keys):
    names = [runner.key_text(k) for k in keys]
    assert len(set(names)) == len(names)
    assert names[0] == ("None" if len(keys[0]) == 1 else "None,a")


def test_date_time_output_columns():
    frame = pd.DataFrame({"D": pd.to_datetime(["2024-02-29 13:05:07", None]),
                          "T": [pd.Timestamp("2001-01-01 00:00:00.25"), None]})
    got = runner.output_columns([frame], [["D", "timestamp(0)"], ["T", "timestamp"]])
    assert got == ['{"2024-02-29 13:05:07",NULL}', '{"2001-01-01 00:00:00.250000",NULL}']


def test_a_text_longer_than_its_column_is_refused():
    out = [["S", "varchar(4000)"]]
    assert runner.output_columns([pd.DataFrame({"S": ["x" * 4000]})], out)
    with pytest.raises(runner.UserError, match="a value of 4001 characters is too long for the "
                                               "output column S of type VARCHAR2.4000."):
        runner.output_columns([pd.DataFrame({"S": ["x" * 4001]})], out)
    np.testing.assert_equal(runner.output_columns([pd.DataFrame({"S": [None]})], out),
                            ["{NULL}"])


@pytest.mark.parametrize("text, want", [("100000000000000000001", 10 ** 20 + 1),
                                        ("-1000000000000000000000000000007", -(10 ** 30) - 7),
                                        ("7.000", 7), ("2.5", 2.5)])
def test_a_keywords_whole_number_stays_exact(text, want):
    import decimal
    from vekembed import server
    got = server._scalar(decimal.Decimal(text), "numeric")
    assert got == want and type(got) is type(want)
