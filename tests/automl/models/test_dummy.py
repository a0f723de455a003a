"""vek.automl.preprocessing.dummy: pass-through preprocessors."""
import copy
import pickle

import pytest

from vek.automl.preprocessing.dummy import DummyLabelPreprocessor, DummyPreprocessor


class DS:
    def __init__(self, n, fail=False):
        self.n, self.fail = n, fail

    def n_classes(self):
        if self.fail:
            raise RuntimeError("no count")
        return self.n


def test_attributes_after_construction():
    p = DummyPreprocessor("mean", True, drop_threshold=0.5)
    assert list(vars(p)) == ["impute_strategy", "enable_ohe", "enable_std", "impute", "var_filter", "ohe",
                             "x_scaler", "label_preprocessor", "keep_rows", "keep_threshold", "keep_cols",
                             "fill_vals_cat", "fill_vals_num", "keep_cols_cat", "keep_cols_num", "col_names",
                             "feature_encoders", "drop_threshold"]
    assert (p.impute_strategy, p.enable_ohe, p.enable_std, p.drop_threshold, p.keep_threshold) == \
        ("mean", True, False, 0.5, 0.8)
    d = DummyPreprocessor()
    assert (d.impute_strategy, d.enable_ohe, d.drop_threshold, d.label_preprocessor) == (None, False, 0.0, None)
    assert vars(copy.deepcopy(p)) == vars(p) and vars(pickle.loads(pickle.dumps(p))) == vars(p)
    assert not hasattr(DummyPreprocessor, "fit")


@pytest.mark.parametrize("value", [None, [1, 2], object()])
def test_identity_returns(value):
    p, lab = DummyPreprocessor(), DummyLabelPreprocessor()
    assert p.transform(value) is value and p.inverse_transform(value) is value
    assert p.insert_classes(value) is value and p.insert_classes(value, validation=True) is value
    for f in (lab.fit_transform, lab.transform, lab.inverse_transform):
        assert f(value) is value
    assert lab.fit(value) is lab and lab.classes_ is None


def test_fit_transform_numbers_the_classes():
    p = DummyPreprocessor()
    ds = DS(3)
    assert p.fit_transform(ds) is ds
    first = p.label_preprocessor
    assert isinstance(first, DummyLabelPreprocessor) and first.classes_ == range(3)
    p.fit_transform(DS(5))
    assert p.label_preprocessor is not first and first.classes_ == range(3)
    assert p.label_preprocessor.classes_ == range(5)
    with pytest.raises(RuntimeError):
        p.fit_transform(DS(2, fail=True))
    assert p.label_preprocessor.classes_ is None


def test_fit_transform_on_an_in_database_dataset(ds_cls):
    p = DummyPreprocessor()
    assert p.fit_transform(ds_cls) is ds_cls and p.label_preprocessor.classes_ == range(2)
