"""Fixtures of the tuning tests: the AutoML configuration and the comparison settings are
restored after each test."""
import pytest


@pytest.fixture(autouse=True)
def comparison_settings():
    from vek.automl.tune import harrik
    saved = harrik.g_score_precision_digits, harrik.g_score_sort_threhold
    yield harrik
    harrik.g_score_precision_digits, harrik.g_score_sort_threhold = saved


@pytest.fixture
def config():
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
def verbose(caplog):
    """Every record down to the verbose level is captured."""
    from vek.automl.utils.log import LOGL_VERB
    caplog.set_level(LOGL_VERB)
    return caplog
