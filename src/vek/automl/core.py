"""The AutoML configuration (a stand-in of the outside configuration module).

One process-wide configuration object, read with ``get_config()`` and written with
``set_config(mapping)`` or ``get_config().set(**keys)``.  Its keys are attributes: task,
scoring, backend, xengine, xengine_opts ({"n_jobs", "shared_dir"}), loglevel, test_name,
backend_opts (user, password, dsn, encodings, wallet flag), pipeinfo (a no-op
``PipelineInfoBase`` outside a tracked run), visual and model_n_jobs (the estimator's own
parallelism during adaptive sampling in k-fold mode).

A password in ``backend_opts`` is kept as a ``Secret``: a text whose ``repr`` is masked, so
logs, reprs of task arguments and progress events never show it."""
import copy
import signal
import sys


class Secret(str):
    """A text that never shows itself in a repr."""

    def __repr__(self):
        return "'********'"

    def __reduce__(self):
        return (Secret, (str(self),))


def _no_pipeline_info():
    from vek.automl.utils.rondix import PipelineInfoBase
    return PipelineInfoBase()


_KEYS = ("task", "scoring", "backend", "xengine", "xengine_opts", "loglevel", "test_name",
         "backend_opts", "pipeinfo", "visual", "model_n_jobs")


def _protect(key, value):
    if key == "backend_opts" and isinstance(value, dict):
        pw = value.get("password")
        if isinstance(pw, str) and not isinstance(pw, Secret):
            value = dict(value)
            value["password"] = Secret(pw)
    return value


class _Config:
    """The process-wide AutoML configuration."""

    def __init__(self):
        self.task = None
        self.scoring = None
        self.backend = None
        self.xengine = "threading"
        self.xengine_opts = {"n_jobs": None, "shared_dir": None}
        self.loglevel = None
        self.test_name = None
        self.backend_opts = {}
        self.pipeinfo = _no_pipeline_info()
        self.visual = False
        self.model_n_jobs = 1

    def set(self, **keys):
        """Set every given key as an attribute.  The new values go in by one update of the
        attribute dictionary, so worker threads installing snapshots at once never leave a
        half-written configuration and never wait for each other."""
        if "backend_opts" in keys:
            keys["backend_opts"] = _protect("backend_opts", keys["backend_opts"])
        self.__dict__.update(keys)
        return self

    def snapshot(self):
        """The keys and their values, as a mapping ``set`` takes back."""
        return dict(self.__dict__)

    def __getstate__(self):
        return self.snapshot()

    def __setstate__(self, state):
        self.__init__()
        self.set(**state)

    def __deepcopy__(self, memo):
        new = _Config()
        new.set(**copy.deepcopy(self.snapshot(), memo))
        return new

    def __repr__(self):
        return "AutoMLConfig(%s)" % ", ".join("%s=%r" % kv for kv in self.snapshot().items())


_config = _Config()


def get_config():
    """The process-wide configuration object."""
    return _config


def set_config(cfg):
    """Set the keys of the mapping ``cfg`` (or of another configuration object)."""
    if isinstance(cfg, _Config):
        cfg = cfg.snapshot()
    return _config.set(**dict(cfg))


def reset_xengine_ctx():
    """Discard the process's current execution engine, so that the next initialisation
    makes a new one."""
    xc = sys.modules.get("vek.automl.xengine.core")
    if xc is None:
        try:
            from vek.automl.xengine import core as xc
        except ImportError:
            return None
    reset = getattr(xc, "_reset_ctx", None)
    if reset is not None:
        reset()
    return None


def cus_sigint_handler(signum, frame):
    """SIGINT handler of the AutoML master: stop engine work, then interrupt as usual."""
    xc = sys.modules.get("vek.automl.xengine.core")
    stop = getattr(xc, "stop_all_work", None) if xc is not None else None
    if stop is not None:
        try:
            stop()
        except Exception:
            pass
    signal.default_int_handler(signum, frame)
