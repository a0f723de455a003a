"""Meta-feature services: the meta-model loader's trust checks, meta-features and simple
rankings of an in-database dataset against scikit-learn."""
import gzip
import os
import pickle

import numpy as np
import pytest

from vek.automl import metafeatures
from vek.automl.metafeatures import core


def write(path, obj, mode=0o644):
    with gzip.open(path, "wb") as f:
        pickle.dump(obj, f)
    os.chmod(path, mode)


def test_loader_reads_a_trusted_file_and_refuses_others(tmp_path):
    p = tmp_path / "mm.pklz"
    write(p, {"a": 1})
    assert metafeatures.load_metamodel(str(tmp_path / "mm"), None) == {"a": 1}
    assert metafeatures.load_metamodel(str(p), None) == {"a": 1}
    for mode in (0o664, 0o646):
        os.chmod(p, mode)
        with pytest.raises(PermissionError, match="writable by group or others"):
            metafeatures.load_metamodel(str(p), None)
    link = tmp_path / "link.pklz"
    os.chmod(p, 0o644)
    link.symlink_to(p)
    with pytest.raises(PermissionError, match="not a regular file"):
        metafeatures.load_metamodel(str(link), None)


@pytest.mark.parametrize("name", ["", "absent", "MM_FS_ACC"])
def test_loader_gives_none_without_a_stored_model(name):
    assert metafeatures.load_metamodel(name, "FeatureSelection") is None


@pytest.mark.parametrize("name", ["../x", "a/b", "/etc/passwd"])
def test_loader_refuses_a_path_under_a_family(name):
    with pytest.raises(ValueError):
        metafeatures.load_metamodel(name, "FeatureSelection")


def test_save_then_load_under_a_family(tmp_path, monkeypatch):
    monkeypatch.setattr(core, "_MODELS_DIR", str(tmp_path))
    path = core.save_metamodel([1, 2], "M", "Fam")
    assert oct(os.stat(path).st_mode & 0o777) == "0o644"
    assert metafeatures.load_metamodel("M", "Fam") == [1, 2]
    assert [f for f in os.listdir(tmp_path / "Fam")] == ["M.pklz"]


@pytest.fixture
def cls_ds(vek_session, config):
    from sklearn.datasets import make_classification
    from vek.automl.dataset import create_dataset
    X, y = make_classification(n_samples=300, n_features=5, n_informative=3, n_redundant=0, random_state=3)
    config.set(task="classification", scoring="accuracy", backend="zul")
    return create_dataset(np.round(X, 5), y), np.round(X, 5), y


def test_metafeatures_of_an_in_database_dataset(cls_ds):
    from sklearn.feature_selection import f_classif
    ds, X, y = cls_ds
    groups = ["simple_classif", "statistical_mean", "statistical_stddev", "statistical_f_classif",
              "statistical_mutual_info_classif"]
    mf = metafeatures.get_metafeatures(groups, ds)
    assert mf.shape == (1, 33)
    row = mf.iloc[0]
    assert (row["n_instances"], row["n_features"], row["n_classes"]) == (300, 5, 2)
    assert row["mean_feature_mean"] == pytest.approx(X.mean(axis=0).mean(), abs=1e-6)
    assert row["max_feature_mean"] == pytest.approx(X.mean(axis=0).max(), abs=1e-6)
    assert row["quartile2_feature_std"] == pytest.approx(np.median(X.std(axis=0, ddof=1)), rel=1e-4)
    assert row["max_feature_f_classif"] == pytest.approx(f_classif(X, y)[0].max(), rel=1e-4)
    with pytest.raises(ValueError):
        metafeatures.get_metafeatures(["nonsense"], ds)


def test_regression_f_statistic_matches_scikit_learn(vek_session, config):
    from sklearn.feature_selection import f_regression
    from vek.automl.dataset import create_dataset
    rng = np.random.RandomState(4)
    X = np.round(rng.normal(size=(200, 3)), 5)
    y = np.round(X[:, 0] * 2 + rng.normal(size=200), 5)
    config.set(task="regression", scoring="r2", backend="zul")
    ds = create_dataset(X, y)
    mf = metafeatures.get_metafeatures(["statistical_f_regress", "statistical_skew"], ds).iloc[0]
    assert mf["max_feature_f_regression"] == pytest.approx(f_regression(X, y)[0].max(), rel=1e-4)
    assert "mean_feature_skew" in mf.index


def test_simple_rankings_and_fs_metafeatures(cls_ds):
    ds, X, y = cls_ds
    r = metafeatures.get_simple_rankings(ds)
    assert len(r) >= 4
    for name, (scores, runtime) in r.items():
        assert len(scores) == 5 and runtime >= 0
        assert all(s is None or s >= 0 for s in scores)
    best = int(np.argmax(r["anova_f"][0]))
    assert int(np.argmax(r["correlation"][0])) == best
    values, names = metafeatures.get_simple_FS_lostrum(ds)
    assert names == ["n_instances", "n_features", "n_numeric_features", "dimensionality", "n_classes",
                     "class_ratio"]
    assert values[:3] == [300.0, 5.0, 5.0] and values[4] == 2.0 and 0 < values[5] <= 1
