"""The committed training rows of the algorithm-selection meta-models are reproducible:
two small corpus tasks collected again give the same rows (all but the times)."""
import math
import os

import pandas as pd
import pytest

from vek.automl.metafeatures import collect


@pytest.mark.parametrize("task", ["iris", "diabetes"])
def test_recollected_rows_match_the_committed_ones(vek_session, config, task):
    from vek.automl.metafeatures import corpus
    if not os.path.exists(collect.ROWS):
        pytest.skip("no committed rows")
    committed = pd.read_csv(collect.ROWS)
    committed = committed[committed["task"] == task].set_index("algo")
    rows = collect.collect_task(corpus.task(task), n_jobs=1)
    assert [r["algo"] for r in rows] == list(committed.index)
    skip = {"task", "kind", "algo", "mm_time", "full_time"}
    for r in rows:
        want = committed.loc[r["algo"]]
        for col, got in r.items():
            if col in skip:
                continue
            w = want[col]
            if got == "":
                assert math.isnan(w), (r["algo"], col)
            else:
                assert float(got) == pytest.approx(w, rel=1e-6, abs=1e-9), (r["algo"], col)
