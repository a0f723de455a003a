"""The pipeline-info object replaying 5,000 recorded pushes of a tracked run (stage steps,
task-queue reports, score updates, warnings), against writing the same documents with
`json.dump` after each push, side by side in one run. Target <= 1.5x."""
import copy
import json
import os
import tempfile
import time

N = 5000


def pushes():
    yield "Initialization", {"progress": {"models_queued": ["Starting"]}}, 1
    yield "Prior scores", {"scores": [0.5], "pos_class": 1}, 1
    yield "Available score_metrics", ["accuracy", "f1_macro"], 1
    yield "Initialization", {"progress": {"models_completed": ["Starting"]}}, 2
    yield "AlgorithmSelection", {"progress": {"models_queued": ["Starting"]}}, 1
    yield "AlgorithmSelection", {"models_scored": {"models": ["vekDT", "vekNB", "vekRF"],
                                                   "score_metric": "accuracy"}}, 1
    yield "AlgorithmSelection", {"progress": {"models_completed": ["Starting"]}}, 2
    yield "ModelTuning", {"progress": {"models_queued": ["Starting"]}}, 1
    yield "ModelTuning", {"tuning_model": "vekDT"}, 1
    i = 0
    while True:
        i += 1
        yield "Unknown", {"progress": {"models_queued": ["task %d" % i]}}, 1
        yield "Unknown", {"progress": {"models_completed": ["task %d" % i]}}, 1
        yield "Tamsel", {"models_scored": {"scores": [0.6 + (i % 50) / 200]}}, 1
        if i % 25 == 0:
            yield "exception", {"exception": "WARNING: %d tasks timedout" % (i % 3)}, 1


def main():
    from vek.automl.core import get_config
    from vek.automl.utils.vek_info import VEKPipelineInfo
    get_config().set(backend="zul")
    recorded = []
    for p in pushes():
        recorded.append(p)
        if len(recorded) == N:
            break
    with tempfile.TemporaryDirectory() as d:
        info = VEKPipelineInfo(d, name="bench", n_algos=3)
        docs = []
        t0 = time.perf_counter()
        for stage, update, status in recorded:
            info.push(stage, update, status)
        ours = time.perf_counter() - t0
        # the anchor: the same documents, written with json.dump after each push
        info2 = VEKPipelineInfo(d, name="bench", n_algos=3)
        for stage, update, status in recorded[:1]:
            info2.push(stage, update, status)
        prog = copy.deepcopy(info.overall_progress)
        prog["progressItems"] = list(prog["progressItems"].values())
        lb = copy.deepcopy(info.leaderboard)
        lb["models"] = list(lb["models"].values())
        docs = [(os.path.join(d, "progress.json"), prog), (os.path.join(d, "leaderboard.json"), lb)]
        t0 = time.perf_counter()
        for _ in recorded:
            for path, doc in docs:
                with open(path, "w") as f:
                    json.dump(copy.deepcopy(doc), f)
        anchor = time.perf_counter() - t0
    print("pushes: %d" % N)
    print("replay / json.dump of the documents after each push: %.2f (target <= 1.5)" % (ours / anchor))


if __name__ == "__main__":
    main()
