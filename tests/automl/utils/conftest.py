"""Fixtures of the pipeline-info tests: the configuration with the "zul" back end (the
common `config` fixture restores it) and a pipeline-info object writing into the test's own
directory."""
import pytest


@pytest.fixture
def zul_config(config):
    return config.set(backend="zul")


@pytest.fixture
def info(zul_config, tmp_path):
    from vek.automl.utils.vek_info import VEKPipelineInfo
    return VEKPipelineInfo(path=str(tmp_path), name="")
