"""The cross-validation or hold-out choice on real tables: the size limits of "auto", the
rare-class warning, the stratified split by the configured task and its seed."""
import logging

import numpy as np
import pandas as pd
import pytest

LOGGER = "vek.automl.interface.vek"


@pytest.fixture
def big(vek_session):
    """BIG: 10,000 rows, ID 1..10000, features F0..F10, a 0/1 target T."""
    n = 10000
    rng = np.random.RandomState(1)
    df = pd.DataFrame({"ID": np.arange(1, n + 1)})
    for i in range(11):
        df["F%d" % i] = np.round(rng.normal(size=n), 2)
    df["T"] = np.arange(n) % 2
    vek_session.create(df, table="BIG")
    return vek_session.sync(table="BIG")


def _ds(iface, frame, cols, target="T"):
    return iface._check_and_get_ds(frame[cols], frame[target], None)


def _infos(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("rows,features,cv,message", [
    (10000, 10, None, "Disabling cv-folding. Dataset instances exceeds threshold 10000"),
    (9999, 10, 5, None),
    (9999, 11, None, "Disabling cv-folding. Dataset size(instances*features) exceeds threshold "
                     "100000"),
])
def test_auto_size_limits(iface, big, config, caplog, rows, features, cv, message):
    config.set(task="regression")
    frame = big if rows == 10000 else big[big["ID"] <= rows]
    ds = _ds(iface, frame, ["F%d" % i for i in range(features)])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        got_ds, got_valid, got_cv = iface._auto_cv(ds, None, "auto")
    assert got_cv == cv
    infos = _infos(caplog)
    if cv is None:
        assert infos[0] == message
        assert got_ds.n_instances() + got_valid.n_instances() == rows
        assert 0.15 * rows < got_valid.n_instances() < 0.25 * rows
    else:
        assert got_ds is ds and got_valid is None
        assert infos == ["cv: 5; ds instances: 9999; ds_valid instances: None"]


@pytest.fixture
def small(vek_session):
    df = pd.DataFrame({"ID": np.arange(1, 9), "A": np.arange(8) * 0.5, "T": [0, 1] * 4})
    vek_session.create(df, table="SMALL")
    return vek_session.sync(table="SMALL")


def test_auto_with_few_rows(iface, small, config, caplog):
    config.set(task="regression")
    five = _ds(iface, small[small["ID"] <= 5], ["A"])
    assert iface._auto_cv(five, None, "auto")[2] == 5
    four = _ds(iface, small[small["ID"] <= 4], ["A"])
    seeds = []
    real = four.train_test_split

    def spy(**kw):
        seeds.append(kw)
        return real(**kw)
    four.train_test_split = spy
    iface.g_random_state = 11
    try:
        with caplog.at_level(logging.INFO, logger=LOGGER):
            tr, va, cv = iface._auto_cv(four, None, "auto")
    finally:
        iface.g_random_state = 7
    assert cv is None and seeds == [{"test_size": 0.2, "random_state": 7, "stratify": False}]
    infos = _infos(caplog)
    assert infos[0] == "Disabling cv-folding. Dataset has too few instances: 4"
    assert infos[1] == "cv: None; ds instances: %d; ds_valid instances: %d" % (
        tr.n_instances(), va.n_instances())


def test_given_validation_and_integer_folds(iface, small, config, caplog):
    config.set(task="classification")
    ds, valid = _ds(iface, small, ["A"]), _ds(iface, small, ["A"])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert iface._auto_cv(ds, valid, "auto") == (ds, valid, None)
        assert iface._auto_cv(ds, valid, None) == (ds, valid, None)
        assert iface._auto_cv(ds, None, 3) == (ds, None, 3)
    assert _infos(caplog)[-1] == "cv: 3; ds instances: 8; ds_valid instances: None"


@pytest.mark.parametrize("cv,name", [(2.0, "float"), ("5", "str"), ([1, 2], "list")])
def test_auto_cv_refuses_other_types(iface, cv, name):
    with pytest.raises(TypeError, match="^cv should be an integer or 'auto' or None, got "
                                        "<class '%s'>$" % name):
        iface._auto_cv(None, None, cv)


@pytest.fixture
def rare(vek_session):
    t = [0] * 2 + [1] * 50 + [2] * 60
    df = pd.DataFrame({"ID": np.arange(1, len(t) + 1), "A": np.arange(len(t)) % 9, "T": t})
    vek_session.create(df, table="RARE")
    return vek_session.sync(table="RARE")


@pytest.mark.parametrize("task,classes,cv,warned", [
    ("classification", (0, 1, 2), 3, "Class counts are: [2, 50, 60]. Dataset has 1 classe(s) "
                                     "with fewer than 3 instances which will be dropped in AutoML."),
    ("classification", (0, 2), 3, None),
    ("regression", (0, 1, 2), 3, None),
    ("Classification", (0, 1, 2), 3, None),
])
def test_rare_class_warning(iface, rare, config, caplog, task, classes, cv, warned):
    config.set(task=task)
    frame = rare if len(classes) == 3 else rare[rare["T"] != 1]
    ds = _ds(iface, frame, ["A"])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        iface._auto_cv(ds, None, cv)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if not warned:
        assert warnings == []
        return
    # the counts come in the order of the dataset's class statistics
    [text] = warnings
    counts, rest = text[len("Class counts are: ["):].split("]", 1)
    assert text.startswith("Class counts are: [")
    assert sorted(int(c) for c in counts.split(", ")) == [2, 50, 60]
    assert "Class counts are: [2, 50, 60]" + rest == warned


@pytest.mark.parametrize("task,stratify", [("classification", True), ("regression", False),
                                           ("Classification", False)])
def test_holdout_split_is_stratified_for_classification_only(iface, rare, config, task,
                                                             stratify):
    config.set(task=task)
    ds = _ds(iface, rare, ["A"])
    seen = []
    real = ds.train_test_split

    def spy(**kw):
        seen.append(kw)
        return real(**kw)
    ds.train_test_split = spy
    tr, va, cv = iface._auto_cv(ds, None, None, random_state=3)
    assert cv is None and seen == [{"test_size": 0.2, "random_state": 3, "stratify": stratify}]
    assert tr.n_instances() + va.n_instances() == 112
