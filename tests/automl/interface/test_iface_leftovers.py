"""What an AutoML run leaves in the user's schema, as the server's catalogue lists it through
another connection: after a failed fit nothing of the run is left (the user still holding the
pipeline object), the tuned models of a named run stay under their leaderboard names while
its session lasts and go with it, at disconnect or at the program's end. Each case is a
user program in a fresh interpreter, stopped at each point where the schema is looked at."""
import json
import os

import pytest
from _user_runs import UserRun, schema_objects, settled_objects

NOTHING = {"table": [], "view": [], "model": []}


# the user's data, with a case id that the server's builds refuse
REFUSED_DATA = '''
connect()
df = data(n=2000)
df["ID"] = df["ID"] // 2          # every case id twice: the server refuses the builds
d = vek.push(df)
X, y = d.drop("T"), d["T"]
step("pushed")
'''

FAILED_FIT = REFUSED_DATA + '''
p = vek.automl.Pipeline(mining_function="classification", parallel=2)
try:
    p.fit(X, y, case_id="ID", time_budget=30)
except Exception as e:
    print("ERROR", e)
step("failed")                    # the user keeps p
vek.disconnect()
step("disconnected")
'''


def _pushed(run, admin, user):
    """The user's objects once the program has pushed its data: that table alone."""
    run.until("pushed")
    pushed = schema_objects(admin, user)
    assert len(pushed["table"]) == 1 and pushed["view"] == pushed["model"] == []
    return pushed


def _disconnect_leaves_nothing(run, admin, user):
    run.go()
    run.until("disconnected")
    assert settled_objects(admin, user, NOTHING, wait=5) == NOTHING
    run.go()
    rc, out, err = run.finish()
    assert rc == 0, err[-3000:]


def test_a_failed_fit_leaves_only_the_users_data(tarvex_user, tarvex_admin):
    user = tarvex_user["user"]
    run = UserRun(FAILED_FIT, tarvex_user)
    try:
        pushed = _pushed(run, tarvex_admin, user)
        run.go()
        printed = run.until("failed", timeout=150)
        assert any("the case id column ID has repeated values" in line for line in printed)
        assert settled_objects(tarvex_admin, user, pushed, wait=10) == pushed
        _disconnect_leaves_nothing(run, tarvex_admin, user)
    finally:
        run.kill()


FAILED_FITS = REFUSED_DATA + '''
kept = []
for i in range(%(runs)d):
    p = vek.automl.Pipeline(mining_function="classification", parallel=%(parallel)d)
    try:
        p.fit(X, y, case_id="ID", time_budget=30)
    except Exception as e:
        print("ERROR", e)
    kept.append(p)                # the user keeps every pipeline
    step("failed")
vek.disconnect()
step("disconnected")
'''


@pytest.mark.parametrize("parallel", [2, 3])
def test_failed_fits_on_a_loaded_machine_leave_only_the_users_data(tarvex_user, tarvex_admin,
                                                                    loaded, parallel):
    # the calls of a failed fit end at about the same time on few CPUs, and the errors of
    # all of them pass through the engine's waits: whatever of the run they held is gone by
    # the time the fit has raised, each time
    user = tarvex_user["user"]
    runs = 5
    run = UserRun(FAILED_FITS % {"runs": runs, "parallel": parallel}, tarvex_user, load=loaded)
    try:
        pushed = _pushed(run, tarvex_admin, user)
        for i in range(runs):
            run.go()
            printed = run.until("failed", timeout=150)
            assert any("the case id column ID has repeated values" in line for line in printed)
            assert settled_objects(tarvex_admin, user, pushed, wait=3) == pushed, "fit %d" % i
        _disconnect_leaves_nothing(run, tarvex_admin, user)
    finally:
        run.kill()


NAMED_RUN = '''
import logging
logging.basicConfig(level=logging.INFO, format="LOG %%(name)s %%(message)s")
connect()
d = vek.push(data(n=1500))
X, y = d.drop("T"), d["T"]
p = vek.automl.Pipeline(mining_function="classification", parallel=2, algo_list=["dt", "glm"],
                        pipe_name="myrun")
p.fit(X, y, case_id="ID", time_budget=60)
print("SCORE", p.train_score_)
step("fitted")
if %(disconnect)r:
    vek.disconnect()
    step("disconnected")
'''


@pytest.mark.parametrize("end", ["disconnect", "exit"])
def test_a_named_runs_models_stay_while_its_session_lasts(tarvex_user, tarvex_admin, tmp_path,
                                                          end):
    user = tarvex_user["user"]
    run = UserRun(NAMED_RUN % {"disconnect": end == "disconnect"}, tarvex_user,
                  cwd=str(tmp_path))
    try:
        run.until("fitted", timeout=200)
        assert sorted(os.listdir(tmp_path)) == ["feature_importance.json", "leaderboard.json",
                                                "progress.json"]
        with open(tmp_path / "leaderboard.json") as f:
            names = [m["name"].upper() for m in json.load(f)["models"]]
        assert names, "no model kept on the leaderboard"
        assert set(names) <= set(schema_objects(tarvex_admin, user)["model"])
        run.go()
        if end == "disconnect":
            run.until("disconnected")
            assert settled_objects(tarvex_admin, user, NOTHING, wait=5) == NOTHING
            run.go()
        rc, out, err = run.finish()
        assert rc == 0, err[-3000:]
        assert settled_objects(tarvex_admin, user, NOTHING, wait=10) == NOTHING
        # the run said where it wrote its files
        assert "LOG vek.automl.utils.vek_info Pipeline run myrun writes progress.json, " \
               "leaderboard.json and feature_importance.json in %s" % tmp_path in err
    finally:
        run.kill()
