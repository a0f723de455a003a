"""The sampled folds of the micro-models: cut once per selection into tables of the user's
own, which every candidate fits and scores on, with the values of folds cut on the fly, and
gone with the selection."""
import gc
import re

import numpy as np
import psycopg
import pytest

import cx_Tarvex
from vek.automl.dataset.zul import ZULDataset
from vek.automl.model_selection import ModelSelection

# candidates whose builds draw no random numbers of their own: equal folds give equal values
STEADY = ["vekDT", "vekGLM", "vekNB", "vekSVMLinear"]


def temp_tables(admin, user):
    return sorted(r[0] for r in admin.execute(
        "select tablename from pg_tables where schemaname = %s and tablename like 'QEN$T%%'",
        (user,)).fetchall())


@pytest.fixture
def binary_ds(make_ds, config):
    from sklearn.datasets import make_classification
    X, y = make_classification(n_samples=900, n_features=5, n_informative=3, n_redundant=0,
                               weights=[0.7, 0.3], flip_y=0.05, random_state=41)
    config.set(task="classification", scoring="accuracy", backend="zul")
    return make_ds(np.round(X, 5), y)


@pytest.fixture
def statements(monkeypatch):
    """Every statement sent through the driver, with its binds, as one text each."""
    sent = []
    execute = cx_Tarvex.Cursor.execute

    def spy(self, statement, parameters=None, **kw):
        sent.append(" ".join([str(statement)] + [str(p) for p in (parameters or ())]
                             + [str(v) for v in kw.values()]))
        return execute(self, statement, parameters, **kw)
    monkeypatch.setattr(cx_Tarvex.Cursor, "execute", spy)
    return sent


def micro_values(ms):
    mf, names = ms._state["metafeatures_micromodels"][:2]
    return dict(zip(names, mf)), {a: list(s) for a, s in ms._state["metafeatures_micromodels_cvscores"].items()}


# sample sizes below a fold (the server draws each build's sample) and above one
@pytest.mark.parametrize("sample_size", [250, 5000])
def test_micro_models_fit_and_score_on_fold_tables_with_the_values_of_folds_cut_on_the_fly(
        binary_ds, statements, monkeypatch, sample_size):
    ms = ModelSelection(sorvik=False, model_list=STEADY, sample_size=sample_size)
    del statements[:]
    ms.predict(binary_ds, cv=3)
    builds = [s for s in statements if "CREATE_MODEL" in s.upper()]
    scores = [s for s in statements if "USING *" in s.upper()]
    assert len(builds) == len(scores) == 3 * len(STEADY)
    # no build or score recomputes the cuts of its fold: it reads a table
    assert not [s for s in builds + scores if "qzr_hash" in s.lower()]
    made = [s for s in statements if re.match(r"create\s+table", s, re.IGNORECASE)]
    # a table for each part of a fold, written as the fold is cut, and one more for a sample
    # cut from a test part (300 rows) bigger than the sample; and the table of the base
    # meta-features' sample, when it is cut from the data (900 rows)
    assert len(made) == (3 if sample_size < 300 else 2) * 3 + (1 if sample_size < 900 else 0)
    # the same values as folds that every statement cuts again
    monkeypatch.setattr(ZULDataset, "_materialized", lambda self: self)
    again = ModelSelection(sorvik=False, model_list=STEADY, sample_size=sample_size)
    again.predict(binary_ds, cv=3)
    assert micro_values(ms) == micro_values(again)
    assert ms._state["metafeatures_micromodels_train_shape"] == again._state["metafeatures_micromodels_train_shape"]


def test_fold_tables_are_the_users_own_and_go_with_the_selection(binary_ds, monkeypatch, tarvex_admin,
                                                                  tarvex_user, hostile_user):
    """While the candidates run, another user who learns a fold table's name can neither read,
    change nor drop it; when the selection is over, none is left."""
    import vek.automl.dataset.zul as zul
    owner = tarvex_user["user"]
    before = temp_tables(tarvex_admin, owner)
    h = hostile_user
    other = psycopg.connect(host=h["host"], port=h["port"], dbname=h["service_name"], user=h["user"],
                            password=h["password"], autocommit=True)
    seen = []
    evaluate = zul.evaluate_fold

    def probe(est, train, test, *args):
        if not seen:
            seen.extend(sorted(set(temp_tables(tarvex_admin, owner)) - set(before)))
            for name in seen:
                for sql in ['select * from "%s"."%s"' % (owner, name),
                            'delete from "%s"."%s"' % (owner, name),
                            'drop table "%s"."%s"' % (owner, name)]:
                    with pytest.raises(psycopg.Error):
                        other.execute(sql)
        return evaluate(est, train, test, *args)
    monkeypatch.setattr(zul, "evaluate_fold", probe)
    try:
        ms = ModelSelection(sorvik=False, model_list=["vekNB", "vekDT"], sample_size=250)
        ranked = ms.predict(binary_ds, cv=2)
    finally:
        other.close()
    # two folds, each a training and a test table
    assert len(seen) == 4
    assert sorted(n for n, _ in ranked) == ["vekDT", "vekNB"]
    assert all(len(v) == 2 and np.all(np.isfinite(v))
               for v in ms._state["metafeatures_micromodels_cvscores"].values())
    gc.collect()
    assert temp_tables(tarvex_admin, owner) == before


def test_a_selection_counts_the_rows_of_each_part_it_cuts_once(binary_ds, statements):
    """Each part that a fold or a sample cuts is counted once, when it is cut: neither its
    target column alone nor the whole part again when a sample is drawn from it."""
    ms = ModelSelection(sorvik=False, model_list=["vekGLM", "vekNB"], sample_size=250)
    del statements[:]
    ms.predict(binary_ds, cv=3)
    counts = [s for s in statements if re.match(r"\s*select\s+count\(1\)", s, re.IGNORECASE)]
    # a lone column of a cut part counted: select count(1) from (select <one column> from <cut>)
    lone = [s for s in counts if "qzr_hash" in s.lower() and re.match(
        r'\s*select\s+count\(1\)\s+"\w+"\s+from\s+\(select\s+"\w+"\s+"\w+"\s+from', s, re.IGNORECASE)]
    assert not lone
    # per fold: its two parts, the two parts of the test part's sample, the two tables and
    # the target of the training table (read by the first fit); and the two parts of the
    # base meta-features' sample
    assert len(counts) <= 3 * 7 + 2, counts
    assert ms._state["metafeatures_micromodels_train_shape"] == (250, 5)


def test_each_part_of_a_fold_is_cut_once_into_the_table_it_is_read_from(binary_ds, statements):
    """A fold's part is cut (its rows hashed out of the whole data) once, by the statement that
    writes its table: its rows are counted from that table, not by cutting it again."""
    ms = ModelSelection(sorvik=False, model_list=["vekGLM", "vekNB"], sample_size=5000)
    del statements[:]
    ms.predict(binary_ds, cv=3)
    cuts = [s for s in statements if "qzr_hash" in s.lower()]
    assert len(cuts) == 2 * 3, cuts
    assert all(re.match(r"\s*create\s+table", s, re.IGNORECASE) for s in cuts)
    assert ms._state["metafeatures_micromodels_train_shape"] == (900, 5)


def test_the_base_meta_features_read_their_sample_from_a_table(binary_ds, statements):
    """The sample of the base meta-features is cut from the data once, into a table: none of
    the statistics read from it cuts the data again; the values are those of the sample cut
    on the fly."""
    from vek.automl.metafeatures import get_metafeatures
    from vek.automl.model_selection.sorvik import get_base_metafeatures
    ms = ModelSelection(sorvik=False, model_list=["vekNB"], sample_size=250)
    ms._configure(binary_ds)
    del statements[:]
    got = get_base_metafeatures(ms, binary_ds, sample_size=250)
    stats = [s for s in statements if re.search(r"stats_one_way_anova|corr\(|avg\(", s, re.IGNORECASE)]
    assert stats and not [s for s in stats if "qzr_hash" in s.lower()]
    assert len([s for s in statements if re.match(r"\s*create\s+table", s, re.IGNORECASE)]) == 1
    on_the_fly = get_metafeatures(ms.config["base_metafeatures"],
                                  binary_ds.get_sample(250, random_state=7, stratify=True))
    assert got.columns.tolist() == on_the_fly.columns.tolist()
    np.testing.assert_array_equal(got.to_numpy(dtype=float), on_the_fly.to_numpy(dtype=float))
