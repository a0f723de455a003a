"""The checkpoint file of the tuning driver, on the in-memory dataset (the one dataset with a
content hash): its name, its contents and how it is written, the resume with its checks,
and a run that is interrupted and resumed to its end."""
import logging
import os
import pickle
import re
import subprocess
import sys
import threading

import pytest
from sklearn.tree import DecisionTreeClassifier

from vek.automl import core
from vek.automl.tune import tamsel as tm
from vek.automl.tune.ferrow import ParamSearch
from vek.automl.xengine import core as xcore

from tamsel_help import (TAMSEL_LOG, Clock, ClockPushes, Pushes, blobs, fresh_engine,  # noqa: F401
                         lines, search_args, sklearn_config, state_name_here)

HERE = os.path.dirname(os.path.abspath(__file__))
SPACE = {"max_depth": {"type": "discrete", "range": [1, 8]},
         "criterion": {"type": "categorical", "range": ["gini", "entropy"]}}
EXISTS = "Tamsel state {} exists.                          Move or delete file before starting tamsel."
PASSWORD = "pw-Zq81-never-in-a-file"


@pytest.fixture
def workdir(fresh_engine):
    return fresh_engine


@pytest.fixture
def info(config, caplog):
    caplog.set_level(logging.DEBUG, logger=TAMSEL_LOG)
    out = sklearn_config(config)
    config.set(backend_opts={"user": "SCOTT", "pswd": PASSWORD, "dsn": "db.example:1521/svc",
                             "password": PASSWORD})
    return out


def named(ds=None, **changes):
    t = tm.Tamsel(checkpoint=True)
    t.rename_state(search_args(t, ds or blobs(), **changes))
    return t


def search_for(ds):
    est = DecisionTreeClassifier(random_state=0, max_depth=3)
    return ParamSearch(dict(SPACE), True, 0.00001, 0.0001, 4, est, ds, 3, True, 3, None, "accuracy")


# ------------------------------------------------------------------ names
def test_names_are_stable_and_blind_to_resume_and_the_validation_set(workdir):
    name = named().state_name
    assert re.fullmatch(r"tune_state_[0-9a-f]{16}\.pklz", name)
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    other = subprocess.run([sys.executable, "-c", "import tamsel_help; print(tamsel_help.state_name_here())"],
                           cwd=workdir, env=env, check=True, capture_output=True, text=True).stdout.strip()
    assert other == name == state_name_here()
    same = [dict(resume=True), dict(ds_valid=blobs(30, seed=4)),
            dict(param_space={"max_depth": {"type": "discrete", "range": [2, 3]}})]
    for change in same:
        assert named(**change).state_name == name, change
    differ = [dict(K=6), dict(cv=5), dict(est=DecisionTreeClassifier(max_depth=4, random_state=0))]
    for change in differ:
        assert named(**change).state_name != name, change
    assert named(blobs(91)).state_name != name


def test_no_name_without_checkpoints_and_a_resume_turns_them_on(workdir):
    class NoHash(type(blobs())):
        def get_hash(self):
            raise NotImplementedError("no hash")
    ds = NoHash(blobs().X, blobs().y)
    t = tm.Tamsel()
    t.rename_state(search_args(t, ds))
    assert t.state_name == "tune_state.pklz" and not t.checkpoint
    t.save_state({"elapsed_time": 1.0})
    t.clean_up_state()
    assert t.restore_state() is None and not (workdir / "__tmpdir__").exists()
    with pytest.raises(NotImplementedError):
        t.rename_state(search_args(t, ds, resume=True))
    t = tm.Tamsel()
    t.rename_state(search_args(t, blobs(), resume=True))
    assert t.checkpoint is True and t.state_name == state_name_here()


def test_an_existing_file_stops_a_new_run(workdir, caplog):
    t = named()
    path = os.path.join(t.data_dir, t.state_name)
    open(path, "wb").close()
    with pytest.raises(SystemExit) as stop:
        named()
    assert stop.value.code == EXISTS.format(path) and EXISTS.format(path) in lines(caplog, logging.ERROR)
    assert named(resume=True).state_name == t.state_name and os.path.getsize(path) == 0


# ------------------------------------------------------------------ contents
def test_the_file_holds_no_dataset_and_no_password(info, caplog, config, workdir):
    class Pool:
        """A live object of the configuration that knows the login."""
        def __init__(self):
            self.lock = threading.Lock()
            self.password = PASSWORD
    config.set(pool=Pool(), connect_string="scott/%s@db.example:1521/svc" % PASSWORD, _master=True)
    ds = blobs()
    s = search_for(ds)
    tasks = s.init()
    t = named(ds)
    t.save_state({"param_search": s, "tasks": tasks, "config": config, "elapsed_time": 1.5})
    path = os.path.join(t.data_dir, t.state_name)
    raw = open(path, "rb").read()
    assert PASSWORD.encode() not in raw and oct(os.stat(path).st_mode & 0o777) == "0o600"
    assert [f for f in os.listdir(t.data_dir) if f != t.state_name] == []
    saved = pickle.loads(raw)
    assert list(saved) == ["param_search", "tasks", "config", "elapsed_time"]
    assert "xengine_opts" not in saved["config"] and "pool" not in saved["config"]
    assert "connect_string" not in saved["config"] and saved["config"]["_master"] is True
    assert saved["config"]["backend_opts"] == {"user": "SCOTT", "dsn": "db.example:1521/svc"}
    assert config.backend_opts["pswd"] == PASSWORD
    assert len(saved["tasks"]) == len(tasks) and "globs" in saved["param_search"]
    for copy, live in zip(saved["tasks"], tasks):
        assert "ds_train" not in copy.globals and "ds_valid" not in copy.globals
        assert live.globals["ds_train"] is ds and live.globals is s.globals
    assert "ds_train" not in saved["param_search"]["globs"]
    config_line, = [m for m in lines(caplog) if m.startswith("Config: ")]
    assert PASSWORD not in config_line and "SCOTT" in config_line
    assert not [r for r in caplog.records if PASSWORD in r.getMessage()]
    t.save_state({"tasks": [], "runqueue": []})
    again = pickle.loads(open(path, "rb").read())
    assert again["tasks"] is None and again["runqueue"] == [] and again["elapsed_time"] == 1.5


def test_a_failed_write_keeps_the_last_checkpoint(info, workdir):
    t = named()
    path = os.path.join(t.data_dir, t.state_name)
    t.save_state({"elapsed_time": 1.0})
    good = open(path, "rb").read()
    with pytest.raises((TypeError, pickle.PicklingError)):
        t.save_state({"elapsed_time": 2.0, "lock": threading.Lock()})
    assert open(path, "rb").read() == good and os.listdir(t.data_dir) == [t.state_name]
    # a link planted under the file's name is replaced, not written through
    target = workdir / "victim"
    target.write_bytes(b"keep")
    os.remove(path)
    os.symlink(target, path)
    t.state.pop("lock")
    t.save_state()
    assert target.read_bytes() == b"keep" and not os.path.islink(path)
    assert pickle.loads(open(path, "rb").read())["elapsed_time"] == 2.0


def test_clean_up(info, caplog):
    t = named()
    path = os.path.join(t.data_dir, t.state_name)
    t.save_state({"elapsed_time": 1.0})
    t.clean_up_state()
    t.clean_up_state()
    assert not os.path.exists(path)
    assert [m for m in lines(caplog) if "clean" in m.lower() or "Deleting" in m] == [
        "Deleting tamsel state file: %s." % path, "No state file to clean-up."]


# ------------------------------------------------------------------ resume
def saved_run(config, ds):
    s = search_for(ds)
    tasks = s.init()
    t = named(ds)
    t.save_state({"param_search": s, "tasks": tasks, "config": config, "elapsed_time": 3.0})
    return t, s, tasks


def test_files_that_are_not_restored(info, caplog, workdir):
    t = named()
    path = os.path.join(t.data_dir, t.state_name)
    assert t.restore_state() is None
    open(path, "wb").close()
    assert t.restore_state() is None
    assert lines(caplog, logging.INFO)[-2:] == ["No restore file found. Starting from beginning."] * 2
    with open(path, "wb") as f:
        f.write(pickle.dumps({"config": {}, "elapsed_time": 1.0, "tasks": list(range(50))}, -1)[:-9])
    assert t.restore_state() is None
    assert lines(caplog, logging.WARNING)[-1] == "Restore file is corrupt. Starting from beginning."
    with open(path, "wb") as f:
        f.write(b"not a state file, not a pickle\n")
    with pytest.raises(pickle.UnpicklingError):
        t.restore_state()
    off = tm.Tamsel()
    off.state_name = t.state_name
    caplog.clear()
    assert off.restore_state() is None and lines(caplog) == []


@pytest.mark.parametrize("plant", ["group_writable", "link"])
def test_a_file_that_others_could_have_written_is_not_unpickled(info, workdir, plant):
    t = named()
    path = os.path.join(t.data_dir, t.state_name)
    marker = workdir / "ran"
    payload = pickle.dumps({"config": {}, "x": [os.system, "touch %s" % marker]}, -1)
    if plant == "link":
        (workdir / "elsewhere.pkl").write_bytes(payload)
        os.symlink(workdir / "elsewhere.pkl", path)
    else:
        with open(path, "wb") as f:
            f.write(payload)
        os.chmod(path, 0o664)
    with pytest.raises(PermissionError, match=re.escape(path)):
        t.restore_state()
    assert t.state == {}


def test_a_changed_configuration_stops_the_resume(info, caplog, config):
    ds = blobs()
    t, s, tasks = saved_run(config, ds)
    config.set(task="regression", loglevel=10, _master=False,
               backend_opts={"user": "ADAMS", "pswd": "another", "dsn": "db.example:1521/svc"})
    fresh = search_for(ds)
    before = fresh.__getstate__()
    with pytest.raises(SystemExit) as stop:
        t.restore_state({"param_search": fresh})
    assert stop.value.code == "Global configuration changed. Change configuration before resuming."
    warned = [m for m in lines(caplog, logging.WARNING) if m.startswith("Global configuration")]
    assert [w.split()[2] for w in warned] == ["task", "loglevel", "backend_opts"]
    assert warned[0] == "Global configuration task has changed classification -> regression"
    assert "ADAMS" in warned[2] and "another" not in warned[2] and PASSWORD not in warned[2]
    assert fresh.__getstate__().keys() == before.keys() and fresh.best_N_params == []
    # the password alone, the master flag and a new pipe-info object of the same kind are no change
    config.set(task="classification", loglevel=None,
               backend_opts={"user": "SCOTT", "pswd": "another", "dsn": "db.example:1521/svc"},
               pipeinfo=type(info)())
    assert t.restore_state({"param_search": fresh}) is not None
    config.set(pipeinfo=object())
    with pytest.raises(SystemExit):
        t.restore_state({"param_search": fresh})


def test_restored_tasks_are_run_again_in_full(info, config):
    ds = blobs()
    t, s, tasks = saved_run(config, ds)
    key = tasks[0].paramkey
    t.save_state({"runqueue": tasks[:2], "tasks": tasks[2:]})
    fresh = search_for(ds)
    got = t.restore_state({"param_search": fresh})
    rq = got["runqueue"]
    assert len(rq) == len(tasks) and got["tasks"] is not None and len(got["tasks"]) == len(tasks) - 2
    assert t.state["runqueue"] is rq
    for r in rq:
        assert (r.tot_returned, r.num_processed, r.temp_results) == (0, 0, [])
        assert r.globals["ds_train"] is ds and r.globals["ds_valid"] is None
    counts = {}
    for r in tasks:
        counts[r.paramkey] = counts.get(r.paramkey, 0) + 1
    assert fresh.num_pval_run_qed == counts and fresh.num_pval_run_qed[key] >= 1
    assert got["elapsed_time"] == 3.0 and fresh.globals["ds_train"] is ds
    # a buffered task keeps its counts and gets the datasets back; a finished one counts as
    # queued until its buffered results are processed
    done = tasks[0]
    done.tot_returned, done.temp_results = done.nr_tasks, [("x", None)]
    t.save_state({"runqueue": [], "tasks": [], "results_buf": [(["r"], done), (None, None)]})
    fresh = search_for(ds)
    got = t.restore_state({"param_search": fresh})
    (res, task), empty = got["results_buf"]
    assert res == ["r"] and task is not done and task.tot_returned == done.nr_tasks
    assert task.temp_results == [("x", None)] and task.globals["ds_train"] is ds and empty == (None, None)
    assert got["runqueue"] == [] and fresh.num_pval_run_qed[done.paramkey] == 1
    assert sum(fresh.num_pval_run_qed.values()) == 1


# ------------------------------------------------------------------ interrupted and resumed runs
class Interrupt(Exception):
    pass


def run_once(ds, resume=False, checkpoint=True):
    t = tm.Tamsel(checkpoint=checkpoint)
    out = t.run(DecisionTreeClassifier(random_state=0, max_depth=3), ds, param_space=SPACE, cv=3, scoring="accuracy",
                random_state=1, resume=resume)
    return t, out


class StopAt:
    """Raises Interrupt at the n-th call while armed."""

    def __init__(self, n):
        self.n, self.calls, self.armed = n, 0, True

    def __call__(self):
        self.calls += 1
        if self.armed and self.calls == self.n:
            raise Interrupt()


class InterruptedPushes(Pushes):
    """A pipe-info object whose progress push fails once (after the checkpoint of a pass)."""
    stop = None

    def push(self, stage, update, status=1):
        if stage == "ModelTuning" and type(self).stop is not None:
            type(self).stop()
        super().push(stage, update, status)


@pytest.mark.parametrize("where", ["processing", "progress"])
def test_an_interrupted_run_resumes_to_its_end(info, monkeypatch, caplog, config, where):
    ds = blobs(150)
    stop = StopAt(4 if where == "processing" else 3)
    if where == "processing":    # between the checkpoint after the fetch and the one after queueing
        real = ParamSearch.process_results

        def process_results(self, results, gatrel):
            stop()
            return real(self, results, gatrel)
        monkeypatch.setattr(ParamSearch, "process_results", process_results)
    else:                        # after the checkpoint of a whole pass
        monkeypatch.setattr(InterruptedPushes, "stop", stop)
        config.set(pipeinfo=InterruptedPushes())
    with pytest.raises(Interrupt):
        run_once(ds)
    assert xcore.get_xengine_ctx() is None      # the engine of the broken run is gone
    stop.armed = False
    files = os.listdir("__tmpdir__")
    assert len(files) == 1
    raw = open(os.path.join("__tmpdir__", files[0]), "rb").read()
    saved = pickle.loads(raw)
    assert saved["elapsed_time"] > 0 and saved["runqueue"]
    if where == "processing":
        assert saved["results_buf"] and saved["tasks"] is None
    else:
        assert saved["results_buf"] is None
    caplog.clear()
    made = []

    class Recorded(ParamSearch):
        def __init__(self, *a, **kw):
            ParamSearch.__init__(self, *a, **kw)
            made.append(self)
    monkeypatch.setattr(tm, "ParamSearch", Recorded)
    t, out = run_once(ds, resume=True, checkpoint=False)
    search, = made
    assert search.all_done() and set(search.num_pval_run_qed.values()) <= {0}
    assert "Restoring from: %s" % os.path.join(t.data_dir, files[0]) in lines(caplog)
    sets = [tuple(sorted(e[1].items())) for e in out["all_evals"]]
    assert len(sets) == len(set(sets)) and len(sets) > 4
    assert out["runtime"] >= saved["elapsed_time"]
    assert os.listdir("__tmpdir__") == []
    assert [m for m in lines(caplog, logging.WARNING) if "is not done" in m] == []
    assert PASSWORD.encode() not in raw
    assert not [r for r in caplog.records if PASSWORD in r.getMessage()]


def test_a_resumed_run_that_returns_after_the_default_run(info, monkeypatch, caplog, config):
    config.set(backend="zul", pipeinfo=ClockPushes())
    ds = blobs(150)
    stop = StopAt(4)
    real = ParamSearch.process_results

    def process_results(self, results, gatrel):
        stop()
        return real(self, results, gatrel)
    monkeypatch.setattr(ParamSearch, "process_results", process_results)

    def run(resume):
        return tm.Tamsel(checkpoint=not resume).run(
            DecisionTreeClassifier(random_state=0, max_depth=3), ds, param_space=SPACE, cv=3,
            scoring="accuracy", random_state=1, resume=resume, time_budget=3600)
    with pytest.raises(Interrupt):
        run(False)
    stop.armed = False
    clock = Clock()
    monkeypatch.setattr(tm, "time", clock)
    monkeypatch.setattr(ClockPushes, "clock", clock)    # spent at the default run
    config.set(pipeinfo=ClockPushes())
    out = run(True)
    evals = out["all_evals"]
    assert len(evals) > 1 and out["def_params"] == {"max_depth": 3, "criterion": "gini"}
    default, = [e for e in evals if e[1] == out["def_params"]]
    assert default[0] == out["def_score"] and len(os.listdir("__tmpdir__")) == 1
