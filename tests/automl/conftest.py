"""Fixtures of every AutoML test."""
import pytest


@pytest.fixture(autouse=True)
def work_allowed():
    """Every test starts with engine work allowed (a stopped process engine disallows it)."""
    from vek.automl.xengine import core as xcore
    xcore._work.set()
    yield
    xcore._work.set()
