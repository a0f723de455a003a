"""The AutoML configuration (a stand-in of the outside configuration module).

One process-wide configuration object, read with ``get_config()`` and written with
``set_config(mapping)`` or ``get_config().set(**keys)``.  Its keys are attributes: task,
scoring, backend, xengine, xengine_opts ({"n_jobs", "shared_dir"}), loglevel, test_name,
backend_opts (user, pswd, dsn, encodings, wallet flag), pipeinfo (a no-op
``PipelineInfoBase`` outside a tracked run), visual and model_n_jobs (the estimator's own
parallelism during adaptive sampling in k-fold mode).  While a ``Pipeline.fit`` with a time
budget runs, the interface also keeps the end of that budget as run_stoptime and the budget
itself, in seconds, as run_budget.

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


_PASSWORD_KEYS = ("pswd", "password")


def _protect(key, value):
    if key == "backend_opts" and isinstance(value, dict):
        for name in _PASSWORD_KEYS:
            pw = value.get(name)
            if isinstance(pw, str) and not isinstance(pw, Secret):
                value = dict(value)
                value[name] = Secret(pw)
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
        half-written configuration and never wait for each other.  Each watcher is then
        called with the keys set."""
        if "backend_opts" in keys:
            keys["backend_opts"] = _protect("backend_opts", keys["backend_opts"])
        self.__dict__.update(keys)
        for watcher in list(_watchers):
            watcher(keys)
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


# functions called with the keys of every later ``set`` (see ``watch_config``)
_watchers = []

_config = _Config()


def watch_config(fn):
    """Call ``fn(keys)`` after every ``set`` of the configuration, until ``unwatch_config``."""
    if fn not in _watchers:
        _watchers.append(fn)


def unwatch_config(fn):
    """Stop calling ``fn`` after ``set``; a function not watching is no error."""
    if fn in _watchers:
        _watchers.remove(fn)


def get_config():
    """The process-wide configuration object."""
    return _config


# the most sessions the AutoML pool opens at once: the engine's workers (at most 8), the
# main thread and statements run through vek.core.zul.dbExec
_POOL_MAX = 16


def set_config(cfg=None, **keys):
    """Set the keys of the mapping ``cfg`` (or of another configuration object) and the
    keyword arguments.

    When the back end becomes "zul" together with new ``backend_opts`` (the AutoML session
    set-up), the user's AutoML session pool is opened from them and installed as
    ``vek.core.zul.__dbconn__``: by user name, password (``pswd``) and data source name, or
    through the wallet when ``tarvex_wallet`` is true.  A pool that cannot reach the server
    leaves the configuration unchanged and raises the driver's error."""
    if isinstance(cfg, _Config):
        cfg = cfg.snapshot()
    merged = dict(cfg) if cfg is not None else {}
    merged.update(keys)
    if merged.get("backend") == "zul" and isinstance(merged.get("backend_opts"), dict):
        merged["backend_opts"] = _protect("backend_opts", merged["backend_opts"])
        _open_pool(merged["backend_opts"])
    return _config.set(**merged)


def _open_pool(opts):
    """Open the AutoML session pool of the back-end options and install it; the pool of an
    earlier session is closed first.  One session is taken and given back, so that bad
    credentials fail here and not in the first stage run."""
    from vek.core import methods, zul
    _close_pool()
    wallet = bool(opts.get("tarvex_wallet"))
    user = opts.get("user")
    password = "" if wallet else opts.get("pswd", opts.get("password"))
    conn = zul._start_pool(user, str(password) if password is not None else None,
                           opts.get("dsn"), max=_POOL_MAX)
    pool = conn._TDBConn__session_pool()
    try:
        pool.release(pool.acquire())
    except BaseException:
        zul._stop_pool()
        raise
    methods.session_pool(pool)


def _close_pool():
    """Close the AutoML session pool, if one is installed, and forget it."""
    zul = sys.modules.get("vek.core.zul")
    if zul is None or zul.__dbconn__ is None:
        return
    pool = zul.__dbconn__._TDBConn__session_pool()
    zul._stop_pool()
    methods = sys.modules.get("vek.core.methods")
    if methods is not None and methods.session_pool() is pool:
        methods.session_pool(None)


def fini():
    """End the AutoML session: close its session pool (``vek.core.zul.__dbconn__`` becomes
    None) and clear the back end, so that the stages refuse to run until the next set-up."""
    try:
        _close_pool()
    finally:
        _config.set(backend=None)
    return None


# hooks of the execution-engine core, which registers them when it loads: "reset" discards
# the current engine, "stop" tells all engine work to stop (this module never imports it)
_engine_hooks = {}


def register_engine_hooks(reset, stop):
    """Called by the engine core as it loads."""
    _engine_hooks.update(reset=reset, stop=stop)


def reset_xengine_ctx():
    """Discard the process's current execution engine, so that the next initialisation
    makes a new one (nothing when no engine core was loaded, hence no engine made)."""
    reset = _engine_hooks.get("reset")
    if reset is not None:
        reset()
    return None


def cus_sigint_handler(signum, frame):
    """SIGINT handler of the AutoML master: stop engine work, then interrupt as usual."""
    stop = _engine_hooks.get("stop")
    if stop is not None:
        try:
            stop()
        except Exception:
            pass
    signal.default_int_handler(signum, frame)
