"""The AutoML session: init and disconnect over the user's session pool, the back-end and
embedded-run guards, the configuration write of a stage with its read-back, and the stage
constructors."""
import copy
import logging
import pickle

import pandas as pd
import pytest
from _iface_support import run_python


def _dsn(u, pooled=False):
    from vek.core import methods
    return getattr(methods, "__make_dsn")(u["host"], u["port"], service_name=u["service_name"],
                                          pooled=pooled)


def test_init_writes_the_configuration_and_opens_the_pool(automl, iface, tarvex_user, config):
    from vek.automl.core import Secret
    from vek.core import zul
    opts = config.backend_opts
    assert list(opts) == ["user", "pswd", "dsn", "encoding", "nencoding", "tarvex_wallet"]
    assert (opts["user"], opts["pswd"], opts["dsn"]) == \
        (tarvex_user["user"], tarvex_user["password"], _dsn(tarvex_user, pooled=True))
    assert isinstance(opts["pswd"], Secret) and opts["tarvex_wallet"] is False
    assert (config.backend, config.xengine, config.xengine_opts, config.loglevel,
            config.test_name) == ("zul", "threading", {"n_jobs": 4}, logging.ERROR, "VEK-AutoML")
    assert zul.__dbconn__ is not None and automl.isconnected(check_automl=True)
    assert zul.dbExec("select user from dual") == [(tarvex_user["user"],)]
    pool = automl.session_pool()
    iface.disconnect()
    assert zul.__dbconn__ is None and config.backend is None
    assert automl.isconnected(check_automl=True) is False
    with pytest.raises(Exception):
        pool.acquire()
    with pytest.raises(RuntimeError, match="^vek.automl.init should be called before using "
                                           "it's submodules$"):
        iface.disconnect()
    assert automl.isconnected()       # the database connection itself stays


def test_connect_with_automl_through_the_package(tarvex_user, config, iface):
    import vek
    from vek.core import zul
    u = tarvex_user
    vek.connect(u["user"], u["password"], host=u["host"], port=u["port"],
                service_name=u["service_name"], automl=True)
    try:
        assert config.backend == "zul" and zul.__dbconn__ is not None
    finally:
        vek.disconnect()
    assert zul.__dbconn__ is None and config.backend is None


def test_wallet_login_opens_the_pool_through_the_wallet(tarvex_user, config, iface, tmp_path,
                                                        monkeypatch):
    import json

    import cx_Tarvex as cx
    import vek
    from vek.core import zul
    u = tarvex_user
    wallet = tmp_path / "wallet.json"
    wallet.write_text(json.dumps({"vekw": {"user": u["user"], "password": u["password"],
                                           "dsn": _dsn(u)}}))
    wallet.chmod(0o600)
    monkeypatch.setenv(cx.WALLET_ENV, str(wallet))
    vek.connect("", "", dsn="vekw", automl="vekw")
    try:
        opts = config.backend_opts
        assert (opts["user"], opts["pswd"], opts["tarvex_wallet"]) == ("", "", True)
        assert zul.dbExec("select user from dual") == [(u["user"],)]
    finally:
        vek.disconnect()
    assert zul.__dbconn__ is None


def test_bad_credentials_fail_init_and_leave_nothing(tarvex_user, config, iface):
    from vek.core import zul
    before = config.snapshot()
    with pytest.raises(Exception):
        iface.init(tarvex_user["user"], "wrong-" + tarvex_user["password"], _dsn(tarvex_user))
    assert zul.__dbconn__ is None and config.snapshot() == before


def test_init_refuses_parallel(iface, config):
    before = config.snapshot()
    with pytest.raises(AssertionError) as err:
        iface.init("u", "p", "d", parallel=2)
    assert str(err.value) == ("init takes no parallel (got 2): each stage and Pipeline has its own "
                              "parallel argument, the degree of parallelism of its run (1 to 8)")
    assert config.snapshot() == before


def test_init_with_parallel_under_optimize(tarvex_user):
    u = tarvex_user
    out = run_python("""
        import os
        import vek.automl.interface.vek as v
        from vek.automl import core
        v.init(os.environ["U"], os.environ["P"], os.environ["D"], parallel=2)
        print(core.get_config().xengine_opts)
        v.disconnect()
        """, optimize=True, env_extra={"U": u["user"], "P": u["password"], "D": _dsn(u)})
    assert out.stdout.strip() == "{'n_jobs': 2}", out.stderr


def test_check_backend(iface, config):
    for value in ("ZUL", None, "sklearn"):
        config.set(backend=value)
        with pytest.raises(RuntimeError, match="^vek.automl.init should be called before "
                                               "using it's submodules$"):
            iface._check_backend()
    config.set(backend="zul")
    assert iface._check_backend() is None


def test_check_embed_parallel(iface, monkeypatch):
    from vek.embed import kesper
    monkeypatch.setattr(kesper, "__embedded_parallel__", True)
    with pytest.raises(RuntimeError, match="^AutoML is not supported to run with "
                                           "vek.group_apply, vek.row_apply, or vek.index_apply$"):
        iface._check_embed_parallel()
    monkeypatch.setattr(kesper, "__embedded_parallel__", False)
    assert iface._check_embed_parallel() is None
    monkeypatch.delattr(kesper, "__embedded_parallel__")
    assert iface._check_embed_parallel() is None


def test_vek_automl_init_writes_and_reads_back(iface, config, caplog):
    config.set(backend="zul", scoring="earlier", xengine_opts={"n_jobs": 3, "shared_dir": None})
    opts = config.xengine_opts
    with caplog.at_level(logging.DEBUG, logger="vek.automl"):
        iface._vek_automl_init("regression", None, 3)
    assert (config.task, config.xengine, config.scoring) == ("regression", "threading", "earlier")
    assert config.xengine_opts is opts and opts == {"n_jobs": 3, "shared_dir": None}
    assert caplog.records[-1].getMessage() == (
        "Setting config:: {'task': 'regression', 'xengine': 'threading', "
        "'xengine_opts': {'n_jobs': 3, 'shared_dir': None}}")
    from functools import partial

    import sklearn.metrics as skm
    scorer = partial(skm.f1_score, pos_label=0)
    iface._vek_automl_init("classification", scorer, 5)
    assert config.scoring is scorer and config.xengine_opts is opts and opts["n_jobs"] == 5


def test_vek_automl_init_exits_after_every_mismatch(iface, monkeypatch, caplog):
    class Drifting:
        backend = "zul"

        def __init__(self):
            self.xengine_opts = {"n_jobs": 1}

        def set(self, **kw):
            kw = dict(kw, task=kw["task"].upper(), xengine="process")
            self.__dict__.update(kw)
    cfg = Drifting()
    monkeypatch.setattr(iface, "get_config", lambda: cfg)
    with caplog.at_level(logging.ERROR, logger="vek.automl"):
        with pytest.raises(SystemExit) as err:
            iface._vek_automl_init("regression", None, 2)
    assert err.value.code == -1
    assert [r.getMessage() for r in caplog.records] == [
        "Value mismatch: task: REGRESSION != regression",
        "Value mismatch: xengine: process != threading"]


def test_vek_automl_init_needs_n_jobs(iface, config):
    config.set(backend="zul", xengine_opts={})
    with pytest.raises(KeyError):
        iface._vek_automl_init("regression", None, 2)


# ---- stage constructors

STAGES = ["FeatureSelection", "AlgorithmSelection", "ModelSelection", "ModelTuning"]


def test_constructor_needs_the_automl_connection_first(iface, config):
    from vek.core import zul
    assert zul.__dbconn__ is None
    for name in STAGES:
        with pytest.raises(ValueError, match="^automl connection is not enabled$"):
            getattr(iface, name)("clustering", "nonsense", 99)


@pytest.mark.parametrize("name", STAGES)
def test_constructor_attributes_and_configuration(automl, iface, config, name):
    cls = getattr(iface, name)
    obj = cls()
    assert (obj.mining_function, obj.score_metric, obj.parallel, obj.random_state, obj.super) == \
        ("classification", "balanced_accuracy", 4, 7, None)
    assert hasattr(obj, "_ads_info") == (name != "AlgorithmSelection")
    assert (config.task, config.scoring, config.xengine, config.xengine_opts["n_jobs"]) == \
        ("classification", "balanced_accuracy", "threading", 4)
    for metric, stored in (("f1_binary", "f1"), ("precision_binary", "precision"),
                           ("recall_binary", "recall"), ("f1_macro", "f1_macro")):
        assert cls(score_metric=metric).score_metric == stored
    reg = cls("regression", parallel=2)
    assert (reg.score_metric, reg.parallel, config.task, config.xengine_opts["n_jobs"]) == \
        ("neg_mean_squared_error", 2, "regression", 2)
    # the task is kept and written in lower case: its default metric, its checks and the
    # stratified split all see "classification"
    mixed = cls("Classification")
    assert (mixed.mining_function, mixed.score_metric, config.task) == \
        ("classification", "balanced_accuracy", "classification")
    again = pickle.loads(pickle.dumps(mixed))
    assert type(again) is cls and vars(again) == vars(mixed) == vars(copy.deepcopy(mixed))


@pytest.mark.parametrize("args,kind,message", [
    (("regression", "accuracy"), ValueError, "regression does not support score_metric "
     "accuracy, possible options are ['neg_mean_absolute_error', 'neg_mean_squared_error', "
     "'neg_median_absolute_error', 'r2']"),
    (("classification", None, 9), ValueError,
     "parallel = 9 is not supported; a valid number between 1 and 8"),
    (("clustering",), ValueError, "ModelSelection does not support mining_function "
     "clustering, possible options are ['classification', 'regression']"),
])
def test_constructor_refusals_leave_the_configuration(automl, iface, config, args, kind,
                                                      message):
    before = config.snapshot()
    with pytest.raises(kind) as err:
        iface.ModelSelection(*args)
    assert str(err.value) == message and config.snapshot() == before


def test_subclass_names_its_own_class(automl, iface):
    class Mine(iface.ModelTuning):
        pass
    with pytest.raises(AssertionError):
        Mine()


def test_password_is_never_logged(tarvex_user, iface, config, caplog):
    import vek.core.methods as mt
    u = tarvex_user
    with caplog.at_level(logging.DEBUG):
        mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
                   service_name=u["service_name"], automl=True)
        try:
            iface.ModelTuning(score_metric="accuracy")
            iface._vek_automl_init("classification", None, 4)
            logging.getLogger("vek.automl").debug("config %r %s", config, config.backend_opts)
        finally:
            mt.disconnect()
    assert caplog.records
    for r in caplog.records:
        assert u["password"] not in r.getMessage()


def test_stage_inside_a_client_row_apply(automl, iface, tarvex_user, tarvex_admin):
    import vek
    from vek.core import util as ut
    tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % tarvex_user["user"])
    previous = ut._set_tolby(True, dop=2)
    try:
        x = automl.push(pd.DataFrame({"A": range(4)}))

        def f(d):
            try:
                iface.ModelTuning()
                return pd.DataFrame({"E": ["built"]})
            except RuntimeError as e:
                return pd.DataFrame({"E": [str(e)]})
        out = vek.row_apply(x, f, rows=2, parallel=2)
        texts = set(out["E"]) if isinstance(out, pd.DataFrame) else \
            {v for part in out for v in part["E"]}
    finally:
        ut._set_tolby(*previous)
    assert texts == {"AutoML is not supported to run with vek.group_apply, vek.row_apply, "
                     "or vek.index_apply"}
    assert iface.ModelTuning().super is None
