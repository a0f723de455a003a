"""A fit that fails mid-run ends the user's program as any error does: the error is clear, and
the interpreter exits normally afterwards, however the engine's threads stood when the error
came (each case is run five times, in a fresh interpreter with a hard time-out)."""
import pytest
from _user_runs import run_program

FAILED_FIT = '''
connect()
df = data(n=2000)
case = %(case)r
dbtypes = None
if case == "repeated case id":
    df["ID"] = df["ID"] // 2
elif case == "one-class target":
    df["T"] = 1
elif case == "long text column":
    df["L"] = ["x" * 5000 + str(i) for i in range(len(df))]
    dbtypes = {"L": "CLOB"}
d = vek.push(df, dbtypes=dbtypes)
X, y = d.drop("T"), d["T"]
p = vek.automl.Pipeline(mining_function="classification", parallel=2)
try:
    p.fit(X, y, case_id="ID", time_budget=30)
    print("RESULT fitted", p.train_score_)
except Exception as e:
    print("RESULT failed", type(e).__name__, str(e).replace("\\n", " "))
'''

CASES = {
    "repeated case id": "the case id column ID has repeated values",
    "one-class target": "fewer than two values",
    "long text column": None,   # refused or fitted: either way the program ends normally
}


@pytest.mark.parametrize("run", range(5), ids=lambda i: "run%d" % i)
@pytest.mark.parametrize("case", list(CASES))
def test_a_failed_fit_ends_the_program_normally(tarvex_user, case, run):
    rc, out, err = run_program(FAILED_FIT % {"case": case}, tarvex_user, timeout=180)
    assert "terminate called" not in err, err[-2000:]
    assert "Exception ignored" not in err, err[-2000:]
    assert rc == 0, "exit code %s\n%s\n%s" % (rc, out[-2000:], err[-3000:])
    result = [line for line in out.splitlines() if line.startswith("RESULT ")]
    assert len(result) == 1, out
    if CASES[case] is not None:
        assert result[0].startswith("RESULT failed") and CASES[case] in result[0], result[0]
