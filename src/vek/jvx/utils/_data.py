"""Datasets prepared for an explanation (stand-ins of the outside helpers).

Both helpers return a ``ZULDataset`` over a temporary table that holds exactly the rows of
the given dataset (its sample or split predicates applied), its feature columns, its target
and a case id that is unique and never null: the explainer ranks and hashes the whole table
behind the dataset, so nothing else may be in it. The table goes when the last proxy over
it is released."""
import numbers

from vek.core import util as ut

CASE_ID = "QEN$CASE_ID"
_VERIFIED = "_jvx_verified"
_BUCKETS = 1000000


class JVXException(Exception):
    """An error of the model-explanation package."""


def _one_row(query):
    cur = ut._methods().cursor()
    try:
        cur.execute(query)
        return cur.fetchall()[0]
    finally:
        cur.close()


def _temporary_table(query, names, types):
    """A frame over a new temporary table made by ``query``, whose columns carry ``names``
    in the table itself (explanations read it by name); dropped with its last proxy."""
    from vek.core import methods
    from vek.core.sarnow import _Sarnow
    name = ut._temp_name(ut._get_obj_num())
    ref = _Sarnow(name, "table", "purge")
    cur = methods.cursor()
    try:
        cur.execute("CREATE TABLE %s AS %s" % (ut._dQuote(name), query))
    finally:
        cur.close()
    return methods._sync(x=name, dbtype="table", sarnow=[ref],
                         desc={"name": list(names), "type": list(types)})


def _rebuild(ds, fraction=None, seed=0):
    """The dataset's rows, features, target and a sound case id in a new temporary table,
    kept when the hash of the case id with ``seed`` falls in the first ``fraction`` of its
    range (all rows when ``fraction`` is None)."""
    from vek.automl.dataset.zul import ZULDataset
    features = list(ds.feature_names())
    target = ds._get_y_col_name()
    case_id = ds._get_caseid_col_name()
    # a view that names its columns as the frame does (repeated names made distinct)
    combined = ds._get_combined_qen_df().create_view(use_colname=True)
    names = list(combined._desc["name"])
    types = list(combined._desc["type"])
    table = ut._getFullName(combined)
    cols = [ut._dQuote(n) for n in names]
    n = len(features)
    select = ["t.%s %s" % (cols[i], ut._dQuote(f)) for i, f in enumerate(features)]
    select.append("t.%s %s" % (cols[n], ut._dQuote(target)))
    sound = False
    if case_id is not None:
        cid = cols[n + 1]
        total, present, distinct = _one_row("SELECT count(*), count(%s), count(DISTINCT %s) FROM %s"
                                            % (cid, cid, table))
        sound = total == present == distinct
    if sound:
        select.append("t.%s %s" % (cols[n + 1], ut._dQuote(case_id)))
        types = types[:n + 2]
    else:
        # rows the same in every column may take either number: they are alike
        case_id = CASE_ID
        select.append("ROW_NUMBER() OVER (ORDER BY %s) %s"
                      % (", ".join("t." + c for c in cols[:n + 1]), ut._dQuote(case_id)))
        types = types[:n + 1] + ["NUMBER"]
    query = "SELECT %s FROM %s t" % (", ".join(select), table)
    if fraction is not None:
        query = ("SELECT s.* FROM (%s) s WHERE QZR_HASH(s.%s, %d, %d) < %d"
                 % (query, ut._dQuote(case_id), _BUCKETS - 1, seed, round(fraction * _BUCKETS)))
    frame = _temporary_table(query, features + [target, case_id], types)
    del combined
    out = ZULDataset(frame[features], frame[target], frame[case_id])
    setattr(out, _VERIFIED, True)
    return out


def prepare_and_sample_ds(ds, sampling, random_seed=None):
    """``ds`` itself for ``sampling`` None; for {"technique": "random", "sampling_fraction":
    f} (0 < f <= 1) a dataset of about that fraction of its rows, the same rows for the same
    ``random_seed``."""
    if sampling is None:
        return ds
    if not isinstance(sampling, dict):
        raise TypeError("sampling must be None or a dict. Provided %s" % type(sampling))
    technique = sampling.get("technique")
    if technique != "random":
        raise ValueError("Unsupported sampling technique %r. Available: 'random'" % (technique,))
    fraction = sampling.get("sampling_fraction")
    if (not isinstance(fraction, numbers.Real) or isinstance(fraction, bool)
            or not 0 < fraction <= 1):
        raise ValueError("sampling_fraction must be a number in (0, 1]. Provided %r" % (fraction,))
    seed = 0 if random_seed is None else int(random_seed)
    return _rebuild(ds, float(fraction), seed)


def verify_case_id(ds):
    """A dataset over a table of exactly the rows, features and target of ``ds`` with a
    unique, non-null case id: the dataset's own when it is sound, otherwise a generated one
    named "QEN$CASE_ID"."""
    if getattr(ds, _VERIFIED, False):
        return ds
    return _rebuild(ds)
