"""vek.automl.models.qen_base: the adapter's construction, parameters, details flag and
fixed settings (on a model double), and fit, predict, predict_proba and score on real
in-database datasets."""
import collections
import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from vek.automl.models import qen_base
from vek.automl.models.qen_base import QENBaseModel


def flag(a):
    return a._QENBaseModel__details_run


def cache(a):
    return a._QENBaseModel__cached_params


# -- module and construction -------------------------------------------------------------------

def test_module_globals_and_estimator_types():
    import collections as c
    import itertools

    from vek.automl.dataset import ZULDataset
    assert qen_base.np is np and qen_base.OrderedDict is c.OrderedDict
    assert qen_base.islice is itertools.islice and qen_base.ZULDataset is ZULDataset
    assert qen_base.g_qen_installed is True
    assert qen_base._estimator_type == {"CLASSIFICATION": "classifier", "REGRESSION": "regressor",
                                        "ANOMALY_DETECTION": "anomaly_detector"}
    assert type(QENBaseModel) is type and QENBaseModel.__doc__ == "A wrapper base model for QEN proxy models"


@pytest.mark.parametrize("task, etype", [("CLASSIFICATION", "classifier"), ("REGRESSION", "regressor"),
                                         ("classification", None), ("other", None)])
def test_task_gives_the_estimator_type_exactly(recorder, task, etype):
    a = QENBaseModel(task, recorder(), {})
    assert a._estimator_type == etype and a.mining_function == task


def test_construction_without_parameters_leaves_model_and_cache_alone(recorder):
    m, fixed = recorder(), {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}
    a = QENBaseModel("REGRESSION", m, fixed)
    assert a.fixed_settings is fixed and a._qenmodel is m and a.get_model() is m
    assert m.calls == [] and cache(a) == {} and flag(a) is True


def test_construction_with_parameters_sets_them(recorder):
    m = recorder()
    a = QENBaseModel("CLASSIFICATION", m, {}, NNET_NODES=10)
    assert m.calls == [{"NNET_NODES": 10}] and cache(a) == {"NNET_NODES": 10} and flag(a) is False


def test_adapter_copies_and_pickles_by_its_fields(recorder):
    a = QENBaseModel("CLASSIFICATION", {"x": 1}, {"F": 1})
    b = copy.deepcopy(a)
    assert vars(b) == vars(a) and b.fixed_settings is not a.fixed_settings
    assert vars(pickle.loads(pickle.dumps(a))) == vars(a)


# -- set_params and the details flag -------------------------------------------------------------

@pytest.mark.parametrize("start, params, after", [
    (True, {"KULM_DETAILS": "KULM_DISABLE"}, True),
    (False, {"KULM_DETAILS": "KULM_DISABLE"}, False),
    (False, {"kulm_sample_size": 5}, False),           # lower-case names count
    (True, {"XKULMY": 5}, True),                        # "KULM" anywhere in the name
    (True, {"NNET_NODES": 10}, False),
    (False, {"NNET_NODES": None}, True),
    (True, {"NNET_NODES": 10, "KULM_X": None}, True),   # a None wins within one call
    (True, {}, True),
])
def test_details_flag_transitions(recorder, start, params, after):
    a = QENBaseModel("CLASSIFICATION", recorder(), {})
    a._QENBaseModel__details_run = start
    a.set_params(**params)
    assert flag(a) is after


@pytest.mark.parametrize("value, passed, kind", [
    (np.int64(5), 5, int), (np.int32(5), 5, int), (np.int16(5), np.int16(5), np.int16),
    (True, True, bool), (np.float64(0.5), 0.5, np.float64), ("x", "x", str), ([1], [1], list),
])
def test_set_params_converts_only_the_two_numpy_integer_widths(recorder, value, passed, kind):
    m = recorder()
    a = QENBaseModel("CLASSIFICATION", m, {})
    a.set_params(P=value)
    got = m.calls[-1]["P"]
    assert got == passed and type(got) is kind and type(cache(a)["P"]) is kind


def test_set_params_needs_a_model():
    a = QENBaseModel("CLASSIFICATION", None, {})
    with pytest.raises(AssertionError):
        a.set_params(P=1)
    assert cache(a) == {}


# -- get_params conversion ----------------------------------------------------------------------

def test_get_params_conversion_table(recorder):
    reported = {"NNET_NODES": "50", "NNET_REGULARIZER": "NNET_REGULARIZER_HELDASIDE", "X3": "0.25",
                "X4": 3.9, "X5": None, "X6": "1e-3", "X7": True, "X8": 7,
                "X9": collections.OrderedDict([("a", "7"), ("b", "8")])}
    m = recorder(reported)
    a = QENBaseModel("CLASSIFICATION", m, {})
    got = a.get_params()
    want = {"NNET_NODES": 50, "NNET_REGULARIZER": "NNET_REGULARIZER_HELDASIDE", "X3": 0.25, "X4": 3,
            "X5": None, "X6": 0.001, "X7": 1, "X8": 7, "X9": 7}
    assert got == want and got is reported            # converted in place, the model's own dict
    assert [type(got[k]) for k in ("NNET_NODES", "X3", "X4", "X7")] == [int, float, int, int]
    assert cache(a) == want


@pytest.mark.parametrize("value, exc", [(collections.OrderedDict(), StopIteration),
                                        (float("inf"), OverflowError)])
def test_get_params_stops_on_other_conversion_errors(recorder, value, exc):
    m = recorder({"A": "1", "B": value})
    a = QENBaseModel("CLASSIFICATION", m, {})
    with pytest.raises(exc):
        a.get_params()
    assert cache(a) == {} and m.reported["A"] == 1


def test_get_params_hands_deep_on():
    seen = []

    class M:
        settings = {}

        def get_params(self, deep=False):
            seen.append(deep)
            return {}
    a = QENBaseModel("CLASSIFICATION", M(), {})
    a.get_params()
    a.get_params(deep=False)
    assert seen == [True, False]


# -- fixed settings and set_model ---------------------------------------------------------------

def test_fixed_settings_are_shared_with_the_caller(recorder):
    fixed = {"A": 1}
    m = recorder()
    a = QENBaseModel("CLASSIFICATION", m, fixed)
    a.set_fixed_params({"B": 2, "A": 3})
    assert fixed == {"A": 3, "B": 2} and m.calls == [] and cache(a) == {}
    with pytest.raises(AssertionError):
        a.set_fixed_params([("C", 1)])
    assert a.set_fixed_params(collections.OrderedDict(C=1)) is None and fixed["C"] == 1


@pytest.mark.parametrize("settings, ok", [({"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}, True),
                                          ({"OTHER": 1}, True),
                                          ({"SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN"}, False)])
def test_set_model_checks_the_fixed_settings(recorder, settings, ok):
    a = QENBaseModel("CLASSIFICATION", recorder(), {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"})
    new = recorder(settings=settings)
    if ok:
        a.set_model(new)
    else:
        with pytest.raises(AssertionError):
            a.set_model(new)
    assert a.get_model() is new          # a failed check leaves the new model wrapped


def test_set_model_refuses_none_and_keeps_the_model(recorder):
    m = recorder()
    a = QENBaseModel("CLASSIFICATION", m, {})
    with pytest.raises(AssertionError):
        a.set_model(None)
    assert a._qenmodel is m


def test_sanity_check_compares_plain_values(recorder):
    a = QENBaseModel("CLASSIFICATION", recorder(settings={"N": "1"}), {"N": 1})
    with pytest.raises(AssertionError):
        a._sanity_check_model()



# -- fit, predict and score in the database ---------------------------------------------------

class Spy:
    """Wraps a model proxy and records the settings and arguments of its fits."""

    def __init__(self, model):
        self.model = model
        self.fits = []

    def __getattr__(self, name):
        if name.startswith("__") or name == "model":
            raise AttributeError(name)
        return getattr(self.model, name)

    def fit(self, **kw):
        self.fits.append((dict(self.model.settings), kw))
        return self.model.fit(**kw)


def dt_adapter(**kw):
    from vek.algo.dt import dt
    spy = Spy(dt())
    return QENBaseModel("CLASSIFICATION", spy, {}, **kw), spy


def root_rows(model):
    nodes = model.nodes.pull()
    return int(nodes[nodes["parent"].isna()]["row.count"].iloc[0])


def test_first_fit_decides_the_details_setting_once(ds_cls):
    a, spy = dt_adapter()
    a.fit(ds_cls.X, ds_cls.y)
    assert spy.fits[0][0]["kulm_details"] == "KULM_ENABLE"
    a.set_params(TREE_TERM_MAX_DEPTH=3)          # the flag turns off, the setting stays
    a.fit(ds_cls.X, ds_cls.y)
    assert spy.fits[1][0]["kulm_details"] == "KULM_ENABLE"
    b, spy_b = dt_adapter(TREE_TERM_MAX_DEPTH=3)
    b.fit(ds_cls.X, ds_cls.y)
    assert spy_b.fits[0][0]["kulm_details"] == "KULM_DISABLE"
    c, spy_c = dt_adapter()
    c.set_fixed_params({"KULM_DETAILS": "KULM_DISABLE"})
    c.fit(ds_cls.X, ds_cls.y)
    assert spy_c.fits[0][0]["kulm_details"] == "KULM_DISABLE"


def test_case_id_goes_first_and_by_name(ds_cls, ds_reg):
    a, spy = dt_adapter()
    a.fit(ds_cls.X, ds_cls.y)
    kw = spy.fits[0][1]
    assert kw["x"]._desc["name"] == ["ID", "A", "B"] and kw["case_id"] == "ID"
    assert kw["y"] is ds_cls._qen_y and "model_name" not in kw
    assert spy.model.case_id == "ID"


def test_fit_without_case_id_passes_the_features(cls_table, ZUL):
    f = cls_table.frame
    ds = ZUL(f[["A", "B"]], f["T"])
    a, spy = dt_adapter()
    a.fit(ds.X, ds.y)
    assert spy.fits[0][1]["x"] is ds._qen_X and spy.fits[0][1]["case_id"] is None


def test_fit_refuses_two_datasets_and_changes_nothing(ds_cls, cls_table, ZUL):
    other = ZUL(cls_table.frame[["A", "B"]], cls_table.frame["T"])
    a, spy = dt_adapter()
    with pytest.raises(AssertionError):
        a.fit(ds_cls, other)
    with pytest.raises(AssertionError):
        a.fit(cls_table.frame, cls_table.frame)
    assert spy.fits == [] and cache(a) == {}


def test_sampled_fit_builds_on_the_sample_then_a_full_fit_on_every_row(vek_session, ZUL):
    df = pd.DataFrame({"ID": np.arange(1000), "A": np.arange(1000) % 97 * 1.0,
                       "T": (np.arange(1000) % 3 == 0).astype(int)})
    vek_session.create(df, table="BIG")
    f = vek_session.sync(table="BIG")
    sampled = ZUL(f[["A"]], f["T"], f["ID"], sample_size=0.5)
    full = ZUL(f[["A"]], f["T"], f["ID"])
    a, spy = dt_adapter()
    a.fit(sampled.X, sampled.y)
    assert spy.fits[0][0]["kulm_sampling"] == "KULM_SAMPLING_ENABLE"
    assert spy.fits[0][0]["kulm_sample_size"] == 500 and type(cache(a)["KULM_SAMPLE_SIZE"]) is int
    assert root_rows(spy.model) == 500
    twin = copy.deepcopy(a)
    for adapter in (a, twin):                  # the adapter and its copy both forget the sample
        adapter.fit(full.X, full.y)
        assert root_rows(adapter._qenmodel.model) == 1000
        assert "KULM_SAMPLE_SIZE" not in cache(adapter)
    assert spy.fits[1][0].get("kulm_sample_size") is None


def test_fit_on_a_sample_as_large_as_the_table_fails_before_any_change(vek_session, ZUL):
    vek_session.create(pd.DataFrame({"A": [1.0, 2.0], "T": [1, 0]}), table="TWO")
    f = vek_session.sync(table="TWO")
    ds = ZUL(f[["A"]], f["T"])
    ds.sample_size = 0.5                       # a fraction that leaves every row in
    a, spy = dt_adapter()
    with pytest.raises(AssertionError, match="^Expected a sampled dataset$"):
        a.fit(ds.X, ds.y)
    assert spy.fits == [] and cache(a) == {}


def test_predict_and_predict_proba_list_versus_frame(ds_cls, cls_table):
    a, _ = dt_adapter()
    a.fit(ds_cls.X, ds_cls.y)
    pred = a.predict(ds_cls)
    assert isinstance(pred, list) and len(pred) == 40 and set(pred) <= {0, 1}
    frame = a.predict(ds_cls, supp_cols=["T", "ID"])
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == ["T", "ID", "PREDICTION"]
    assert sorted(frame["ID"]) == list(range(1, 41))
    p1 = a.predict_proba(ds_cls)
    assert len(p1) == 40 and all(0 <= p <= 1 for p in p1)
    pf = a.predict_proba(ds_cls, supp_cols=["T"])
    assert list(pf.columns) == ["T", "PROBABILITY_OF_0", "PROBABILITY_OF_1"]
    assert sorted(p1) == pytest.approx(sorted(pf["PROBABILITY_OF_1"]))
    acc = float(np.mean(frame["T"] == frame["PREDICTION"]))
    assert a.score(ds_cls, ds_cls) == pytest.approx(acc)
    assert a.score(ds_cls, ds_cls, scoring="f1") == a.score(ds_cls, ds_cls)
    with pytest.raises(AssertionError):
        a.predict(cls_table.frame)


def test_predict_proba_needs_a_class_1(cls_table, ZUL):
    f = cls_table.frame
    ds = ZUL(f[["A", "B"]], f["L"])
    a, _ = dt_adapter()
    a.fit(ds.X, ds.y)
    with pytest.raises(Exception):
        a.predict_proba(ds)
    assert len(a.predict_proba(ds, supp_cols=["L"]).columns) == 3
