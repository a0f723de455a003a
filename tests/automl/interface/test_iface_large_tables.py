"""A Pipeline fit on a table of 200,000 rows and 20 features, run as the user's program in a
process of its own: within its time budget and the overrun it may take (a tenth of the
budget, at least 5 s) it returns a model, and from a budget of 30 s on a model with a real
cross-validated score, instead of an error or a fit that outlasts its budget; the tables
that the run wrote of its parts and samples are gone once the program has ended.

The table is made once for the module; each fit reads it."""
import math

import numpy as np
import pandas as pd
import pytest

from _user_runs import run_program, schema_objects, settled_objects

ROWS = 200000

PROGRAM = '''
import vek.automl
connect()
frame = vek.sync(table="BIG")
pipe = vek.automl.Pipeline(mining_function="classification", parallel=4)
start = time.time()
try:
    pipe.fit(frame[["ID"] + ["F%d" % i for i in range(20)]], frame["T"], case_id="ID",
             time_budget={budget})
    print("FIT", time.time() - start, pipe.is_fitted(), pipe.train_score_, len(pipe.tuning_trials_),
          flush=True)
except Exception as e:
    print("FAILED", time.time() - start, type(e).__name__, e, flush=True)
vek.disconnect()
'''


def allowed_overrun(budget):
    return max(0.1 * budget, 5.0)


@pytest.fixture(scope="module")
def big(module_user):
    """The user's table BIG: ID, F0..F19 (normal, 4 decimals) and a 0/1 target T."""
    import vek.core.methods as mt
    u = module_user
    rng = np.random.RandomState(11)
    df = pd.DataFrame({"F%d" % i: np.round(rng.normal(size=ROWS), 4) for i in range(20)})
    df["T"] = ((df.F0 + 0.5 * df.F1 - 0.3 * df.F2 * df.F3 + 0.5 * rng.normal(size=ROWS)) > 0).astype(int)
    df.insert(0, "ID", np.arange(1, ROWS + 1))
    mt.connect(u["user"], u["password"], host=u["host"], port=u["port"], service_name=u["service_name"])
    try:
        mt.create(df, table="BIG")
    finally:
        mt.disconnect()
    return u


@pytest.mark.parametrize("budget", [10, 30, 60])
def test_a_fit_on_a_large_table_returns_a_model_within_its_budget(big, tarvex_admin, budget):
    before = schema_objects(tarvex_admin, big["user"])
    rc, out, err = run_program(PROGRAM.format(budget=budget), big, timeout=budget + 180)
    assert rc == 0, err[-3000:]
    words = [line.split() for line in out.splitlines() if line.startswith(("FIT", "FAILED"))]
    assert words and words[0][0] == "FIT", (out, err[-3000:])
    _, took, fitted, score, tuned = words[0]
    assert fitted == "True"
    assert float(took) <= budget + allowed_overrun(budget), "the fit took %s s:\n%s" % (took, err[-3000:])
    if budget >= 30:
        # the model's settings were scored: tuned, or its defaults by the tuning's first trial
        assert math.isfinite(float(score)) and int(tuned) >= 1, (score, tuned)
    assert settled_objects(tarvex_admin, big["user"], before) == before
