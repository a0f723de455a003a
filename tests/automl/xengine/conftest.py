"""Fixtures of the engine tests.

The functions that the tests run in workers live in ``doubles/xe_work.py``; the directory is
on the import path of this process and (through PYTHONPATH) of worker processes started by
forkserver or spawn."""
import os
import sys

import pytest

DOUBLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doubles")
if DOUBLES not in sys.path:
    sys.path.insert(0, DOUBLES)
os.environ["PYTHONPATH"] = os.pathsep.join(
    [DOUBLES] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != DOUBLES])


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
        xcore._interrupted.clear()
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
