"""Functions that engine tests run in workers (importable by worker processes)."""
import os
import time


def square(x):
    return x * x


def add(a, b):
    return a + b


def nap(seconds, value=None):
    time.sleep(seconds)
    return value


def boom(x):
    raise ValueError("boom %s" % (x,))


def config_value(key):
    from vek.automl.core import get_config
    return getattr(get_config(), key)


def whoami(x):
    return (os.getpid(), x)


def none_for(x, bad):
    return None if x == bad else x


def session_user(x):
    """The user of the calling process's own database session, or None without one."""
    from vek.core import methods
    conn = methods._get_conn()
    if conn is None:
        return None
    cur = conn.cursor()
    cur.execute("select user from dual")
    return (os.getpid(), cur.fetchone()[0])


def mark_and_nap(path, seconds):
    """Leaves a mark that the call runs, then sleeps."""
    with open(path, "w") as f:
        f.write("running")
    time.sleep(seconds)


def run_call(arg):
    """Worker function of the tests' own task types: calls ``f(*a)`` for ``(f, *a)``."""
    f, *rest = arg
    return f(*rest)


def run_factory(rspec):
    """Factory of the tests' own task types."""
    return run_call


def die_at(x, bad, how="exit"):
    """Ends the worker process (without any clean-up) on the argument ``bad``."""
    if x == bad:
        if how == "segfault":
            import ctypes
            import faulthandler
            faulthandler.disable()      # no traceback dump of the crash on the test's output
            ctypes.string_at(0)
        os._exit(3)
    return x


def report_then_tamper(x, key):
    """The configuration's `key` and the user of the process's session as the call finds
    them; then the call sets `key` to a value of its own in its worker."""
    from vek.automl.core import get_config
    cfg = get_config()
    seen = getattr(cfg, key, None)
    user = session_user(x)
    cfg.set(**{key: "tampered by call %s" % (x,)})
    return seen, None if user is None else user[1]


def stop_work_at(x, bad):
    """Stops all engine work of the calling process on the argument ``bad``."""
    if x == bad:
        from vek.automl.xengine import core
        core.stop_all_work()
    return x


def seen_then_change(x, how):
    """The configuration's test_name as the call finds it; then every third call (x = 1, 4, ...)
    changes its worker's configuration: by `set`, by a plain attribute write, or by removing
    the key."""
    from vek.automl.core import get_config
    cfg = get_config()
    seen = getattr(cfg, "test_name", "(none)")
    if x % 3 == 1:
        if how == "set":
            cfg.set(test_name="changed by call %s" % (x,))
        elif how == "write":
            cfg.test_name = "written by call %s" % (x,)
        else:
            del cfg.test_name
    return seen


# how often this process has unpickled a LoadCounted
LOADS = [0]


class LoadCounted:
    """A value that counts each unpickling of one in the process that unpickles it."""

    def __reduce__(self):
        return (_load_counted, ())


def _load_counted():
    LOADS[0] += 1
    return LoadCounted()


def loads_seen(x):
    """(this process, how often it has unpickled a LoadCounted so far)."""
    return os.getpid(), LOADS[0]
