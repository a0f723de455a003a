"""The committed training rows of the algorithm-selection meta-models are reproducible:
two small corpus tasks collected again give the same rows (all but the times).

The rows hold scores of models trained in the stand-in server, whose numeric libraries are
held to the kernels of the AVX2 and FMA level on a CPU that has it (tarvex/README.md): the
same numbers on any such CPU.  On an older one they take other kernels, and a network's
training turns a last-bit difference into another model."""
import math
import os

import pandas as pd
import pytest

from vek.automl.metafeatures import collect


def _pinned_kernels():
    """True where the stand-in (on this machine, on loopback) holds its numeric libraries to
    the kernels of AVX2 and FMA."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next(line for line in f if line.startswith("flags")).split())
    except (OSError, StopIteration):
        return False
    return {"avx2", "fma"} <= flags


@pytest.mark.parametrize("task", ["iris", "diabetes"])
def test_recollected_rows_match_the_committed_ones(vek_session, config, task):
    from vek.automl.metafeatures import corpus
    if not os.path.exists(collect.ROWS):
        pytest.skip("no committed rows")
    if not _pinned_kernels():
        pytest.skip("the stand-in's numeric kernels are pinned on AVX2 and FMA CPUs only")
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
