"""Fixtures of the pipeline-info tests: the configuration with the "zul" back end, restored
after each test, and a pipeline-info object writing into the test's own directory."""
import pytest


@pytest.fixture
def config():
    from vek.automl import core
    cfg = core.get_config()
    saved = cfg.snapshot()
    cfg.set(backend="zul")
    try:
        yield cfg
    finally:
        cfg.set(**saved)
        for k in list(vars(cfg)):
            if k not in saved:
                delattr(cfg, k)


@pytest.fixture
def info(config, tmp_path):
    from vek.automl.utils.vek_info import VEKPipelineInfo
    return VEKPipelineInfo(path=str(tmp_path), name="")
