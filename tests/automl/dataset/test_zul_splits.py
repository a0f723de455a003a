"""vek.automl.dataset.zul: train-test splits, folds, samples and cross-validation."""
import gc
import logging
import sys
import types

import numpy as np
import pandas as pd
import pytest

ALL = list(range(1, 25))


def ids(ds):
    return sorted(int(i) for i in ds._get_combined_qen_df().pull()["ID"])


@pytest.fixture
def pipeinfo(monkeypatch):
    """A recording pipeline-info object in the configuration."""
    from vek.automl.core import get_config
    rec = types.SimpleNamespace(pushed=[])
    rec.push = lambda stage, update, status=1: rec.pushed.append((stage, update))
    monkeypatch.setattr(get_config(), "pipeinfo", rec)
    return rec


@pytest.fixture
def same_case(vek_session, zul):
    """A dataset whose case id is one value: hashing puts every row into one part."""
    def make(n):
        df = pd.DataFrame({"ID": np.arange(1, n + 1), "A": np.arange(n) * 1.0,
                           "T": np.arange(n) % 2, "CID": np.ones(n, dtype=int)})
        vek_session.create(df, table="SAME%d" % n)
        f = vek_session.sync(table="SAME%d" % n)
        return zul.ZULDataset(f[["A", "ID"]], f["T"], f["CID"])
    return make


# -- train-test split ---------------------------------------------------------------------------

def test_split_puts_each_row_in_one_part(ds_num):
    ds_num.set_sample_size(0.5)
    tr, te = ds_num.train_test_split()
    a, b = ids(tr), ids(te)
    assert sorted(a + b) == ALL and not set(a) & set(b) and 0 < len(b) < len(a)
    assert tr.get_sample_size() == te.get_sample_size() == 0.5
    assert tr.feature_names() == ["A", "D"] and te._get_caseid_col_name() == "ID"
    tr2, te2 = ds_num.train_test_split()
    assert (ids(tr2), ids(te2)) == (a, b)
    assert ids(ds_num.train_test_split(random_state=8)[1]) != b or len(b) in (0, 24)


def test_stratified_split_keeps_the_classes(ds_num, mixed):
    tr, te = ds_num.train_test_split(test_size=0.5, stratify=True)
    a, b = tr.class_counts(return_dict=True), te.class_counts(return_dict=True)
    assert set(a) == set(b) == {0, 1, 2}
    assert {k: a[k] + b[k] for k in a} == {0: 12, 1: 8, 2: 4}


@pytest.mark.parametrize("test_size, train_size, shuffle, error, message", [
    (0, None, True, AssertionError, "Invalid split"),
    (1.0, None, True, AssertionError, "Invalid split"),
    (None, 1.0, True, AssertionError, "Invalid split"),
    (0.3, 0.6, True, AssertionError, "Split resulted in more rows than in original dataset"),
    (0.25, 0.75, False, AssertionError, "Shuffle option is required"),
    (None, None, True, TypeError, None),
])
def test_split_sizes_refused(ds_num, monkeypatch, test_size, train_size, shuffle, error, message):
    monkeypatch.setattr(ds_num, "_get_combined_qen_df", None)    # no query before the checks
    with pytest.raises(error) as e:
        ds_num.train_test_split(test_size, train_size, shuffle=shuffle)
    if message:
        assert str(e.value) == message


def test_split_completes_a_missing_size(ds_num, monkeypatch):
    seen = []
    full = ds_num._get_combined_qen_df()
    real_split = type(full).split

    def split(self, **kw):
        seen.append(kw)
        return real_split(self, **kw)

    monkeypatch.setattr(type(full), "split", split)
    ds_num.train_test_split(None, 0.8)
    ds_num.train_test_split(stratify=True)
    assert seen[0] == {"ratio": (0.8, 1 - 0.8), "seed": 7, "use_hash": True, "hash_cols": ["ID"],
                       "strata_cols": None}
    assert seen[1]["strata_cols"] == ["T"] and seen[1]["ratio"] == (0.75, 0.25)


def test_a_split_retries_without_hashing(same_case, pipeinfo, caplog):
    ds = same_case(24)
    with caplog.at_level(logging.WARNING, logger="vek.automl"):
        tr, te = ds.train_test_split(stratify=True)
    assert sorted(ids(tr) + ids(te)) == ALL and ids(tr) and ids(te)
    (stage, update), = pipeinfo.pushed
    text = update["exception"]
    assert stage == "exception" and text in (
        "WARNING: Not enough unique samples ((24, 4)) to split, try using case_id. use_hash = True;"
        " X_train / X_test shapes: %s - retry 1/2" % s for s in ("0 / 24", "24 / 0"))
    assert caplog.messages == [text[len("WARNING: "):]]


TOO_FEW = r"^Invalid split: the table has too few rows \(1\) for two parts that both hold rows$"


def test_two_failed_tries_are_an_invalid_split(same_case, pipeinfo):
    ds = same_case(1)
    with pytest.raises(AssertionError, match=TOO_FEW):
        ds.train_test_split()
    assert [u["exception"][-7:] for _, u in pipeinfo.pushed] == [" - retry 1/2"[-7:], "retry 0/2"[-7:]]
    assert "use_hash = False" in pipeinfo.pushed[1][1]["exception"]
    with pytest.raises(AssertionError, match=TOO_FEW):
        ds.get_fold(0, cv=2)
    assert pipeinfo.pushed[2][1]["exception"].startswith(
        "WARNING: Not enough unique samples ((1, 4)) to get 2 folds, try using case_id. use_hash = True;")


def drawn_tables(admin, user):
    """The user's temporary tables (a retried split's random draw is one), listed through
    another connection."""
    return sorted(r[0] for r in admin.execute(
        "select tablename from pg_tables where schemaname = %s and tablename like 'QEN$T%%'",
        (user,)).fetchall())


@pytest.mark.parametrize("cut", ["split", "fold"])
def test_a_retried_splits_table_goes_with_its_parts(same_case, pipeinfo, tarvex_admin, tarvex_user,
                                                    cut):
    ds = same_case(24)
    user = tarvex_user["user"]
    gc.collect()
    gc.disable()    # no cycle collector: the table goes when the parts' last reference goes
    try:
        parts = ds.train_test_split() if cut == "split" else ds.get_fold(1, cv=3)
        assert len(pipeinfo.pushed) == 1 and len(drawn_tables(tarvex_admin, user)) == 1
        assert parts[0].X is parts[0] and parts[1].y is parts[1]
        assert ids(parts[1]) and sorted(ids(parts[0]) + ids(parts[1])) == ALL
        del parts
        assert drawn_tables(tarvex_admin, user) == []
        assert ds.X is ds and ds.n_instances() == 24
    finally:
        gc.enable()


def test_another_user_cannot_reach_a_retried_splits_table(same_case, pipeinfo, tarvex_admin, tarvex_user,
                                                          hostile_user):
    """A second user who learns the table's name can neither read, change nor drop it, nor
    have the server drop it on the owner's behalf, nor keep it alive, through registrations
    of its own session."""
    import psycopg
    ds = same_case(24)
    owner = tarvex_user["user"]
    tr, te = ds.train_test_split()
    name, = drawn_tables(tarvex_admin, owner)
    h = hostile_user
    other = psycopg.connect(host=h["host"], port=h["port"], dbname=h["service_name"], user=h["user"],
                            password=h["password"], autocommit=True)
    try:
        sid = str(other.execute("select pg_backend_pid()").fetchone()[0])
        for sql, args in [('select * from "%s"."%s"' % (owner, name), ()),
                          ('delete from "%s"."%s"' % (owner, name), ()),
                          ('alter table "%s"."%s" rename to "MINE"' % (owner, name), ()),
                          ('drop table "%s"."%s"' % (owner, name), ()),
                          ("select tarvex.drop_object(%s, %s, 'table', 'purge')", (owner, name))]:
            with pytest.raises(psycopg.Error):
                other.execute(sql, args)
        # the hostile session registers the table for itself and lets go of it
        other.execute('call tarvex."ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                      (sid, name, "table", "purge", owner))
        for args in [(sid, name, "table", owner), (sid,)]:
            try:
                other.execute('call tarvex."ZEQ$DELETEULKREFDBOBJECT"(%s)' % ", ".join(["%s"] * len(args)),
                              args)
            except psycopg.Error:
                pass
        assert drawn_tables(tarvex_admin, owner) == [name]
        assert sorted(ids(tr) + ids(te)) == ALL
        other.execute('call tarvex."ZEQ$ADDPYSESSIONREFDBOBJ"(%s, %s, %s, %s, %s)',
                      (sid, name, "table", "purge", owner))
        # its registration, still there, does not keep the table from its owner's drop
        del tr, te
        gc.collect()
        assert drawn_tables(tarvex_admin, owner) == []
    finally:
        other.close()


# -- folds --------------------------------------------------------------------------------------

def test_folds_partition_the_rows(ds_num):
    seen = []
    for i in range(3):
        tr, te = ds_num.get_fold(i, stratify=True)
        a, b = ids(tr), ids(te)
        assert sorted(a + b) == ALL and te.get_sample_size() == 1.0
        seen += b
    assert sorted(seen) == ALL
    assert ids(ds_num.get_fold(1, return_indexes=True)[1]) == ids(ds_num.get_fold(1)[1])


def test_rows_without_a_case_id_keep_their_part(vek_session, zul):
    # a missing case id is hashed as a value of its own: its rows land in one part, not none
    df = pd.DataFrame({"N": np.arange(1, 25), "A": np.arange(24) * 1.0, "T": np.arange(24) % 2,
                       "CID": [None if i % 4 == 3 else float(i) for i in range(24)]})
    vek_session.create(df, table="SOMECASE")
    f = vek_session.sync(table="SOMECASE")
    ds = zul.ZULDataset(f[["A", "N"]], f["T"], f["CID"])

    def rows(part):
        return sorted(int(i) for i in part._get_combined_qen_df().pull()["N"])
    tr, te = ds.train_test_split(test_size=0.5)
    assert sorted(rows(tr) + rows(te)) == ALL
    seen = []
    for i in range(3):
        tr, te = ds.get_fold(i, cv=3)
        assert sorted(rows(tr) + rows(te)) == ALL
        seen += rows(te)
    assert sorted(seen) == ALL


@pytest.mark.parametrize("fold_id, cv, error, message", [
    (3, 3, AssertionError, "fold_id => n_folds available (3 => 3"),
    (0, 1, ValueError, "n_splits cannot be less than 2"),
    (0, None, ValueError, None),
])
def test_fold_refused(ds_num, fold_id, cv, error, message):
    with pytest.raises(error) as e:
        ds_num.get_fold(fold_id, cv=cv)
    if message:
        assert str(e.value) == message


def test_a_fold_list_gives_its_own_datasets(ds_num, zul, mixed):
    other = zul.ZULDataset(mixed.frame[["A"]], mixed.frame["T"])
    cv = [(ds_num, other), (other, ds_num)]
    tr, te = ds_num.get_fold(1, cv=cv)
    assert tr is other and te is ds_num
    with pytest.raises(AssertionError, match="^Fold should be <class 'vek.automl.dataset.zul.ZULDataset'> type$"):
        ds_num.get_fold(0, cv=[(ds_num, "x")])
    with pytest.raises(AssertionError, match="^Shuffle option is required$"):
        ds_num.get_fold(0, shuffle=False)


@pytest.mark.parametrize("cv, kw, n", [(None, {}, 1), (7, {}, 7), (3, {"stratify": True}, 3),
                                       (0, {}, 0)])
def test_number_of_splits(ds_num, cv, kw, n):
    assert ds_num.get_n_splits(cv, **kw) == n


def test_number_of_splits_of_a_list(ds_num):
    assert ds_num.get_n_splits([(ds_num, ds_num), (ds_num, ds_num)]) == 2
    with pytest.raises(ValueError) as e:
        ds_num.get_n_splits(["ab"])
    assert str(e.value) == "VEK does not support CV of type <class 'list'>; <class 'str'>"
    for bad in (5.0, []):
        with pytest.raises(ValueError, match="^VEK does not support CV of type"):
            ds_num.get_n_splits(bad)


# -- samples ------------------------------------------------------------------------------------

@pytest.fixture
def big(vek_session, zul):
    df = pd.DataFrame({"ID": np.arange(1, 1001), "X1": np.arange(1000) % 11 * 0.5,
                       "T": np.arange(1000) % 3})
    vek_session.create(df, table="B1000")
    f = vek_session.sync(table="B1000")
    return zul.ZULDataset(f[["X1"]], f["T"], f["ID"])


def test_samples(big, zul):
    with pytest.raises(AssertionError) as e:
        big.get_sample(2.5)
    assert str(e.value) == "Only int is accepted for size; size <class 'float'> : 2.5"
    rec = big.get_sample(100, per_class_sample=True)
    assert rec._qen_X is big._qen_X and rec.get_sample_size() == 0.1 and rec.n_instances() == 100
    whole = big.get_sample(5000)
    assert whole is not big and whole._qen_X is big._qen_X and whole.n_instances() == 1000
    part = big.get_sample(100, per_class_sample=True, valid_sample=True)
    assert part._qen_X is not big._qen_X and 70 <= part.n_instances() <= 130
    half = zul.ZULDataset.newZULDataset(big)
    half.set_sample_size(0.5)
    s = half.get_sample(100, stratify=True)
    assert 140 <= s.top_limit <= 260 and 70 <= s.n_instances() <= 130


def test_sampled_folds(big):
    tr, te = big.get_sampled_fold(0, size=100)
    assert tr.get_sample_size() == pytest.approx(100 / tr.top_limit) and tr.n_instances() == 100
    assert 70 <= te.n_instances() <= 130 and te.top_limit < 1000 / 3 + 60
    with pytest.raises(AssertionError, match="Shuffle option is required"):
        big.get_sampled_fold(0, shuffle=False)


# -- cross-validation ---------------------------------------------------------------------------

class Est:
    def __init__(self, kind="classifier"):
        self._estimator_type = kind


class Other(Est):
    pass


@pytest.fixture
def recorder(zul, monkeypatch):
    """A recording fold evaluator in place of the real one."""
    jobs = []

    def evaluate(est, tr, te, scoring, key, return_preds):
        jobs.append((est, tr, te, scoring, key, return_preds))
        n = 1 if scoring is None else len(scoring)
        return (key, np.arange(n) + len(jobs), None, 0.5, 0.25, np.array([len(jobs), 0.0]))

    monkeypatch.setattr(zul, "evaluate_fold", evaluate)
    return jobs


def test_cross_validate_jobs_and_results(ds_num, recorder, zul, monkeypatch):
    folds = []
    real = zul.ZULDataset.get_fold

    def get_fold(self, i, **kw):
        folds.append((i, kw))
        return real(self, i, **kw)

    monkeypatch.setattr(zul.ZULDataset, "get_fold", get_fold)
    a, b = Est(), Other()
    res = ds_num.cross_validate([a, b], scoring=["s1", "s2", "s3"], cv=5)
    assert folds == [(i, {"cv": 5, "shuffle": True, "random_state": 7, "stratify": True})
                     for i in range(5)]
    assert [j[4] for j in recorder] == ["Est_%d" % i for i in range(5)] + ["Other_%d" % i for i in range(5)]
    assert all(j[1] is recorder[i % 5][1] and j[2] is recorder[i % 5][2] for i, j in enumerate(recorder))
    assert [j[0] for j in recorder] == [a] * 5 + [b] * 5 and recorder[0][3] == ["s1", "s2", "s3"]
    assert len(res) == 2 and res[1]["scores"].shape == (3, 5)
    assert list(res[1]["scores"][0]) == [6, 7, 8, 9, 10]
    assert list(res[0]["times"]) == [0.5] * 5 and list(res[0]["fit_times"]) == [0.25] * 5
    assert res[0]["feat_importances"].shape == (5, 2)
    # regressors: unstratified folds
    folds.clear()
    ds_num.cross_validate([Est("regressor")], cv=2)
    assert [kw["stratify"] for _, kw in folds] == [False, False]


@pytest.mark.parametrize("args, kw, error, message", [
    ([[]], {}, AssertionError, "Length of estimators 0 cannot be zero"),
    ([(Est(),)], {}, AssertionError, "Esimtaors need to be passed in a list. Received <class 'tuple'>."),
    ([[Est(), Est("regressor")]], {}, AssertionError, "All esimators have to be for the same mining task"),
    ([[Est()]], {"return_preds": True}, AssertionError, "return_preds is not yet supported"),
    ([[Est()]], {"cv": None}, AssertionError, "Validation set cannot be None"),
    ([[Est()]], {"cv": 5.0}, NotImplementedError, "cv type <class 'float'> is not supported"),
    ([[Est()]], {"cv": "x"}, NotImplementedError, "cv type <class 'str'> is not supported"),
    ([[Est()]], {"cv": ()}, NotImplementedError, "cv type <class 'tuple'> is not supported"),
])
def test_cross_validate_refused(ds_num, recorder, args, kw, error, message):
    with pytest.raises(error) as e:
        ds_num.cross_validate(*args, **kw)
    assert str(e.value) == message and recorder == []


def test_cross_validate_on_a_hold_out_set_and_a_fold_list(ds_num, mixed, zul, recorder, caplog):
    other = zul.ZULDataset(mixed.frame[["A", "D"]], mixed.frame["T"])
    res = ds_num.cross_validate([Est("anomaly_detector")], ds_valid=other, cv=None)
    assert res[0]["scores"].shape == (1, 1) and recorder[0][1:3] == (ds_num, other)
    with caplog.at_level(logging.DEBUG, logger="vek.automl"):
        res = ds_num.cross_validate([Est()], cv=[(ds_num, other), (other, ds_num)])
    assert res[0]["scores"].shape == (1, 2) and recorder[2][1] is other
    assert any(m.startswith("cross_validate iterable: sample size: 1.0 train shape pre-sample: (24, 2)")
               for m in caplog.messages)


def test_cross_val_score_is_one_flat_row(ds_num, recorder):
    s = ds_num.cross_val_score(Est())
    assert s.shape == (5,) and list(s) == [1, 2, 3, 4, 5] and recorder[0][3] == [None]


def test_serial_runs_ignore_the_time_budget(ds_num, recorder, caplog):
    with caplog.at_level(logging.WARNING, logger="vek.automl"):
        ds_num.cross_validate([Est()], cv=2, stoptime=1)
    assert caplog.messages.count("Time budget is not supported when n_jobs=1") == 1
    assert len(recorder) == 2


@pytest.fixture
def engine(monkeypatch):
    """A parallel map in place of the engine's: runs the jobs, and cuts off those listed."""
    import vek.automl.xengine as xe
    calls = []

    def parallel_sync(func, args, chunksize=None, stoptime=None):
        calls.append((func, args, stoptime))
        return [None if i in engine.cut else func(*a) for i, a in enumerate(args)]

    engine = types.SimpleNamespace(calls=calls, cut=set())
    monkeypatch.setattr(xe, "parallel_sync", parallel_sync, raising=False)
    return engine


def test_cut_off_folds_are_nan(ds_num, recorder, engine, zul):
    engine.cut = {1, 3}
    res = ds_num.cross_validate([Est(), Est()], scoring=["a", "b"], cv=2, n_jobs=4, stoptime=99)
    func, args, stoptime = engine.calls[0]
    assert func is zul.evaluate_fold and len(args) == 4 and stoptime == 99
    s = res[0]["scores"]
    assert s.shape == (2, 2) and list(s[:, 0]) == [1, 2] and np.isnan(s[:, 1]).all()
    assert np.isnan(res[1]["times"][1]) and np.isnan(res[1]["fit_times"][1])
    imp = res[0]["feat_importances"]
    assert imp.dtype == float and imp.shape == (2, 2) and np.isnan(imp[1]).all()
    engine.cut = {0}
    res = ds_num.cross_validate([Est()], cv=2, n_jobs=2, stoptime=99)
    assert res[0]["scores"].shape == (1, 2) and np.isnan(res[0]["scores"][0, 0])
    engine.cut = {0}
    with pytest.raises(AssertionError, match="^should happen only if timebudget is specified$"):
        ds_num.cross_validate([Est()], cv=2, n_jobs=2)


class InDbTree:
    """A classifier that builds an in-database decision tree on a dataset's proxies."""
    _estimator_type = "classifier"

    def fit(self, X, y):
        from vek import dt
        self.model = dt(TREE_TERM_MAX_DEPTH=2).fit(X._qen_X, X._qen_y)
        return self

    def score(self, X, y, scoring=None):
        return self.model.score(X._qen_X, X._qen_y)


def test_a_real_cross_validation_builds_in_database_models(ds_num, tarvex_admin, tarvex_user):
    res = ds_num.cross_validate([InDbTree()], cv=3)
    scores = res[0]["scores"]
    assert scores.shape == (1, 3) and ((scores >= 0) & (scores <= 1)).all()
    assert (res[0]["fit_times"] > 0).all() and (res[0]["times"] >= res[0]["fit_times"]).all()
    assert ds_num.cross_val_score(InDbTree(), cv=2).shape == (2,)
    import gc
    gc.collect()
    left = tarvex_admin.execute("select count(*) from tarvex.mining_models where owner = %s",
                                (tarvex_user["user"],)).fetchone()[0]
    assert left == 0


def test_a_parallel_cross_validation_on_the_thread_engine(ds_num, tarvex_admin, tarvex_user):
    """The engine's own parallel map: folds built in the database on worker threads, within a
    stop time, give the scores a serial run gives."""
    import time
    from vek.automl import core
    from vek.automl.xengine import core as xcore
    cfg = core.get_config()
    saved = cfg.snapshot()
    cfg.set(xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    xcore._reset_ctx()
    try:
        res = ds_num.cross_validate([InDbTree()], cv=2, n_jobs=2, stoptime=time.time() + 600)
        serial = ds_num.cross_validate([InDbTree()], cv=2)
    finally:
        xcore._reset_ctx()
        cfg.set(**saved)
    assert res[0]["scores"].shape == (1, 2)
    assert np.allclose(res[0]["scores"], serial[0]["scores"])


# -- row counts -----------------------------------------------------------------------------------

@pytest.fixture
def row_counts(monkeypatch):
    """The statements sent through the driver that count rows."""
    import re
    import cx_Tarvex
    sent = []
    execute = cx_Tarvex.Cursor.execute

    def spy(self, statement, parameters=None, **kw):
        if re.match(r"\s*select\s+count\(1\)", str(statement), re.IGNORECASE):
            sent.append(str(statement))
        return execute(self, statement, parameters, **kw)
    monkeypatch.setattr(cx_Tarvex.Cursor, "execute", spy)
    return sent


# (what is cut, the row counts it may take): each part that becomes a dataset is counted
# once; neither its lone target column nor the part that a sample is cut from again
CUTS = [
    ("split", lambda ds: ds.train_test_split(), 2),
    ("fold", lambda ds: ds.get_fold(1, cv=3), 2),
    ("stratified fold", lambda ds: ds.get_fold(0, cv=3, stratify=True), 2),
    ("sample of a fold's part", lambda ds: (ds.get_fold(2, cv=3)[0].get_sample(10),), 4),
]


@pytest.mark.parametrize("cut,limit", [(c[1], c[2]) for c in CUTS], ids=[c[0] for c in CUTS])
def test_each_cut_part_counts_its_rows_once_and_knows_them_right(ds_num, row_counts, cut, limit):
    assert ds_num.n_instances() == 24
    del row_counts[:]
    parts = cut(ds_num)
    assert len(row_counts) <= limit, row_counts
    for p in parts:
        rows = p._get_combined_qen_df().pull()
        assert p._qen_X.shape == (len(rows), 2) and len(rows) > 0
        assert p._get_combined_qen_df().shape == (len(rows), 4)
        assert p._qen_y.shape == (len(rows), 1)


def test_a_dataset_still_refuses_a_target_of_two_columns(mixed, zul):
    f = mixed.frame
    with pytest.raises(Exception, match="single label"):
        zul.ZULDataset(f[["A", "D"]], f[["T", "ID"]])
