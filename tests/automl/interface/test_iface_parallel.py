"""`parallel`: a stage's trials run at once, as many as it is given, each thread of the
engine on a server session of its own (sampled from the server) that goes back to the pool
when the stage is over, so that the same trials take a fraction of the time of one thread."""
import threading
import time

import numpy as np
import pandas as pd
import pytest


def data(n=2000, seed=4):
    rng = np.random.RandomState(seed)
    X = np.round(rng.normal(size=(n, 8)), 4)
    z = X[:, 0] - 0.8 * X[:, 1] + 0.6 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    df = pd.DataFrame(X, columns=["F%d" % i for i in range(8)])
    df.insert(0, "ID", np.arange(1, n + 1))
    df["T"] = (z > 0).astype(int)
    return df


class Activity:
    """Samples, from an admin session, the user's server sessions that run a statement."""

    def __init__(self, admin, user, every=0.05):
        self.admin, self.user, self.every = admin, user, every
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            pids = [r[0] for r in self.admin.execute(
                "select pid from pg_stat_activity where usename = %s and state = 'active'",
                (self.user,)).fetchall()]
            self.samples.append(pids)
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def most_at_once(self):
        return max((len(s) for s in self.samples), default=0)

    def sessions(self):
        return {pid for s in self.samples for pid in s}


def tune(automl, frame, parallel):
    import vek.automl
    cols = ["ID"] + ["F%d" % i for i in range(8)]
    mt = vek.automl.ModelTuning(mining_function="classification", parallel=parallel)
    start = time.time()
    res = mt.tune("nb", frame[cols], frame["T"], case_id="ID", adaptive_sampling=False)
    return time.time() - start, res


def trials(res):
    return sorted((round(float(e[0]), 9), sorted(e[1].items())) for e in res["all_evals"])


def test_a_parallel_stage_runs_as_many_statements_at_once_on_sessions_of_its_own(automl, tarvex_admin,
                                                                                 tarvex_user):
    from vek.core import zul
    frame = automl.push(data())
    pool = zul.__dbconn__._TDBConn__session_pool()
    busy = pool.busy
    with Activity(tarvex_admin, tarvex_user["user"]) as seen:
        took, res = tune(automl, frame, 4)
    assert len(res["all_evals"]) > 4
    # the threads' sessions are back in the pool once the stage is over
    assert pool.busy == busy
    # four trials at once, each on a session of its own, and never more statements than the
    # threads and the run's own session
    assert seen.most_at_once() == 4 or (seen.most_at_once() == 5 and 4 in map(len, seen.samples)), \
        [len(s) for s in seen.samples]
    assert len(seen.sessions()) >= 4


def test_the_same_trials_take_a_fraction_of_the_time_on_four_threads(automl):
    frame = automl.push(data())
    serial, one = tune(automl, frame, 1)
    parallel, four = tune(automl, frame, 4)
    assert trials(one) == trials(four)
    # four threads: the trials run at once (with slack for the run's own serial steps and a
    # loaded machine)
    assert serial / parallel >= 1.5, (serial, parallel)
