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


@pytest.fixture
def automl(tarvex_user, config):
    """A session connected with AutoML enabled (the user's session pool is open); yields the
    module vek.core.methods and closes everything afterwards, engine context included."""
    from vek.automl.xengine import core as xcore
    import vek.core.methods as mt
    xcore._reset_ctx()
    u = tarvex_user
    mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
               service_name=u["service_name"], automl=True)
    try:
        yield mt
    finally:
        from vek.automl import core
        mt.disconnect()
        core._close_pool()
        xcore._reset_ctx()


@pytest.fixture
def engine_resets(monkeypatch):
    """The engine-context resets made by the AutoML interface module, one entry each."""
    import vek.automl.interface.vek as iv
    calls = []
    real = iv.reset_xengine_ctx

    def counting():
        calls.append(1)
        return real()
    monkeypatch.setattr(iv, "reset_xengine_ctx", counting)
    return calls
