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


def test_set_config_takes_keywords_and_keeps_values_as_given():
    import functools
    cfg = core.get_config()
    old = cfg.snapshot()
    try:
        scorer = functools.partial(len)
        core.set_config(task="regression", scoring=scorer)
        core.set_config({"test_name": "T"}, loglevel=40)
        assert (cfg.task, cfg.test_name, cfg.loglevel) == ("regression", "T", 40)
        assert cfg.__dict__["scoring"] is scorer
        # a password under the AutoML key is masked too
        cfg.set(backend_opts={"user": "U", "pswd": "pw-123"})
        assert cfg.backend_opts["pswd"] == "pw-123" and "pw-123" not in repr(cfg)
    finally:
        cfg.set(**old)


def test_fini_without_a_session_clears_the_back_end():
    cfg = core.get_config()
    old = cfg.snapshot()
    try:
        cfg.set(backend="zul")
        assert core.fini() is None and cfg.backend is None
    finally:
        cfg.set(**old)
