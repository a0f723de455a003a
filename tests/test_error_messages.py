"""Refusals that name what is wrong, on the path a user takes: a model of one mining
function given another, a table that does not exist, a column that is not numeric."""
import pandas as pd
import pytest

import vek

FRAME = pd.DataFrame({"PLAN": ["a", "b", "c"], "X": [1.0, 2.0, 3.0]})

CASES = [
    (lambda df: vek.dt(mining_function="REGRESSION"), TypeError,
     "dt builds classification models only: it takes no argument 'mining_function'"),
    (lambda df: vek.rf(mining_function="classification"), TypeError,
     "rf builds classification models only: it takes no argument 'mining_function'"),
    (lambda df: vek.nb(model_name=None, mining_function="REGRESSION"), TypeError,
     "nb builds classification models only: it takes no argument 'mining_function'"),
    (lambda df: vek.km(mining_function="REGRESSION"), TypeError,
     "km builds clustering models only: it takes no argument 'mining_function'"),
    (lambda df: vek.svd(mining_function="CLUSTERING"), TypeError,
     "svd builds feature extraction models only: it takes no argument 'mining_function'"),
    (lambda df: vek.sync(table="NO_SUCH_TABLE"), TypeError, "table NO_SUCH_TABLE does not exist"),
    (lambda df: vek.boxplot(df["PLAN"]), TypeError, "Column 'PLAN' is not numeric"),
    (lambda df: vek.boxplot(df), TypeError, "Column 'PLAN' is not numeric"),
    (lambda df: vek.boxplot(df["X"] > 1), TypeError,
     "'x' must be type vek.DataFrame, vek.Float, or a sequence of the latter."),
]


@pytest.mark.parametrize("call, exc, message", CASES)
def test_refusals_name_what_is_wrong(vek_session, call, exc, message):
    df = vek.push(FRAME)
    with pytest.raises(exc) as e:
        call(df)
    assert str(e.value) == message
