"""`parallel`: a stage's trials run at once, as many as it is given, each thread of the
engine on a server session of its own (sampled from the server) that goes back to the pool
when the stage is over, so that the same trials take a fraction of the time of one thread.

The stage is a feature selection of a kernel model: its trials (a build and a score for each
subset and fold) are the same whatever the threads, and their time is the server's, so that
what the program does between its statements, one thread at a time, is a small part of it."""
import threading
import time

import numpy as np
import pandas as pd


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


def select(frame, parallel, sent):
    """(seconds, the features kept, the models built) of a feature selection."""
    import vek.automl
    cols = ["ID"] + ["F%d" % i for i in range(8)]
    fs = vek.automl.FeatureSelection(mining_function="classification", parallel=parallel)
    del sent[:]
    start = time.time()
    kept = fs.reduce("svm_gaussian", frame[cols], frame["T"], case_id="ID", adaptive_sampling=False)
    took = time.time() - start
    return took, list(kept), sum(1 for s in sent if "CREATE_MODEL2" in str(s).upper())


def test_a_parallel_stage_runs_as_many_statements_at_once_on_sessions_of_its_own(automl, tarvex_admin,
                                                                                 tarvex_user, sent):
    from vek.core import zul
    frame = automl.push(data())
    pool = zul.__dbconn__._TDBConn__session_pool()
    busy = pool.busy
    with Activity(tarvex_admin, tarvex_user["user"]) as seen:
        _, _, builds = select(frame, 4, sent)
    assert builds > 20
    # the threads' sessions are back in the pool once the stage is over
    assert pool.busy == busy
    # four statements at once, each on a session of its own, and never more than the
    # threads' and the program's own
    counts = [len(s) for s in seen.samples]
    assert 4 in counts and max(counts) <= 5, counts
    assert len(seen.sessions()) >= 4


def test_the_same_trials_take_a_fraction_of_the_time_on_four_threads(automl, sent):
    frame = automl.push(data())
    serial, one, built_one = select(frame, 1, sent)
    parallel, four, built_four = select(frame, 4, sent)
    assert one == four and built_one == built_four > 20
    # four threads: the trials run at once (with slack for the stage's own serial steps and
    # a loaded machine)
    assert serial / parallel >= 2.0, (serial, parallel)
