"""The selection run of the default model-selection class (a stand-in of the outside
component): tunes each candidate algorithm with the tuning driver on the training set,
compares their best scores under the configured metric, refits the winner's best
parameter set and returns that adapter.

The tuning results stay on the model-selection object (``_state["tuning_results"]``, by
internal algorithm name, in tuning order) for the inner pipeline."""
import math
import time

# the number of values per hyper-parameter and iteration that every candidate is tuned with
_K = 4


def _candidates(self, ds, ds_valid, cv, k, solver, algos, stoptime):
    """The internal names to tune: ``k`` -1 takes every candidate; "exhaustive" takes the
    given list (every algorithm of the task when it is empty); "fast" the top ``k`` of the
    given list, or of the object's own ranking when none is given."""
    every = k is None or k == -1
    if algos:
        return list(algos) if every or solver == "exhaustive" else list(algos)[:k]
    if not hasattr(self, "_models"):
        self._configure(ds)
    if every or solver == "exhaustive":
        return list(self._models)
    ranked = self._state.get("ranked_models")
    if ranked is None:
        ranked = self.predict(ds, ds_valid=ds_valid, cv=cv, stoptime=stoptime)
    return [name for name, _ in ranked[:k]]


def _best(results):
    """(score, parameter set) of a driver's result: its first evaluation."""
    first = results["all_evals"][0]
    return first[0], first[1]


def _better(score, than):
    bad = lambda s: s is None or (isinstance(s, float) and math.isnan(s))  # noqa: E731
    if bad(score):
        return False
    return than is None or bad(than) or score > than


def select(self, ds, ds_valid=None, cv=5, k=3, solver="fast", algos=None, stoptime=None):
    """Tunes the candidates, refits the best one on ``ds`` and returns its adapter."""
    from vek.automl.core import get_config
    from vek.automl.models import get_model, set_estimator_params
    from vek.automl.tune import Tamsel

    candidates = _candidates(self, ds, ds_valid, cv, k, solver, algos, stoptime)
    if not candidates:
        raise ValueError("No candidate algorithm to select from")
    scoring = get_config().scoring
    tuned = {}
    self._state["tuning_results"] = tuned
    winner = None
    for name in candidates:
        # the first candidate is always tuned (its default run at least); later ones only
        # while time is left
        budget = None if stoptime is None else stoptime - time.time()
        if budget is not None and budget <= 0:
            if tuned:
                break
            budget = -1.0      # a spent budget: the driver's default run only
        driver = Tamsel(shared_dir=None, metalearn=False, checkpoint=False, sync=False)
        results = driver.run(get_model(name, random=False), ds, K=_K, cv=cv, valid=ds_valid,
                             scoring=scoring, random_state=self.random_state,
                             time_budget=budget)
        if not results or not results.get("all_evals"):
            continue        # the driver could not tune it (no parameter space for the task)
        tuned[name] = results
        score, params = _best(results)
        if winner is None or _better(score, winner[1]):
            winner = (name, score, params)
    if winner is None:
        raise RuntimeError("None of the candidate algorithms %s could be tuned" % (candidates,))
    name, _, params = winner
    est = get_model(name, random=False)
    set_estimator_params(est, params)
    est.fit(ds.X, ds.y)
    self._state["selected_model"] = name
    return est
