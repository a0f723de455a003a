"""A fit that fails mid-run ends the user's program as any error does: the error is clear, and
the interpreter exits normally afterwards, however the engine's threads stood when the error
came (each case is run five times, in a fresh interpreter with a hard time-out)."""
import pytest
from _user_runs import run_program

FAILED_FIT = '''
connect()
df = data(n=2000)
case = %(case)r
if case == "repeated case id":
    df["ID"] = df["ID"] // 2
elif case == "one-class target":
    df["T"] = 1
d = vek.push(df)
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
    assert result[0].startswith("RESULT failed") and CASES[case] in result[0], result[0]


LOST_SESSION = '''
connect()
from vek.core import methods
print("SID", methods._get_conn().session_id, flush=True)
d = vek.push(data(n=3000))
X, y = d.drop("T"), d["T"]
p = vek.automl.Pipeline(mining_function="classification", parallel=2)
step("ready")
try:
    p.fit(X, y, case_id="ID", time_budget=%(budget)s)
    print("RESULT fitted", p.train_score_)
except Exception as e:
    print("RESULT failed", type(e).__name__, str(e).replace("\\n", " "))
'''


def _user_sessions(admin, user):
    return admin.execute("select pid, state from pg_stat_activity where usename = %s",
                         (user,)).fetchall()


@pytest.mark.parametrize("run", range(3), ids=lambda i: "run%d" % i)
@pytest.mark.parametrize("ended", ["the run's session", "a pooled session"])
def test_a_session_ended_from_outside_mid_fit(tarvex_user, tarvex_admin, ended, run):
    """The session that the run's statements use ended mid-fit: the fit fails naming it
    (its temporary tables, the data among them, are gone). An idle session of the AutoML
    pool ended: the pool hands out another one and the fit goes on."""
    import time
    from _user_runs import UserRun
    budget = 25 if ended == "a pooled session" else 60
    user = tarvex_user["user"]
    prog = UserRun(LOST_SESSION % {"budget": budget}, tarvex_user)
    try:
        printed = prog.until("ready")
        sid = int([line.split()[1] for line in printed if line.startswith("SID ")][0])
        prog.go()
        time.sleep(3 + run)
        if ended == "the run's session":
            victims = [sid]
        else:
            victims = [pid for pid, state in _user_sessions(tarvex_admin, user)
                       if pid != sid and state == "idle"]
            assert victims, _user_sessions(tarvex_admin, user)
        for pid in victims:
            tarvex_admin.execute("select pg_terminate_backend(%s)", (pid,))
        rc, out, err = prog.finish(timeout=240)
    finally:
        prog.kill()
    assert "terminate called" not in err, err[-2000:]
    assert rc == 0, "exit code %s\n%s\n%s" % (rc, out[-2000:], err[-3000:])
    result = [line for line in out.splitlines() if line.startswith("RESULT ")]
    assert len(result) == 1, out
    if ended == "the run's session":
        assert result[0].startswith("RESULT failed ConnectionError The run lost its server "
                                    "session %d:" % sid), result[0]
    else:
        assert result[0].startswith("RESULT fitted"), result[0]
