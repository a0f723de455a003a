"""Clause-level rewrites of Tarvex queries into PostgreSQL.

- Hierarchical queries (``[START WITH c] CONNECT BY [NOCYCLE] ... PRIOR ...``, with ``LEVEL``
  and ``SYS_CONNECT_BY_PATH``) become a recursive common table expression over the walked
  source, attached to the query itself:

      WITH RECURSIVE "TX$S<n>" AS (<source>),
        "TX$C<n>" AS (SELECT "TX$A" AS "TX$ROW", 1 AS "TX$LEVEL", <paths>, <keys>
                      FROM "TX$S<n>" AS "TX$A" [WHERE <start>]
                      UNION ALL
                      SELECT "TX$A", "TX$P"."TX$LEVEL" + 1, <paths extended>, <keys>
                      FROM "TX$C<n>" AS "TX$P" JOIN "TX$S<n>" AS "TX$A" ON <condition>)
        SEARCH DEPTH FIRST BY <keys> SET "TX$ORD" CYCLE <keys> SET "TX$CYC" USING "TX$CPATH"
      SELECT <list> FROM (SELECT "TX$ROW", ... FROM "TX$C<n>" ORDER BY "TX$ORD") AS "TX$W<n>"
           CROSS JOIN LATERAL (SELECT ("TX$W<n>"."TX$ROW").*) AS <source alias>
      WHERE <where> AND <loop check>

  The source row travels whole ("TX$ROW") and is spread again under the source's own alias,
  so ``a.*`` and ``a.col`` keep their meaning.  The keys are the values of the PRIOR
  expressions of each row: a walk that meets a key again is a loop, which raises
  "CONNECT BY loop in user data" (NOCYCLE: the looping row is left out).  Rows come in
  depth-first order unless the query orders them.
- ``src PIVOT (agg(x) FOR c IN (v1 [AS a1], ...)) [alias]`` over a sub-query whose columns the
  statement names becomes conditional aggregation grouped by the other columns:
  ``(SELECT g..., agg(CASE WHEN c = v1 THEN x END) AS "<v1>", ... FROM (src) AS "TX$V"
  GROUP BY g...)``; a column is named by the value's text (``'1'`` for the literal '1').
- ``XMLTABLE(path PASSING v COLUMNS name [type] PATH p, ...)``: the value is cast to xml,
  a column without type is VARCHAR2(4000), and a column path that starts at "/" is taken
  from the row item itself ("/Element" is the row's own Element).  ``XMLTYPE(text)`` is a
  cast to xml.
- ``LISTAGG(x[, sep]) WITHIN GROUP (ORDER BY ...)``: ``STRING_AGG`` of x as text.
- ``PREDICTION(model[, arg] USING *)`` and the other model functions over the row, and the
  server's row functions called as ``prediction_value('<model>', <row of the source>[, arg])``
  (``prediction``, ``prediction_probability``, ``cluster_id``, ...): where a query level reads
  one source (a table or a sub-query, not a join) outside an expression, each distinct call
  is computed once for all rows of the source by the server's ``dm_score_rows`` and joined
  back by the row's number:

      WITH "TX$S<n>" AS MATERIALIZED (SELECT ROW_NUMBER() OVER () AS "TX$RN",
                                             "TX$A" AS "TX$ROW" FROM <source> AS "TX$A"),
           "TX$P<n>_<j>" AS (SELECT "RN" AS "TX$R<n>_<j>", "LABEL" AS ..., "VALUE" AS ...
                             FROM tarvex.dm_score_rows('<model>', '<kind>', <arg>,
                               (SELECT json_agg(<row> ORDER BY "TX$W"."TX$RN") FROM
                                "TX$S<n>" AS "TX$W" CROSS JOIN LATERAL
                                (SELECT ("TX$W"."TX$ROW").*) AS <alias>), <args per row>))
      SELECT <list, each call replaced by its LABEL or VALUE column> FROM "TX$S<n>" AS
        "TX$W<n>" CROSS JOIN LATERAL (SELECT ("TX$W<n>"."TX$ROW").*) AS <alias>
        LEFT JOIN "TX$P<n>_<j>" ON "TX$P<n>_<j>"."TX$R<n>_<j>" = "TX$W<n>"."TX$RN" ...
      [WHERE, GROUP BY, ORDER BY as written; without ORDER BY, grouping or aggregates:
       ORDER BY "TX$W<n>"."TX$RN", the source's order]

  The source row travels whole and is spread again under its own alias (``a.*`` and
  ``a.col`` keep their meaning; ``*`` becomes ``<alias>.*``); ``ROWNUM`` in the select list
  of such a level is the row's number; ``USING *`` is ``to_json(<alias>)``, the source's
  columns.  An argument that depends on the row goes as a JSON array of one value per row.
  Elsewhere (a join, CONNECT BY, a level inside an expression, ROWNUM conditions), each
  call stays the server's row function of the same name, given the model as text and the
  row as ``to_jsonb(<alias>)``: one call per row.
  ``PREDICTION`` of a regression model is the predicted number: the whole-query form reads
  the ``VALUE`` of the kind ``REGRESSION`` (which the server refuses for any other model),
  the row-by-row form casts the row function's text to DOUBLE PRECISION.  Which models are
  regression models the caller says (``rewrite(..., regression=...)``); the references of
  the models named go to ``models``.

Everything else of these constructs raises ``Unsupported`` naming it.
"""

import collections
import itertools
import re

from sqlglot import exp

from . import _modelsql


# Types by their text, each parsed once (a scoring expression casts hundreds of literals);
# every caller gets a copy of its own.
_built_types = {}


def data_type(text, udt=False):
    """``exp.DataType.build(text, udt=udt)``."""
    built = _built_types.get((text, udt))
    if built is None:
        if len(_built_types) > 256:
            _built_types.clear()
        built = _built_types[(text, udt)] = exp.DataType.build(text, udt=udt)
    return built.copy()


READ = "oracle"

_counter = itertools.count(1)


class Unsupported(Exception):
    """A construct of these clauses that has no translation; the text names it."""


def _unsupported(what):
    return Unsupported("construct not supported: %s" % what)


def _n():
    return next(_counter)


def _q(name):
    return exp.to_identifier(name, quoted=True)


def _col(name, table=None):
    return exp.Column(this=_q(name), table=_q(table) if table else None)


def _norm(ident):
    """The name of an identifier as the server keeps it (unquoted names fold to upper case)."""
    if ident is None:
        return None
    if isinstance(ident, exp.TableAlias):
        ident = ident.this
    if isinstance(ident, str):
        return ident.upper()
    return ident.this if ident.quoted else ident.this.upper()


def _own(node):
    """Nodes below ``node`` at its own query level (nested queries are not entered)."""
    stack = list(node.iter_expressions())
    while stack:
        n = stack.pop()
        if isinstance(n, (exp.Query, exp.Subquery)):
            continue
        yield n
        stack.extend(n.iter_expressions())


def _own_and_self(node):
    yield node
    yield from _own(node)


def _is_word(n, *names):
    return (isinstance(n, exp.Column) and not n.table and isinstance(n.this, exp.Identifier)
            and not n.this.quoted and n.name.lower() in names)


def _is_fn(n, name):
    return isinstance(n, exp.Anonymous) and str(n.name).lower() == name and \
        not isinstance(n.parent, exp.Dot)


def _swap(root, node, new):
    """Replaces ``node`` (``root`` or below it) by ``new``; returns the root afterwards."""
    if node is root:
        return new
    node.replace(new)
    return root


def _xml():
    return exp.DataType(this=exp.DataType.Type.XML)


def _text(e):
    """A placeholder used where a text value is expected gets that type."""
    if isinstance(e, exp.Placeholder):
        return exp.Cast(this=e, to=data_type("VARCHAR"))
    return e


# ---------------------------------------------------------------------------------------------

MINING_FUNCTIONS = ("PREDICTION", "PREDICTION_PROBABILITY", "CLUSTER_ID",
                    "CLUSTER_PROBABILITY", "CLUSTER_DISTANCE", "FEATURE_ID", "FEATURE_VALUE")


def _is_mining(n):
    return isinstance(n, exp.Anonymous) and str(n.name).upper() in MINING_FUNCTIONS and \
        n.expressions and isinstance(n.expressions[-1], exp.Star)


def needs_rewrite(tree):
    for n in tree.find_all(exp.Connect, exp.Pivot, exp.XMLTable, exp.GroupConcat,
                           exp.Anonymous):
        if not isinstance(n, exp.Anonymous) or _is_fn(n, "xmltype") or _is_mining(n) or \
                _is_row_call(n):
            return True
    return False


def rewrite(tree, regression=frozenset(), models=None):
    """Rewrites the clauses of this module in ``tree`` (in place where it can); returns the
    tree.  ``regression``: the models (as ``_model_ref`` names them) known to be regression
    models, whose PREDICTION is the predicted number; ``models``: a dict that receives
    each model named by a PREDICTION over the row, as (owner, name) by its reference."""
    for n in list(tree.find_all(exp.XMLTable)):
        _xmltable(n)
    for n in list(tree.find_all(exp.Anonymous)):
        if _is_fn(n, "xmltype"):
            if len(n.expressions) != 1:
                raise _unsupported("XMLTYPE with %d arguments" % len(n.expressions))
            tree = _swap(tree, n, exp.Cast(this=n.expressions[0].copy(), to=_xml()))
    for n in list(tree.find_all(exp.GroupConcat)):
        _listagg(n)
    levels = []
    for n in tree.find_all(exp.Anonymous):
        if _is_mining(n) or _is_row_call(n):
            sel = n.find_ancestor(exp.Select)
            if sel is not None and not any(sel is s for s in levels):
                levels.append(sel)
            if models is not None:
                if _is_mining(n) and n.expressions[:-1]:
                    _model_ref(n.expressions[0], models)
                elif _is_row_call(n):
                    models.setdefault(n.expressions[0].this, None)
    exprs = getattr(regression, "exprs", None)
    if exprs:
        for sel in levels:
            _expr_level(sel, regression)
    # the innermost levels first: their calls leave the levels above
    for sel in sorted(levels, key=_depth, reverse=True):
        _score_level(sel, regression, models)
    for n in list(tree.find_all(exp.Anonymous)):
        if _is_mining(n):
            _mining(n, regression, models)
    for holder in [p.parent for p in tree.find_all(exp.Pivot)]:
        if holder is not None and holder.args.get("pivots"):
            _pivot(holder)
    sels = [s for s in tree.find_all(exp.Select) if s.args.get("connect")]
    for sel in reversed(sels):
        _connect_by(sel)
    return tree


# -- XMLTABLE, XMLTYPE ---------------------------------------------------------------------------

def _column_path(p):
    if p.startswith("//") and len(p) > 2:
        return "descendant-or-self::" + p[2:]
    if p == "/":
        return "."
    if p.startswith("/") and (p[1].isalpha() or p[1] in "_*"):
        return "self::" + p[1:]
    return p


def _xmltable(node):
    if node.args.get("namespaces"):
        raise _unsupported("XMLTABLE with XMLNAMESPACES")
    if node.args.get("by_ref"):
        raise _unsupported("XMLTABLE ... RETURNING SEQUENCE BY REF")
    passing = node.args.get("passing") or []
    if len(passing) != 1:
        raise _unsupported("XMLTABLE without exactly one PASSING value")
    node.set("passing", [exp.Cast(this=passing[0].copy(), to=_xml())])
    for cd in node.args.get("columns") or []:
        if cd.args.get("ordinality") or any(
                isinstance(c.args.get("kind"), exp.Var) and c.args["kind"].name == "FOR ORDINALITY"
                for c in cd.args.get("constraints") or []):
            raise _unsupported("XMLTABLE column FOR ORDINALITY")
        if cd.args.get("kind") is None:
            cd.set("kind", data_type("VARCHAR(4000)"))
        for c in cd.args.get("constraints") or []:
            k = c.args.get("kind")
            if isinstance(k, exp.PathColumnConstraint) and isinstance(k.this, exp.Literal) \
                    and k.this.is_string:
                k.set("this", exp.Literal.string(_column_path(k.this.this)))


# -- model functions over the row: NAME(model[, arg] USING *) -------------------------------------

_UPPER_NAME = re.compile(r"^[A-Z][A-Z0-9_$#]*$")


def _model_ref(e, models=None):
    """The model named by ``e`` as text: NAME or OWNER.NAME, a part double-quoted where it is
    not an upper-case identifier.  ``models``: a dict that receives (owner or None, name)
    under the text."""
    if isinstance(e, exp.Column) and not isinstance(e.this, exp.Star):
        parts = [p for p in (e.args.get("db"), e.args.get("table"), e.this) if p is not None]
    elif isinstance(e, exp.Dot) and isinstance(e.this, exp.Identifier) and \
            isinstance(e.expression, exp.Identifier):
        parts = [e.this, e.expression]
    else:
        return None
    out = []
    for p in parts:
        if not isinstance(p, exp.Identifier):
            return None
        name = _norm(p)
        out.append(name if _UPPER_NAME.match(name) else '"%s"' % name.replace('"', '""'))
    ref = ".".join(out)
    if models is not None:
        names = [_norm(p) for p in parts]
        models[ref] = (names[0] if len(names) == 2 else None, names[-1])
    return ref


def _mining(node, regression=frozenset(), models=None):
    name = str(node.name).upper()
    args = node.expressions[:-1]
    if not args:
        raise _unsupported("%s without a model" % name)
    model = _model_ref(args[0], models if name == "PREDICTION" else None)
    if model is None:
        raise _unsupported("%s of a model named by an expression" % name)
    sel = node.find_ancestor(exp.Select)
    frm = sel.args.get("from_") if sel is not None else None
    if frm is None or sel.args.get("joins"):
        raise _unsupported("%s ... USING * outside a query of one source" % name)
    src = frm.this
    alias = src.args.get("alias")
    if alias is not None and alias.name:
        row = alias.this.copy()
    elif isinstance(src, exp.Table) and isinstance(src.this, exp.Identifier):
        row = src.this.copy()
    elif isinstance(src, exp.Subquery):
        row = _q("TX$Q%d" % _n())
        src.set("alias", exp.TableAlias(this=row.copy()))
    else:
        raise _unsupported("%s ... USING * over %s" % (name, src.sql(READ)))
    call = exp.Anonymous(this=name.lower(), expressions=[
        exp.Literal.string(model),
        exp.Anonymous(this="to_jsonb", expressions=[exp.Column(this=row)])]
        + [_text(a) for a in args[1:]])
    if name == "PREDICTION" and model in regression:
        # a regression's prediction is its number: the row function gives it as the text of
        # the float that reads back the same (a class label, should the model have been
        # made again as a classification model meanwhile, fails to convert or is its number)
        call = exp.Cast(this=call, to=data_type("DOUBLE PRECISION"))
    node.replace(call)


# -- scoring written as an expression of the row --------------------------------------------------

class Scoring:
    """What a translation knows of the models a statement names: ``regression``, the
    references of regression models (``ref in scoring`` tests it), and ``exprs``, the
    scoring expressions of the models that have them, {reference: (owner or None, name,
    build id, expressions)}, ``expressions`` as the server keeps them (a JSON text)."""
    __slots__ = ("regression", "exprs", "_key", "_trees")

    def __init__(self, regression=frozenset(), exprs=None):
        self.regression = frozenset(regression)
        self.exprs = dict(exprs or {})
        self._key = (self.regression, frozenset(self.exprs.items()))
        self._trees = {}

    def __contains__(self, ref):
        return ref in self.regression

    def __iter__(self):
        return iter(self.regression)

    def __bool__(self):
        return bool(self.regression or self.exprs)

    def __hash__(self):
        return hash(self._key)

    def __eq__(self, other):
        if isinstance(other, Scoring):
            return self._key == other._key
        return not self.exprs and self.regression == other

    def compiled(self, ref):
        """(owner, name, build id, its forms as ``_modelsql.Model``) of the model ``ref``, or
        None."""
        got = self._trees.get(ref)
        if got is None and ref in self.exprs:
            owner, name, build, text = self.exprs[ref]
            forms = _modelsql.model(text)
            if forms is None:
                return None
            got = self._trees[ref] = (owner, name, build, forms)
        return got


class Columnar(Scoring):
    """A ``Scoring`` that knows besides the columns that each model scoring through the
    server's Python reads: ``columns`` {reference: (owner or None, name, build id,
    ((column, "num" or "cat"), ...))}.  A whole-query call of such a model over the whole
    row of its source sends the source to the server column by column."""
    __slots__ = ("columns",)

    def __init__(self, scoring, columns):
        if isinstance(scoring, Scoring):
            super().__init__(scoring.regression, scoring.exprs)
        else:
            super().__init__(scoring)
        self.columns = {ref: (o, n, b, tuple(tuple(c) for c in cols))
                        for ref, (o, n, b, cols) in columns.items()}
        self._key = (self._key, frozenset(self.columns.items()))

    def __bool__(self):
        return bool(self.regression or self.exprs or self.columns)

    def __hash__(self):
        return hash(self._key)

    def __eq__(self, other):
        return isinstance(other, Columnar) and self._key == other._key


def renamed(scoring, names, build_mark):
    """(``scoring`` (the references of regression models, a ``Scoring`` or a ``Columnar``)
    for the statement whose names ``names`` ({stand-in: name}) are replaced by their
    stand-ins, each such name that it holds (a part of a reference, a model's owner or
    name) replaced too and each build id by a stand-in of its own, ``build_mark``, a
    number and "#"; {stand-in: build id}).  The statement's translation for it is that for
    ``scoring`` with the names and builds filled in, whatever build a model is."""
    stand = {v: k for k, v in names.items()}
    builds = {}

    def ref(r):
        return ".".join(stand.get(p, p) for p in r.split("."))

    def named(o, n, b, more):
        got = builds.get(b)
        if got is None:
            got = builds[b] = "%s%d#" % (build_mark, len(builds))
        return stand.get(o, o), stand.get(n, n), got, more
    if not isinstance(scoring, Scoring):
        return frozenset(ref(r) for r in scoring), {}
    out = Scoring([ref(r) for r in scoring.regression],
                  {ref(r): named(*v) for r, v in scoring.exprs.items()})
    if isinstance(scoring, Columnar):
        out = Columnar(out, {ref(r): named(*v) for r, v in scoring.columns.items()})
    return out, {v: k for k, v in builds.items()}


def columnar_in(tree):
    """True when ``tree`` sends the rows of a source column by column (its text depends on
    the columns of the models)."""
    return any(str(n.name).lower() == "dm_score_columns_arrays"
               for n in tree.find_all(exp.Anonymous))


# the kinds of the expressions for each call: (kind, with an argument: "CLASS" kind, the
# value for a class the model does not have, a cast of the result)
_EXPR_CALLS = {
    "prediction": ("PREDICTION", None, None),
    "prediction_probability": ("PROBABILITY", "CLASS", None),
    "cluster_id": ("PREDICTION", None, "DECIMAL"),
    "cluster_probability": ("PROBABILITY", "CLASS", None),
    "cluster_distance": ("DISTANCE", None, None),
    "feature_id": ("PREDICTION", None, None),
    "feature_value": ("PROBABILITY", "CLASS", None),
    "prediction_value": ("PREDICTION", None, None),
}
_DOUBLE = "DOUBLE PRECISION"
_WHOLE = re.compile(r"^-?[0-9]{1,30}$")


def _call_form(n, scoring, row):
    """(form, how) of the call ``n`` for the row of the source ``row``: the model's form of
    the value asked for, and what _call_sql needs to make the call's SQL of it; None
    where the model has none for it."""
    fname = str(n.name).lower()
    spec = _EXPR_CALLS.get(fname)
    if spec is None:
        return None
    kind, arg_kind, cast = spec
    if _is_mining(n):
        args = n.expressions[:-1]
        if not args:
            return None
        ref = _model_ref(args[0])
        extra = args[1:]
    else:
        ref = n.expressions[0].this
        r = n.expressions[1]
        # only the whole row of the source
        if not _is_whole_row(r, row):
            return None
        extra = n.expressions[2:]
    got = scoring.compiled(ref) if ref is not None else None
    if got is None:
        return None
    owner, name, build, forms = got
    kinds, function = forms.kinds, forms.function
    regression = function == "REGRESSION"
    if regression != (fname == "prediction_value" or (fname == "prediction" and ref in scoring)):
        # a regression model's number through prediction_value and PREDICTION (as the
        # caller took it); every other call of a regression model stays as it is
        return None
    if len(extra) > 1:
        return None
    if extra:
        a = extra[0]
        if not (isinstance(a, exp.Literal) and a.is_string) or arg_kind is None:
            return None
        form = (kinds.get(arg_kind) or {}).get(a.this)
        if form is None:
            if arg_kind not in kinds or function == "FEATURE_EXTRACTION":
                return None
            form = ["f", "0.0"]
    else:
        form = kinds.get(kind)
    if form is None or not isinstance(form, list):
        return None
    label = fname in ("prediction", "cluster_id", "feature_id") and not regression
    return form, (label, cast, owner, name, build, forms)


def _call_sql(form, how, row, names=None):
    """The value of a call of the form ``form`` (its model's ``how``, see _call_form) for
    the row of the source ``row``, ``names`` the values of the let levels computed around
    it (see _modelsql.Model.sql): of the call's type, computed once the statement has found
    the model still the build its form was compiled from.  The form's text goes into the
    statement as it stands (it is the server's own SQL)."""
    label, cast, owner, name, build, forms = how
    rsql = _ident_sql(row)
    ref = (owner, name, build)
    if label and cast and forms.labels_whole(form, _WHOLE):
        # labels that are whole numbers: each label cast where it is written (once, by the
        # planner), not the label of each row
        e = exp.Var(this=forms.sql(form, rsql, ref, names, cast))
    else:
        e = exp.Cast(this=exp.Var(this=forms.sql(form, rsql, ref, names)),
                     to=data_type("VARCHAR" if label else _DOUBLE))
        if cast:
            e = exp.Cast(this=e, to=data_type(cast))
    guard = exp.Dot(this=_q("tarvex"), expression=exp.Anonymous(
        this="DM_EXPR_GUARD", expressions=[
            exp.Null() if owner is None else exp.Literal.string(owner),
            exp.Literal.string(name), exp.Literal.string(build)]))
    # the guard runs once per statement (an uncorrelated sub-query)
    return exp.Case(ifs=[exp.If(this=exp.Subquery(this=exp.Select(expressions=[guard])),
                                true=e)])


def _ident_sql(ident):
    """The text of the identifier ``ident`` as the statement has it in the end (unquoted
    names fold to upper case)."""
    return '"%s"' % _norm(ident).replace('"', '""')


def is_guard(n):
    """True for the check of a model's build that a model's expression carries."""
    return isinstance(n, exp.Anonymous) and str(n.name).upper() == "DM_EXPR_GUARD" and \
        isinstance(n.parent, exp.Dot)


def _one_source(sel):
    """(source, the identifier that names its row: None for a sub-query without alias) of
    a level that reads one source (a table or a sub-query, no join, no hierarchy), else
    None."""
    if not isinstance(sel, exp.Select) or sel.args.get("connect") or \
            sel.args.get("joins") or sel.args.get("laterals"):
        return None
    frm = sel.args.get("from_")
    if frm is None:
        return None
    src = frm.this
    if src.args.get("pivots") or src.args.get("joins"):
        return None
    alias = src.args.get("alias")
    if alias is not None and alias.name:
        return src, alias.this
    if isinstance(src, exp.Table) and isinstance(src.this, exp.Identifier):
        return src, src.this
    if isinstance(src, exp.Subquery):
        return src, None
    return None


def _expr_level(sel, scoring):
    """Writes the model calls of the level ``sel`` whose models score as expressions as
    those expressions, where the level reads one source."""
    one = _one_source(sel)
    if one is None:
        return
    src, row = one
    calls = [n for n in _own(sel) if _is_mining(n) or _is_row_call(n)]
    if not calls:
        return
    if row is None:
        row = _q("TX$Q%d" % _n())
        src.set("alias", exp.TableAlias(this=row.copy()))
    found = []
    for n in calls:
        got = _call_form(n, scoring, row)
        if got is not None:
            found.append((n, got[0], got[1]))
    if len(found) == len(calls) and _hoist_lets(sel, src, row, found):
        return
    for n, form, how in found:
        try:
            n.replace(_call_sql(form, how, row))
        except (ValueError, TypeError, IndexError, KeyError):
            pass


# unquoted words that a level reads without reading its source: no column of the row
_NOT_COLUMNS = frozenset("rownum sysdate systimestamp user uid current_date current_timestamp "
                         "localtimestamp sessiontimezone dbtimezone".split())


def _row_columns(sel, row, skip):
    """{name as the server keeps it: identifier} of the columns of the source's row that
    the level ``sel`` reads, outside its FROM, WITH and the nodes ``skip`` (by id); None
    where the level may read more than named columns of its row (``*``, the whole row,
    another source, a nested query)."""
    rname = _norm(row)
    outputs = {_norm(p.args["alias"]) for p in sel.expressions
               if isinstance(p, exp.Alias) and p.args.get("alias") is not None}
    out = {}
    for key, v in sel.args.items():
        if key in ("from_", "with_") or v is None:
            continue
        stack = [x for x in (v if isinstance(v, list) else [v]) if isinstance(x, exp.Expression)]
        while stack:
            x = stack.pop()
            if id(x) in skip:
                continue
            if isinstance(x, (exp.Query, exp.Subquery)):
                return None
            if isinstance(x, exp.Star) and x.parent is sel:
                return None
            if isinstance(x, exp.Column):
                if not isinstance(x.this, exp.Identifier) or x.args.get("db") or \
                        x.args.get("catalog") or isinstance(x.parent, exp.Dot):
                    return None
                name = _norm(x.this)
                if name.lower() == "rowid" or name == rname:
                    return None
                if x.table:
                    if _norm(x.args["table"]) != rname:
                        return None
                elif not x.this.quoted and name.lower() in _NOT_COLUMNS:
                    continue
                elif key == "order" and name in outputs:
                    continue
                out.setdefault(name, x.this.copy())
                continue
            stack.extend(x.iter_expressions())
    return out


def _hoist_lets(sel, src, row, found):
    """Writes the calls ``found`` ([(call, form, how)], every model call of the level
    ``sel``, whose source ``src`` has the row ``row``) as their expressions, the values of
    their let levels computed in one pass over the whole source: level k a derived table
    over level k - 1, the first over the source, each carrying the columns of the row that
    the level reads; the calls' levels that are the same computed once.  False (nothing
    changed) where the level is not one that this applies to."""
    if not _free(sel) or sel.args.get("locks"):
        return False
    peeled = [how[-1].peeled(form) for _, form, how in found]
    if any(p is None for p in peeled):
        return False
    depth = max(len(levels) for levels, _ in peeled)
    # the values of each level: (name, form, the texts of the call's levels before it, the
    # call's how)
    k = _n()
    rsql = _ident_sql(row)
    tables = [[] for _ in range(depth)]
    shared, names_of = {}, []
    for (levels, _), (_, _, how) in zip(peeled, found):
        forms = how[-1]
        names, key = {}, ()
        for lv, values in enumerate(levels, 1):
            key += (forms.key(values),)
            got = shared.get(key)
            if got is None:
                got = shared[key] = []
                for v in values:
                    got.append("TX$V%d_%d" % (k, sum(len(t) for t in tables)))
                    tables[lv - 1].append((got[-1], v, names, how))
            names = dict(names)
            for i, nm in enumerate(got):
                names[(lv, i)] = '%s."%s"' % (rsql, nm)
        names_of.append(names)
    # the values of the row that the calls read more than once (a tree at each split) are
    # each read once per row, in a level of their own before the others: the value of a
    # NUMBER costs the server more than the arithmetic that reads it
    reads = collections.Counter()
    for forms, f in [(how[-1], body) for (_, body), (_, _, how) in zip(peeled, found)] + \
            [(how[-1], v) for t in tables for _, v, _, how in t]:
        reads.update(forms.reads(f))
    once = {r: "TX$V%d_%d" % (k, sum(len(t) for t in tables) + i)
            for i, r in enumerate(r for r, n in reads.items() if n > 1 and r[0] != "col")}
    if once:
        tables.insert(0, [(nm, r, None, None) for r, nm in once.items()])
        for names in names_of + [nm for t in tables[1:] for _, _, nm, _ in t]:
            names.update({r: '%s."%s"' % (rsql, nm) for r, nm in once.items()})
    elif depth == 0:
        return False
    where = sel.args.get("where")
    calls = {id(n) for n, _, _ in found}
    # the terms of the condition without a model call or ROWNUM are the first level's:
    # the values are computed only for the rows they keep
    move = []
    if where is not None:
        terms, todo = [], [where.this]
        while todo:
            t = todo.pop()
            if isinstance(t, exp.And):
                todo += [t.expression, t.this]
            elif isinstance(t, exp.Paren) and isinstance(t.this, exp.And):
                todo.append(t.this)
            else:
                terms.append(t)
        # (binds keep their order in the text: a list of values binds them in that order)
        bound = False
        for t in terms:
            binds = t.find(exp.Placeholder) is not None
            if any(id(x) in calls or _is_word(x, "rownum") for x in t.walk()) or \
                    binds and bound:
                bound = bound or binds
            else:
                move.append(t)
    skip = calls | {id(t) for t in move}
    carried = _row_columns(sel, row, skip)
    if carried is None:
        return False
    # the columns that the forms read after the first level (and not in it)
    read = [(how[-1], body) for (_, body), (_, _, how) in zip(peeled, found)] + \
        [(how[-1], v) for t in tables[1:] for _, v, _, how in t]
    for forms, f in read:
        for r in forms.reads(f):
            if r not in once:
                carried.setdefault(r[1], _q(r[1]))
    if any(nm in carried for t in tables for nm, _, _, _ in t):
        return False
    try:
        values = [[exp.Alias(this=exp.Var(this=_modelsql.attribute_sql(v, rsql) if how is None
                                          else how[-1].sql(v, rsql, how[2:5], nm)),
                             alias=_q(name)) for name, v, nm, how in t] for t in tables]
        bodies = [_call_sql(body, how, row, names)
                  for (_, body), names, (_, _, how) in zip(peeled, names_of, found)]
    except (ValueError, TypeError, IndexError, KeyError):
        return False
    cols = [exp.Alias(this=exp.Column(this=ident.copy(), table=row.copy()), alias=ident.copy())
            for ident in carried.values()]
    frm = sel.args["from_"]
    src.pop()
    level = exp.Select(expressions=cols + values[0])
    level.set("from_", exp.From(this=src))
    if move:
        kept = [t for t in terms if all(t is not m for m in move)]
        level.set("where", exp.Where(this=exp.and_(*[t.pop() for t in move], copy=False)))
        if kept:
            where.set("this", exp.and_(*[t.pop() for t in kept], copy=False))
        else:
            where.pop()
    for more in values[1:] + [None]:
        level.set("offset", exp.Offset(expression=exp.Literal.number(0)))
        level = exp.Subquery(this=level, alias=exp.TableAlias(this=row.copy()))
        if more is None:
            break
        nxt = exp.Select(expressions=[exp.Column(this=exp.Star(), table=row.copy())] + more)
        nxt.set("from_", exp.From(this=level))
        level = nxt
    frm.set("this", level)
    for (n, _, _), body in zip(found, bodies):
        n.replace(body)
    return True


# -- the same calls for all rows of a query level at once ----------------------------------------

# the server's row functions: (kind of dm_score_rows, its column, the row function's type)
ROW_FUNCTIONS = {
    "prediction": ("PREDICTION", "LABEL", None),
    "prediction_value": ("PREDICTION", "VALUE", None),
    "prediction_probability": ("PROBABILITY", "VALUE", None),
    "cluster_id": ("PREDICTION", "LABEL", "DECIMAL"),
    "cluster_probability": ("PROBABILITY", "VALUE", None),
    "cluster_distance": ("CLUSTER_DISTANCE", "VALUE", None),
    "feature_id": ("PREDICTION", "LABEL", None),
    "feature_value": ("PROBABILITY", "VALUE", None),
}


def _is_row_call(n):
    """``prediction_value('<model>', <row>[, arg])`` and the like: the server's row function,
    the model as a text literal, the row a JSON object (``to_jsonb(<alias>)``, or an
    expression of the source's columns)."""
    return (isinstance(n, exp.Anonymous) and isinstance(n.this, str)
            and n.this.lower() in ROW_FUNCTIONS and not isinstance(n.parent, exp.Dot)
            and not _is_mining(n) and len(n.expressions) in (2, 3)
            and isinstance(n.expressions[0], exp.Literal) and n.expressions[0].is_string)


def _depth(n):
    d = 0
    while n.parent is not None:
        n = n.parent
        d += 1
    return d


def _free(sel):
    """True when ``sel`` is not inside an expression (so that it cannot refer to columns of
    a query around it): the statement, a member of a set operation, a sub-query in FROM or
    a common table expression."""
    n = sel
    while n.parent is not None:
        p, key = n.parent, n.arg_key
        if isinstance(p, (exp.Subquery, exp.CTE, exp.With, exp.SetOperation, exp.From)):
            pass
        elif isinstance(p, exp.Join) and key == "this":
            pass
        elif isinstance(p, exp.Select) and key in ("from_", "joins", "with_"):
            pass
        elif isinstance(p, (exp.Insert, exp.Create)) and key == "expression":
            pass
        else:
            return False
        n = p
    return True


def _plain(e, row_ok=None):
    """e has no nested query, aggregate, window or model call; without ``row_ok`` no column
    either (a constant: literals and binds), with it every column passes that test."""
    if e.find(exp.Query, exp.Subquery) is not None:
        return False
    for n in _own_and_self(e):
        if isinstance(n, (exp.AggFunc, exp.Window)):
            return False
        if n is not e and (_is_mining(n) or _is_row_call(n)):
            return False
        if isinstance(n, exp.Column) and (row_ok is None or not row_ok(n)):
            return False
    return True


def _score_level(sel, regression=frozenset(), models=None):
    """Rewrites the model calls of the level ``sel`` to one server call each for all rows of
    its source, where the level allows it; leaves it as it is otherwise."""
    one = _one_source(sel) if _free(sel) else None
    if one is None:
        return
    frm = sel.args["from_"]
    src, ident = one
    alias_ident = _q("TX$Q%d" % _n()) if ident is None else ident.copy()
    aname = _norm(alias_ident)
    where = sel.args.get("where")
    rownums = []
    calls = []
    for n in _own(sel):
        if _is_word(n, "rownum"):
            rownums.append(n)
        elif _is_mining(n) or _is_row_call(n):
            calls.append(n)
    if not calls or (rownums and where is not None):
        return

    def of_row(c):      # a column of the source row
        if isinstance(c.this, exp.Star) or c.args.get("db"):
            return False
        return not c.table or _norm(c.args["table"]) == aname

    plan = []
    for n in calls:
        fname = str(n.name).lower()
        kind, column, cast = ROW_FUNCTIONS[fname]
        if _is_mining(n):
            args = n.expressions[:-1]
            if not args:
                return
            model = _model_ref(args[0], models if fname == "prediction" else None)
            if model is None:
                return
            if fname == "prediction" and model in regression:
                # the predicted number; the server refuses the kind for a model that is not
                # a regression model (made again under the name since this was decided)
                kind, column = "REGRESSION", "VALUE"
            row = _whole_row(alias_ident)
            extra = args[1:]
        else:
            model = n.expressions[0].this
            row = n.expressions[1]
            if not _plain(row, of_row):
                return
            row = row.copy()
            extra = n.expressions[2:]
        if len(extra) > 1:
            return
        arg, per_row = (extra[0], False) if extra else (None, False)
        if arg is not None and not _plain(arg):
            if not _plain(arg, of_row):
                return
            per_row = True
        plan.append((n, fname, model, kind, column, cast, row, arg, per_row))

    k = _n()
    s_name, w_name = "TX$S%d" % k, "TX$W%d" % k
    if ident is None:
        src.set("alias", exp.TableAlias(this=alias_ident.copy()))
    inner = src.copy()
    inner.set("alias", exp.TableAlias(this=_q("TX$A")))
    body = exp.Select(expressions=[
        exp.Alias(this=exp.Window(this=exp.RowNumber()), alias=_q("TX$RN")),
        exp.Alias(this=exp.Column(this=_q("TX$A")), alias=_q("TX$ROW"))]).from_(inner)
    ctes = [exp.CTE(this=body, alias=exp.TableAlias(this=_q(s_name)), materialized=True)]
    joins = [_spread(w_name, alias_ident)]
    done = {}
    by_row = set()
    for n, fname, model, kind, column, cast, row, arg, per_row in plan:
        key = (kind, model, row.sql(READ), arg.sql(READ) if arg is not None else None,
               per_row)
        p = done.get(key)
        if p is None:
            p = done[key] = "TX$P%d_%d" % (k, len(done) + 1)
            body = _column_scores(p, s_name, alias_ident, model, kind, row, arg, per_row,
                                  regression)
            if body is not None:
                # one row of arrays indexed by the row's number: no join, no sort
                by_row.add(p)
                ctes.append(exp.CTE(this=body, alias=exp.TableAlias(this=_q(p)),
                                    materialized=True))
                joins.append(exp.Join(this=exp.Table(this=_q(p)), kind="CROSS"))
            else:
                body = _scores(p, s_name, alias_ident, model, kind, row, arg, per_row)
                ctes.append(exp.CTE(this=body, alias=exp.TableAlias(this=_q(p))))
                joins.append(exp.Join(this=exp.Table(this=_q(p)), side="LEFT", on=exp.EQ(
                    this=_col(p.replace("TX$P", "TX$R"), p),
                    expression=_col("TX$RN", w_name))))
        if p in by_row:
            value = _by_row_value(p, column, w_name)
        else:
            value = _col(p.replace("TX$P", "TX$L" if column == "LABEL" else "TX$V"), p)
        if cast:
            value = exp.Cast(this=value, to=data_type(cast))
        n.replace(value)
    for n in rownums:
        n.replace(_col("TX$RN", w_name))

    order_kept = not (sel.args.get("order") or sel.args.get("group") or
                      sel.args.get("having") or sel.args.get("distinct") or
                      any(isinstance(x, exp.AggFunc) and x.find_ancestor(exp.Window) is None
                          for x in _own(sel)))
    if isinstance(sel.parent, exp.SetOperation):
        paren = exp.Subquery()
        sel.replace(paren)
        paren.set("this", sel)
    frm.set("this", exp.Table(this=_q(s_name), alias=exp.TableAlias(this=_q(w_name))))
    sel.set("joins", joins)
    sel.set("expressions", [exp.Column(this=exp.Star(), table=alias_ident.copy())
                            if isinstance(p, exp.Star) else p for p in sel.expressions])
    if order_kept:
        sel.set("order", exp.Order(expressions=[exp.Ordered(this=_col("TX$RN", w_name),
                                                            nulls_first=False)]))
    with_ = sel.args.get("with_")
    if with_ is None:
        sel.set("with_", exp.With(expressions=ctes))
    else:
        with_.set("expressions", list(with_.expressions) + ctes)


def _spread(w_name, alias_ident, apart=False):
    """CROSS JOIN LATERAL (SELECT ("<w>"."TX$ROW").*) AS <alias>: the source row's columns
    under the source's own alias; ``apart``: with OFFSET 0, a sub-query that the planner
    keeps apart, so that each column is taken out of the row once however often the
    values read it (a function written into the statement may read its argument several
    times, and taking a column out of a row of NUMBERs walks the columns before it)."""
    spread = exp.Select(expressions=[exp.Dot(this=exp.Paren(this=_col("TX$ROW", w_name)),
                                             expression=exp.Star())])
    if apart:
        spread.set("offset", exp.Offset(expression=exp.Literal.number(0)))
    return exp.Join(this=exp.Lateral(this=exp.Subquery(this=spread),
                                     alias=exp.TableAlias(this=alias_ident.copy())),
                    kind="CROSS")


def _scores(p, s_name, alias_ident, model, kind, row, arg, per_row):
    """The body of the common table expression of one call: the server's scores of every
    row of the source, with the row's number."""
    w = "TX$W"

    def rows_of(e):
        sub = exp.Select(expressions=[exp.Anonymous(this="json_agg", expressions=[
            exp.Order(this=e, expressions=[exp.Ordered(this=_col("TX$RN", w),
                                                       nulls_first=False)])])])
        sub = sub.from_(exp.Table(this=_q(s_name), alias=exp.TableAlias(this=_q(w))))
        sub.set("joins", [_spread(w, alias_ident)])
        return exp.Subquery(this=sub)

    def text(e):
        return exp.Cast(this=e.copy(), to=data_type("VARCHAR"))

    call = exp.Anonymous(this="dm_score_rows", expressions=[
        exp.Literal.string(model), exp.Literal.string(kind),
        exp.Null() if arg is None or per_row else text(arg),
        rows_of(row),
        rows_of(text(arg)) if per_row else exp.Null()])
    sel = exp.Select(expressions=[
        exp.Alias(this=_col("RN"), alias=_q(p.replace("TX$P", "TX$R"))),
        exp.Alias(this=_col("LABEL"), alias=_q(p.replace("TX$P", "TX$L"))),
        exp.Alias(this=_col("VALUE"), alias=_q(p.replace("TX$P", "TX$V")))])
    return sel.from_(exp.Table(this=call, db=_q("tarvex")))


def _whole_row(alias_ident):
    return exp.Anonymous(this="to_json", expressions=[exp.Column(this=alias_ident.copy())])


def _is_whole_row(row, alias_ident):
    """``row`` is the whole row of the source: to_json(<alias>) or to_jsonb(<alias>)."""
    return (isinstance(row, exp.Anonymous) and str(row.name).lower() in ("to_json", "to_jsonb")
            and len(row.expressions) == 1 and isinstance(row.expressions[0], exp.Column)
            and not row.expressions[0].table
            and _norm(row.expressions[0].this) == _norm(alias_ident))


def _fn(name, *args):
    return exp.Anonymous(this=name, expressions=list(args))


def _tarvex_fn(name, *args):
    return exp.Dot(this=_q("tarvex"), expression=_fn(name, *args))


def _array_of(items):
    """ARRAY[items], '{}' (the parameter's type) when there are none."""
    if not items:
        return exp.Literal.string("{}")
    return exp.Array(expressions=items)


def _column_scores(p, s_name, alias_ident, model, kind, row, arg, per_row, scoring):
    """The body of the common table expression of one call over the whole row of the source
    whose model's columns ``scoring`` knows: the rows read once, each column the model reads
    aggregated into one value (numbers as a string of doubles, categories as one array),
    scored by the server's ``dm_score_columns_arrays`` into one row of arrays indexed by the
    row's number (see ``_by_row_value``); None for any other call.

        SELECT "TX$A"."LABELS" AS "TX$L..", CAST("TX$A"."CODES" AS INT[]) AS "TX$C..",
               CAST("TX$A"."VALS" AS DOUBLE PRECISION[]) AS "TX$V..",
               CAST("TX$A"."VCODES" AS INT[]) AS "TX$VC.."
        FROM (SELECT string_agg(int8send("TX$W"."TX$RN"), ...) AS "TX$KR",
                     json_build_array(array_agg(tarvex."DM_CAT"(<alias>.<cat>)), ...) AS "TX$KC",
                     ARRAY[string_agg(coalesce(float8send(tarvex."DM_NUM"(<alias>.<num>)),
                                               <NaN>), ...), ...] AS "TX$KN"
                     [, json_agg(<argument as text>) AS "TX$KA"]
              FROM "TX$S<n>" AS "TX$W"
                   CROSS JOIN LATERAL (SELECT ("TX$W"."TX$ROW").* OFFSET 0) AS <alias>) AS "TX$K"
        CROSS JOIN tarvex.dm_score_columns_arrays('<model>', '<build>', '<kind>', <arg>,
            "TX$K"."TX$KR", <num names>, "TX$K"."TX$KN", <cat names>, "TX$K"."TX$KC",
            "TX$K"."TX$KA") AS "TX$A"

    A column the source lacks fails the statement (SQLSTATE 42703), which the driver then
    runs with the rows as JSON."""
    info = (getattr(scoring, "columns", None) or {}).get(model)
    if info is None or not _is_whole_row(row, alias_ident):
        return None
    owner, name, build, cols = info
    w, k = "TX$W", "TX$K"

    def col(c):
        return exp.Column(this=_q(c), table=alias_ident.copy())

    def empty_bytes():
        return _fn("decode", exp.Literal.string(""), exp.Literal.string("hex"))

    nan = _fn("decode", exp.Literal.string("7ff8000000000000"), exp.Literal.string("hex"))
    nums = [c for c, kd in cols if kd == "num"]
    cats = [c for c, kd in cols if kd != "num"]
    num_values = _array_of([
        _fn("string_agg", exp.Coalesce(
            this=_fn("float8send", _tarvex_fn("DM_NUM", col(c))), expressions=[nan.copy()]),
            empty_bytes()) for c in nums])
    cat_values = _fn("json_build_array", *[
        _fn("array_agg", _tarvex_fn("DM_CAT", col(c))) for c in cats])
    sel = [exp.Alias(this=_fn("string_agg", _fn("int8send", _col("TX$RN", w)), empty_bytes()),
                     alias=_q("TX$KR")),
           exp.Alias(this=cat_values, alias=_q("TX$KC"))]
    if nums:
        sel.append(exp.Alias(this=num_values, alias=_q("TX$KN")))
    if per_row:
        sel.append(exp.Alias(this=_fn("json_agg", exp.Cast(
            this=arg.copy(), to=data_type("VARCHAR"))), alias=_q("TX$KA")))
    sub = exp.Select(expressions=sel).from_(
        exp.Table(this=_q(s_name), alias=exp.TableAlias(this=_q(w))))
    sub.set("joins", [_spread(w, alias_ident, apart=True)])
    call = exp.Anonymous(this="dm_score_columns_arrays", expressions=[
        exp.Literal.string(model), exp.Literal.string(build), exp.Literal.string(kind),
        exp.Null() if arg is None or per_row else exp.Cast(
            this=arg.copy(), to=data_type("VARCHAR")),
        _col("TX$KR", k), _array_of([exp.Literal.string(c) for c in nums]), _col("TX$KN", k) if nums else _array_of([]),
        _array_of([exp.Literal.string(c) for c in cats]),
        _col("TX$KC", k), _col("TX$KA", k) if per_row else exp.Null()])
    def arr(c, t):
        e = _col(c, "TX$A")
        return e if t is None else exp.Cast(this=e, to=data_type(t))

    out = exp.Select(expressions=[
        exp.Alias(this=arr("LABELS", None), alias=_q(p.replace("TX$P", "TX$L"))),
        exp.Alias(this=arr("CODES", "INT[]"), alias=_q(p.replace("TX$P", "TX$C"))),
        exp.Alias(this=arr("VALS", "DOUBLE PRECISION[]"), alias=_q(p.replace("TX$P", "TX$V"))),
        exp.Alias(this=arr("VCODES", "INT[]"), alias=_q(p.replace("TX$P", "TX$VC")))])
    out = out.from_(exp.Subquery(this=sub, alias=exp.TableAlias(this=_q(k))))
    out.set("joins", [exp.Join(this=exp.Table(this=call, db=_q("tarvex"),
                                               alias=exp.TableAlias(this=_q("TX$A"))),
                               kind="CROSS")])
    return out


def _by_row_value(p, column, w_name):
    """The call's label or value for the row of "<w_name>" from the arrays of
    ``_column_scores``: ``"TX$L"["TX$C"[rn]]``, ``"TX$V"[coalesce("TX$VC"[rn], rn)]``."""
    def rn():
        return exp.Cast(this=_col("TX$RN", w_name), to=data_type("INT"))

    def at(name, index):
        # (offset 1: the index is already 1-based, as the server counts)
        return exp.Bracket(this=_col(p.replace("TX$P", name), p), expressions=[index], offset=1)

    if column == "LABEL":
        return at("TX$L", at("TX$C", rn()))
    return at("TX$V", exp.Coalesce(this=at("TX$VC", rn()), expressions=[rn()]))


# -- LISTAGG --------------------------------------------------------------------------------------

def _listagg(node):
    if node.args.get("on_overflow"):
        raise _unsupported("LISTAGG ... ON OVERFLOW")
    this = node.this
    ordered = isinstance(this, exp.Order)
    arg = this.this if ordered else this
    if isinstance(arg, exp.Distinct):
        raise _unsupported("LISTAGG (DISTINCT ...)")
    if ordered and isinstance(node.parent, exp.Window):
        raise _unsupported("LISTAGG ... WITHIN GROUP (ORDER BY ...) OVER (...)")
    if not (isinstance(arg, exp.Literal) and arg.is_string):
        arg.replace(exp.Cast(this=arg.copy(), to=data_type("VARCHAR")))
    sep = node.args.get("separator")
    if sep is None or isinstance(sep, exp.Null):
        node.set("separator", exp.Literal.string(""))
    else:
        node.set("separator", _text(sep))


# -- naming the columns of a query ----------------------------------------------------------------

def _sources(sel):
    """(alias name, node) of each FROM item of a select, in order."""
    out = []
    frm = sel.args.get("from_")
    items = ([frm.this] if frm is not None else []) + [j.this for j in sel.args.get("joins") or []]
    for it in items:
        alias = it.args.get("alias")
        if alias is not None and alias.name:
            name = _norm(alias)
        elif isinstance(it, exp.Table):
            name = _norm(it.this) if isinstance(it.this, exp.Identifier) else None
        else:
            name = None
        out.append((name, it))
    return out


def _source_columns(node):
    if isinstance(node, exp.Subquery):
        return output_names(node.this)
    if isinstance(node, exp.Table) and isinstance(node.this, exp.XMLTable):
        return [_norm(cd.this) for cd in node.this.args.get("columns") or []]
    return None


def output_names(q):
    """The column names of a query as the server names them, or None where the statement
    does not tell them (a star over a table)."""
    if isinstance(q, exp.Subquery):
        return output_names(q.this)
    if isinstance(q, exp.SetOperation):
        return output_names(q.this)
    if not isinstance(q, exp.Select):
        return None
    out = []
    for p in q.expressions:
        if isinstance(p, exp.Alias):
            out.append(_norm(p.args["alias"]))
        elif isinstance(p, exp.Column) and not isinstance(p.this, exp.Star):
            out.append(_norm(p.this))
        elif isinstance(p, exp.Star) or (isinstance(p, exp.Column) and
                                         isinstance(p.this, exp.Star)):
            want = _norm(p.args["table"]) if isinstance(p, exp.Column) else None
            found = False
            for name, node in _sources(q):
                if want is not None and name != want:
                    continue
                found = True
                cols = _source_columns(node)
                if cols is None:
                    return None
                out.extend(cols)
            if not found:
                return None
        else:
            return None
    return out


# -- PIVOT ---------------------------------------------------------------------------------------

_PIVOT_AGGS = (exp.Max, exp.Min, exp.Sum, exp.Avg, exp.Count)


def _value_name(v):
    if isinstance(v, exp.PivotAlias):
        return _norm(v.args["alias"]), v.this
    if isinstance(v, exp.Literal) and v.is_string:
        return "'%s'" % v.this.replace("'", "''"), v
    if isinstance(v, exp.Literal):
        return v.this, v
    if isinstance(v, exp.Neg) and isinstance(v.this, exp.Literal) and not v.this.is_string:
        return "-" + v.this.this, v
    raise _unsupported("PIVOT value %s" % v.sql(READ))


def _requalify(e, names, table):
    """Columns of ``e`` (own level) that name one of ``names`` point at ``table``."""
    for c in list(_own_and_self(e)):
        if isinstance(c, exp.Column) and not isinstance(c.this, exp.Star) and \
                _norm(c.this) in names:
            c.set("table", _q(table))
            c.set("db", None)


def _pivot(holder):
    pivots = holder.args["pivots"]
    pv = pivots[0]
    if pv.args.get("unpivot"):
        raise _unsupported("UNPIVOT")
    if len(pivots) != 1:
        raise _unsupported("more than one PIVOT on one source")
    if pv.args.get("default_on_null"):
        raise _unsupported("PIVOT ... DEFAULT ON NULL")
    fields = pv.args.get("fields") or []
    if len(fields) != 1 or not isinstance(fields[0], exp.In) or \
            not isinstance(fields[0].this, exp.Column) or fields[0].args.get("query") or \
            not fields[0].expressions:
        raise _unsupported("PIVOT over several columns or an IN list that is not a list of "
                           "values")
    fin = fields[0]
    if not isinstance(holder, exp.Subquery):
        raise _unsupported("PIVOT over a table (select the columns in a sub-query)")
    cols = output_names(holder.this)
    if cols is None:
        raise _unsupported("PIVOT over a sub-query whose columns the statement does not name")
    aggs = []
    for a in pv.expressions:
        alias = None
        if isinstance(a, exp.Alias):
            alias = _norm(a.args["alias"])
            a = a.this
        if not isinstance(a, _PIVOT_AGGS):
            raise _unsupported("PIVOT aggregate %s" % a.sql(READ).split("(")[0].upper())
        if isinstance(a.this, exp.Distinct):
            raise _unsupported("PIVOT aggregate over DISTINCT")
        aggs.append((a, alias))
    if len(aggs) > 1 and any(al is None for _, al in aggs):
        raise _unsupported("PIVOT with several aggregates without aliases")
    src = "TX$V%d" % _n()
    used = {_norm(fin.this.this)}
    for a, _ in aggs:
        for c in _own_and_self(a):
            if isinstance(c, exp.Column) and not isinstance(c.this, exp.Star):
                used.add(_norm(c.this))
    colset = set(cols)
    group = [c for c in cols if c not in used]
    key = fin.this.copy()
    _requalify(key, colset, src)
    projs = [exp.Alias(this=_col(g, src), alias=_q(g)) for g in group]
    for v in fin.expressions:
        vname, vexpr = _value_name(v)
        cond = exp.EQ(this=key.copy(), expression=_text(vexpr.copy()))
        for a, alias in aggs:
            agg = a.copy()
            if isinstance(agg.this, exp.Star) or agg.this is None:
                agg.set("this", exp.Case(ifs=[exp.If(this=cond.copy(),
                                                     true=exp.Literal.number(1))]))
            else:
                arg = agg.this.copy()
                _requalify(arg, colset, src)
                agg.set("this", exp.Case(ifs=[exp.If(this=cond.copy(), true=arg)]))
            name = vname if alias is None else "%s_%s" % (vname, alias)
            projs.append(exp.Alias(this=agg, alias=_q(name)))
    inner = holder.this
    sel = exp.Select(expressions=projs)
    sel.set("from_", exp.From(this=exp.Subquery(this=inner.copy(),
                                                alias=exp.TableAlias(this=_q(src)))))
    if group:
        sel.set("group", exp.Group(expressions=[_col(g, src) for g in group]))
    alias = pv.args.get("alias") or holder.args.get("alias")
    holder.replace(exp.Subquery(this=sel, alias=alias.copy() if alias is not None else None))


# -- CONNECT BY -----------------------------------------------------------------------------------

_LOOP = "CONNECT BY loop in user data"


def _on_row(e, alias, row):
    """Columns of ``e`` (own level) of the walked source, qualified by its alias or not at
    all, are read from ``row``."""
    for c in list(_own_and_self(e)):
        if not isinstance(c, exp.Column) or isinstance(c.this, exp.Star):
            continue
        if c.table:
            if not c.args.get("db") and _norm(c.args["table"]) == alias:
                c.set("table", _q(row))
        elif not _is_word(c, "level", "user", "rownum", "sysdate", "systimestamp"):
            c.set("table", _q(row))
    return e


def _level(e, repl):
    for c in list(_own_and_self(e)):
        if _is_word(c, "level"):
            e = _swap(e, c, repl.copy())
    return e


def _connect_by(sel):
    conn = sel.args["connect"]
    cond = conn.args.get("connect")
    start = conn.args.get("start")
    nocycle = bool(conn.args.get("nocycle"))
    order = sel.args.get("order")
    if order is not None and order.args.get("siblings"):
        raise _unsupported("ORDER SIBLINGS BY")
    priors = [p for p in _own_and_self(cond) if isinstance(p, exp.Prior)]
    if not priors:
        raise _unsupported("CONNECT BY without PRIOR")
    frm = sel.args.get("from_")
    if frm is None or sel.args.get("joins"):
        raise _unsupported("CONNECT BY over a join (walk a sub-query that joins)")
    src = frm.this
    if isinstance(src, exp.Subquery):
        body = src.this.copy()
        alias_ident = src.args["alias"].this.copy() if src.alias else None
    elif isinstance(src, exp.Table) and isinstance(src.this, exp.Identifier) and \
            not src.args.get("pivots"):
        alias_ident = src.args["alias"].this.copy() if src.alias else src.this.copy()
        table = src.copy()
        table.set("alias", None)
        body = exp.Select(expressions=[exp.Star()]).from_(table)
    else:
        raise _unsupported("CONNECT BY over %s" % src.sql(READ))
    k = _n()
    s_name, c_name, w_name = "TX$S%d" % k, "TX$C%d" % k, "TX$W%d" % k
    if alias_ident is None:
        alias_ident = _q("TX$Q%d" % k)
    alias = _norm(alias_ident)

    # keys: the value of each PRIOR expression on a row
    keys, key_of = [], {}
    for p in priors:
        text = p.this.sql(READ)
        if text not in key_of:
            key_of[text] = "TX$K%d" % (len(keys) + 1)
            keys.append(_on_row(p.this.copy(), alias, "TX$A"))
    step = cond.copy()
    for p in [p for p in _own_and_self(step) if isinstance(p, exp.Prior)]:
        repl = _col(key_of[p.this.sql(READ)], "TX$P")
        step = _swap(step, p, repl)
    step = _level(step, exp.Paren(this=exp.Add(this=_col("TX$LEVEL", "TX$P"),
                                               expression=exp.Literal.number(1))))
    step = _on_row(step, alias, "TX$A")
    first = None
    if start is not None:
        first = _on_row(_level(start.copy(), exp.Literal.number(1)), alias, "TX$A")

    # SYS_CONNECT_BY_PATH(expr, sep) of the own level
    parts = [sel.args.get(a) for a in ("where", "group", "having", "order")]
    parts = [p for p in parts if p is not None] + list(sel.expressions)
    paths = []
    for part in parts:
        for n in list(_own_and_self(part)):
            if _is_fn(n, "sys_connect_by_path"):
                if len(n.expressions) != 2:
                    raise _unsupported("SYS_CONNECT_BY_PATH with %d arguments"
                                       % len(n.expressions))
                name = "TX$PATH%d" % (len(paths) + 1)
                paths.append((n.expressions[0].copy(), n.expressions[1].copy()))
                n.replace(exp.Nullif(this=_col(name, w_name), expression=exp.Literal.string("")))
            elif isinstance(n, exp.Prior):
                raise _unsupported("PRIOR outside CONNECT BY")
            elif isinstance(n, exp.ConnectByRoot):
                raise _unsupported("CONNECT_BY_ROOT")
            elif _is_word(n, "connect_by_root", "connect_by_isleaf", "connect_by_iscycle"):
                raise _unsupported(n.name.upper())
            elif _is_word(n, "level"):
                repl = _col("TX$LEVEL", w_name)
                if n.parent is sel:
                    repl = exp.Alias(this=repl, alias=_q("LEVEL"))
                n.replace(repl)
    for c in _own_and_self(cond):
        if _is_fn(c, "sys_connect_by_path"):
            raise _unsupported("SYS_CONNECT_BY_PATH in CONNECT BY")

    # the walk
    row = exp.Column(this=_q("TX$A"))
    anchor = [exp.Alias(this=row.copy(), alias=_q("TX$ROW")),
              exp.Alias(this=exp.Literal.number(1), alias=_q("TX$LEVEL"))]
    walk = [row.copy(), exp.Add(this=_col("TX$LEVEL", "TX$P"), expression=exp.Literal.number(1))]
    for i, (e, sep) in enumerate(paths, 1):
        anchor.append(exp.Alias(this=exp.Anonymous(this="CONCAT", expressions=[
            _text(sep.copy()), _on_row(_level(e.copy(), exp.Literal.number(1)), alias, "TX$A")]),
            alias=_q("TX$PATH%d" % i)))
        walk.append(exp.Anonymous(this="CONCAT", expressions=[
            _col("TX$PATH%d" % i, "TX$P"), _text(sep.copy()),
            _on_row(_level(e.copy(), exp.Paren(this=exp.Add(
                this=_col("TX$LEVEL", "TX$P"), expression=exp.Literal.number(1)))),
                alias, "TX$A")]))
    for i, e in enumerate(keys, 1):
        anchor.append(exp.Alias(this=e.copy(), alias=_q("TX$K%d" % i)))
        walk.append(e.copy())
    a_sel = exp.Select(expressions=anchor).from_(
        exp.Table(this=_q(s_name), alias=exp.TableAlias(this=_q("TX$A"))))
    if first is not None:
        a_sel.set("where", exp.Where(this=first))
    w_sel = exp.Select(expressions=walk).from_(
        exp.Table(this=_q(c_name), alias=exp.TableAlias(this=_q("TX$P"))))
    w_sel.set("joins", [exp.Join(this=exp.Table(this=_q(s_name),
                                                alias=exp.TableAlias(this=_q("TX$A"))),
                                 on=step)])
    union = exp.Union(this=a_sel, expression=w_sel, distinct=False)
    key_list = exp.Var(this=", ".join('"TX$K%d"' % i for i in range(1, len(keys) + 1)))
    ctes = [exp.CTE(this=body, alias=exp.TableAlias(this=_q(s_name))),
            exp.CTE(this=union, alias=exp.TableAlias(this=_q(c_name)))]

    if isinstance(sel.parent, exp.SetOperation):
        paren = exp.Subquery()
        sel.replace(paren)
        paren.set("this", sel)
    with_ = sel.args.get("with_")
    if with_ is None:
        with_ = exp.With(expressions=[])
        sel.set("with_", with_)
    elif with_.args.get("search") or with_.args.get("cycle"):
        raise _unsupported("CONNECT BY in a query with SEARCH or CYCLE clauses")
    with_.set("expressions", list(with_.expressions) + ctes)
    with_.set("recursive", True)
    with_.set("search", exp.RecursiveWithSearch(kind="DEPTH", this=key_list.copy(),
                                                expression=_q("TX$ORD")))
    with_.set("cycle", exp.RecursiveWithSearch(kind="CYCLE", this=key_list.copy(),
                                               expression=_q("TX$CYC"), using=_q("TX$CPATH")))

    # the query over the walk
    # (a star over the walk would leave out the columns that SEARCH and CYCLE add)
    walked = exp.Select(expressions=[_col(c) for c in
                                     ["TX$ROW", "TX$LEVEL", "TX$CYC", "TX$ORD"]
                                     + ["TX$PATH%d" % i for i in range(1, len(paths) + 1)]])
    walked = walked.from_(exp.Table(this=_q(c_name)))
    walked.set("order", exp.Order(expressions=[exp.Ordered(this=_col("TX$ORD"),
                                                           nulls_first=False)]))
    spread = exp.Select(expressions=[exp.Dot(this=exp.Paren(this=_col("TX$ROW", w_name)),
                                             expression=exp.Star())])
    frm.set("this", exp.Subquery(this=walked, alias=exp.TableAlias(this=_q(w_name))))
    sel.set("joins", [exp.Join(this=exp.Lateral(this=exp.Subquery(this=spread),
                                                alias=exp.TableAlias(this=alias_ident)),
                               kind="CROSS")])
    sel.set("expressions", [exp.Column(this=exp.Star(), table=alias_ident.copy())
                            if isinstance(p, exp.Star) else p for p in sel.expressions])
    if nocycle:
        check = exp.Not(this=_col("TX$CYC", w_name))
    else:
        # the message depends on the row, so that the planner does not raise it beforehand
        message = exp.Case(ifs=[exp.If(this=_col("TX$CYC", w_name),
                                       true=exp.Literal.string(_LOOP))])
        check = exp.Case(ifs=[exp.If(this=_col("TX$CYC", w_name),
                                     true=exp.Anonymous(this="raise_error",
                                                        expressions=[message]))],
                         default=exp.true())
    where = sel.args.get("where")
    sel.set("where", exp.Where(this=check if where is None else exp.And(
        this=exp.Paren(this=where.this), expression=check)))
    sel.set("connect", None)
