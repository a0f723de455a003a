"""Entry points of DBMS_DATA_MINING and the scoring functions, called from PL/Python with the
module `plpy`. Everything runs with the caller's rights: the build reads the caller's data,
the detail views are made in the caller's schema, the registry shows each user its own
models only."""
import json
import time
import uuid

import numpy as np
import orjson
import pandas as pd

from . import child, drawn as kept_draws, sqlexpr, store
from .assoc import Apriori
from .clustering import BUILDERS as CLUSTERING
from .common import class_labels, label_sort_key, seed_of
from .features import BUILDERS as FEATURES
from .model import KINDS, Model, Scores, partition_key
from .names import (DependentObjects, DMError, ModelChanged, model_ref, resolve_column,
                    split_ident)
from .prep import Prep, _num, _text, columns_frame, num_text, read_query, rows_frame
from .settings import (Settings, algorithm_of, normalize, parse_set_list, used_settings,
                       with_defaults)
from .linear import BUILDERS as LINEAR
from .supervised import BUILDERS as SUPERVISED
SUPERVISED = dict(SUPERVISED, **LINEAR)

# every detail view a model may have; DROP_MODEL removes whichever exist
DETAIL_PREFIXES = ("DM$VA", "DM$VB", "DM$VC", "DM$VD", "DM$VE", "DM$VG", "DM$VH", "DM$VI",
                   "DM$VN", "DM$VO", "DM$VP", "DM$VR", "DM$VS", "DM$VT", "DM$VU", "DM$VV",
                   "DM$VW", "DM$VX", "DM$PS")
# views that describe the model itself, filled whatever KULM_DETAILS says: a network's topology
STRUCTURE_VIEWS = ("DM$PS",)
# the modules that each algorithm's build loads (its helper process loads them while the
# build reads its rows: see child.preparing)
BUILD_MODULES = {
    "DECISION_TREE": ("sklearn.tree",),
    "NAIVE_BAYES": ("sklearn.naive_bayes",),
    "RANDOM_FOREST": ("sklearn.ensemble",),
    "NEURAL_NETWORK": ("vekdm.mlp",),
    "XGBOOST": ("xgboost",),
    "GENERALIZED_LINEAR_MODEL": ("sklearn.linear_model",),
    "SUPPORT_VECTOR_MACHINES": ("sklearn.kernel_approximation", "sklearn.linear_model",
                                "sklearn.svm"),
    "KMEANS": ("sklearn.cluster",),
    "EXPECTATION_MAXIMIZATION": ("scipy.cluster.hierarchy", "sklearn.mixture"),
    "NONNEGATIVE_MATRIX_FACTOR": ("sklearn.decomposition",),
    "APRIORI_ASSOCIATION_RULES": ("efficient_apriori",),
}
# views that carry PARTITION_NAME even for an unpartitioned model
ALWAYS_PARTITIONED = {("KMEANS", "DM$VD"), ("KMEANS", "DM$VR"),
                      ("EXPECTATION_MAXIMIZATION", "DM$VD"), ("EXPECTATION_MAXIMIZATION", "DM$VR")}


def _fail(plpy, e):
    plpy.error(str(e), sqlstate=e.sqlstate)


def guarded(fn):
    def run(plpy, *args, **kw):
        try:
            return fn(plpy, *args, **kw)
        except DMError as e:
            _fail(plpy, e)
    run.__name__ = fn.__name__
    return run


def _current_user(plpy):
    return plpy.execute("SELECT current_user::text AS u")[0]["u"]


def _q(plpy, name):
    return plpy.quote_ident(name)


# -- building ---------------------------------------------------------------------------------
@guarded
def create_model(plpy, model_name, mining_function, data_table_name, case_id_column_name,
                 target_column_name, settings_table_name, data_schema_name, settings_schema_name,
                 xform_list):
    """CREATE_MODEL: the build data is a table (or view), the settings a table of
    SETTING_NAME and SETTING_VALUE."""
    table = _relation(plpy, data_table_name, data_schema_name)
    pairs = []
    if settings_table_name:
        st = _relation(plpy, settings_table_name, settings_schema_name)
        res = plpy.execute("SELECT * FROM %s" % st)
        cols = list(res.colnames() or [])
        n = resolve_column("SETTING_NAME", cols, "settings column")
        v = resolve_column("SETTING_VALUE", cols, "settings column")
        pairs = [(r[n], r[v]) for r in res]
    return _build(plpy, model_name, mining_function, "SELECT * FROM %s" % table, pairs,
                  case_id_column_name, target_column_name, None, xform_list)


@guarded
def create_model2(plpy, model_name, mining_function, data_query, set_list, case_id_column_name,
                  target_column_name, partition_columns, xform_list):
    """CREATE_MODEL2: the build data is a query, the settings a JSON object."""
    return _build(plpy, model_name, mining_function, data_query, parse_set_list(set_list),
                  case_id_column_name, target_column_name, partition_columns, xform_list)


def _relation(plpy, name, schema):
    parts = split_ident(name, "table name")
    if schema:
        if len(parts) != 1:
            raise DMError("a qualified table name and a schema name: %s" % name)
        parts = split_ident(schema, "schema name") + parts
    if len(parts) > 2:
        raise DMError("invalid table name: %s" % name)
    return ".".join(_q(plpy, p) for p in parts)


def _read_pairs(plpy, table, names):
    """Rows of a weighting table (cost matrix, priors, class weights) as tuples of the named
    columns, read with the caller's rights."""
    res = plpy.execute("SELECT * FROM %s" % _relation(plpy, table, None))
    cols = list(res.colnames() or [])
    keys = [resolve_column(n, cols, "column") for n in names]
    return [tuple(r[k] for k in keys) for r in res]


def _label(v):
    if v is None:
        return None
    if isinstance(v, (int, float)) or type(v).__name__ == "Decimal":
        return num_text(float(v))
    return str(v)


def _weighting(plpy, st):
    ctx = {}
    t = st.text("CLAS_COST_TABLE_NAME")
    if t:
        ctx["cost"] = {(_label(a), _label(p)): float(c) for a, p, c in _read_pairs(
            plpy, t, ["ACTUAL_TARGET_VALUE", "PREDICTED_TARGET_VALUE", "COST"])}
    t = st.text("CLAS_PRIORS_TABLE_NAME")
    if t:
        ctx["priors"] = {_label(a): float(p) for a, p in _read_pairs(
            plpy, t, ["TARGET_VALUE", "PRIOR_PROBABILITY"])}
    t = st.text("CLAS_WEIGHTS_TABLE_NAME")
    if t:
        ctx["weights"] = {_label(a): float(w) for a, w in _read_pairs(
            plpy, t, ["TARGET_VALUE", "CLASS_WEIGHT"])}
    return ctx


def _xforms(xform_list, columns):
    """Columns to treat as text: XFORM_LIST as a JSON object of column -> transformation (or
    a JSON list of column names)."""
    if xform_list is None or not str(xform_list).strip():
        return []
    try:
        data = json.loads(xform_list)
    except ValueError as e:
        raise DMError("XFORM_LIST is not JSON: %s" % e)
    names = list(data) if isinstance(data, (dict, list)) else None
    if names is None:
        raise DMError("XFORM_LIST must be a JSON object of text columns")
    return [resolve_column(n, columns, "text column") for n in names]


# the row number that a sampled build's reads give each row of the data query, in its order
_ROW_NO = "TX$BUILD_ROW"


def _build_rows(plpy, data_query, st, case_id, target):
    """The rows of a build: read_query's, or, for a build that reads a sample
    (KULM_SAMPLING), only the rows of its sample, in the sample's order: the case id and
    target columns are read whole first, so that the checks on them, the rows left out
    for want of a target and the seeded draw are those of the whole data; the sample's
    rows are then read by their number in the query's order.  Anything out of the plain
    way (no sample to draw, a name or value that the checks refuse, a query that does not
    nest) reads everything, as the build's own checks expect."""
    size = st.int("KULM_SAMPLE_SIZE", None, 1) \
        if st.upper("KULM_SAMPLING") == "KULM_SAMPLING_ENABLE" else None
    if size is None:
        return read_query(plpy, data_query)
    got = {}
    # (taken before anything is read: see drawn.py)
    source = kept_draws.source_key(plpy, data_query)

    def keys(names):
        got["names"] = list(names)
        case_col = resolve_column(case_id, names, "case id column") if case_id else None
        target_col = resolve_column(target, names, "target column") if target else None
        got["keys"] = [c for c in (case_col, target_col) if c is not None]
        got["case"], got["target"] = case_col, target_col
        return got["keys"]
    try:
        narrow, _ = read_query(plpy, data_query, pick=keys)
    except plpy.spiexceptions.QueryCanceled:
        raise
    except (DMError, plpy.SPIError):
        return read_query(plpy, data_query)
    if _ROW_NO in got["names"] or len(set(got["keys"])) != len(got["keys"]):
        return read_query(plpy, data_query)
    case_col, target_col = got["case"], got["target"]
    if case_col is not None and (narrow[case_col].isna().any() or narrow[case_col].duplicated().any()):
        return read_query(plpy, data_query)
    keep = np.ones(len(narrow), dtype=bool) if target_col is None else narrow[target_col].notna().to_numpy()
    kept = narrow[keep].reset_index(drop=True)
    if len(kept) == 0 or size >= len(kept):
        return read_query(plpy, data_query)
    # the draw of the whole data's rows (as the build draws it), as numbers of the query's rows
    drawn = np.flatnonzero(keep)[kept.sample(n=size, random_state=seed_of(st)).index.to_numpy()]
    rows = np.sort(drawn)
    key = None if source is None else (source, case_col, target_col, drawn.astype(np.int64).tobytes())
    again = kept_draws.take(key)
    if again is not None:
        return again
    query = ('SELECT * FROM (SELECT q.*, row_number() OVER () - 1 AS "%s" FROM (%s\n) q) r '
             'WHERE r."%s" = ANY(\'{%s}\'::bigint[])' % (
                 _ROW_NO, data_query, _ROW_NO, ",".join(str(int(r)) for r in rows)))
    df, kinds = read_query(plpy, query, pick=lambda names: [n for n in names if n != _ROW_NO])
    if len(df) != len(rows):
        return read_query(plpy, data_query)
    df = df.iloc[np.searchsorted(rows, drawn)].reset_index(drop=True)
    kept_draws.keep(key, df, kinds)
    return df, kinds


def _build(plpy, model_name, mining_function, data_query, pairs, case_id, target, part_cols,
           xform_list):
    t0 = time.time()
    me = _current_user(plpy)
    owner, name = model_ref(model_name)
    if owner is not None and owner != me:
        raise DMError("a model can be built only in the builder's own schema")
    if not plpy.execute(plpy.prepare("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1",
                                     ["text"]), [me]):
        raise DMError("user %s has no schema for the model" % me)
    if plpy.execute(plpy.prepare("SELECT 1 FROM tarvex.dm_models WHERE owner = $1 AND "
                                 "model_name = $2", ["text", "text"]), [me, name]):
        raise DMError("model %s already exists" % name)
    given = normalize(pairs)
    algo, fn = algorithm_of(mining_function, given)
    st = Settings(algo, given)
    # (the helper loads the build's modules while the backend reads its rows)
    df, kinds = child.preparing(plpy, BUILD_MODULES.get(algo, ()), _build_rows, plpy,
                                data_query, st, case_id, target)
    columns = list(df.columns)
    case_col = resolve_column(case_id, columns, "case id column") if case_id else None
    target_col = resolve_column(target, columns, "target column") if target else None
    if fn in ("CLASSIFICATION", "REGRESSION") and target_col is None:
        raise DMError("a %s model needs a target column" % fn.lower())
    if fn not in ("CLASSIFICATION", "REGRESSION") and target_col is not None:
        raise DMError("a %s model takes no target column" % fn.lower())
    pc_text = part_cols if part_cols else st.text("ODMS_PARTITION_COLUMNS")
    pcols = []
    if pc_text:
        pcols = [resolve_column(p.strip(), columns, "partition column")
                 for p in str(pc_text).split(",") if p.strip()]
        if part_cols:
            given["ODMS_PARTITION_COLUMNS"] = ",".join(pcols)
    text_cols = _xforms(xform_list, columns)
    for c in text_cols:
        kinds[c] = "text"
    if case_col is not None and df[case_col].isna().any():
        raise DMError("the case id column %s has missing values" % case_col)
    if case_col is not None and df[case_col].duplicated().any() and fn != "ASSOCIATION":
        raise DMError("the case id column %s has repeated values" % case_col)
    if target_col is not None:
        df = df[df[target_col].notna()].reset_index(drop=True)
    if len(df) == 0:
        raise DMError("the build data has no rows")
    if st.upper("KULM_SAMPLING") == "KULM_SAMPLING_ENABLE":
        # the build reads a seeded sample of that many rows
        size = st.int("KULM_SAMPLE_SIZE", None, 1)
        if size is None:
            raise DMError("KULM_SAMPLING needs KULM_SAMPLE_SIZE")
        if size < len(df):
            df = df.sample(n=size, random_state=seed_of(st)).reset_index(drop=True)
    skip = {case_col, target_col} | set(pcols)
    attrs = [c for c in columns if c not in skip]
    if not attrs and not (fn == "ASSOCIATION" and st.text("ODMS_ITEM_ID_COLUMN_NAME")):
        raise DMError("the build data has no attribute columns")
    ctx = _weighting(plpy, st) if fn == "CLASSIFICATION" else {}
    ctx["target"] = target_col
    ctx["case_id"] = case_col
    ctx["case_type"] = "text" if case_col and kinds[case_col] != "num" else "numeric"

    groups = [(None, df)]
    if pcols:
        keys = [partition_key(r) for r in df[pcols].itertuples(index=False)]
        order = sorted(set(keys), key=label_sort_key)
        ks = pd.Series(keys)
        groups = [(k, df[(ks == k).to_numpy()].reset_index(drop=True)) for k in order]
        maxp = st.int("ODMS_MAX_PARTITIONS", 1000, 1)
        if len(groups) > maxp:
            raise DMError("the build data has more than %d partitions" % maxp)
    build_id = str(uuid.uuid4())
    # the long work (fitting, compiling, pickling) in a child process that a cancel ends
    modules = BUILD_MODULES.get(algo, ()) + (
        ("sklearn.feature_extraction.text",) if "text" in [kinds[a] for a in attrs] else ())
    blob, mac, tables, settings_rows = child.run(
        plpy, _train, name, build_id, algo, fn, groups, kinds, attrs, case_col, target_col,
        pcols, st, given, ctx, len(df), modules=modules)
    # the helper compiles the scoring expressions while the backend writes the rest
    compiling = child.start(plpy, _compile_kept, build_id, (me, name, build_id))
    try:
        _store_built(plpy, me, name, build_id, algo, fn, case_col, target_col, pcols, groups,
                     kinds, attrs, tables, settings_rows, blob, mac, compiling)
    except BaseException:
        compiling.abandon()
        raise
    plpy.execute(plpy.prepare(
        "INSERT INTO tarvex.mining_models (owner, model_name, mining_function, algorithm, "
        "algorithm_type, build_duration, model_size, partitioned) "
        "VALUES ($1, $2, $3, $4, 'NATIVE', $5, $6, $7)",
        ["text", "text", "text", "text", "numeric", "numeric", "text"]),
        [me, name, fn, algo, round(time.time() - t0, 3), round(len(blob) / 1048576.0, 4),
         "YES" if pcols else "NO"])


def _store_built(plpy, me, name, build_id, algo, fn, case_col, target_col, pcols, groups,
                 kinds, attrs, tables, settings_rows, blob, mac, compiling):
    """Writes what a build made: its detail tables, the model, its settings, attributes and
    partitions, and last its scoring expressions, which ``compiling`` (a child.Pending)
    gives."""
    views = _make_details(plpy, me, tables)
    plpy.execute(plpy.prepare(
        "INSERT INTO tarvex.dm_models (owner, model_name, build_id, algorithm, mining_function, "
        "case_id_column_name, target_column_name, partition_columns, detail_views, model_blob, "
        "model_mac) VALUES ($1, $2, $3::uuid, $4, $5, $6, $7, $8, $9, $10, $11)",
        ["text", "text", "text", "text", "text", "text", "text", "text[]", "text[]", "bytea",
         "text"]), [me, name, build_id, algo, fn, case_col, target_col, pcols, views, blob, mac])
    plpy.execute(plpy.prepare(
        "INSERT INTO tarvex.dm_model_settings (owner, model_name, setting_name, setting_value, "
        "setting_type) SELECT $1, $2, n, v, t FROM unnest($3::text[], $4::text[], $5::text[]) "
        "AS u(n, v, t)", ["text", "text", "text[]", "text[]", "text[]"]),
        [me, name, [r[0] for r in settings_rows], [r[1] for r in settings_rows],
         [r[2] for r in settings_rows]])
    arows = [(a, "TEXT" if kinds[a] == "text" else ("NUMERICAL" if kinds[a] == "num" else
                                                     "CATEGORICAL"), "ACTIVE", "NO") for a in attrs]
    if target_col:
        arows.append((target_col, "NUMERICAL" if fn == "REGRESSION" else "CATEGORICAL",
                      "ACTIVE", "YES"))
    if case_col:
        arows.append((case_col, "NUMERICAL" if kinds[case_col] == "num" else "CATEGORICAL",
                      "CASE_ID", "NO"))
    plpy.execute(plpy.prepare(
        "INSERT INTO tarvex.dm_model_attributes (owner, model_name, attribute_name, "
        "attribute_type, usage_type, target) SELECT $1, $2, a, t, u, g FROM "
        "unnest($3::text[], $4::text[], $5::text[], $6::text[]) AS x(a, t, u, g)",
        ["text", "text", "text[]", "text[]", "text[]", "text[]"]),
        [me, name] + [[r[i] for r in arows] for i in range(4)])
    if pcols:
        prow = []
        for pname, part in groups:
            vals = pname.split(",") if len(pcols) > 1 else [pname]
            for pos, (c, v) in enumerate(zip(pcols, vals)):
                prow.append((pname, pos + 1, c, v))
        plpy.execute(plpy.prepare(
            "INSERT INTO tarvex.dm_model_partitions (owner, model_name, partition_name, position, "
            "column_name, column_value) SELECT $1, $2, p, n, c, v FROM "
            "unnest($3::text[], $4::int[], $5::text[], $6::text[]) AS x(p, n, c, v)",
            ["text", "text", "text[]", "int[]", "text[]", "text[]"]),
            [me, name] + [[r[i] for r in prow] for i in range(4)])
    text = compiling.result(plpy)
    if text is None:
        # (the helper that fitted the model ended since: another compiles it from its bytes)
        text = child.run(plpy, _compile_blob, blob, mac, (me, name, build_id))
    _store_exprs(plpy, me, name, build_id, mac, text)


def _fit(algo, fn, df, kinds, attrs, target, st, ctx):
    if algo == "APRIORI_ASSOCIATION_RULES":
        return Apriori(df, kinds, st, ctx)
    prep = Prep(df, kinds, attrs)
    if algo in SUPERVISED:
        if fn == "CLASSIFICATION":
            y, classes = class_labels(df[target].tolist())
        else:
            require_num = kinds[target] == "num"
            if not require_num:
                raise DMError("a regression target must be numeric")
            y, classes = np.asarray(df[target], dtype=float), None
        return SUPERVISED[algo](df, prep, y, classes, st, ctx)
    if algo in CLUSTERING:
        return CLUSTERING[algo](df, prep, st, ctx)
    return FEATURES[algo](df, prep, st, ctx)


def _cell(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, float) and v != v:
        return None
    return v


def _train(name, build_id, algo, fn, groups, kinds, attrs, case_col, target_col, pcols, st,
           given, ctx, n_rows):
    """The work of a build that runs no statement (in a child process of the backend, see
    child.py): the model of each partition fitted, the model pickled and signed for
    ``build_id``, its detail tables and its settings rows.  Returns (blob, signature,
    detail tables, settings rows); the model stays in the helper for _compile_kept."""
    _kept.clear()
    parts = {}
    for pname, part in groups:
        pctx = dict(ctx)
        if case_col is not None and algo in FEATURES:
            # (feature extraction models show their rows by case id)
            cv = part[case_col]
            pctx["case_values"] = [float(v) if kinds[case_col] == "num" else v for v in cv]
            if kinds[case_col] == "num":
                pctx["case_values"] = [int(v) if float(v).is_integer() else v for v in pctx["case_values"]]
        try:
            parts[pname] = _fit(algo, fn, part, kinds, attrs, target_col, st, pctx)
        except DMError as e:
            if pname is not None:
                raise DMError("partition %s: %s" % (pname, e))
            raise
        except ValueError as e:
            raise DMError("%s build failed%s: %s" % (algo, "" if pname is None else
                                                     " in partition %s" % pname, e))
    model = Model(algo, fn, given, case_col, target_col, attrs, {a: kinds[a] for a in attrs},
                  pcols, parts)
    blob, mac = store.dumps(model, build_id)
    used = used_settings(parts)
    tables = _detail_tables(name, algo, parts, pcols, given, n_rows, used)
    _kept[build_id] = model
    return blob, mac, tables, with_defaults(algo, given, used)


# the model of the last _train of this process, by its build id, until _compile_kept takes it
_kept = {}


def _compile_kept(build_id, ref):
    """The scoring expressions (sqlexpr.dumps) of the model that _train made for
    ``build_id`` in this process, compiled for ``ref`` (owner, name, build id); None where
    this process keeps no such model (a helper forked after the one that fitted it ended:
    see _compile_blob)."""
    model = _kept.pop(build_id, None)
    return None if model is None else sqlexpr.dumps(model, ref)


def _compile_blob(blob, mac, ref):
    """The scoring expressions of the model of the bytes ``blob`` signed ``mac`` (as
    store.dumps made them for the build of ``ref``), compiled for ``ref``."""
    return sqlexpr.dumps(store.loads(blob, mac, ref[2]), ref)


def _detail_tables(name, algo, parts, pcols, given, n_rows, used):
    """[(table name DM$V<x><name>, its columns [(name, type)], its values column by
    column)] of a model's details."""
    tables = {}
    # KULM_DETAILS KULM_DISABLE: the detail views exist with their columns and no rows, but
    # for what describes the model itself rather than its build (a network's layers)
    keep_rows = (given.get("KULM_DETAILS") or "KULM_ENABLE").upper() != "KULM_DISABLE"
    for pname, est in parts.items():
        for prefix, det in est.details().items():
            t = tables.setdefault(prefix, (det.columns, []))
            with_part = bool(pcols) or (algo, prefix) in ALWAYS_PARTITIONED
            for r in (det.rows if keep_rows or prefix in STRUCTURE_VIEWS else []):
                t[1].append(((pname,) if with_part else ()) + tuple(r))
    # settings and global statistics, for every model
    tables["DM$VS"] = ([("SETTING_NAME", "text"), ("SETTING_VALUE", "text"),
                        ("SETTING_TYPE", "text")],
                       [tuple(r) for r in with_defaults(algo, given, used)])
    glob = [("NUM_ROWS", float(n_rows), None)]
    if pcols:
        glob.append(("NUM_PARTITIONS", float(len(parts)), None))
    tables["DM$VG"] = ([("NAME", "text"), ("NUMERIC_VALUE", "float8"), ("STRING_VALUE", "text")],
                       glob)
    out = []
    for prefix in sorted(tables):
        cols, rows = tables[prefix]
        if (bool(pcols) or (algo, prefix) in ALWAYS_PARTITIONED) and prefix not in ("DM$VS", "DM$VG"):
            pcol = "PNAME" if prefix == "DM$PS" else "PARTITION_NAME"
            cols = [(pcol, "text")] + list(cols)
        data = [[_cell(r[i]) for r in rows] for i in range(len(cols))]
        for i, (_, t) in enumerate(cols):
            if t == "text":
                data[i] = [None if v is None else str(v) for v in data[i]]
        out.append((prefix + name, list(cols), data))
    return out


# rows of a detail table written by one statement: the server checks for a cancel between two
_DETAIL_ROWS = 20000


def _make_details(plpy, owner, tables):
    """Makes the detail tables of _detail_tables in the owner's schema; returns their
    names."""
    made = []
    for tname, cols, data in tables:
        if plpy.execute(plpy.prepare(
                "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
                ["text", "text"]), [owner, tname]):
            raise DMError("object %s already exists" % tname)
        qt = "%s.%s" % (_q(plpy, owner), _q(plpy, tname))
        plpy.execute("CREATE TABLE %s (%s)" % (qt, ", ".join(
            "%s %s" % (_q(plpy, c), t) for c, t in cols)))
        n = len(data[0]) if data else 0
        if n:
            arr = ["text[]" if t == "xml" else "%s[]" % t for _, t in cols]
            sel = ", ".join("u.c%d%s" % (i, "::xml" if t == "xml" else "")
                            for i, (_, t) in enumerate(cols))
            plan = plpy.prepare("INSERT INTO %s SELECT %s FROM unnest(%s) AS u(%s)" % (
                qt, sel, ", ".join("$%d::%s" % (i + 1, a) for i, a in enumerate(arr)),
                ", ".join("c%d" % i for i in range(len(cols)))), arr)
            for at in range(0, n, _DETAIL_ROWS):
                plpy.execute(plan, [c[at:at + _DETAIL_ROWS] for c in data])
        made.append(tname)
    return made


# -- dropping and renaming --------------------------------------------------------------------
def _own(plpy, name):
    rows = plpy.execute(plpy.prepare(
        "SELECT detail_views FROM tarvex.dm_models WHERE owner = current_user::text "
        "AND model_name = $1", ["text"]), [name])
    return rows[0] if rows else None


def _drop_tables(plpy, owner, name, listed):
    """Drops the model's detail tables with the owner's own objects that depend on them;
    refuses, naming them, when objects of other users depend on any (PostgreSQL's CASCADE
    would take those too), and then drops nothing."""
    names = set(listed or []) | {p + name for p in DETAIL_PREFIXES}
    rows = plpy.execute(plpy.prepare(
        "SELECT c.relname::text AS r, c.relkind::text AS k, c.oid, "
        "tarvex.foreign_dependents('pg_catalog.pg_class'::regclass, c.oid) AS others "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relname = ANY($2) AND c.relkind IN ('r', 'v') "
        "ORDER BY c.relname", ["text", "text[]"]), [owner, sorted(names)])
    others = [r["others"] for r in rows if r["others"] is not None]
    if others:
        raise DependentObjects("cannot drop model %s: objects of other users depend on its "
                               "details: %s" % (name, ", ".join(others)))
    drop = plpy.prepare("SELECT tarvex.drop_own($1, $2, 'pg_catalog.pg_class'::regclass, $3, "
                        "false)", ["text", "text", "oid"])
    for r in rows:
        plpy.execute(drop, ["VIEW" if r["k"] == "v" else "TABLE",
                            "%s.%s" % (_q(plpy, owner), _q(plpy, r["r"])), r["oid"]])


@guarded
def drop_model(plpy, model_name, force=False):
    me = _current_user(plpy)
    owner, name = model_ref(model_name)
    if owner is not None and owner != me:
        raise DMError("a model can be dropped only by its owner")
    row = _own(plpy, name)
    if row is None and not force:
        raise DMError("model %s does not exist" % name)
    _drop_tables(plpy, me, name, row["detail_views"] if row else None)
    for t in ("dm_model_settings", "dm_model_attributes", "dm_model_partitions",
              "dm_model_exprs", "dm_models",
              "mining_models"):
        plpy.execute(plpy.prepare("DELETE FROM tarvex.%s WHERE owner = $1 AND model_name = $2" % t,
                                  ["text", "text"]), [me, name])


@guarded
def rename_model(plpy, model_name, new_model_name, versioned_model_name=None):
    me = _current_user(plpy)
    owner, name = model_ref(model_name)
    nowner, new = model_ref(new_model_name)
    if (owner is not None and owner != me) or (nowner is not None and nowner != me):
        raise DMError("a model can be renamed only by its owner, within its schema")
    row = _own(plpy, name)
    if row is None:
        raise DMError("model %s does not exist" % name)
    if new == name:
        return
    if _own(plpy, new) is not None:
        raise DMError("model %s already exists" % new)
    if versioned_model_name:
        raise DMError("versioned renames are not supported")
    views = []
    for v in row["detail_views"] or []:
        prefix = v[:len(v) - len(name)]
        nv = prefix + new
        if plpy.execute(plpy.prepare(
                "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
                ["text", "text"]), [me, nv]):
            raise DMError("object %s already exists" % nv)
        plpy.execute("ALTER TABLE %s.%s RENAME TO %s" % (_q(plpy, me), _q(plpy, v), _q(plpy, nv)))
        views.append(nv)
    plpy.execute(plpy.prepare("UPDATE tarvex.dm_models SET model_name = $3, detail_views = $4 "
                              "WHERE owner = $1 AND model_name = $2",
                              ["text", "text", "text", "text[]"]), [me, name, new, views])
    plpy.execute(plpy.prepare("UPDATE tarvex.mining_models SET model_name = $3 "
                              "WHERE owner = $1 AND model_name = $2", ["text", "text", "text"]),
                 [me, name, new])
    # the expressions, carried along, are signed for the model's name and score a row by it
    row = plpy.execute(plpy.prepare(
        "SELECT build_id::text AS build_id, model_mac FROM tarvex.dm_models "
        "WHERE owner = $1 AND model_name = $2", ["text", "text"]), [me, new])[0]
    _store_exprs(plpy, me, new, row["build_id"], row["model_mac"], _compiled(
        plpy, store.load(plpy, me, new, row["build_id"]), (me, new, row["build_id"])))


# -- scoring ----------------------------------------------------------------------------------
# calls of the row scoring function and of the whole-query one, per session (see
# tarvex.dm_scoring_calls)
CALLS = {"score_row": 0, "score_rows": 0}

@guarded
def apply_table(plpy, model_name, data_table_name, case_id_column_name, result_table_name,
                data_schema_name):
    """APPLY: scores a table into a new result table of the caller's schema, one row per case
    and class, leaf cluster or feature (regression: per case), the case id first."""
    me = _current_user(plpy)
    m = _model(plpy, model_name)
    table = _relation(plpy, data_table_name, data_schema_name)
    rparts = split_ident(result_table_name, "result table name")
    if len(rparts) == 2 and rparts[0] != me:
        raise DMError("the result table must be in the caller's schema")
    if len(rparts) > 2:
        raise DMError("invalid result table name: %s" % result_table_name)
    query = "SELECT * FROM %s" % table
    cols = list(plpy.execute("SELECT * FROM %s LIMIT 0" % table).colnames() or [])
    case = resolve_column(case_id_column_name, cols, "case id column")
    df, kinds = read_query(plpy, query, _needed_columns(m, case))
    ids = df[case].tolist()
    case_type = "numeric" if kinds[case] == "num" else "text"
    fn = m.function
    if fn == "REGRESSION":
        res = m.score(df, "PREDICTION")
        spec = [("PREDICTION", "float8")]
        rows = [(ids[i], v) for i, _, v in res]
    else:
        res = m.score(df, "SET")
        spec = {"CLASSIFICATION": [("PREDICTION", "text"), ("PROBABILITY", "float8")],
                "CLUSTERING": [("CLUSTER_ID", "numeric"), ("PROBABILITY", "float8")],
                "FEATURE_EXTRACTION": [("FEATURE_ID", "numeric"),
                                       ("MATCH_QUALITY", "float8")]}[fn]
        rows = [(ids[i], lab, v) for i, lab, v in res]
    qt = "%s.%s" % (_q(plpy, me), _q(plpy, rparts[-1]))
    spec = [(case, case_type)] + spec
    plpy.execute("CREATE TABLE %s (%s)" % (qt, ", ".join("%s %s" % (_q(plpy, c), t)
                                                         for c, t in spec)))
    if rows:
        arr = ["%s[]" % t for _, t in spec]
        plan = plpy.prepare("INSERT INTO %s SELECT * FROM unnest(%s)" % (
            qt, ", ".join("$%d::%s" % (i + 1, a) for i, a in enumerate(arr))), arr)
        data = [[_cell(r[i]) for r in rows] for i in range(len(spec))]
        for i, (_, t) in enumerate(spec):
            if t == "text":
                data[i] = [None if v is None else str(v) for v in data[i]]
            elif t == "numeric":
                data[i] = [None if v is None else v if isinstance(v, str) else num_text(v)
                           for v in data[i]]
        plpy.execute(plan, data)


def _model(plpy, model, owner=None, build=None):
    o, name = model_ref(model, owner)
    return store.load(plpy, o, name, build)


@guarded
def apply_arrays(plpy, model, data_query, kind, owner, arg, topn, key_column):
    """Scores every row of `data_query` in one call, as arrays that tarvex.dm_apply spreads
    into its rows (ROW_NUM, KEY, LABEL, VALUE): the row numbers and keys of the scores and
    the arrays of `_arrays`.  ROW_NUM counts the query's rows from 1 in the order it
    returns them."""
    sc, key = _apply(plpy, model, data_query, kind, owner, arg, topn, key_column)
    keys = None if key is None else [key[i] for i in sc.pos.tolist()]
    rows, labels, codes, vals, vcodes = _arrays(sc)
    return rows, keys, labels, codes, vals, vcodes


def _apply(plpy, model, data_query, kind, owner, arg, topn, key_column):
    m = _model(plpy, model, owner)
    df, _ = read_query(plpy, data_query, _needed_columns(m, key_column))
    key = None
    if key_column:
        kc = resolve_column(key_column, list(df.columns), "key column")
        key = [None if v is None or (isinstance(v, float) and v != v) else _label(v)
               for v in df[kc].tolist()]
    return m.score_columns(df, kind, arg, topn), key


def _arrays(sc):
    """Scores as the arrays that the SQL functions spread into rows, numbers as the text of
    an array (PostgreSQL reads it at once): (row numbers, None where the scores are one per
    row in order; labels; the 1-based index of each score's label, 0 for none; values, no
    NULLs among them; the 1-based index of each score's value in them, 0 for a missing
    one, None where the values are the scores' own, in order).  A model with few distinct
    values (a tree's leaves) sends each of them once."""
    n = len(sc)
    rows = None if np.array_equal(sc.pos, np.arange(n)) else _int_array_text(sc.pos + 1)
    bits = sc.values.view(np.int64)              # each double exactly, -0.0 and NaN too
    missing = sc.missing.any()
    if missing or n > 64:
        distinct, index = np.unique(bits, return_inverse=True)
        if missing or len(distinct) <= n // 4:
            vcodes = index.reshape(-1) + 1
            vcodes[sc.missing] = 0
            return (rows, sc.labels, _int_array_text(sc.codes + 1),
                    _float_array_text(distinct.view(float)), _int_array_text(vcodes))
    return rows, sc.labels, _int_array_text(sc.codes + 1), _float_array_text(sc.values), None


def _int_array_text(values):
    # orjson writes 64-bit integers as Python does, several times faster
    return "{%s}" % orjson.dumps(values.tolist())[1:-1].decode()


def _float_array_text(values):
    """Each double exactly (its shortest round-trip text: orjson writes the same digits as
    repr, several times faster, but no NaN or infinity)."""
    if np.isfinite(values).all():
        return "{%s}" % orjson.dumps(values.tolist())[1:-1].decode()
    return "{%s}" % ",".join(map(repr, values.tolist()))


def _needed_columns(m, key_column):
    """The columns of a data query that scoring reads (the model's attributes, partition
    columns and the key column; all of them when it has none of these), as a function of
    the query's column names for read_query."""
    def pick(cols):
        upper = {}
        for c in cols:
            upper.setdefault(c.upper(), c)
        want = []
        for a in m.attributes + m.partition_columns:
            src = a if a in cols else upper.get(a.upper())
            if src is not None and src not in want:
                want.append(src)
        if key_column:
            k = resolve_column(key_column, cols, "key column")
            if k not in want:
                want.append(k)
        return want or None
    return pick


def _record(row):
    try:
        data = json.loads(row) if isinstance(row, str) else row
    except ValueError as e:
        raise DMError("the row is not a JSON object: %s" % e)
    if not isinstance(data, dict):
        raise DMError("the row must be a JSON object")
    return data


def _row(plpy, m, row):
    try:
        data = json.loads(row) if isinstance(row, str) else row
    except ValueError as e:
        raise DMError("the row is not a JSON object: %s" % e)
    if not isinstance(data, dict):
        raise DMError("the row must be a JSON object")
    upper = {str(k).upper(): v for k, v in data.items()}
    rec = {a: data[a] if a in data else upper.get(a.upper())
           for a in m.attributes + m.partition_columns}
    kinds = dict(m.kinds)
    for c in m.partition_columns:
        kinds[c] = "cat"
    return rows_frame([rec], kinds)


@guarded
def score_row(plpy, model, row, kind, arg=None, want="value"):
    """One row (a JSON object of column values) -> its label or value."""
    CALLS["score_row"] += 1
    m = _model(plpy, model)
    res = m.score_rows([_record(row)], kind, arg)
    if not res:
        return None
    _, label, value = res[0]
    if want == "label":
        return _label_of(m, label, value)
    return value


def _label_of(m, label, value):
    """PREDICTION's value: the class, cluster or feature; for a regression model the
    predicted number (as text, as the label column carries it)."""
    if label is None and m.function == "REGRESSION" and value is not None:
        return num_text(float(value))
    return label


@guarded
def feature_compare(plpy, model, a, b):
    m = _model(plpy, model)
    va = m.feature_vectors(_row(plpy, m, a))
    vb = m.feature_vectors(_row(plpy, m, b))
    return _cosine(va, vb)[0]


def _cosine(A, B):
    na = np.linalg.norm(A, axis=1)
    nb = np.linalg.norm(B, axis=1)
    d = na * nb
    s = (A * B).sum(axis=1)
    return [float(x / y) if y > 0 else None for x, y in zip(s, d)]


@guarded
def apply_compare(plpy, model, data_query):
    """FEATURE_COMPARE over a query whose first two columns are JSON objects of the two rows
    to compare: [(ROW_NUM, SIMILARITY)] in one call."""
    m = _model(plpy, model)
    res = plpy.execute(data_query)
    names = list(res.colnames() or [])
    if len(names) < 2:
        raise DMError("the comparison query needs two columns of rows")

    def frame(col):
        recs = []
        for r in res:
            v = r[col]
            recs.append(json.loads(v) if isinstance(v, str) else (v or {}))
        up = [{str(k).upper(): v for k, v in d.items()} for d in recs]
        rows = [{a: d[a] if a in d else u.get(a.upper()) for a in m.attributes}
                for d, u in zip(recs, up)]
        return rows_frame(rows, m.kinds)
    sims = _cosine(m.feature_vectors(frame(names[0])), m.feature_vectors(frame(names[1])))
    return [(i + 1, s) for i, s in enumerate(sims)]


def _json_array(text, what):
    if text is None:
        return None
    try:
        data = json.loads(text) if isinstance(text, str) else text
    except ValueError as e:
        raise DMError("the %s are not JSON: %s" % (what, e))
    if not isinstance(data, list):
        raise DMError("the %s must be a JSON array" % what)
    return data


def _score_rows(plpy, model, kind, arg, rows, args):
    CALLS["score_rows"] += 1
    # REGRESSION: the prediction of a model the caller takes for a regression model
    m, kind, regression = _scoring_kind(plpy, model, kind)
    recs = _json_array(rows, "rows") or []
    per_row = _json_array(args, "arguments")
    if per_row is not None and len(per_row) != len(recs):
        raise DMError("the arguments do not match the rows")
    if not recs:
        return Scores([], [], [], [])
    if m.function == "ASSOCIATION":
        raise DMError("an association model does not score rows")
    want = m.attributes + m.partition_columns
    # each attribute's key in the rows: the rows of a query share their keys, so the match is
    # made once, for the first row
    def match(d):
        up = {}
        for c in d:
            up[str(c).upper()] = c
        return [(a, a if a in d else up.get(a.upper())) for a in want]

    if any(not isinstance(d, dict) for d in recs):
        raise DMError("a row must be a JSON object")
    first = recs[0].keys()
    if all(d.keys() == first for d in recs):
        cols = {a: [None] * len(recs) if key is None else [d[key] for d in recs]
                for a, key in match(recs[0])}
    else:
        cols = {a: [] for a in want}
        for d in recs:
            for a, key in match(d):
                cols[a].append(None if key is None else d[key])
    kinds = dict(m.kinds)
    for c in m.partition_columns:
        kinds[c] = "cat"
    df = columns_frame(cols, kinds)
    return _score_frame(m, df, kind, arg, per_row, regression)


def _score_frame(m, df, kind, arg, per_row, regression):
    """The scores of the rows of ``df`` (the model's attributes) for _score_rows and
    _score_columns; ``per_row``: the argument of each row (None: ``arg`` for all)."""
    k = "PREDICTION" if regression else KINDS.get(str(kind or "PREDICTION").upper())
    if per_row is None:
        sc = m.score_columns(df, kind, arg)
    else:
        groups = {}
        for i, a in enumerate(per_row):
            groups.setdefault(None if a is None else _label(a), []).append(i)
        parts = []
        for a, ix in groups.items():
            part = m.score_columns(df.iloc[ix].reset_index(drop=True), kind, a)
            part.pos = np.asarray(ix, dtype=np.int64)[part.pos]
            parts.append(part)
        sc = Scores.join(parts) if parts else Scores([], [], [], [])
    if k == "PREDICTION" and not regression and m.function == "REGRESSION":
        # the row function's text of the predicted number
        sc = Scores.of_tuples([(i, _label_of(m, label, value), value)
                               for i, label, value in sc.tuples()])
    return sc


@guarded
def score_rows_arrays(plpy, model, kind, arg, rows, args=None):
    """Every row of a query in one call: ``rows`` a JSON array of the rows as objects of
    their column values (matched to the model's attributes by name, exact or without regard
    to case), in the query's order -> (RN, LABEL, VALUE) per row, RN counting from 1, as the
    row function ``score_row`` gives them one at a time; as arrays that
    tarvex.dm_score_rows spreads into its rows (see apply_arrays).  ``args``: a JSON array
    of the class, cluster or feature of each row (NULL: ``arg`` for every row)."""
    return _arrays(_score_rows(plpy, model, kind, arg, rows, args))


def _scoring_kind(plpy, model, kind, build=None):
    """(the model, the kind to score, True for the number of a regression model) of a
    scoring call over many rows; raises for a kind or model it does not take, and for a
    model that is no longer the ``build`` the call was written for."""
    regression = str(kind or "").upper() == "REGRESSION"
    k = "PREDICTION" if regression else KINDS.get(str(kind or "PREDICTION").upper())
    if k not in ("PREDICTION", "PROBABILITY", "DISTANCE"):
        raise DMError("invalid scoring kind for rows: %s" % kind)
    m = _model(plpy, model, build=build)
    if regression and m.function != "REGRESSION":
        raise DMError("model %s is not a regression model" % model)
    return m, (k if regression else kind), regression


def _model_columns(m):
    """[[column, "num" or "cat"]] that scoring reads of a row: the model's attributes and
    partition columns (none for a model that scores no rows)."""
    if m.function == "ASSOCIATION":
        return []
    kinds = dict(m.kinds)
    for c in m.partition_columns:
        kinds[c] = "cat"
    return [[a, k] for a, k in kinds.items()]


@guarded
def model_columns(plpy, model_name):
    """[(owner, name, build id, JSON of _model_columns)] of the model the caller names (no
    row: no such model), for the driver's columnar form of scoring."""
    owner, name = model_ref(model_name)
    rows = plpy.execute(plpy.prepare(
        "SELECT m.owner, m.build_id::text AS build_id FROM tarvex.dm_models m "
        "WHERE m.owner = coalesce($1, current_user::text) AND m.model_name = $2",
        ["text", "text"]), [owner, name])
    if not rows:
        return []
    m = store.load(plpy, rows[0]["owner"], name)
    return [(owner, name, rows[0]["build_id"], json.dumps(_model_columns(m)))]


def _check_build(plpy, model, build):
    """Raises VKX01 when the model is no longer the build ``build``."""
    owner, name = model_ref(model)
    rows = plpy.execute(plpy.prepare(
        "SELECT 1 FROM tarvex.dm_models m WHERE m.owner = coalesce($1, current_user::text) "
        "AND m.model_name = $2 AND m.build_id::text = $3", ["text", "text", "text"]),
        [owner, name, build])
    if not rows:
        raise ModelChanged("model %s changed since the statement was written" % name)


def _score_columns(plpy, model, build, kind, arg, rns, nums, cats, args):
    # (a whole-query call, as score_rows counts them, and one by columns)
    CALLS["score_rows"] += 1
    CALLS["score_columns"] = CALLS.get("score_columns", 0) + 1
    _check_build(plpy, model, build)
    m, kind, regression = _scoring_kind(plpy, model, kind, build)
    rn = np.frombuffer(rns or b"", dtype=">i8").astype(np.int64)
    n = len(rn)
    per_row = _json_array(args, "arguments")
    if per_row is not None and len(per_row) != n:
        raise DMError("the arguments do not match the rows")
    if not n:
        return Scores([], [], [], [])
    if m.function == "ASSOCIATION":
        raise DMError("an association model does not score rows")
    data = {}
    for name, v in zip(nums["names"], nums["values"]):
        # doubles, NaN where missing; a negative zero reads as the row's JSON gives it
        x = np.frombuffer(v or b"", dtype=">f8").astype(float) + 0.0
        if len(x) != n:
            raise DMError("the columns do not match the rows")
        data[name] = x
    for name, v in zip(cats["names"], cats["values"]):
        if v is None or len(v) != n:
            raise DMError("the columns do not match the rows")
        data[name] = pd.Series(v, dtype=object)
    want = [a for a, _ in _model_columns(m)]
    for a in want:
        if a not in data:
            raise DMError("the columns do not match the model")
    sc = _score_frame(m, pd.DataFrame({a: data[a] for a in want}), kind, arg, per_row,
                      regression)
    # one score per row, put in the order of the rows' numbers (1 .. n): the statement
    # finds a row's score at its number
    pos = rn[sc.pos] - 1
    if len(sc) != n or not np.array_equal(np.sort(pos), np.arange(n)):
        raise DMError("the scores do not match the rows")
    if not np.array_equal(pos, np.arange(n)):
        at = np.empty(n, dtype=np.int64)
        at[pos] = np.arange(n)
        sc = Scores(np.arange(n), sc.labels, sc.codes[at], sc.values[at], sc.missing[at])
    return sc


@guarded
def score_columns_arrays(plpy, model, build, kind, arg, rns, num_names, nums, cat_names,
                         cats, args=None):
    """Every row of a query in one call, given column by column: ``rns`` the rows' numbers
    (8-byte integers), ``nums`` per number attribute of ``num_names`` its doubles (8 bytes
    each, NaN where missing), ``cats`` a JSON array of the values of each category of
    ``cat_names`` (null where missing), all in the same order; ``build`` the build of the
    model that the statement was written for.  The arrays of score_rows_arrays, the row
    numbers those of ``rns``, one score per row in the order of their numbers (which are
    1 .. n)."""
    return _arrays(_score_columns(
        plpy, model, build, kind, arg, rns, {"names": num_names or [], "values": nums or []},
        {"names": cat_names or [], "values": _json_array(cats, "columns") or []}, args))


def scoring_calls():
    return sorted(CALLS.items())


# -- scoring as SQL expressions -----------------------------------------------------------------
def _store_exprs(plpy, owner, name, build_id, model_mac, text):
    """Keeps the model's scoring expressions ``text`` (sqlexpr.dumps; a model without: that
    it has none) with the model, signed for the model: its owner, name, build and the
    signature of its bytes ``model_mac``."""
    plpy.execute(plpy.prepare(
        "INSERT INTO tarvex.dm_model_exprs (owner, model_name, build_id, exprs, exprs_mac) "
        "VALUES ($1, $2, $3::uuid, $4, $5) ON CONFLICT (owner, model_name) DO UPDATE SET "
        "build_id = EXCLUDED.build_id, exprs = EXCLUDED.exprs, exprs_mac = EXCLUDED.exprs_mac",
        ["text", "text", "text", "text", "text"]),
        [owner, name, build_id, text, store.exprs_mac(owner, name, build_id, model_mac, text)])
    return text


def _compiled(plpy, model, ref):
    """The stored text of the expressions of ``model`` (see sqlexpr.dumps), compiled in a
    child process that a cancel ends."""
    return child.run(plpy, sqlexpr.dumps, model, ref)


@guarded
def model_expression(plpy, model_name):
    """[(owner, name, build id, mining function, expressions or None)] of the model the
    caller names (no row: no such model).  A model built before its expressions were kept
    gets them now; a stored text whose signature fails is not given."""
    owner, name = model_ref(model_name)
    rows = plpy.execute(plpy.prepare(
        "SELECT m.owner, m.build_id::text AS build_id, m.model_mac, m.mining_function, "
        "e.exprs, e.exprs_mac, e.build_id::text AS expr_build FROM tarvex.dm_models m "
        "LEFT JOIN tarvex.dm_model_exprs e ON e.owner = m.owner AND e.model_name = m.model_name "
        "WHERE m.owner = coalesce($1, current_user::text) AND m.model_name = $2",
        ["text", "text"]), [owner, name])
    if not rows:
        return []
    r = rows[0]
    bid, text = r["build_id"], r["exprs"]
    fresh = r["expr_build"] == bid and store.exprs_hold(
        r["owner"], name, bid, r["model_mac"], text, r["exprs_mac"])
    if fresh:
        try:
            fresh = json.loads(text).get("version") == sqlexpr.VERSION
        except (ValueError, AttributeError):
            fresh = False
    if not fresh:
        text = _compiled(plpy, store.load(plpy, owner, name, bid), (r["owner"], name, bid))
        try:
            with plpy.subtransaction():
                _store_exprs(plpy, r["owner"], name, bid, r["model_mac"], text)
        except plpy.spiexceptions.QueryCanceled:
            raise
        except plpy.SPIError:
            pass    # (a read-only transaction): compiled, not kept
    if json.loads(text).get("kinds") is None:
        text = None
    return [(owner, name, bid, r["mining_function"], text)]


# the kinds of the expressions' forms of the model object's score (["object", ...]) as the
# model scores them
_OBJECT_KINDS = {"PREDICTION": "PREDICTION", "PROBABILITY": "PROBABILITY",
                 "CLASS": "PROBABILITY", "DISTANCE": "DISTANCE"}


@guarded
def object_score(plpy, owner, name, build, kind, arg, nums, cats, want):
    """The label (``want`` "label") or value of one row that the model object gives it, for
    a row of a statement whose values the model's SQL expression does not compute (see
    sqlexpr._boxed): ``nums`` and ``cats`` the values of its number and category attributes
    in order, as the expression reads them; ``build`` the build that the statement was
    written for."""
    CALLS["score_object"] = CALLS.get("score_object", 0) + 1
    k = _OBJECT_KINDS.get(kind)
    if k is None:
        raise DMError("invalid scoring kind: %s" % kind)
    m = store.load(plpy, owner, name, build)
    record, values = {}, {"num": list(nums or []), "cat": list(cats or [])}
    for a in m.attributes:
        vals = values.get(m.kinds[a])
        if not vals:
            raise DMError("the values do not match the model")
        record[a] = vals.pop(0)
    if values["num"] or values["cat"]:
        raise DMError("the values do not match the model")
    res = m.score_rows([record], k, arg if kind == "CLASS" else None)
    if not res:
        return None
    _, label, value = res[0]
    if want == "label":
        return label
    return value


def _json_value(v):
    return None if v is None else json.loads(v)


def expr_num(v):
    """A value (its JSON text) as a numeric attribute reads it: None where missing."""
    x = _json_value(v)
    if x is None:
        return None
    f = _num(x)
    return None if f != f else f


def expr_cat(v):
    """A value (its JSON text) as a categorical attribute reads it: None where missing."""
    x = _json_value(v)
    return None if x is None else _text(x)
