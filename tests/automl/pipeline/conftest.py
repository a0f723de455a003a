"""Fixtures of the AutoML pipeline tests: an AutoML session of a fresh user, small tables,
a recording pipeline-info object and a double of the inner pipeline whose state a test
chooses."""
import pytest

from pipeline_doubles import FakeExplainer, FakeInner, Recorder, Table, labelled


@pytest.fixture
def iv():
    import vek.automl.interface.vek as iv
    return iv


@pytest.fixture
def make_table(automl):
    """make_table(name, frame): the frame pushed as a table; returns Table(name, proxy, frame)."""
    def make(name, df, **kw):
        automl.create(df, table=name, **kw)
        return Table(name, automl.sync(table=name), df)
    return make


@pytest.fixture
def binary(make_table):
    """100 rows: 70 of class 0, 30 of class 1."""
    return make_table("BIN", labelled({0: 70, 1: 30}))


@pytest.fixture
def recorder(config):
    rec = Recorder()
    config.set(pipeinfo=rec)
    return rec


@pytest.fixture
def fake_inner(monkeypatch):
    FakeInner.made = []
    monkeypatch.setattr("vek.automl.pipeline.Pipeline", FakeInner)
    return FakeInner


@pytest.fixture
def fake_explainer(monkeypatch):
    monkeypatch.setattr("vek.jvx.GlobalFeatureImportance", FakeExplainer)
    return FakeExplainer
