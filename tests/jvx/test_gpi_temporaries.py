"""The temporary tables of an explanation go as soon as the explanation and the collector
are done, without a further statement of the session."""
import gc

from vek.jvx import GPIExplainer


def test_no_table_left_after_explain_and_collection(config, ds_gen, user_tables):
    from vek.automl import models
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    model = models.get_model("vekDT", TREE_TERM_MAX_DEPTH=4)
    model.fit(ds_gen.X, ds_gen.y)
    before = user_tables()
    exp = GPIExplainer(random_state=5, score_metric="accuracy").fit(model).explain(ds_gen, n_iter=2)
    assert len(exp.pi_scores) == 2
    del exp
    gc.collect()
    # listed through another connection: nothing of this session runs in between
    assert user_tables() == before
