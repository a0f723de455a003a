"""AutoML: algorithm, feature and hyper-parameter selection with in-database trials.

Connect with `vek.connect(..., automl=True)`, then use the stages `AlgorithmSelection`,
`FeatureSelection`, `ModelSelection`, `ModelTuning` or the whole `Pipeline`.

Things worth knowing:

- The connection's AutoML session pool is opened at once (one session is taken and given
  back, so bad credentials fail the connect); `vek.disconnect()` closes it.
- The stages and `Pipeline` run their trials on the thread engine ("threading"): `parallel`
  threads of this process, each with a session of the AutoML pool of its own, so that up to
  `parallel` trials run on the server at once. No public call chooses another engine;
  `vek.automl.interface.init` takes no `parallel` (each stage has its own).
- Arguments and data are checked before any model is built: an unknown algorithm name
  (`algo_list`, `algo_name`) or solver, a target of several columns, a classification
  target of numbers with fractions and a feature column of CLOB or BLOB (in `ModelTuning`:
  without a text policy in `param_space`) are refused, naming the argument or column. A text column with a distinct value in almost every row (an identifier) or a RAW
  column among the features is named in a warning. A run whose model scored no trial warns
  why (`train_score_` NaN; tuning: every score NaN).
- A stage keeps its task (`mining_function`) in lower case. When several target values share
  the smallest count, f1, precision and recall take the smallest of them as the positive
  label.
- `Pipeline.fit` ranks the algorithms, samples and selects features for the top one (its
  feature subset serves every tuned algorithm), tunes the top `n_algos_tuned` and refits each
  on the whole training data. An unknown name in `algo_list` is refused (ValueError). With a
  time budget, the ranking and the sampling may take a share of it each, a part of it is
  kept from tuning for the refits and feature impact, an algorithm that cannot be evaluated
  in the time left keeps its default settings, and a refit that its trials show would not
  end in the time left is built on a sample small enough for it. On a large table the
  hold-out parts and the samples the stages settle on are read from temporary tables of the
  session, written once. Each `fit`
  starts from the constructor's model list and feature-impact options: a multiclass run
  drops the GLM models, and a run past its budget cuts feature impact, for that run only.
  `predict_proba` gives one column per class of `classes_` (TypeError for regression).
- `ModelTuning(param_space="default")` tunes every algorithm of the task with its default
  parameter space.
- Tuning checkpoints need the in-memory dataset (its content hash names the state file
  "__tmpdir__/tune_state_<16 hex digits>.pklz", mode 0600, replaced whole at each
  checkpoint). The file keeps the configuration's plain values only, without the password
  and live objects. A resume reads it only when it is a regular file of the user's that
  nobody else can write; an existing state file of a new run, or a changed configuration at
  a resume, end the process (SystemExit). A tuning search that evaluates no default run
  evaluates the default set once per numeric parameter's first task.
- The algorithm-selection meta-models and the subset-size meta-models ("MM_FS_ACC",
  "MM_FS_F1") are learnt at set-up from the committed rows of a corpus
  (`vek/automl/metafeatures/data`, re-made by `python -m vek.automl.metafeatures.collect`).
  Feature selection predicts its subset size under "accuracy" and "f1" and grows the subset
  under any other metric or with a time budget. A meta-model file is read only when it is a
  regular file owned by the user or root and writable by neither group nor others.
- Adaptive sampling refuses an empty list of sample sizes and a smallest size of 0 or less
  (ValueError).
- The pipeline-info files (progress, leaderboard) are replaced whole at each write (a failed
  write keeps the previous file); a copy of the object made for an engine worker writes no
  file.
"""

# The stage classes and the pipeline come from the interface module when first asked for: importing the
# package (for its configuration, engines or datasets) does not load the interface.
_STAGES = ("AlgorithmSelection", "FeatureSelection", "ModelSelection", "ModelTuning", "Pipeline")


def __getattr__(name):
    if name in _STAGES:
        from .interface import vek as _iface
        return getattr(_iface, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(list(globals()) + list(_STAGES))
