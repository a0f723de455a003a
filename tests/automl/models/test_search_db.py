"""One search through the in-database decision-tree adapter on a ZULDataset: it ends, ranks
its sets, and leaves no model or table behind."""
import gc

from vek.automl import models


class Metrics:
    def __init__(self, metrics):
        self._all_score_metrics = list(metrics)

    def push(self, stage, update, status=1):
        return None


def test_search_with_the_tree_adapter(config, ds_cls, schema_objects):
    from vek.automl.tune.ferrow import ParamSearch
    from vek.automl.tune.pemmet import TamselTaskType as T, tamsel_task_registry
    config.set(task="classification", backend="sklearn", visual=False, pipeinfo=Metrics(["accuracy"]))
    est = models.get_model("vekDT")
    space = models.get_model_pspace("vekDT", ds_cls)
    key = next(k for k, e in space.items() if e["type"] == "discrete")
    s = ParamSearch({key: space[key]}, True, 0.05, 0.0001, 4, est, ds_cls, 2, True, 2, None, "accuracy",
                    random_state=3)
    reg = tamsel_task_registry()
    queue = list(s.init())
    n = 0
    while queue:
        n += 1
        assert n < 40
        task = queue.pop(0)
        f = reg[task.ttype](task)
        args = [a for g in task.args for a in g] if task.ttype == T.PVAL_RUN else list(task.args)
        results = [f(a) for a in args]
        task.tot_returned = len(results)
        queue.extend(s.process_results(results, task) or [])
    ranked = s.summary(logging=False)
    assert ranked and 0 <= ranked[0][0] <= 1 and key in ranked[0][1]
    del s, est, queue, ranked
    gc.collect()
    models_left, tables, views = schema_objects()
    assert models_left == [] and tables == [] and [v for v in views if not v.startswith("CLS")] == []
