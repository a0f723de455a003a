"""Fixtures of the engine tests.

The engines import the tuning modules, which come later: the doubles in ``doubles/`` stand
in for them while they are missing, in this process and (through the ``sitecustomize`` of
that directory, on PYTHONPATH) in worker processes started by forkserver or spawn."""
import os
import sys

import pytest

DOUBLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doubles")
if DOUBLES not in sys.path:
    sys.path.insert(0, DOUBLES)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [DOUBLES] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != DOUBLES])
os.environ["VEK_XENGINE_DOUBLES"] = "1"

import xe_doubles  # noqa: E402

xe_doubles.install()


class Recorder:
    """A pipeline-info object that keeps every push."""

    def __init__(self):
        self.events = []

    def push(self, stage, update, status=1):
        self.events.append((stage, update))

    def texts(self, key):
        out = []
        for stage, upd in self.events:
            if isinstance(upd, dict) and "progress" in upd and key in upd["progress"]:
                out.extend(upd["progress"][key])
        return out


@pytest.fixture(autouse=True)
def work_allowed():
    """Every test starts with engine work allowed (a stopped process engine disallows it)."""
    from vek.automl.xengine import core as xcore
    xcore._work.set()
    yield
    xcore._work.set()


@pytest.fixture
def config():
    """The AutoML configuration, restored after the test; the engine of the process is
    discarded before and after."""
    from vek.automl import core
    from vek.automl.xengine import core as xcore
    cfg = core.get_config()
    saved = cfg.snapshot()
    xcore._reset_ctx()
    try:
        yield cfg
    finally:
        xcore._reset_ctx()
        xcore._work.set()
        cfg.set(**saved)
        for k in list(vars(cfg)):
            if k not in saved:
                delattr(cfg, k)


@pytest.fixture
def recorder(config):
    """A recording pipeline-info object installed in the configuration."""
    rec = Recorder()
    config.set(pipeinfo=rec)
    return rec


@pytest.fixture
def engines():
    """Engines made by the test; every one still running is stopped afterwards."""
    made = []
    yield made
    for e in made:
        try:
            if not e.stopped:
                e.stop()
        except Exception:
            pass
        ctx = getattr(e, "exec_ctx", None)
        if ctx is not None and hasattr(ctx, "terminate"):
            ctx.terminate()
            ctx.join()
