"""vek.automl.dataset.zul: the module, construction, sizes, the sample fraction, subsets,
row-wise concatenation, clean-up, adaptive sampling's entry and loading local arrays."""
import inspect
import logging
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest


# -- module and class ----------------------------------------------------------------------------

def test_module_binds_its_globals_and_a_real_class(zul):
    import collections.abc
    import numbers

    import cx_Tarvex
    import vek.core
    import vek.core.zul
    from vek.automl.core import get_config
    from vek.automl.dataset.base import BaseDataset
    from vek.automl.models import core as models
    from vek.automl.utils.log import getLogger
    assert (zul.np, zul.pd, zul.numbers, zul.Iterable) == (np, pd, numbers, collections.abc.Iterable)
    assert zul.g_qen_installed is True
    assert zul.qencore is vek.core and zul.cx_Tarvex is cx_Tarvex
    assert zul.zulutils is vek.core.zul and zul.getLogger is getLogger
    assert zul.get_config is get_config and zul.BaseDataset is BaseDataset
    assert (zul.is_classifier, zul.is_regressor, zul.is_anomaly_detector, zul.evaluate_fold) == \
        (models.is_classifier, models.is_regressor, models.is_anomaly_detector,
         models.evaluate_fold)
    Z = zul.ZULDataset
    assert type(Z) is type and issubclass(Z, BaseDataset) and Z.__module__ == zul.__name__
    assert "stay in the database" in Z.__doc__
    assert Z.QENViewCtx.__qualname__ == "ZULDataset.QENViewCtx"
    d = Z.__dict__
    assert isinstance(d["newZULDataset"], staticmethod)
    assert isinstance(d["_exec_query_per_feature"], staticmethod)
    assert "_ZULDataset__get_table_name" in d
    assert not [k for k, v in d.items() if isinstance(v, property)]


def test_methods_have_python_signatures_and_defaults(zul, ds_num, monkeypatch):
    Z = zul.ZULDataset
    sig = inspect.signature(Z.get_calvet)
    assert list(sig.parameters)[:2] == ["self", "model"]
    d = {k: p.default for k, p in sig.parameters.items() if k != "self" and k != "model"}
    assert d == {"cv": 5, "ds_valid": None, "random_state": 7, "scoring": None,
                 "cv_threshold": None, "delay": 1, "min_samples_per_class": 1000,
                 "sample_points_list": [], "sample_valid_points_list": [],
                 "return_extra_info": False, "stoptime": None}
    assert inspect.signature(Z.get_fold).parameters["cv"].default == 3
    assert inspect.signature(Z.get_sampled_fold).parameters["shuffle"].default is True
    assert inspect.signature(Z.get_n_splits).parameters["cv"].default == 5
    assert str(inspect.signature(Z.class_counts)) == "(self, return_dict=False, **kwargs)"
    # a wrong call is refused by Python itself, and shows no proxy
    monkeypatch.setattr(type(ds_num._qen_X), "__repr__", None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        Z(ds_num._qen_X)
    with pytest.raises(TypeError, match="get_fold.. missing 1 required positional argument: 'fold_id'"):
        ds_num.get_fold()


def test_an_instance_keeps_its_fields_in_its_dict(ds_num, mixed):
    f = mixed.frame
    d = vars(ds_num)
    assert set(d) == {"_prop_cache", "_qen_X", "_qen_y", "_qen_case_id", "columns",
                      "shape", "top_limit", "sample_size"}
    # X and y are the dataset itself, given by the class: the instance holds no reference
    # to itself, so it goes (with the tables its proxies read) when its last reference goes
    assert ds_num.X is ds_num and ds_num.y is ds_num and ds_num._prop_cache == {}
    assert not any(v is ds_num for v in d.values())
    assert ds_num.columns is ds_num._qen_X._desc["name"] is ds_num.feature_names()
    assert ds_num.get_shape() == (24, 2) and ds_num.top_limit == 24
    assert ds_num.sample_size == 1.0 and isinstance(ds_num.sample_size, float)
    assert ds_num._get_y_col_name() == "T" and ds_num._get_caseid_col_name() == "ID"
    assert ds_num.table_name() == "MIXED"
    assert len(f) == 24


def test_x_and_y_are_the_dataset_in_copies_and_subclasses(ds_num, zul):
    import copy

    for other in (copy.copy(ds_num), copy.deepcopy(ds_num), pickle.loads(pickle.dumps(ds_num))):
        assert other is not ds_num and other.X is other and other.y is other

    class Own(zul.ZULDataset):
        def __init__(self, *args):
            super().__init__(*args)
            self.X = "features"
    mine = Own(ds_num._qen_X, ds_num._qen_y)
    assert mine.X == "features" and mine.y is mine


def test_item_access_does_nothing(ds_num):
    for key in (0, slice(1, 3), "A"):
        assert ds_num[key] is None
    ds_num["A"] = 5
    assert ds_num.__getslice__(0, 2) is None and ds_num.n_features() == 2


@pytest.mark.parametrize("name", ["to_csv", "cleanse", "features_variance", "features_f_regression"])
def test_unsupported_operations_raise_without_text(ds_num, name):
    with pytest.raises(NotImplementedError) as e:
        getattr(ds_num, name)()
    assert str(e.value) == "" and ds_num._prop_cache == {}


def test_no_content_hash_says_why(ds_num):
    with pytest.raises(NotImplementedError, match="cannot be checkpointed or resumed"):
        ds_num.get_hash()
    assert ds_num._prop_cache == {}


def test_cleanup_releases_the_proxies(mixed, zul):
    f = mixed.frame
    ds = zul.ZULDataset(f[["A", "D"]], f["T"])
    ds.cleanup()
    assert not hasattr(ds, "_qen_X") and not hasattr(ds, "_qen_y")
    assert ds._qen_case_id is None and ds.n_instances() == 24 and ds.get_shape() == (24, 2)
    with pytest.raises(AttributeError):
        ds.feature_names()
    with pytest.raises(AttributeError, match="_qen_X"):
        ds.cleanup()


# -- construction checks ------------------------------------------------------------------------

def test_construction_checks(mixed, vek_session, zul):
    f = mixed.frame
    empty = f[f["ID"] > 100, :]
    with pytest.raises(AssertionError, match="^Dataset contains 0 rows. Empty dataframes are not allowed$"):
        zul.ZULDataset(empty[["A"]], empty["T"])
    with pytest.raises(AssertionError, match=r"^Only single label datasets are allowed \(y.shape\[1\] = 1\)$"):
        zul.ZULDataset(f[["A"]], f[["T", "L"]])
    vek_session.create(mixed.data, table="OTHER")
    other = vek_session.sync(table="OTHER")
    with pytest.raises(RuntimeError, match="^X and y must have same underlying database table$"):
        zul.ZULDataset(f[["A"]], other["T"])
    with pytest.raises(RuntimeError, match="^X and case_id must have same underlying database table$"):
        zul.ZULDataset(f[["A"]], f["T"], other["ID"])


# -- the sample fraction ------------------------------------------------------------------------

@pytest.fixture
def rows1000(vek_session):
    df = pd.DataFrame({"ID": np.arange(1, 1001), "X1": np.arange(1000) % 7 * 0.5,
                       "T": np.arange(1000) % 3})
    vek_session.create(df, table="R1000")
    return vek_session.sync(table="R1000")


def first_rows(zul, frame, n, sample_size=None):
    sub = frame[frame["ID"] <= n, :]
    return zul.ZULDataset(sub[["X1"]], sub["T"], sub["ID"], sample_size=sample_size)


@pytest.mark.parametrize("size, rows, fraction, n", [
    (None, 11, 1.0, 11),
    (1, 11, 1.0, 11),
    (True, 11, 1.0, 11),
    (0.5, 11, 0.5, 5),
    (2, 1000, 0.002, 2),
    (10 ** 6, 100, 1.0, 100),
    (15, 22, 15 / 22, 14),
])
def test_sample_fraction(zul, rows1000, size, rows, fraction, n):
    ds = first_rows(zul, rows1000, rows, size)
    assert ds.get_sample_size() == fraction and type(ds.sample_size) is float
    assert ds.get_shape() == (n, 1) and ds.n_instances() == n
    assert ds.top_limit == rows and ds.get_ads_top_limit() == n
    assert ds.get_ads_top_limit(cv=3, random_state=1) == n
    ds.set_top_limit(1)
    assert ds.get_ads_top_limit() == 1
    assert ds.dimensionality() == 1 / n


@pytest.mark.parametrize("size", [0, -3, 1.5, "x", 0.0])
def test_sample_fraction_refused(zul, rows1000, size):
    ds = first_rows(zul, rows1000, 11, 0.5)
    with pytest.raises(ValueError) as e:
        ds.set_sample_size(size)
    assert str(e.value) == "Sample size %s has to be Integer > 1 or fraction between 0 and 1." % size
    assert (ds.sample_size, ds.get_shape()) == (0.5, (5, 1))


def test_new_dataset_on_the_same_proxies(zul, rows1000):
    ds = first_rows(zul, rows1000, 100, 0.25)
    ds.set_top_limit(3)
    ds._prop_cache["n_classes"] = 3

    class Sub(zul.ZULDataset):
        pass

    for src in (ds, Sub(ds._qen_X, ds._qen_y, ds._qen_case_id, sample_size=0.25)):
        new = zul.ZULDataset.newZULDataset(src)
        assert type(new) is zul.ZULDataset and new is not src
        assert (new._qen_X, new._qen_y, new._qen_case_id) == (src._qen_X, src._qen_y, src._qen_case_id)
        assert new._qen_X is src._qen_X
        assert new.sample_size == 0.25 and new.top_limit == 100 and new._prop_cache == {}
        assert new.get_shape() == src.get_shape() == (25, 1)


# -- subsets and concatenation ------------------------------------------------------------------

def test_feature_subsets(ds_mixed):
    ds_mixed._prop_cache["n_classes"] = 3
    for sel in (["A", "S", "D"], ["D", "A", "S"], [2, 0, 1], [np.int64(1), np.int64(2), np.int64(0)]):
        assert ds_mixed.get_data_subset(sel) is ds_mixed
    ds_mixed.set_sample_size(0.5)
    sub = ds_mixed.get_data_subset([np.int64(2), np.int64(0)])
    assert sub.feature_names() == ["A", "D"] and sub.get_sample_size() == 0.5
    assert sub.get_shape() == (12, 2) and sub._prop_cache == {} and sub._qen_y is ds_mixed._qen_y
    one = ds_mixed.get_data_subset(["D"])
    assert one.feature_names() == ["D"] and one.n_numeric_features() == 1


@pytest.mark.parametrize("sel", [["A", "A", "S"], ["A", "S", "Q"], [0, 0, 1]])
def test_a_subset_of_the_right_length_is_not_the_whole_set(ds_mixed, sel):
    # repeated or unknown names are not the feature set, whatever their number
    try:
        sub = ds_mixed.get_data_subset(sel)
    except KeyError:
        return
    assert sub is not ds_mixed


def test_concat_stacks_rows_with_fraction_one(mixed, zul):
    f = mixed.frame
    a = zul.ZULDataset(f[["A", "D"]], f["T"], f["ID"], sample_size=0.5)
    b = zul.ZULDataset(f[["A", "D"]], f["T"], f["ID"], sample_size=0.2)
    ab = a.concat(b)
    assert ab.get_sample_size() == 1.0 and ab.get_shape() == (48, 2)
    assert ab.feature_names() == ["A", "D"] and ab._get_y_col_name() == "T"
    assert ab._get_caseid_col_name() == "ID"
    full = ab._get_combined_qen_df().pull()
    assert sorted(full["ID"]) == sorted(list(range(1, 25)) * 2)
    c = zul.ZULDataset(f[["A"]], f["T"])
    assert c.concat(c)._qen_case_id is None
    with pytest.raises(AssertionError, match="^veritcal concationations are not supported yet$"):
        a.concat(None, axis=1)


def test_one_fold_form_of_a_hold_out_set(mixed, zul):
    f = mixed.frame
    a = zul.ZULDataset(f[["A"]], f["T"], sample_size=0.5)
    b = zul.ZULDataset(f[["A"]], f["T"])
    both, cv = a.get_1fold_cv_indices(b)
    assert both.get_shape() == (48, 1) and both.get_sample_size() == 1.0
    assert len(cv) == 1 and cv[0][0] is a and cv[0][1] is b
    assert both.get_n_splits(cv) == 1
    tr, te = both.get_fold(0, cv=cv)
    assert tr is a and te is b


# -- adaptive sampling's entry ------------------------------------------------------------------

@pytest.fixture
def calvet(monkeypatch):
    """The adaptive-sampling module, its driver recording its calls."""
    from vek.automl.dataset import calvet as mod
    calls = []

    def run_calvet(**kw):
        calls.append(kw)
        return ("train", "valid", "cv", {"flag_sampler_ran": True})

    monkeypatch.setattr(mod, "run_calvet", run_calvet)
    monkeypatch.setattr(mod, "calls", calls, raising=False)
    return mod


def test_get_calvet_hands_over_to_the_sampler(ds_num, calvet):
    assert ds_num.get_calvet("m", cv_threshold=0) == ("train", "valid", "cv")
    assert ds_num.get_calvet("m", 3, None, 5, "acc", 1, 2, 10, return_extra_info=True) == \
        ("train", "valid", "cv", {"flag_sampler_ran": True})
    first, second = calvet.calls
    assert set(first) == {"ds_train", "model", "scoring", "cv", "ds_valid", "random_state",
                          "min_samples_per_class", "sample_points_list",
                          "sample_valid_points_list", "delay", "threshold", "stoptime"}
    assert first["ds_train"] is ds_num and first["threshold"] == 0 and first["cv"] == 5
    assert (second["cv"], second["random_state"], second["scoring"], second["threshold"],
            second["delay"], second["min_samples_per_class"]) == (3, 5, "acc", 1, 2, 10)
    # the default candidate lists are one pair of lists, shared and left empty
    assert first["sample_points_list"] is second["sample_points_list"] == []
    assert first["sample_valid_points_list"] is second["sample_valid_points_list"] == []
    assert first["sample_points_list"] is not first["sample_valid_points_list"]


@pytest.mark.parametrize("threshold, message", [
    (None, "cv_threshold can not be None"),
    (1.5, "cv_threshold should be between 0 and 1"),
    (-0.1, "cv_threshold should be between 0 and 1"),
])
def test_get_calvet_threshold(ds_num, calvet, threshold, message):
    with pytest.raises(AssertionError, match="^%s$" % message):
        ds_num.get_calvet("m", cv_threshold=threshold)
    assert calvet.calls == []


def test_get_calvet_needs_four_results(ds_num, calvet):
    calvet.run_calvet = lambda **kw: (1, 2, 3)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ds_num.get_calvet("m", cv_threshold=0.5)


# -- loading local arrays -----------------------------------------------------------------------

def test_load_into_db_keeps_the_column_types(vek_session, zul, caplog):
    X = np.arange(30, dtype=float).reshape(10, 3) / 4
    y = np.array(list("abcabcabca"))
    with caplog.at_level(logging.DEBUG, logger="vek.automl.dataset.zul"):
        Xp, yp, cp = zul.load_into_db(X, y)
    texts = [r.getMessage() for r in caplog.records if r.name == "vek.automl.dataset.zul"]
    assert texts[0] == "Pushing Temp table" and texts[1].startswith("QEN Core State: ")
    assert Xp._desc["name"] == ["COL0", "COL1", "COL2"] and Xp._desc["type"] == ["NUMBER"] * 3
    assert yp._desc["name"] == ["TARGET"] and yp._desc["type"][0].startswith("VARCHAR2")
    assert cp._desc["name"] == ["CASE0"] and cp._desc["type"] == ["NUMBER"]
    full = Xp.concat([yp, cp]).pull().sort_values("CASE0")
    assert np.allclose(full[["COL0", "COL1", "COL2"]].to_numpy(dtype=float), X)
    assert list(full["TARGET"]) == list(y) and list(full["CASE0"]) == list(range(10))
    ds = zul.ZULDataset(Xp, yp, cp)
    assert ds.n_numeric_features() == 3 and ds.get_shape() == (10, 3)
    # a column of targets gives the same table; each call has a table of its own
    X2, y2, c2 = zul.load_into_db(X, y.reshape(10, 1))
    assert X2._desc == Xp._desc and y2._desc == yp._desc
    assert zul.qencore.util._getFullName(X2, separate=True) != \
        zul.qencore.util._getFullName(Xp, separate=True)
    assert list(y2.pull()) == list(yp.pull())


@pytest.mark.parametrize("X, y, error", [
    (np.zeros(4), np.zeros(4), IndexError),
    (np.zeros((4, 2)), np.zeros(3), ValueError),
    (np.zeros((4, 2)), np.zeros((4, 2)), ValueError),
])
def test_load_into_db_refuses_bad_shapes(vek_session, zul, X, y, error):
    with pytest.raises(error):
        zul.load_into_db(X, y)


# -- pickling into a worker ---------------------------------------------------------------------

def _worker(blob, cred, out):
    import vek.core.methods as mt
    mt.connect(user=cred["user"], password=cred["password"], host=cred["host"],
               port=cred["port"], service_name=cred["service_name"])
    ds = pickle.loads(blob)
    out.put((ds.n_instances(), ds.feature_names(), ds.features_mean(), ds.class_counts()))


def test_a_pickled_dataset_works_in_a_forked_worker(zul, vek_session, tarvex_user, tarvex_admin):
    X, y = np.arange(20, dtype=float).reshape(10, 2), np.arange(10) % 2
    ds = zul.ZULDataset(*zul.load_into_db(X, y))
    table = zul.qencore.util._getFullName(ds._qen_X, separate=True)[1]
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    p = ctx.Process(target=_worker, args=(pickle.dumps(ds), tarvex_user, out))
    p.start()
    got = out.get(timeout=120)
    p.join(60)
    assert p.exitcode == 0
    assert got == (10, ["COL0", "COL1"], [9.0, 10.0], [5, 5])
    # the worker's copy dropped nothing: the table is the parent's
    rows = tarvex_admin.execute("select 1 from pg_tables where schemaname = %s and tablename = %s",
                                (tarvex_user["user"], table)).fetchall()
    assert rows and ds.features_mean() == [9.0, 10.0]


# -- interpreter settings, each in a fresh interpreter ------------------------------------------

def run_python(code, *flags):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=180)


def test_a_hidden_driver_or_core(tmp_path):
    r = run_python("""
        import sys
        import vek.core
        sys.modules["cx_Tarvex"] = None
        import vek.automl.dataset.zul as zul
        assert zul.g_qen_installed is False and zul.qencore is vek.core
        assert not hasattr(zul, "cx_Tarvex")
        try:
            zul.ZULDataset(None, None)
        except AssertionError as e:
            assert str(e) == "cx_Tarvex is not installed"
        else:
            raise SystemExit("built")
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    r = run_python("""
        import sys
        sys.modules["vek.core"] = None
        try:
            import vek.automl.dataset.zul
        except ImportError:
            print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


def test_assertions_disabled(tarvex_user):
    r = run_python("""
        import vek.core.methods as mt
        import vek.automl.dataset.zul as zul
        cred = %r
        mt.connect(user=cred["user"], password=cred["password"], host=cred["host"],
                   port=cred["port"], service_name=cred["service_name"])
        ds = zul.ZULDataset(*zul.load_into_db([[1.0], [2.0]], [0, 1]))
        # no assertions: a vertical concatenation and a float size go through
        assert ds.concat(ds, axis=1).n_instances() == 4
        assert ds.get_sample(2.0, per_class_sample=True).n_instances() == 2
        # a split that cannot be made is an error all the same
        odd = zul.ZULDataset(*zul.load_into_db([[1.0]], [0]))
        try:
            odd.train_test_split()
        except AssertionError as e:
            print(e)
        mt.disconnect()
    """ % (tarvex_user,), "-O")
    assert r.returncode == 0 and r.stdout.strip() == (
        "Invalid split: the table has too few rows (1) for two parts that both hold rows"), r.stderr
