"""Fixtures of every AutoML test."""
import pytest


@pytest.fixture(autouse=True)
def work_allowed():
    """Every test starts with engine work allowed (a stopped process engine disallows it)."""
    from vek.automl.xengine import core as xcore
    xcore._work.set()
    yield
    xcore._work.set()


@pytest.fixture
def config():
    """The process-wide AutoML configuration, restored after the test (keys added by the
    test are removed)."""
    from vek.automl import core
    cfg = core.get_config()
    saved = cfg.snapshot()
    try:
        yield cfg
    finally:
        cfg.set(**saved)
        for k in list(vars(cfg)):
            if k not in saved:
                delattr(cfg, k)
