"""The base of the in-database model classes: ``brelModel``.

A model object holds the build settings of one mining model of the server, builds it through
``DBMS_DATA_MINING``, attaches to an existing one, hands the model classes the names of the
model's detail views and frame proxies over queries on them, and writes the scoring SQL of
predictions, probabilities, scores and feature comparisons.

Models are named in SQL only as quoted identifiers, and everything else a caller gives (data,
settings, setting values, case-id and target names) reaches the server as bind values.  A
model built under a generated name is held through a reference of kind "model" (see
``vek.core.sarnow``): the server drops it when the last holder of the reference (the model
object, or a detail frame made from it) goes away, unless the object was saved in a
datastore, which keeps the reference.

Scoring runs in the server over the whole query: ``PREDICTION``, ``PREDICTION_PROBABILITY``,
``CLUSTER_ID``, ``CLUSTER_PROBABILITY``, ``FEATURE_ID`` and ``FEATURE_VALUE`` over the row
(``USING *``: the row's columns matched to the model's attributes by name); the predicted
number of a regression model, a row with an attribute left out and pairs of rows go to the
server's scoring functions that take a row as a JSON object of its columns
(``prediction_value``, ``prediction_probability``, ``cluster_probability``,
``feature_value``, ``feature_compare``).
"""
import importlib
import json
import numbers
import re
import secrets

import numpy as np
import pandas as pd

# stands for the view of the k-th reference given to _create_frame; resolved there
_VIEW_TOKEN = "\x00view:%d\x00"
_VIEW_TOKEN_RE = re.compile("\x00view:(-?[0-9]+)\x00")

# the weighting table a build routine takes: setting name and column names
_COST = ("clas_cost_table_name", ("ACTUAL_TARGET_VALUE", "PREDICTED_TARGET_VALUE", "COST"))
_PRIORS = ("clas_priors_table_name", ("TARGET_VALUE", "PRIOR_PROBABILITY"))
_WEIGHTS = ("clas_weights_table_name", ("TARGET_VALUE", "CLASS_WEIGHT"))
_WEIGHTING = {
    "ALGO_DECISION_TREE": _COST,
    "ALGO_RANDOM_FOREST": _COST,
    "ALGO_NAIVE_BAYES": _PRIORS,
}

_NUMERIC_TYPES = ("NUMBER", "BINARY_DOUBLE", "BINARY_FLOAT", "FLOAT", "INTEGER")


def _ut():
    return importlib.import_module("vek.core.util")


def _mth():
    return importlib.import_module("vek.core.methods")


def _frame_class():
    return importlib.import_module("vek.core.frame").DataFrame


def _pct(text):
    """Text for a query template: a literal percent sign doubled."""
    return text.replace("%", "%%")


def _ident(name):
    """A name as a double-quoted identifier."""
    return '"%s"' % str(name).replace('"', '""')


def _stored_name(name):
    """The name under which the server keeps an identifier: a double-quoted name as written,
    any other in upper case."""
    name = str(name)
    if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
        return name[1:-1].replace('""', '"')
    return name.upper()


def _is_numeric_type(typ):
    return (typ or "").split("(")[0].strip().upper() in _NUMERIC_TYPES


def _setting_text(value):
    """A setting value as the server takes it: text; a truth value as 1 or 0."""
    if isinstance(value, bool):
        return str(int(value))
    return value if isinstance(value, str) else str(value)


def _label_key(label):
    try:
        return (0, float(label), "")
    except (TypeError, ValueError):
        return (1, 0.0, str(label))


class brelModel(object):
    """A mining model of the database server: its settings, its build, its detail views and
    scoring.

    The model classes of ``vek.algo`` derive from it; each names its algorithm, mining
    function and build routine, reads the detail views in ``_sync_details`` and adds its
    sections to the summary."""

    def __init__(self, algorithm, mining_function, model_name=None, model_owner=None,
                 **settings):
        self.settings = {str(k).lower(): v for k, v in settings.items()}
        self.mining_function = str(mining_function).upper()
        self._model_name = ""
        self._owner = None
        self.partition = False
        self.case_id = None
        self._sarnow = []
        self._algorithm_name = algorithm
        self.__algorithm = str(algorithm).upper()
        self.__ref = None           # reference of a model built under a generated name
        self.__target = None        # target column of the model, when it has one
        self.__target_type = None   # its type when the object built the model
        self.__tables = set()       # weighting tables that this object made

    # ------------------------------------------------------------------ names and settings
    @property
    def model_name(self):
        """The name of the model in the server ("" while the object holds no model).
        Assigning a name renames the model in the server; it then stays there under that
        name when the object goes away."""
        return self._model_name

    @model_name.setter
    def model_name(self, name):
        if not self._model_name:
            raise ValueError("The object holds no model to rename")
        new = _stored_name(name)
        if new != self._model_name:
            cur = _mth().cursor()
            try:
                cur.execute("begin DBMS_DATA_MINING.RENAME_MODEL(:1, :2); end;",
                            (_ident(self._model_name), _ident(new)))
            finally:
                cur.close()
            _mth().commit()
            self._model_name = new
        self.__ref = None
        self._sync_details()

    def set_params(self, **params):
        """Settings of the next build, by server setting name."""
        for k, v in params.items():
            self.settings[str(k).lower()] = v

    def __settings_from_server(self, deep):
        cur = _mth().cursor()
        try:
            sql = ("select setting_name, setting_value from all_mining_model_settings "
                   "where owner = :1 and model_name = :2")
            if not deep:
                sql += " and setting_type = 'INPUT'"
            # one order every time: a summary printed twice reads the same
            cur.execute(sql + " order by setting_name", (self._owner, self._model_name))
            rows = cur.fetchall()
        finally:
            cur.close()
        return {str(n).upper(): v for n, v in rows}

    def __settings(self, deep):
        if self._model_name:
            return self.__settings_from_server(deep)
        return {str(k).upper(): (None if v is None else _setting_text(v))
                for k, v in self.settings.items()}

    def get_params(self, params=None, deep=False):
        """The model's settings: for ``params`` one setting name (either case) its value as
        text, None when the model has no such setting; otherwise a dictionary from
        upper-case setting names to values, restricted to the names of ``params`` when it
        is a list or tuple of names. ``deep`` adds the settings that the server computed or
        took by default. A built model's settings are read from the server's
        all_mining_model_settings; before a build they are the object's own."""
        if isinstance(params, str):
            return self.__settings(True).get(params.upper())
        res = self.__settings(deep)
        if isinstance(params, (list, tuple)):
            want = [str(p).upper() for p in params]
            return {k: v for k, v in res.items() if k in want}
        return res

    # ------------------------------------------------------------------ attach and build
    def __lookup(self, modname, owner):
        """(owner, name, mining function, algorithm, partitioned) of a model, matching the
        name as written, else in upper case."""
        ut = _ut()
        owners = [ut._schema()] if owner is None else [str(owner)]
        if owner is not None and _stored_name(owner) != str(owner):
            owners.append(_stored_name(owner))
        names = [str(modname)]
        if _stored_name(modname) != str(modname):
            names.append(_stored_name(modname))
        cur = _mth().cursor()
        try:
            for o in owners:
                for n in names:
                    cur.execute("select owner, model_name, mining_function, algorithm, "
                                "partitioned from all_mining_models "
                                "where owner = :1 and model_name = :2", (o, n))
                    row = cur.fetchone()
                    if row is not None:
                        return row
        finally:
            cur.close()
        return None

    def __read_attributes(self):
        """Case id and target column of the held model."""
        cur = _mth().cursor()
        try:
            cur.execute("select attribute_name, usage_type, target "
                        "from all_mining_model_attributes where owner = :1 and model_name = :2",
                        (self._owner, self._model_name))
            rows = cur.fetchall()
        finally:
            cur.close()
        case_id = target = None
        for name, usage, is_target in rows:
            if usage == "CASE_ID":
                case_id = name
            if is_target == "YES":
                target = name
        return case_id, target

    def _sync(self, modname, owner=None):
        """Attach the object to the existing model ``modname`` of ``owner`` (None: the
        current user). The model is never dropped by the object."""
        row = self.__lookup(modname, owner)
        if row is None:
            raise ValueError("Model %s does not exist" % modname)
        mown, mname, function, algorithm, partitioned = row
        if str(algorithm).upper() != self.__algorithm:
            raise ValueError("Model %s is a %s model, not a %s model"
                             % (modname, algorithm, self.__algorithm))
        self.__ref = None
        self._owner = mown
        self._model_name = mname
        self.mining_function = str(function).upper()
        self.partition = str(partitioned).upper() == "YES"
        self.case_id, self.__target = self.__read_attributes()
        self.__target_type = None
        self._sync_details()

    def _set_prior_cost_weight(self, settings, value):
        """Cost matrix, priors or class weights of the next build, as the build routine of
        ``settings["algo_name2"]`` takes them: a table made in the server from ``value`` (a
        frame proxy, a dictionary or a list) whose name goes into ``settings``. Returns the
        references that keep the table alive, or None for a ``value`` of None."""
        routine = str(settings.get("algo_name2", "")).upper()
        if routine.startswith("DBMS_DATA_MINING."):
            routine = routine[len("DBMS_DATA_MINING."):]
        key, columns = _WEIGHTING.get(routine, _WEIGHTS)
        if value is None:
            # a weighting table of an earlier build of this object is not reused
            for k, _ in (_COST, _PRIORS, _WEIGHTS):
                if settings.get(k) in self.__tables:
                    del settings[k]
            return None
        ut = _ut()
        name = ut._temp_name(ut._get_obj_num())
        if ut._isqen(value):
            if len(value._desc["name"]) != len(columns):
                raise ValueError("The weighting frame must have %d columns" % len(columns))
            src = ut._qryTable(value._dataQry)
            chain = ut._qryQuery(value._dataQry)
            sel = ", ".join("%s %s" % (v, _ident(c))
                            for v, c in zip(ut._genValue(value._sqlValue), columns))
            chain.append(("OBJ" + ut._get_obj_num(), ("select " + _pct(sel) + " from %s", src)))
            query = ut._genQry(chain, value._sarnow)
            statements = [("create table %s as %s" % (_ident(name), query), None)]
        else:
            rows = self.__weighting_rows(value, len(columns))
            types = []
            for i in range(len(columns)):
                vals = [r[i] for r in rows if r[i] is not None]
                numeric = all(isinstance(v, numbers.Real)
                              and not isinstance(v, (bool, np.bool_)) for v in vals)
                types.append("binary_double" if numeric and i == len(columns) - 1 else
                             "number" if numeric else "varchar2(4000)")
            statements = [("create table %s (%s)" % (_ident(name), ", ".join(
                "%s %s" % (_ident(c), t) for c, t in zip(columns, types))), None)]
            if rows:
                statements.append((
                    "insert into %s values (%s)" % (
                        _ident(name), ", ".join(":%d" % (i + 1) for i in range(len(columns)))),
                    [tuple(self.__plain(v) for v in r) for r in rows]))
        # registered before it is made: a process killed in between leaves nothing that
        # the next clean-up misses; on failure the reference drops what was made
        ref = importlib.import_module("vek.core.sarnow")._Sarnow(name, "table", "purge")
        try:
            cur = _mth().cursor()
            try:
                for sql, rows in statements:
                    if rows is None:
                        cur.execute(sql)
                    else:
                        cur.executemany(sql, rows)
            finally:
                cur.close()
            _mth().commit()
        except BaseException:
            ref = None
            raise
        full = ut._dQuote(name, ref._sqlschema)
        settings[key] = full
        self.__tables.add(full)
        return [ref]

    @staticmethod
    def __plain(v):
        if hasattr(v, "item") and type(v).__module__ == "numpy":
            return v.item()
        return v

    @staticmethod
    def __weighting_rows(value, width):
        if hasattr(value, "itertuples"):
            value = [tuple(r) for r in value.itertuples(index=False)]
        if isinstance(value, dict):
            if width != 2:
                raise TypeError("A cost matrix is a frame or a list of "
                                "(actual, predicted, cost) triples")
            return [(k, v) for k, v in value.items()]
        if isinstance(value, (list, tuple)):
            items = list(value)
            if items and all(isinstance(r, (list, tuple)) for r in items):
                rows = [tuple(r) for r in items]
            else:
                if len(items) % width:
                    raise ValueError("The list must hold a multiple of %d values" % width)
                rows = [tuple(items[i:i + width]) for i in range(0, len(items), width)]
            if any(len(r) != width for r in rows):
                raise ValueError("Each entry must hold %d values" % width)
            return rows
        raise TypeError("The weighting must be None, a VEK DataFrame, a dict or a list")

    def _fit(self, x, y, model_name, mining_function, settings, case_id, ctx_settings=None):
        """Build the model in the server from the frame proxy ``x`` with the target ``y`` (a
        one-column proxy that can be combined with ``x``, the name of a column of ``x``, or
        None), the mining function and the settings; ``model_name`` None: a generated name,
        the model then being dropped with the object unless it is kept in a datastore."""
        ut = _ut()
        mth = _mth()
        x = self.__frame(x)
        data, target, target_type = x, None, None
        if y is not None:
            if isinstance(y, str):
                if y not in x._desc["name"]:
                    raise ValueError("Column %s is not in x" % y)
                target = y
                target_type = x._desc["type"][x._desc["name"].index(y)]
            elif ut._isqen(y):
                if len(y._desc["name"]) != 1:
                    raise ValueError("The argument 'y' must have one column")
                target = y._desc["name"][0]
                target_type = y._desc["type"][0]
                names = x._desc["name"]
                if target in names and ut._checkObject(x, y) and \
                        x._sqlValue[names.index(target)] == y._sqlValue[0]:
                    data = x
                else:
                    data = x.concat(y)
            else:
                raise TypeError("The argument 'y' must be a VEK object, a column name or None")
        generated = model_name is None
        name = ("QEN$DM" + secrets.token_hex(6).upper() + "_" + ut._get_obj_num()
                if generated else _stored_name(model_name))
        set_list = {str(k): _setting_text(v) for k, v in settings.items() if v is not None}
        xform = None
        if ctx_settings is not None:
            xform = json.dumps({str(k): v for k, v in dict(ctx_settings).items()}, default=str)
        # the build reads the data through a temporary view with the frame's column names
        view = data.create_view(use_colname=True)
        vref = view._sarnow[-1]
        query = "SELECT * FROM " + ut._dQuote(vref._sqlname, vref._sqlschema)
        # a generated model is registered before it is built, so that a process killed
        # during or after the build leaves nothing that the next clean-up misses
        ref = None
        if generated:
            ref = importlib.import_module("vek.core.sarnow")._Sarnow(name, "model", " ")
        cur = mth.cursor()
        try:
            cur.execute("begin DBMS_DATA_MINING.CREATE_MODEL2(:1, :2, :3, :4, :5, :6, :7, :8); "
                        "end;", (_ident(name), str(mining_function).upper(), query,
                                 json.dumps(set_list), case_id, target, None, xform))
            mth.commit()
        except BaseException:
            ref = None  # the registration (and whatever the build left) goes now
            raise
        finally:
            cur.close()
        del view, vref
        row = self.__lookup(name, None)
        self.__ref = ref
        self._owner, self._model_name = row[0], row[1]
        self.partition = str(row[4]).upper() == "YES"
        self.case_id = case_id
        self.__target, self.__target_type = target, target_type
        self._sync_details()

    # ------------------------------------------------------------------ detail frames
    def _addrefIdx(self, prefix, k=None):
        """Text that stands, in a query for ``_create_frame``, for the model's detail view
        of ``prefix`` ("DM$VA"), for the model itself ("model"), or for the view of the
        k-th reference (from 1) of the ``sarnow`` list given with the query ("view")."""
        if prefix == "view":
            return _VIEW_TOKEN % int(k)
        if not self._model_name:
            raise ValueError("The object holds no model")
        if prefix == "model":
            return _pct(self.__model_ref())
        return _pct(_ident(self._owner) + "." + _ident(str(prefix) + self._model_name))

    def __model_ref(self):
        return _ident(self._owner) + "." + _ident(self._model_name)

    def __refs(self, sarnow):
        refs = list(sarnow)
        if self.__ref is not None:
            refs.append(self.__ref)
        return refs

    def _create_frame(self, query, sarnow=[], desc=None):
        """A frame proxy over ``query`` (a query template: a percent sign written "%%"),
        nothing fetched; it keeps the references of ``sarnow`` alive, and the model too.
        Without ``desc`` (its column names and types) the server describes the query."""
        ut = _ut()
        refs = self.__refs(sarnow)
        positions = []

        def view(m):
            k = int(m.group(1))
            if not 1 <= k <= len(sarnow):
                raise ValueError("View %d is not in the reference list" % k)
            positions.append(k - 1)
            return "%s"

        template = _VIEW_TOKEN_RE.sub(view, query)
        sql = template % tuple(ut._dQuote(refs[p]._sqlname, refs[p]._sqlschema)
                               for p in positions)
        if desc is None:
            desc = ut._desc("select * from (" + sql + ") where rownum < 1")
        return _mth()._sync(x=template, dbtype="query", sarnow=refs,
                            refIdx=positions or None, desc=desc)

    def _repr__append(self, label, frame, columns, pull=True):
        """One section of the summary: the label, then the frame (pulled from the server
        when ``pull``) sorted by ``columns``, its rows numbered from 0."""
        df = frame.pull() if pull else frame
        cols = [c for c in list(columns or []) if c in list(df.columns)]
        if cols and len(df):
            df = df.sort_values(by=cols)
        return "%s: \n\n%s\n\n" % (label, repr(df.reset_index(drop=True)))

    # ------------------------------------------------------------------ summary
    def __repr__(self):
        text = "Algorithm Name: %s\n\nMining Function: %s\n\n" % (
            self._algorithm_name, self.mining_function)
        if self._model_name:
            text += "Model Name: %s\n\n" % self._model_name
            if self.__target is not None:
                text += "Target Attribute: %s\n\n" % self.__target
            if self.partition:
                text += "Partitioned: YES\n\n"
        params = self.__settings(True)
        table = pd.DataFrame({"setting name": list(params.keys()),
                              "setting value": [None if v is None else str(v)
                                                for v in params.values()]})
        text += "Settings: \n\n%s\n\n" % repr(table)
        if self._model_name:
            cur = _mth().cursor()
            try:
                cur.execute("select attribute_name, attribute_type from "
                            "all_mining_model_attributes where owner = :1 and model_name = :2 "
                            "and usage_type = 'ACTIVE' and target = 'NO'",
                            (self._owner, self._model_name))
                rows = cur.fetchall()
            finally:
                cur.close()
            attrs = pd.DataFrame(sorted(rows), columns=["attribute name", "attribute type"])
            text += "Attributes: \n\n%s\n\n" % repr(attrs)
        return text

    # ------------------------------------------------------------------ scoring
    def __source(self, x, extra):
        """A chain ending in a level that gives the rows of ``x`` as its columns under their
        own names, followed by the columns of ``extra`` (proxies of the same rows) under the
        names "QEN$S1", ...; returns (chain, references, its key, x's names, extra's
        names and types)."""
        ut = _ut()
        x = self.__frame(x)
        base = x
        enames, etypes = [], []
        for e in extra:
            if e is None:
                continue
            if not ut._isqen(e):
                raise TypeError("Supplemental columns must be a VEK object")
            base = base.concat(e, auto_name=True)
            enames.extend(e._desc["name"])
            etypes.extend(e._desc["type"])
        xnames = list(x._desc["name"])
        values = ut._genValue(base._sqlValue)
        items = ["%s %s" % (v, _ident(n)) for v, n in zip(values, xnames)]
        items += ["%s %s" % (v, _ident("QEN$S%d" % (i + 1)))
                  for i, v in enumerate(values[len(xnames):])]
        key = "OBJ" + ut._get_obj_num()
        chain = ut._qryQuery(base._dataQry)
        chain.append((key, ("select " + _pct(", ".join(items)) + " from %s",
                            ut._qryTable(base._dataQry))))
        return chain, list(base._sarnow), key, xnames, enames, etypes

    @staticmethod
    def __frame(x):
        """``x`` as a frame proxy: a column proxy becomes a frame of its one column."""
        ut = _ut()
        if not ut._isqen(x):
            raise TypeError("The argument 'x' must be a VEK DataFrame")
        return _frame_class()(x) if ut._isvect(x) else x

    def __literal(self, text):
        return _ut()._sQuote(text)

    def __expr(self, what, source, arg=None):
        """Scoring expression, for the held model, of the row of the level ``source`` (in a
        level that selects from it): the class, value, cluster or feature ("prediction"),
        or the probability or value of the class, cluster or feature ``arg`` (None: the
        predicted one)."""
        if not self._model_name:
            raise ValueError("The model has not been built")
        m = self.__model_ref()
        fn = self.mining_function
        a = "" if arg is None else ", " + self.__literal(str(arg))
        if fn == "REGRESSION":
            # the predicted number: the row function, the row as a JSON object
            return "prediction_value(%s, to_jsonb(%s))" % (self.__literal(m), source)
        if what == "prediction":
            if fn == "CLUSTERING":
                return "CLUSTER_ID(%s USING *)" % m
            if fn == "FEATURE_EXTRACTION":
                return "cast(FEATURE_ID(%s USING *) as number)" % m
            e = "PREDICTION(%s USING *)" % m
            if self.__target_type is not None and _is_numeric_type(self.__target_type):
                e = "cast(%s as number)" % e
            return e
        if what == "label":
            return {"CLUSTERING": "cast(CLUSTER_ID(%s USING *) as varchar2(4000))",
                    "FEATURE_EXTRACTION": "FEATURE_ID(%s USING *)"}.get(
                        fn, "PREDICTION(%s USING *)") % m
        if fn == "CLUSTERING":
            return "CLUSTER_PROBABILITY(%s%s USING *)" % (m, a)
        if fn == "FEATURE_EXTRACTION":
            return "FEATURE_VALUE(%s%s USING *)" % (m, a)
        return "PREDICTION_PROBABILITY(%s%s USING *)" % (m, a)

    def __row_expr(self, row, label):
        """The value of a row given as a JSON object: a regression's prediction, else the
        probability (value) of the class, cluster or feature ``label``."""
        m = self.__literal(self.__model_ref())
        fn = {"REGRESSION": "prediction_value", "CLUSTERING": "cluster_probability",
              "FEATURE_EXTRACTION": "feature_value"}.get(self.mining_function,
                                                         "prediction_probability")
        if self.mining_function == "REGRESSION":
            return "%s(%s, %s)" % (fn, m, row)
        return "%s(%s, %s, %s)" % (fn, m, row, label)

    def __prediction_type(self):
        fn = self.mining_function
        if fn in ("REGRESSION", "CLUSTERING", "FEATURE_EXTRACTION"):
            return "NUMBER"
        if self.__target_type is not None and _is_numeric_type(self.__target_type):
            return "NUMBER"
        return "VARCHAR2"

    def __labels(self):
        """Class values, leaf clusters or features of the model, as the server names them."""
        ut = _ut()
        if self.partition:
            cur = _mth().cursor()
            try:
                cur.execute("select partition_name, column_name, column_value from "
                            "all_mining_model_partitions where owner = :1 and model_name = :2 "
                            "order by partition_name, position", (self._owner, self._model_name))
                rows = cur.fetchall()
            finally:
                cur.close()
            parts = {}
            for pname, col, val in rows:
                parts.setdefault(pname, []).append((col, val))
            data = " UNION ALL ".join(
                "SELECT " + ", ".join("%s AS %s" % ("NULL" if v is None else ut._sQuote(v),
                                                   ut._dQuote(c)) for c, v in cols)
                for cols in parts.values())
        else:
            data = 'SELECT 1 AS "QEN$NONE"'
        cur = _mth().cursor()
        try:
            cur.execute("select distinct label from dm_apply(:1, :2, 'SET')",
                        (self.__model_ref(), data))
            labels = [r[0] for r in cur.fetchall() if r[0] is not None]
        finally:
            cur.close()
        return sorted(labels, key=_label_key)

    def __level(self, chain, exprs, source, scored=False):
        """Append a level selecting ``exprs`` from the level ``source``; returns its key and
        the names under which a level above reads the expressions. A level of scoring
        expressions carries a row number, which keeps the server from merging it into the
        levels above and so scores each row once per expression."""
        ut = _ut()
        key = "OBJ" + ut._get_obj_num()
        sel = ut._genAlias(exprs)
        if scored:
            sel += ', rownum "QEN$RN"'
        chain.append((key, ("select " + sel + " from %s", source)))
        return key, ut._genValue(exprs)

    def _predict(self, x, supplemental_cols=None, mode="class", supervised=True,
                 topN_attrs=False, topN=None):
        """Predictions for the rows of ``x``: a frame proxy of the columns of
        ``supplemental_cols``, then, in the mode "class", ``PREDICTION`` (the class, value,
        cluster or feature), with ["class", "proba"] also ``PROBABILITY`` (of that
        prediction); in the mode "raw" one column per class (cluster, feature)
        ``PROBABILITY_OF_`` followed by the class value, ``topN`` keeping per row only the
        values of the N highest. ``supervised`` is False for a model without a target; the
        results follow the model's mining function either way. ``topN_attrs`` (True: 5, or
        N) adds ``TOP_N_ATTRIBUTES``:
        the N attributes of the model whose absence changes the predicted value most, as
        "name=change" items joined by ", ", the largest change (either way) first."""
        if isinstance(mode, (list, tuple)):
            modes = [str(m) for m in mode]
        else:
            modes = [str(mode)]
        for m in modes:
            if m not in ("class", "proba", "raw"):
                raise ValueError("Invalid mode %s" % m)
        raw = "raw" in modes
        if topN is not None and (isinstance(topN, bool) or not isinstance(topN, int)
                                 or topN < 1):
            raise ValueError("topN must be a positive integer")
        n_attrs = 0
        if topN_attrs is not False and topN_attrs is not None:
            if topN_attrs is True:
                n_attrs = 5
            elif isinstance(topN_attrs, int) and not isinstance(topN_attrs, bool) \
                    and topN_attrs > 0:
                n_attrs = topN_attrs
            else:
                raise ValueError("topN_attrs must be True, False or a positive integer")
        chain, refs, key, xnames, enames, etypes = self.__source(x, [supplemental_cols])
        nsup = len(enames)
        supp = [_ident("QEN$S%d" % (i + 1)) for i in range(nsup)]
        exprs, names, types = list(supp), list(enames), list(etypes)
        fn = self.mining_function
        if raw and fn != "REGRESSION":
            for lab in self.__labels():
                exprs.append(self.__expr("probability", key, lab))
                names.append("PROBABILITY_OF_" + str(lab))
                types.append("NUMBER")
        else:
            exprs.append(self.__expr("prediction", key))
            names.append("PREDICTION")
            types.append(self.__prediction_type())
            if "proba" in modes and fn != "REGRESSION":
                exprs.append(self.__expr("probability", key))
                names.append("PROBABILITY")
                types.append("NUMBER")
        nout = len(exprs)
        if n_attrs:
            # the predicted value of the row, what it is the value of, and the row itself
            exprs.append(self.__expr("probability", key))
            exprs.append("NULL" if fn == "REGRESSION" else self.__expr("label", key))
            exprs.append("to_jsonb(%s)" % key)
        key, values = self.__level(chain, exprs, key, scored=True)
        if n_attrs:
            values = self.__influence(chain, key, values, nout, xnames, n_attrs)
            names.append("TOP_N_ATTRIBUTES")
            types.append("VARCHAR2")
        elif raw and topN is not None and nout > nsup:
            values = self.__keep_top(chain, key, values, nsup, topN)
        return _frame_class()._create(desc={"name": names, "type": types}, sqlTable=chain,
                                      sqlValue=values, sarnow=self.__refs(refs))

    def __keep_top(self, chain, source, values, first, n):
        """A level that keeps, per row, the N highest of the columns from position
        ``first`` on (the others missing); ties go to the earlier column."""
        exprs = list(values[:first])
        scored = values[first:]
        for i, v in enumerate(scored):
            higher = " + ".join(
                "(case when %s > %s%s then 1 else 0 end)" % (
                    w, v, (" or %s = %s" % (w, v)) if j < i else "")
                for j, w in enumerate(scored) if j != i) or "0"
            exprs.append("case when %s < %d then %s end" % (higher, n, v))
        return self.__level(chain, exprs, source)[1]

    def __active_attributes(self):
        """The names of the model's own attributes: the active ones, not the target."""
        cur = _mth().cursor()
        try:
            cur.execute("select attribute_name from all_mining_model_attributes "
                        "where owner = :1 and model_name = :2 and usage_type = 'ACTIVE' "
                        "and target = 'NO'", (self._owner, self._model_name))
            return {r[0] for r in cur.fetchall()}
        finally:
            cur.close()

    def __influence(self, chain, source, values, nout, xnames, n):
        """Levels that add to the first ``nout`` columns the text of the N attributes of the
        model whose absence changes the row's predicted value (a regression's prediction,
        else the probability of the predicted class, cluster or feature) the most, either
        way: ranked by the size of the change, written with its sign. Columns of ``x`` that
        the model does not use (a case id, the target) are never ranked."""
        full, label, row = values[nout], values[nout + 1], values[nout + 2]
        active = self.__active_attributes()
        xnames = [a for a in xnames if a in active]
        weights = []
        for a in xnames:
            alt = self.__row_expr("%s - %s" % (row, self.__literal(a)), label)
            weights.append("round(nvl(%s, 0) - nvl(%s, 0), 6)" % (full, alt))
        key, wv = self.__level(chain, list(values[:nout]) + weights, source, scored=True)
        kept, w = wv[:nout], wv[nout:]
        ranks = []
        for i, v in enumerate(w):
            ranks.append(" + ".join(
                "(case when abs(%s) > abs(%s)%s then 1 else 0 end)" % (
                    u, v, (" or abs(%s) = abs(%s)" % (u, v)) if j < i else "")
                for j, u in enumerate(w) if j != i) or "0")
        key, rv = self.__level(chain, list(kept) + list(w) + ranks, key)
        kept, w, r = rv[:nout], rv[nout:nout + len(w)], rv[nout + len(w):]
        parts = []
        for k in range(min(n, len(xnames))):
            pick = " ".join("when %s = %d then %s || '=' || cast(%s as varchar2(40))" % (
                r[i], k, self.__literal(a), w[i]) for i, a in enumerate(xnames))
            parts.append("(case %s end)" % pick)
        text = " || ', ' || ".join(parts) if parts else "NULL"
        return self.__level(chain, list(kept) + [text], key)[1]

    def _score(self, x, y):
        """The model's score on the rows of ``x`` with the true values ``y`` (a one-column
        proxy combinable with ``x``, or the name of a column of ``x``): the mean accuracy
        of a classification model, the coefficient of determination R^2 of a regression
        model."""
        ut = _ut()
        if isinstance(y, str):
            if y not in x._desc["name"]:
                raise ValueError("Column %s is not in x" % y)
            y = x[y]
        if not ut._isqen(y) or len(y._desc["name"]) != 1:
            raise TypeError("The argument 'y' must be a one-column VEK object")
        chain, refs, key, xnames, enames, etypes = self.__source(x, [y])
        actual = _ident("QEN$S1")
        pred = self.__expr("prediction", key)
        fn = self.mining_function
        if fn == "CLASSIFICATION":
            # the class value compares as a number with a numeric target, else as text
            pred = self.__expr("label", key)
            if _is_numeric_type(etypes[0]):
                pred = "cast(%s as number)" % pred
            sql = (_pct("select avg(case when %s = %s then 1 else 0 end) from " % (pred, actual))
                   + "%s" + _pct(" where %s is not null" % actual))
        elif fn == "REGRESSION":
            sql = (_pct("select sum(power(%s - p, 2)), sum(power(%s - m, 2)) from (select %s, "
                        "%s p, avg(%s) over () m from " % (actual, actual, actual, pred, actual))
                   + "%s" + _pct(" where %s is not null) \"QEN$R\"" % actual))
        else:
            raise ValueError("A %s model has no score" % fn.lower())
        chain.append(("OBJ" + ut._get_obj_num(), (sql, key)))
        cur = _mth().cursor()
        try:
            cur.execute(ut._genQry(chain, self.__refs(refs)))
            res = cur.fetchone()
        finally:
            cur.close()
        if fn == "CLASSIFICATION":
            return None if res[0] is None else float(res[0])
        ss_res, ss_tot = res
        if ss_res is None:
            return None
        if not ss_tot:
            return 1.0 if not ss_res else 0.0
        return 1.0 - float(ss_res) / float(ss_tot)

    def _feature_compare(self, x, compare_cols=None, supplemental_cols=None):
        """Relatedness of every pair of rows of ``x`` as the model sees them: a frame proxy
        with the ``supplemental_cols`` of both rows (names followed by "_A" and "_B") and
        ``SIMILARITY``, computed from the columns ``compare_cols`` (a name or a list of
        names; None: all columns of ``x``)."""
        ut = _ut()
        names = list(x._desc["name"])
        compare = names if compare_cols is None else ut._tolist(compare_cols)
        supp = [] if supplemental_cols is None else ut._tolist(supplemental_cols)
        for c in compare + supp:
            if c not in names:
                raise ValueError("Column %s is not in x" % c)
        cx = x[compare]
        if ut._isvect(cx):
            cx = _frame_class()(cx)
        extra = [x[c] for c in supp]
        chain, refs, key, xnames, enames, etypes = self.__source(cx, extra)
        # The rows as a temporary view under their own names: the server compares all pairs
        # of it in one call (dm_feature_compare, pairs numbered from 1 in the order of the
        # rows' numbers), and the query joins the similarities back to the same pairs.
        cols = xnames + ["QEN$S%d" % (i + 1) for i in range(len(supp))]
        rows = _frame_class()._create(
            desc={"name": cols, "type": list(cx._desc["type"]) + etypes}, sqlTable=chain,
            sqlValue=[_ident(c) for c in cols], sarnow=refs)
        view = rows.create_view(use_colname=True)
        sarnow = list(view._sarnow)
        v = self._addrefIdx("view", len(sarnow))
        numbered = ('select "QEN$V".*, row_number() over (order by %s) "QEN$RN" from %s "QEN$V"'
                    % (", ".join('"QEN$V".' + _ident(c) for c in cols), v))
        pairs = ('select to_jsonb("QEN$A") "QEN$A", to_jsonb("QEN$B") "QEN$B" from (%s) "QEN$A" cross join '
                 '(%s) "QEN$B" order by "QEN$A"."QEN$RN", "QEN$B"."QEN$RN"' % (numbered, numbered))
        sel = (['"QEN$A".%s' % _ident("QEN$S%d" % (i + 1)) for i in range(len(supp))]
               + ['"QEN$B".%s' % _ident("QEN$S%d" % (i + 1)) for i in range(len(supp))]
               + ['"QEN$C"."SIMILARITY"'])
        out = [s + "_A" for s in supp] + [s + "_B" for s in supp] + ["SIMILARITY"]
        query = ("select %s from (%s) \"QEN$A\" cross join (%s) \"QEN$B\" "
                 "inner join dm_feature_compare(%s, %s) \"QEN$C\" "
                 "on \"QEN$C\".\"ROW_NUM\" = (\"QEN$A\".\"QEN$RN\" - 1) * "
                 "(select count(*) from %s) + \"QEN$B\".\"QEN$RN\""
                 % (", ".join("%s %s" % (e, _ident(o)) for e, o in zip(sel, out)), numbered,
                    numbered, self.__literal(self.__model_ref()), self.__literal(pairs), v))
        types = etypes + etypes + ["NUMBER"]
        return self._create_frame(_pct(query), sarnow=sarnow,
                                  desc={"name": out, "type": types})
