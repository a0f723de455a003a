"""The AutoML configuration and logging stand-ins."""
import copy
import logging
import pickle

from vek.automl import core
from vek.automl.utils import log


def test_config_keys_set_and_read_back():
    cfg = core.get_config()
    assert cfg is core.get_config()
    old = cfg.snapshot()
    try:
        core.set_config({"task": "classification", "xengine_opts": {"n_jobs": 2}})
        cfg.set(scoring="accuracy")
        assert (cfg.task, cfg.scoring, cfg.xengine_opts) == ("classification", "accuracy",
                                                             {"n_jobs": 2})
        cfg.pipeinfo.push("stage", {"x": 1}, status=2)
    finally:
        cfg.set(**old)


def test_password_never_shows():
    cfg = core.get_config()
    old = cfg.snapshot()
    try:
        cfg.set(backend_opts={"user": "U", "password": "s3cret-pw"})
        pw = cfg.backend_opts["password"]
        assert pw == "s3cret-pw" and str(pw) == "s3cret-pw"
        for text in (repr(cfg), repr(cfg.snapshot()), repr(cfg.backend_opts)):
            assert "s3cret-pw" not in text
        again = pickle.loads(pickle.dumps(cfg.snapshot()))
        assert again["backend_opts"]["password"] == "s3cret-pw"
        assert "s3cret-pw" not in repr(copy.deepcopy(cfg))
    finally:
        cfg.set(**old)


def test_loggers_and_levels():
    assert log.getLogger() is logging.getLogger("vek.automl")
    assert log.getLogger("vek.automl.xengine.local").name == "vek.automl.xengine.local"
    assert log.LOGL_VERB < logging.DEBUG < logging.INFO < log.LOGL_UI < logging.WARNING
