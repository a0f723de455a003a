"""What the benchmark scripts share: the stand-in's credentials, a session of its test user,
and the best-of-n and median-of-n timers."""
import json
import os
import statistics
import time


def credentials():
    """The credentials file of the stand-in ($VEK_CREDENTIALS, else $VEK_HOME's)."""
    path = os.environ.get("VEK_CREDENTIALS") or os.path.join(
        os.environ.get("VEK_HOME", "/opt/vek"), "credentials.json")
    with open(path) as f:
        return json.load(f)


def connect(mt, c=None, **kw):
    """Connects `vek.core.methods` as the stand-in's test user; returns the credentials."""
    c = c or credentials()
    mt.connect(user=c["test"]["user"], password=c["test"]["password"], host=c["host"],
               port=c["port"], service_name=c["service_name"], **kw)
    return c


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def _times(fn, repeat):
    return [_timed(fn) for _ in range(repeat)]


def best(fn, repeat=3):
    """The shortest of `repeat` timed calls of `fn`, in seconds."""
    return min(_times(fn, repeat))


def side_by_side(database, client, repeat=3):
    """(the best time of ``database``, the best time of ``client``) of ``repeat`` pairs of
    calls, the order alternating (on a shared machine the pairs see the same load)."""
    db, cl = [], []
    for i in range(repeat):
        for k in ((0, 1) if i % 2 == 0 else (1, 0)):
            (db if k == 0 else cl).append(_timed(database if k == 0 else client))
    return min(db), min(cl)


def median_times(*fns, repeat=7):
    """The median of `repeat` timed calls of each of `fns`, in seconds, the calls taken in
    turn (one of each, then again), so that a change of the machine's load weighs on all
    alike."""
    rounds = [[_timed(fn) for fn in fns] for _ in range(repeat)]
    return [statistics.median(ts) for ts in zip(*rounds)]
