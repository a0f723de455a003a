"""vek.automl.dataset.zul: class counts, F-ratios and target correlations by SQL over a
temporary view, the per-feature moments, and the property cache."""
import logging
import types

import numpy as np
import pandas as pd
import pytest
from scipy import stats


def nan_eq(got, want):
    """Lists equal entry by entry, NaN matching NaN, numbers to a relative 1e-9."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if isinstance(w, float) and np.isnan(w):
            assert isinstance(g, float) and np.isnan(g)
        elif w is None:
            assert g is None
        else:
            assert g == pytest.approx(w, rel=1e-9)
    return True


# -- class properties ---------------------------------------------------------------------------

def test_class_properties_match_the_data(ds_num, mixed, user_views):
    counts = mixed.data["T"].value_counts()
    assert ds_num.majority_class_size() == 12           # asked first: fills all four
    assert set(ds_num._prop_cache) == {"class_counts", "minority_class_size",
                                       "majority_class_size", "class_ratio"}
    d = ds_num.class_counts(return_dict=True)
    assert d == {k: counts[k] for k in counts.index} and ds_num.class_counts(True) is d
    a, b = ds_num.class_counts(), ds_num.class_counts(extra=1)
    assert a == b == list(d.values()) and a is not b
    assert ds_num.minority_class_size() == 4 and ds_num.class_ratio() == 4 / 12
    assert ds_num.n_classes() == 3 and ds_num._prop_cache["n_classes"] == 3
    assert user_views() == []


def test_a_single_class(mixed, zul):
    one = mixed.frame[mixed.frame["T"] == 0, :]
    ds = zul.ZULDataset(one[["A"]], one["T"])
    assert ds.class_counts(return_dict=True) == {0: 12}
    assert (ds.minority_class_size(), ds.majority_class_size(), ds.class_ratio()) == (12, 12, 1.0)


def test_a_text_target_counts_its_labels(mixed, zul):
    ds = zul.ZULDataset(mixed.frame[["A"]], mixed.frame["L"])
    assert ds.class_counts(return_dict=True) == {"lo": 12, "mid": 8, "hi": 4}


def test_unknown_property_makes_no_view(ds_num, user_views, monkeypatch, zul):
    monkeypatch.setattr(zul.ZULDataset, "QENViewCtx", None)
    with pytest.raises(RuntimeError, match="^Dataset property n_classes can not be computed$"):
        ds_num.collect_view_based_properties("n_classes")
    with pytest.raises(RuntimeError, match="n_classes"):
        ds_num._get_prop_cache("n_classes")
    assert ds_num._prop_cache == {} and user_views() == []


# -- F-ratios and correlations ------------------------------------------------------------------

def expected_f(df, feature, target):
    groups = [g[feature].to_numpy(dtype=float) for _, g in df.groupby(target)]
    return float(stats.f_oneway(*groups).statistic)


def test_f_ratios_and_correlations_of_mixed_features(ds_mixed, mixed, user_views):
    df = mixed.data
    f = ds_mixed.features_f_classif()
    nan_eq(f, [expected_f(df, "A", "T"), np.nan, expected_f(df, "D", "T")])
    mi = ds_mixed.features_mutual_info()
    nan_eq(mi, [np.corrcoef(df["A"], df["T"])[0, 1], np.nan, np.corrcoef(df["D"], df["T"])[0, 1]])
    assert ds_mixed.features_mutual_info_regression(stoptime=5) is mi
    assert ds_mixed.features_f_classif() is f
    assert user_views() == []


def test_a_text_target_has_no_correlations(mixed, zul, caplog):
    ds = zul.ZULDataset(mixed.frame[["A", "D"]], mixed.frame["L"])
    with caplog.at_level(logging.DEBUG):
        mi = ds.features_mutual_info()
    nan_eq(mi, [np.nan, np.nan])
    # an expected event of every run on a text target: logged, but not as a warning
    assert [r.levelno for r in caplog.records
            if r.getMessage() == "Warning: target is categorical, ignoring MI calculation"] == [logging.DEBUG]
    nan_eq(ds.features_f_classif(), [expected_f(mixed.data, "A", "L"),
                                     expected_f(mixed.data, "D", "L")])


def test_infinite_and_undefined_f_ratios_are_none(vek_session, zul):
    t = np.array([0, 0, 1, 1, 2, 2])
    df = pd.DataFrame({"EXACT": t * 1.5, "FLAT": np.ones(6), "OK": [1.0, 2, 3, 5, 4, 9], "T": t})
    vek_session.create(df, table="FR")
    f = vek_session.sync(table="FR")
    ds = zul.ZULDataset(f[["EXACT", "FLAT", "OK"]], f["T"])
    nan_eq(ds.features_f_classif(), [None, None, expected_f(df, "OK", "T")])
    # no variance in FLAT: no correlation either
    nan_eq(ds.features_mutual_info(), [np.corrcoef(df["EXACT"], t)[0, 1], None,
                                       np.corrcoef(df["OK"], t)[0, 1]])


def test_without_numeric_features_nothing_reaches_the_server(mixed, zul, monkeypatch, user_views):
    ds = zul.ZULDataset(mixed.frame[["S", "L"]], mixed.frame["T"])
    monkeypatch.setattr(zul, "zulutils", None)
    for name in ("features_f_classif", "features_mutual_info", "features_mean",
                 "features_stddev", "features_skew", "features_kurtosis"):
        got = getattr(ds, name)()
        nan_eq(got, [np.nan, np.nan])
        assert getattr(ds, name)() is got
    assert ds.n_numeric_features() == 0 and ds.n_categorical_features() == 2
    assert user_views() == []


def test_quoted_column_names(vek_session, zul):
    df = pd.DataFrame({'A"B': [1.0, 2, 3, 4, 6, 5], 'C"T': ["x", "x", "x", "y", "y", "y"]})
    vek_session.create(df, table="QT")
    f = vek_session.sync(table="QT")
    ds = zul.ZULDataset(f[['A"B']], f['C"T'])
    assert ds.class_counts(return_dict=True) == {"x": 3, "y": 3}
    nan_eq(ds.features_f_classif(), [expected_f(df, 'A"B', 'C"T')])


# -- the view context ---------------------------------------------------------------------------

def test_view_context(ds_num, zul, user_views):
    ctx = zul.ZULDataset.QENViewCtx(ds_num)
    assert (ctx.dataset, ctx.view_name, ctx._view) == (ds_num, None, None)
    with pytest.raises(KeyError, match="boom"):
        with ctx as entered:
            name, features, y, case = entered
            assert user_views() == [name] and name == ctx.view_name
            assert (features, y, case) == (["A", "D"], "T", "ID")
            raise KeyError("boom")
    assert not hasattr(ctx, "_view") and ctx.view_name == name and user_views() == []
    with pytest.raises(AttributeError):
        ctx.__exit__(None, None, None)
    zul.ZULDataset.QENViewCtx(ds_num).__exit__(None, None, None)


def test_a_failing_statement_leaves_no_view(ds_num, zul, monkeypatch, user_views):
    calls = []

    def dbExec(sql, ignoreError=False):
        calls.append(sql)
        if len(calls) == 2:
            raise RuntimeError("server down")
        return [(0, 12), (1, 8), (2, 4)]

    monkeypatch.setattr(zul, "zulutils", types.SimpleNamespace(dbExec=dbExec))
    with pytest.raises(RuntimeError, match="server down"):
        ds_num.class_ratio()
    view = calls[0].split(" from ")[1].split(" ")[0]
    assert calls == ['select "T", count(*) from %s group by "T"' % view,
                     'select min(count(*)), max(count(*)) from %s group by "T"' % view]
    assert set(ds_num._prop_cache) == {"class_counts"} and user_views() == []


def test_statistic_statements(ds_mixed, zul, monkeypatch):
    calls = []

    def dbExec(sql, ignoreError=False):
        calls.append((sql, ignoreError))
        return [(2.0, float("inf"))]

    monkeypatch.setattr(zul, "zulutils", types.SimpleNamespace(dbExec=dbExec))
    nan_eq(ds_mixed.features_f_classif(), [2.0, np.nan, None])
    nan_eq(ds_mixed.features_mutual_info(), [2.0, np.nan, float("inf")])
    view = calls[0][0].rsplit(" ", 1)[1]
    assert calls == [
        ("SELECT to_binary_double(STATS_ONE_WAY_ANOVA(\"T\", \"A\", 'F_RATIO')),"
         "to_binary_double(STATS_ONE_WAY_ANOVA(\"T\", \"D\", 'F_RATIO')) FROM " + view, False),
        ('SELECT CORR("A", "T"),CORR("D", "T") FROM ' + calls[1][0].rsplit(" ", 1)[1], True)]


# -- per-feature moments ------------------------------------------------------------------------

def test_feature_moments_match_the_data(ds_mixed, mixed, monkeypatch):
    df = mixed.data
    a, d = df["A"].to_numpy(float), df["D"].to_numpy(float)
    nan_eq(ds_mixed.features_mean(), [a.mean(), np.nan, d.mean()])
    nan_eq(ds_mixed.features_stddev(), [a.std(ddof=1), np.nan, d.std(ddof=1)])
    nan_eq(ds_mixed.features_skew(), [stats.skew(a), np.nan, stats.skew(d)])
    nan_eq(ds_mixed.features_kurtosis(), [stats.kurtosis(a), np.nan, stats.kurtosis(d)])
    skew = ds_mixed.features_skew()
    monkeypatch.setattr(type(ds_mixed._qen_X), "skew", None)
    assert ds_mixed.features_skew() is skew


def test_all_numeric_features_pass_unwidened(ds_num, mixed):
    nan_eq(ds_num.features_mean(), list(mixed.data[["A", "D"]].mean()))


def test_widening_needs_one_value_per_numeric_column(ds_mixed):
    nan_eq(ds_mixed._insert_missing([1, 2]), [1, np.nan, 2])
    v = [1, 2, 3]
    assert ds_mixed._insert_missing(v) is v
    with pytest.raises(AssertionError, match="^Mismatch between number of inserted columns and original columns$"):
        ds_mixed._insert_missing([1, 2, 3, 4])


def test_one_query_per_feature(ds_num, zul):
    run = zul.ZULDataset._exec_query_per_feature
    assert run('select count(*) from MIXED where "{}" is not null', []) == []
    assert run('select count(*) from MIXED where "{}" is not null', ["A", "NOPE"]) == [24, None]
    assert run("select 1 from dual where '{0}' = 'x'", ["y"], True) == [None]
    assert run("select {} {}", ["A"]) == [None]
