"""Translation of Tarvex SQL and procedural blocks to PostgreSQL.

``translate(text)`` returns a ``Statement``: the kind of statement, the PostgreSQL text with
``%s`` placeholders, and the bind names that fill them, in order.  Binds stay binds: values
never enter the SQL text.  Translations are cached by statement text.

The text is parsed by sqlglot's Tarvex-compatible reader after a lexical first pass
(``_lexer``); the rules below rewrite what PostgreSQL lacks, and the PostgreSQL generator runs
with unsupported constructs raised as errors.  A construct without a rule raises
``TranslationError`` naming it; the driver reports it as ``DatabaseError``.
"""

import bisect
import collections
import random
import re
import string
import sys
import threading

import sqlglot
from sqlglot import exp, transforms
from sqlglot.dialects.oracle import Oracle
from sqlglot.errors import ErrorLevel, ParseError, SqlglotError, UnsupportedError
from sqlglot.tokens import TokenType

from . import _aggregates, _clauses, _embed, _fast, _lexer

READ = "oracle"   # sqlglot's reader for this dialect family
WRITE = "postgres"


class _Reader(Oracle):
    """The reader, with XMLTABLE columns that may leave out their type (``ele PATH 'p'``) and
    the model functions over the row (``PREDICTION(model USING *)``)."""

    class Parser(Oracle.Parser):
        def _parse_xml_table(self):
            namespaces = passing = columns = None
            if self._match_text_seq("XMLNAMESPACES", "("):
                namespaces = self._parse_xml_namespace()
                self._match_text_seq(")", ",")
            this = self._parse_string()
            if self._match_text_seq("PASSING"):
                self._match_text_seq("BY", "VALUE")
                passing = self._parse_csv(self._parse_column)
            by_ref = self._match_text_seq("RETURNING", "SEQUENCE", "BY", "REF")
            if self._match_text_seq("COLUMNS"):
                columns = self._parse_csv(self._parse_xml_column)
            return self.expression(exp.XMLTable(this=this, namespaces=namespaces,
                                                passing=passing, columns=columns,
                                                by_ref=by_ref))

        FUNCTION_PARSERS = {
            **Oracle.Parser.FUNCTION_PARSERS,
            **{name: (lambda self, name=name: self._parse_mining(name))
               for name in _clauses.MINING_FUNCTIONS},
        }

        def _parse_mining(self, name):
            """``NAME(model[, arg] USING *)``: the arguments and a star that stands for the row."""
            args = self._parse_csv(self._parse_assignment)
            if self._match(TokenType.USING):
                if not self._match(TokenType.STAR):
                    raise ParseError("construct not supported: %s ... USING with a column list"
                                     % name)
                args.append(exp.Star())
            return self.expression(exp.Anonymous(this=name, expressions=args))

        def _parse_xml_column(self):
            if self._next is not None and self._next.text.upper() == "FOR":
                this = self._parse_field(any_token=True)
                self._match_text_seq("FOR", "ORDINALITY")
                return self.expression(exp.ColumnDef(
                    this=this.this if isinstance(this, exp.Column) else this,
                    constraints=[exp.ColumnConstraint(kind=exp.Var(this="FOR ORDINALITY"))]))
            if self._next is not None and self._next.text.upper() == "PATH":
                this = self._parse_field(any_token=True)
                if isinstance(this, exp.Column):
                    this = this.this
                constraints = []
                while True:
                    c = self._parse_column_constraint()
                    if c is None:
                        break
                    constraints.append(c)
                return self.expression(exp.ColumnDef(this=this, constraints=constraints))
            return self._parse_field_def()

QUERY, DML, DDL, BLOCK, COMMIT, ROLLBACK, OTHER = (
    "query", "dml", "ddl", "block", "commit", "rollback", "other")


class TranslationError(Exception):
    """A statement that cannot be translated; the text names the construct."""


class Statement:
    __slots__ = ("kind", "sql", "names", "steps", "source", "drop_target", "ctas_target",
                 "lobs", "lazy", "models", "scoring", "_bind_names")

    def __init__(self, kind, sql=None, names=(), steps=None, source="", drop_target=None,
                 ctas_target=None):
        self.kind = kind
        # for DROP TABLE / DROP VIEW: (kind, the object's name as PostgreSQL text)
        self.drop_target = drop_target
        # for CREATE TABLE ... AS SELECT: the new table's name as PostgreSQL text
        self.ctas_target = ctas_target
        self.sql = sql          # PostgreSQL text, "%s" placeholders when names is not empty
        self.names = tuple(names)  # bind name for each placeholder, in order
        self.steps = steps      # for a block: list of Statement
        self.source = source
        # a query over an embedded-engine table call: run only when its rows are fetched
        # (describing it runs nothing), and the CLOB/BLOB columns of its output, by name,
        # which the server reports as their base types
        self.lazy = False
        self.lobs = None
        # the models named by PREDICTION over the row, {reference: (owner or None, name)}:
        # the text depends on which of them are regression models
        self.models = None
        # true when a model call is written as the model's expression of the row
        self.scoring = False
        self._bind_names = None

    @property
    def bind_names(self):
        """Distinct bind names in order of first occurrence (positional binding order)."""
        if self._bind_names is None:
            seen = []
            for st in (self.steps or (self,)):
                for n in st.names:
                    if n not in seen:
                        seen.append(n)
            self._bind_names = tuple(seen)
        return list(self._bind_names)

    def __repr__(self):
        return "Statement(%s, %r, %r)" % (self.kind, self.sql, self.names)


class _Lru(collections.OrderedDict):
    """A bounded map that forgets the entry used least recently."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit
        self.lock = threading.Lock()

    def take(self, key):
        with self.lock:
            try:
                self.move_to_end(key)
            except KeyError:
                return None
            return self[key]

    def keep(self, key, value):
        with self.lock:
            self[key] = value
            self.move_to_end(key)
            while len(self) > self.limit:
                self.popitem(last=False)


_CACHE_MAX = 2048
_cache = _Lru(_CACHE_MAX)
# queries filled in from a known form, by text: kept apart, so that texts that differ in
# their literals or generated names only do not crowd the other translations out
_filled = _Lru(_CACHE_MAX)
# translations of statements with their generated names taken out (``_named_form``)
_forms = _Lru(_CACHE_MAX // 4)


def translate(text, regression=frozenset()):
    """The statement ``text`` translated; ``regression``: the models of ``Statement.models``
    that are regression models (their PREDICTION is the predicted number)."""
    key = (text, regression) if regression else text
    st = _cache.take(key)
    if st is not None:
        return st
    if isinstance(text, str):
        st = _filled.take(key)
        if st is not None:
            return st
        fast = _fast.known(text) if not regression else None
        if fast is not None:
            # a query whose form was translated before, with other literals
            st = Statement(QUERY, fast[0], fast[1], source=text)
            _filled.keep(key, st)
            return st
        st = _by_form(text, regression)
        if st is not None:
            _filled.keep(key, st)
            return st
    st = _translate_any(text, regression)
    _cache.keep(key, st)
    return st


def _translate_any(text, regression=frozenset()):
    try:
        if isinstance(text, str) and len(_SUBQUERY.findall(text)) > _DEEP_SUBQUERIES:
            # nested deeper than the interpreter's stack allows: on the large stack at once
            return _deep_call(_translate, text, regression)
        return _translate(text, regression)
    except (RecursionError, TranslationError) as e:
        if not _too_deep(e):
            raise
        return _deep_call(_translate, text, regression)


# Names that a client generates for its tables, views and models (a "$" and a serial number
# in an upper-case quoted name) make every statement over a new object a new text, while
# its translation is that of the statement before with the other names.  Such statements
# are translated once per form: the names are replaced by stand-ins of the same length and
# shape, and filled in again in the translation.  The stand-ins carry a mark that no
# translation makes up, so that a name that the translation did not pass through as it
# stands is seen, and the statement is translated as it is.
# (a name that starts as the names this translation makes up for its own levels, "TX$...",
# is no client's: it stays, so that the translation sees it beside its own)
_GENERATED = re.compile(r'"((?!TX\$)[A-Z][A-Z0-9_#]*\$[A-Z0-9_$#]*[0-9][A-Z0-9_$#]*)"')
# (the same holds for the numbered names it gives its sub-queries: a plain word with a
# serial number right after the closing parenthesis of a sub-query)
_ALIAS = re.compile(r"\)(\s+)([A-Za-z]+[0-9]+)(?=[\s),]|$)")
_MARK = "TXQ%s" % "".join(random.choice(string.ascii_uppercase) for _ in range(8))
_MAX_NAME = 63


def _generated_names(text):
    """The names that a client generated in ``text``, in order: (start, end, name as the
    translation writes it, the quoted name's text or None for an alias, the blank before an
    alias).  Literals and comments hold none (the lexer tells where they are)."""
    quoted = _lexer.spans(text)
    found = []
    for kind, s, e in quoted:
        if kind == "identifier":
            g = _GENERATED.fullmatch(text, s, e)
            if g is not None:
                found.append((s, e, g.group(1), True, ""))
    starts = [s for _, s, _ in quoted]
    for m in _ALIAS.finditer(text):
        k = bisect.bisect_right(starts, m.start()) - 1
        if k >= 0 and m.start() < quoted[k][2]:
            continue            # inside a literal, an identifier or a comment
        if m.group(2).lower() in _fast.RESERVED:
            continue
        found.append((m.start(), m.end(), m.group(2).upper(), False, m.group(1)))
    found.sort()
    return found


def _named_form(text):
    """(the text with each generated name replaced by its stand-in, {stand-in: name as the
    translation writes it}), or None when it names none (or its literals cannot be told)."""
    try:
        found = _generated_names(text)
    except _lexer.LexError:
        return None
    names = {}
    out = []
    at = 0
    for start, end, name, quote, blank in found:
        stand = names.get(name)
        if stand is None:
            stand = ("%s$%d$" if quote else "%s_%d_") % (_MARK, len(names))
            if len(name.encode()) > _MAX_NAME:
                continue
            if quote:
                if len(stand) > len(name):
                    continue
                # a quoted name keeps its length (the translation checks it)
                stand += "_" * (len(name) - len(stand))
            names[name] = stand
        out.append(text[at:start])
        out.append('"%s"' % stand if quote else ")" + blank + stand)
        at = end
    if not names:
        return None
    out.append(text[at:])
    return "".join(out), {v: k for k, v in names.items()}


def _fill_names(value, names):
    if isinstance(value, str):
        for stand, name in names.items():
            value = value.replace(stand, name)
        return value
    if isinstance(value, tuple):
        return tuple(_fill_names(v, names) for v in value)
    return value


def _by_form(text, regression=frozenset()):
    """The translation of ``text`` from that of its form with generated names taken out, or
    None when the text names none or its form cannot be filled in.  ``regression`` as for
    translate, of the text's names: the form is translated for the same models under
    their stand-ins."""
    try:
        if _lexer.first_word(text) in ("begin", "declare"):
            return None
    except _lexer.LexError:
        return None
    form = _named_form(text)
    if form is None:
        return None
    form_text, names = form
    if regression:
        regression, builds = _clauses.renamed(regression, names, _MARK + "#B")
        names = dict(names, **builds)
    key = (form_text, regression) if regression else form_text
    st = _forms.take(key)
    if st is None:
        try:
            st = _translate_any(form_text, regression)
        except (TranslationError, _lexer.LexError, SqlglotError, RecursionError):
            st = None
        if st is not None and not _fillable(st, names):
            st = None
        _forms.keep(key, st or False)
    if not st:
        return None
    out = Statement(st.kind, _fill_names(st.sql, names), st.names, source=text,
                    drop_target=_fill_names(st.drop_target, names),
                    ctas_target=_fill_names(st.ctas_target, names))
    if st.models:
        out.models = {_fill_names(k, names): _fill_names(v, names) for k, v in st.models.items()}
    out.scoring = st.scoring
    return out


def _fillable(st, names):
    """Whether ``st``, the translation of a form, passed every stand-in of ``names`` through
    as it stands and holds nothing else that depends on the names."""
    if st.kind not in (QUERY, DML, DDL) or st.steps or st.lazy or st.lobs:
        return False
    texts = [st.sql or "", repr(st.drop_target), repr(st.ctas_target), repr(st.models)]
    if not all(stand in texts[0] for stand in names):
        return False
    # a name itself in the translation came from what it was given beside the text (a
    # model's attribute named like a generated name): it would have been told apart from
    # its stand-in
    if any(name in texts[0] for name in names.values()):
        return False
    filled = [_fill_names(t, names) for t in texts]
    return not any(_MARK.lower() in t.lower() for t in filled)


# Deeply nested statements (chains of hundreds of sub-queries) are translated again on a
# thread with a large stack, where the recursion of parsing and writing SQL may go deep.
_DEEP_STACK = 512 << 20
# (sub-queries in a statement: more than this many go to the large stack at once)
_DEEP_SUBQUERIES = 40
_SUBQUERY = re.compile(r"\(\s*select\b", re.IGNORECASE)
_DEEP_RECURSION = 400_000
_deep_lock = threading.Lock()


def _too_deep(e):
    return isinstance(e, RecursionError) or "recursion depth" in str(e)


def _deep_call(fn, *args):
    out = {}

    def work():
        try:
            out["value"] = fn(*args)
        except BaseException as e:  # noqa: B902 - handed to the calling thread
            out["error"] = e

    with _deep_lock:
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(max(limit, _DEEP_RECURSION))
        try:
            size = threading.stack_size(_DEEP_STACK)
            try:
                worker = threading.Thread(target=work, name="cx_Tarvex-translate")
                worker.start()
            finally:
                threading.stack_size(size)
            worker.join()
        finally:
            sys.setrecursionlimit(limit)
    if "error" in out:
        e = out["error"]
        if isinstance(e, RecursionError):
            raise TranslationError("cannot translate statement: nested too deeply") from None
        raise e
    return out["value"]


_TXN_RE = re.compile(r"^\s*(commit|rollback)(\s+work)?\s*;?\s*$", re.IGNORECASE)


def _translate(text, regression=frozenset(), fast=True):
    """``fast``: plain queries take the lexical translation (``_fast``)."""
    if not isinstance(text, str):
        raise TranslationError("statement must be a string")
    m = _TXN_RE.match(text)
    if m:
        return Statement(COMMIT if m.group(1).lower() == "commit" else ROLLBACK, source=text)
    fw = _lexer.first_word(text)
    if fw == "declare":
        raise TranslationError("construct not supported: DECLARE section of a procedural block")
    if fw == "begin":
        return _translate_block(text, regression)
    if fw == "select" and fast:
        body = text.strip()
        fast = _fast.query(body[:-1] if body.endswith(";") else body, _next_alias)
        if fast is not None:
            return Statement(QUERY, fast[0], fast[1], source=text)
    try:
        if fw == "create":
            ddl = _embed.ddl(text)
            if ddl is not None:
                return Statement(DDL, ddl, source=text)
        body = text.strip()
        if body.endswith(";"):
            body = body[:-1]
        body, calls = _embed.extract(body, _cursor_query)
    except (_embed.EmbedError, _lexer.LexError) as e:
        raise TranslationError(str(e)) from None
    try:
        pre, binds = _lexer.prelex(body)
    except _lexer.LexError as e:
        raise TranslationError("cannot translate statement: %s" % e) from None
    tree = _parse(pre)
    models = {}
    tree = _rewrite(tree, binds, regression=regression, models=models)
    scoring = bool(getattr(regression, "exprs", None)) and \
        any(_clauses.is_guard(n) for n in tree.find_all(exp.Anonymous))
    scoring = scoring or (bool(getattr(regression, "columns", None)) and
                          _clauses.columnar_in(tree))
    target = _drop_target(tree)
    ctas = _ctas_target(tree)
    sql, names = _emit(tree, binds)
    kind = _kind(tree)
    if not calls:
        st = Statement(kind, sql, names, source=text, drop_target=target, ctas_target=ctas)
        st.models = models or None
        st.scoring = scoring
        return st
    st = Statement(kind, _embed.fill(sql, calls, escape=bool(names)), names, source=text,
                   drop_target=target, ctas_target=ctas)
    st.models = models or None
    st.scoring = scoring
    st.lazy = kind == QUERY
    st.lobs = {}
    for c in calls:
        st.lobs.update(c.lobs())
    return st


def _cursor_query(text):
    """A cursor argument's query, translated alone."""
    st = translate(text)
    if st.kind != QUERY:
        raise TranslationError("construct not supported: a cursor over a statement that is "
                               "not a query")
    if st.names:
        raise TranslationError("construct not supported: bind variables in a cursor argument")
    return st.sql


def _ctas_target(tree):
    if not isinstance(tree, exp.Create) or str(tree.args.get("kind") or "").upper() != "TABLE" \
            or not isinstance(tree.args.get("expression"), exp.Query) \
            or not isinstance(tree.this, exp.Table):
        return None
    return tree.this.sql(dialect=WRITE)


def _drop_target(tree):
    if not isinstance(tree, exp.Drop) or tree.args.get("cascade"):
        return None
    kind = str(tree.args.get("kind") or "").upper()
    tables = tree.args.get("tables") or ([tree.this] if tree.this is not None else [])
    if kind not in ("TABLE", "VIEW") or len(tables) != 1 or \
            not isinstance(tables[0], exp.Table):
        return None
    return kind, tables[0].sql(dialect=WRITE)


def _parse(pre):
    try:
        trees = sqlglot.parse(pre, read=_Reader, error_level=ErrorLevel.RAISE)
    except ParseError as e:
        raise TranslationError("cannot parse statement: %s" % _first_line(e)) from None
    except (SqlglotError, TypeError, ValueError, AssertionError) as e:
        raise TranslationError("cannot parse statement: %s" % _first_line(e)) from None
    trees = [t for t in trees if t is not None]
    if len(trees) != 1:
        raise TranslationError("one statement expected, got %d" % len(trees))
    tree = trees[0]
    if isinstance(tree, exp.Command):
        raise TranslationError("construct not supported: %s statement" % tree.this.upper())
    return tree


def _first_line(e):
    return str(e).splitlines()[0] if str(e) else type(e).__name__


def _kind(tree):
    if isinstance(tree, exp.Query):
        return QUERY
    if isinstance(tree, (exp.Insert, exp.Update, exp.Delete, exp.Merge)):
        return DML
    if isinstance(tree, (exp.Create, exp.Drop, exp.Alter, exp.TruncateTable, exp.Grant,
                         exp.Comment)) or type(tree).__name__ in ("Revoke", "Rename"):
        return DDL
    return OTHER


# ---------------------------------------------------------------------------------------------
# procedural blocks

_BARE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_$#]*(\.[A-Za-z_][A-Za-z0-9_$#]*)*$")


def _translate_block(text, regression=frozenset()):
    try:
        stmts = _lexer.split_block(text)
    except _lexer.LexError as e:
        raise TranslationError("construct not supported: %s" % e) from None
    steps = []
    models = {}
    for s in stmts:
        fw = _lexer.first_word(s)
        low = s.strip().lower()
        if low in ("null",):
            continue
        if _TXN_RE.match(s):
            steps.append(Statement(COMMIT if fw == "commit" else ROLLBACK, source=s))
            continue
        if fw in ("select", "insert", "update", "delete", "merge", "with"):
            st = _translate(s, regression)
            if st.kind == QUERY:
                raise TranslationError("construct not supported: SELECT without INTO in a "
                                       "procedural block")
            models.update(st.models or {})
            steps.append(st)
            continue
        if fw in ("if", "for", "loop", "while", "declare", "begin", "execute", "case",
                  "return", "raise", "goto", "exit", "open", "fetch", "close", "forall"):
            raise TranslationError("construct not supported: %s in a procedural block"
                                   % fw.upper())
        if ":=" in s:
            raise TranslationError("construct not supported: assignment in a procedural block")
        steps.append(_translate_call(s))
    st = Statement(BLOCK, steps=steps, source=text)
    st.models = models or None
    return st


def _translate_call(s):
    body = s.strip()
    if _BARE_NAME.match(body):
        body += "()"
    try:
        pre, binds = _lexer.prelex(body)
    except _lexer.LexError as e:
        raise TranslationError("cannot translate statement: %s" % e) from None
    tree = _parse("SELECT " + pre)
    if not isinstance(tree, exp.Select) or len(tree.expressions) != 1 or tree.args.get("from_"):
        raise TranslationError("construct not supported: procedural statement %r" % s)
    call = tree.expressions[0]
    if isinstance(call, exp.Dot) and isinstance(call.expression, exp.Anonymous):
        pass
    elif isinstance(call, exp.Anonymous):
        # an unqualified procedure: its name as the server keeps it, upper case
        call.set("this", exp.to_identifier(call.name.upper(), quoted=True))
    elif isinstance(call, exp.Func):
        name = call.sql_name() if hasattr(call, "sql_name") else type(call).__name__
        call = exp.Anonymous(this=exp.to_identifier(name.upper(), quoted=True),
                             expressions=list(call.args.values()))
        tree.expressions[0].replace(call)
    else:
        raise TranslationError("construct not supported: procedural statement %r" % s)
    tree = _rewrite(tree, binds, alias=False)
    name = tree.expressions[0].sql(dialect=WRITE).split("(", 1)[0].replace('"', "").upper()
    sql, names = _emit(tree.expressions[0], binds)
    return Statement(DDL if _is_ddl_routine(name) else DML, "CALL " + sql, names, source=s)


# Server routines that are DDL: like a CREATE or DROP they commit an open transaction first
# and their own work at once (model builds, drops and renames, result tables, grants, drops
# of registered objects).
DDL_PACKAGES = frozenset(("DBMS_DATA_MINING",))
DDL_ROUTINES = frozenset(("ZEQSYS.ZEQGRANT", "ZEQSYS.ZEQREVOKE", "ZEQ$DELETEULKREFDBOBJECT",
                          "TARVEX.ZEQ$DELETEULKREFDBOBJECT"))


def _is_ddl_routine(name):
    """``name``: the called routine, upper case, ``PKG.NAME`` or ``NAME``."""
    return name in DDL_ROUTINES or name.split(".", 1)[0] in DDL_PACKAGES and "." in name


# ---------------------------------------------------------------------------------------------
# rewriting rules

_NAN = "'NaN'"


def _nan():
    return exp.Cast(this=exp.Literal.string("NaN"), to=exp.DataType.build("DOUBLE PRECISION"))


def _own(node, cls=exp.Expression):
    """Nodes below ``node`` that belong to its own query level (nested queries skipped)."""
    stack = list(node.iter_expressions())
    while stack:
        n = stack.pop()
        if isinstance(n, exp.Query) or isinstance(n, exp.Subquery):
            continue
        if isinstance(n, cls):
            yield n
        stack.extend(n.iter_expressions())


def _is_rownum(n):
    return (isinstance(n, exp.Column) and not n.table and isinstance(n.this, exp.Identifier)
            and not n.this.quoted and n.name.lower() == "rownum")


def _is_marker(n, name):
    return isinstance(n, exp.Anonymous) and str(n.name).upper() == name


def _is_zero(n):
    if _is_marker(n, "TX_BD") or _is_marker(n, "TX_BF"):
        n = n.expressions[0] if n.expressions else None
    return isinstance(n, exp.Literal) and not n.is_string and float(n.this) == 0.0


def _unwrap_tables(tree):
    """``from (A)``: a table or a WITH query's name in parentheses is that name."""
    for sq in list(tree.find_all(exp.Subquery)):
        inner = sq.this
        if isinstance(inner, exp.Table) and isinstance(sq.parent, (exp.From, exp.Join)) \
                and not inner.alias:
            table = inner.copy()
            if sq.alias:
                table.set("alias", sq.args["alias"].copy())
            sq.replace(table)


def _rewrite(tree, binds=(), alias=True, regression=frozenset(), models=None):
    _reject(tree)
    _unwrap_tables(tree)
    if alias:
        for sel in list(tree.find_all(exp.Select)):
            _alias_projections(sel, binds)
    tree = _join_marks(tree)
    if _aggregates.needs_rewrite(tree):
        tree = _aggregates.rewrite(tree)
    if _clauses.needs_rewrite(tree):
        try:
            tree = _clauses.rewrite(tree, regression, models)
        except _clauses.Unsupported as e:
            raise TranslationError(str(e)) from None
    _reject_left(tree)
    tables = _source_names(tree)
    # innermost levels first: a level's row limit moves its source into a sub-query, which
    # must already hold its own levels' limits
    for node in reversed(list(tree.find_all(exp.Select, bfs=True))):
        _rownum(node)
    _rewrite_all(tree, tables, {})
    _hash_levels(tree)
    _alias_subqueries(tree)
    _fold(tree)
    return tree


def _hash_levels(tree):
    """A derived table whose select list computes ``qzr_hash`` stays a level of its own
    (``OFFSET 0``): merged into the levels above it, the hash would be written into every
    expression that reads its column (a part of a split tests its bucket four times) and
    computed that many times per row."""
    for sel in list(tree.find_all(exp.Select)):
        if not isinstance(sel.parent, exp.Subquery) or sel.args.get("offset") or sel.args.get("limit"):
            continue
        if any(str(f.name).lower() == "qzr_hash"
               for p in sel.expressions for f in p.find_all(exp.Anonymous)):
            sel.set("offset", exp.Offset(expression=exp.Literal.number(0)))


def _marks(tree):
    return sum(1 for c in tree.find_all(exp.Column) if c.args.get("join_mark"))


def _join_marks(tree):
    """(+) marks become LEFT JOINs.  sqlglot's transform copies a joined sub-query before it
    rewrites the marks inside it, so a pass can leave those of nested queries: it runs again
    while it makes progress."""
    left = _marks(tree)
    while left:
        try:
            tree = transforms.eliminate_join_marks(tree)
        except AssertionError as e:
            raise TranslationError("construct not supported: (+) outer join of this form (%s)"
                                   % e) from None
        now = _marks(tree)
        if now >= left:
            raise TranslationError("construct not supported: (+) outer join of this form")
        left = now
    return tree


def _reject(tree):
    n = tree.find(exp.MatchRecognize)
    if n is not None:
        raise TranslationError("construct not supported: MATCH_RECOGNIZE")
    for n in tree.find_all(exp.Pivot):
        if n.args.get("unpivot"):
            raise TranslationError("construct not supported: UNPIVOT")


def _reject_left(tree):
    """What the clause rewrites leave is outside a hierarchical query: refused."""
    for n in tree.find_all(exp.Connect, exp.Pivot, exp.Prior, exp.ConnectByRoot):
        raise TranslationError("construct not supported: %s" % (
            "PRIOR outside CONNECT BY" if isinstance(n, exp.Prior) else
            "CONNECT_BY_ROOT" if isinstance(n, exp.ConnectByRoot) else
            "CONNECT BY" if isinstance(n, exp.Connect) else "PIVOT"))
    for n in tree.find_all(exp.Column):
        if not n.table and isinstance(n.this, exp.Identifier) and not n.this.quoted and \
                n.name.lower() in ("level", "connect_by_root", "connect_by_isleaf",
                                   "connect_by_iscycle", "sys_connect_by_path"):
            raise TranslationError("construct not supported: %s" % n.name.upper())
    for n in tree.find_all(exp.Anonymous):
        nm = str(n.name).lower()
        if nm in ("sys_connect_by_path",):
            raise TranslationError("construct not supported: %s outside CONNECT BY"
                                   % nm.upper())


def _source_names(tree):
    names = set()
    for t in tree.find_all(exp.Table):
        if t.name:
            names.add(t.name.upper())
        if t.alias:
            names.add(t.alias.upper())
    for a in tree.find_all(exp.TableAlias):
        if a.name:
            names.add(a.name.upper())
    for c in tree.find_all(exp.CTE):
        if c.alias:
            names.add(c.alias.upper())
    return names


# -- rownum ------------------------------------------------------------------------------------

def _limit_of(cond):
    """The row limit expressed by a top-level ``rownum`` comparison, or None."""
    op = type(cond)
    left, right = cond.this, cond.expression
    if _is_rownum(right) and not _is_rownum(left):
        flip = {exp.GT: exp.LT, exp.GTE: exp.LTE, exp.LT: exp.GT, exp.LTE: exp.GTE}
        if op not in flip and op is not exp.EQ:
            return None
        op = flip.get(op, op)
        left, right = right, left
    if not _is_rownum(left):
        return None
    bound = right
    if isinstance(bound, exp.Literal) and not bound.is_string:
        v = float(bound.this)
        if op is exp.LT:
            n = int(-(-v // 1)) - 1   # rownum < v: ceil(v) - 1 rows
        elif op is exp.LTE:
            n = int(v // 1)
        elif op is exp.EQ:
            n = 1 if v == 1 else 0
        else:
            return None
        return exp.Literal.number(max(n, 0))
    if isinstance(bound, exp.Placeholder) and op in (exp.LT, exp.LTE):
        e = exp.Floor(this=bound.copy()) if op is exp.LTE else \
            exp.Sub(this=exp.Ceil(this=bound.copy()), expression=exp.Literal.number(1))
        return exp.Greatest(this=exp.Cast(this=e, to=exp.DataType.build("BIGINT")),
                            expressions=[exp.Literal.number(0)])
    return None


def _conjuncts(cond):
    if isinstance(cond, exp.And):
        return _conjuncts(cond.this) + _conjuncts(cond.expression)
    if isinstance(cond, exp.Paren) and isinstance(cond.this, exp.And):
        return _conjuncts(cond.this)
    return [cond]


def _rownum(sel):
    where = sel.args.get("where")
    limits = []
    if where is not None and any(_is_rownum(c) for c in _own(where, exp.Column)):
        rest = []
        for c in _conjuncts(where.this):
            if any(_is_rownum(x) for x in [c] + list(_own(c, exp.Column))):
                lim = _limit_of(c) if isinstance(c, (exp.LT, exp.LTE, exp.GT, exp.GTE,
                                                      exp.EQ)) else None
                if lim is None:
                    raise TranslationError("construct not supported: ROWNUM condition %s"
                                           % c.sql(READ))
                limits.append(lim)
            else:
                rest.append(c)
        if len(limits) > 1:
            limits = [exp.Least(this=limits[0], expressions=limits[1:])]
        if rest:
            cond = rest[0]
            for r in rest[1:]:
                cond = exp.And(this=cond, expression=r)
            sel.set("where", exp.Where(this=cond))
        else:
            sel.set("where", None)
    for c in list(_own(sel, exp.Column)):
        if _is_rownum(c):
            c.replace(exp.Window(this=exp.RowNumber()))
    if limits:
        _apply_limit(sel, limits[0])


def _has_own(sel, cls):
    return any(True for _ in _own(sel, cls))


def _apply_limit(sel, lim):
    simple = not (sel.args.get("group") or sel.args.get("having") or sel.args.get("order")
                  or sel.args.get("distinct") or sel.args.get("limit")
                  or any(isinstance(e, exp.AggFunc) or isinstance(e, exp.Window)
                         for p in sel.expressions for e in [p] + list(_own(p))))
    if simple:
        sel.set("limit", exp.Limit(expression=lim))
        return
    frm = sel.args.get("from_")
    if frm is None or sel.args.get("joins"):
        raise TranslationError("construct not supported: ROWNUM filter with grouping or "
                               "ordering over a join")
    src = frm.this
    alias = src.alias or (src.name if isinstance(src, exp.Table) else "")
    inner = exp.select("*").from_(src.copy())
    if sel.args.get("where"):
        inner.set("where", sel.args["where"].copy())
        sel.set("where", None)
    inner.set("limit", exp.Limit(expression=lim))
    if not alias:
        alias = _next_alias()
    if isinstance(src, exp.Table) and not src.alias:
        alias_ident = src.this.copy()
    else:
        alias_ident = src.args["alias"].this.copy() if src.alias else \
            exp.to_identifier(alias, quoted=True)
    frm.set("this", exp.Subquery(this=inner, alias=exp.TableAlias(this=alias_ident)))


_alias_counter = iter(range(1, 1 << 62))
_alias_lock = threading.Lock()


def _next_alias():
    with _alias_lock:
        return "TX$Q%d" % next(_alias_counter)


# -- expressions ---------------------------------------------------------------------------------

def _rewrite_all(root, tables, done):
    """Rewrites every node under ``root`` (itself included) once, parents before children.
    A rule that copies its arguments into a new node rewrites them first
    (``_children_first``), so that no copy carries an untranslated form.  ``done`` maps
    the id of each node handled to the node (which keeps the id from being reused)."""
    for node in list(root.find_all(exp.Expression)):
        if id(node) in done:
            continue
        done[id(node)] = node
        _rewrite_node(node, tables, done)


def _children_first(node, tables, done):
    for child in list(node.iter_expressions()):
        _rewrite_all(child, tables, done)


# rules that build their result from copies of the node's arguments
_COPYING = (exp.Div, exp.Stddev, exp.Avg, exp.Is, exp.Window)


def _rewrite_node(node, tables, done):
    if node.parent is None and node is not node.root():
        return
    if isinstance(node, exp.National):
        # national text (N'...', nq'...') is text of the one character set here: PostgreSQL
        # would read N'...' as blank-padded char, whose trailing blanks a VARCHAR2 drops
        node.replace(exp.Literal.string(node.this))
        return
    if isinstance(node, exp.Div) and (
            _is_zero(node.this) and _is_zero(node.expression)
            and (_is_marker(node.this, "TX_BD") or _is_marker(node.expression, "TX_BD")
                 or _is_marker(node.this, "TX_BF") or _is_marker(node.expression, "TX_BF"))):
        node.replace(_nan())
        return
    if isinstance(node, _COPYING) or (
            isinstance(node, exp.Anonymous)
            and str(node.name).lower() in ("to_binary_double", "stats_mode")):
        _children_first(node, tables, done)
    if isinstance(node, exp.Div):
        node.set("typed", True)
        left = node.this
        if not (isinstance(left, (exp.Column, exp.Cast)) or _is_marker(left, "TX_BD")
                or _is_marker(left, "TX_BF")
                or (isinstance(left, exp.Literal) and "." in str(left.this))):
            node.set("this", exp.Cast(this=left.copy(), to=exp.DataType.build("DECIMAL")))
        return
    if _is_marker(node, "TX_BD") or _is_marker(node, "TX_BF"):
        typ = "DOUBLE PRECISION" if _is_marker(node, "TX_BD") else "REAL"
        arg = node.expressions[0]
        node.replace(exp.Cast(this=exp.Literal.string(arg.this), to=exp.DataType.build(typ)))
        return
    if isinstance(node, exp.Is):
        e = node.expression
        if isinstance(e, exp.Column) and not e.table and not e.this.quoted:
            nm = e.name.lower()
            if nm == "nan":
                node.replace(exp.Paren(this=exp.EQ(this=node.this.copy(), expression=_nan())))
            elif nm == "infinite":
                node.replace(exp.Paren(this=exp.In(this=node.this.copy(), expressions=[
                    exp.Cast(this=exp.Literal.string(v), to=exp.DataType.build("DOUBLE PRECISION"))
                    for v in ("Infinity", "-Infinity")])))
        return
    scale = node.args.get("decimals") if isinstance(node, exp.Round) else None
    if scale is not None and not (isinstance(scale, exp.Literal) and scale.is_string):
        # round(x, n) of a NUMBER or a BINARY_DOUBLE, as a number without trailing zeros
        node.set("this", exp.Cast(this=node.this, to=exp.DataType.build("DECIMAL")))
        trim = exp.Anonymous(this="trim_scale", expressions=[])
        node.replace(trim)
        trim.set("expressions", [node])
        return
    if isinstance(node, exp.Kwarg) and isinstance(node.this, (exp.Var, exp.Identifier)) and \
            not (isinstance(node.this, exp.Identifier) and node.this.quoted):
        # a named argument folds like any identifier
        node.set("this", exp.to_identifier(node.this.name.upper(), quoted=True))
        return
    if isinstance(node, exp.Coalesce) and node.args.get("is_nvl") and len(node.expressions) == 1:
        # the server's nvl: a character first argument takes a number as text
        node.replace(exp.Anonymous(this="nvl", expressions=[node.this, node.expressions[0]]))
        return
    if isinstance(node, exp.Window) and str(node.args.get("over") or "").upper() == "KEEP":
        node.replace(_keep(node))
        return
    if isinstance(node, exp.Stddev) and not isinstance(node.parent, exp.Window):
        arg = node.this
        if isinstance(arg, exp.Distinct):
            return
        node.replace(exp.Case(
            ifs=[exp.If(this=exp.EQ(this=exp.Count(this=arg.copy()),
                                    expression=exp.Literal.number(1)),
                        true=exp.Mul(this=exp.Literal.number(0),
                                     expression=exp.Min(this=arg.copy())))],
            default=_moment("stddev", arg)))
        return
    if isinstance(node, exp.Avg) and not isinstance(node.parent, exp.Window) and \
            not isinstance(node.this, exp.Distinct):
        node.replace(_moment("avg", node.this))
        return
    if isinstance(node, exp.StrToTime) and isinstance(node.this, exp.Literal) and \
            node.this.is_string:
        # a TIMESTAMP literal keeps up to nine digits of a second; the stand-in's timestamps
        # hold microseconds: the literal is rounded to them
        node.this.replace(exp.Literal.string(_microsecond_literal(node.this.this)))
        return
    if isinstance(node, exp.ToNumber) and node.args.get("format") is None:
        # to_number(x): the value as a NUMBER
        node.replace(exp.Cast(this=node.this.copy(), to=exp.DataType.build("DECIMAL")))
        return
    if isinstance(node, exp.Anonymous) and str(node.name).lower() == "to_binary_double" and \
            not isinstance(node.parent, exp.Dot) and len(node.expressions) == 1:
        node.replace(exp.Cast(this=node.expressions[0].copy(),
                              to=exp.DataType.build("DOUBLE PRECISION")))
        return
    if isinstance(node, exp.Anonymous) and str(node.name).lower() == "stats_mode" and \
            not isinstance(node.parent, exp.Dot):
        if len(node.expressions) != 1:
            raise TranslationError("STATS_MODE takes one argument")
        node.replace(exp.WithinGroup(this=exp.Mode(), expression=exp.Order(
            expressions=[exp.Ordered(this=node.expressions[0].copy(), nulls_first=False)])))
        return
    if isinstance(node, exp.DPipe) and not isinstance(node.parent, exp.DPipe):
        parts = []

        def flat(n):
            if isinstance(n, exp.DPipe):
                flat(n.this)
                flat(n.expression)
            elif isinstance(n, exp.Placeholder):
                parts.append(exp.Cast(this=n.copy(), to=exp.DataType.build("TEXT")))
            else:
                parts.append(n)
        flat(node)
        node.replace(exp.Nullif(this=exp.Anonymous(this="CONCAT", expressions=parts),
                                expression=exp.Literal.string("")))
        return
    if isinstance(node, exp.Table):
        db = node.args.get("db")
        if db is not None and db.name.lower() == "sys" and node.name.lower() == "dual":
            node.set("db", None)
        return
    if isinstance(node, exp.Dot) and isinstance(node.expression, exp.Anonymous):
        fn = node.expression
        fn.set("this", exp.to_identifier(str(fn.name).upper(), quoted=True))
        return
    if isinstance(node, exp.Column) and node.table and not node.args.get("db") and \
            not isinstance(node.this, exp.Star) and not node.args["table"].quoted and \
            node.table.upper() not in tables:
        # pkg.member without parentheses: a package function call
        node.replace(exp.Dot(this=exp.to_identifier(node.table.upper(), quoted=True),
                             expression=exp.Anonymous(
                                 this=exp.to_identifier(node.name.upper(), quoted=True),
                                 expressions=[])))
        return
    if isinstance(node, exp.Column) and not node.table and isinstance(node.this, exp.Identifier) \
            and not node.this.quoted and node.name.lower() == "user":
        node.replace(exp.CurrentUser())
        return
    if isinstance(node, exp.Drop):
        node.set("purge", False)
        return
    if isinstance(node, exp.ColumnDef):
        _number_check(node)
        return
    if isinstance(node, exp.Pow):
        # the server's power keeps NUMBER's 38 significant digits at any magnitude
        base, expo = node.this, node.expression
        node.replace(exp.Dot(this=exp.to_identifier("tarvex", quoted=True),
                             expression=exp.Anonymous(
                                 this=exp.to_identifier("power", quoted=True),
                                 expressions=[base, expo])))
        return
    if isinstance(node, exp.DataType):
        _map_type(node)
        return


_FRACTION = re.compile(r"^(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2})\.(\d{7,})$")


def _microsecond_literal(text):
    """The text of a timestamp with more than six digits of a second, rounded to
    microseconds (half to even); any other text as it is."""
    m = _FRACTION.match(text.strip())
    if not m:
        return text
    import datetime
    import decimal
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    micro = int(decimal.Decimal("0." + m.group(2)).scaleb(6).to_integral_value(
        rounding=decimal.ROUND_HALF_EVEN))
    t = whole + datetime.timedelta(microseconds=micro)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f")


def _tarvex_call(name, *args):
    return exp.Dot(this=exp.to_identifier("tarvex", quoted=True),
                   expression=exp.Anonymous(this=exp.to_identifier(name, quoted=True),
                                            expressions=list(args)))


def _moment(kind, arg):
    """AVG or STDDEV of ``arg`` by the server's aggregates that keep BINARY_DOUBLE values
    of any magnitude apart from their sums of squares (``225_moments.sql``)."""
    if kind == "avg":
        return _tarvex_call("avg_of",
                            _tarvex_call("avg_low", _tarvex_call("part_low", arg.copy())),
                            _tarvex_call("moments", _tarvex_call("part_high", arg.copy())))
    return _tarvex_call("stddev_of",
                        _tarvex_call("stddev_low", _tarvex_call("part_mid", arg.copy())),
                        _tarvex_call("moments", _tarvex_call("part_small", arg.copy())),
                        _tarvex_call("moments", _tarvex_call("part_high", arg.copy())))


def _keep(win):
    agg = win.this
    first = win.args.get("first")
    first = True if first is None else bool(first)
    order = win.args.get("order")
    if order is None:
        raise TranslationError("construct not supported: KEEP without ORDER BY")
    if not isinstance(agg, (exp.Max, exp.Min)):
        raise TranslationError("construct not supported: %s ... KEEP (DENSE_RANK ...)"
                               % agg.sql(READ).split("(")[0].upper())
    keys = []
    for o in order.expressions:
        desc = bool(o.args.get("desc"))
        nf = o.args.get("nulls_first")
        if nf is None:
            nf = desc
        if not first:
            desc, nf = not desc, not nf
        keys.append(exp.Ordered(this=o.this.copy(), desc=desc, nulls_first=nf))
    arg = agg.this.copy()
    keys.append(exp.Ordered(this=arg.copy(), desc=isinstance(agg, exp.Max), nulls_first=False))
    arr = exp.ArrayAgg(this=exp.Order(this=arg, expressions=keys))
    return exp.Bracket(this=exp.Paren(this=arr), expressions=[exp.Literal.number(0)])


_TYPE_MAP = {
    exp.DataType.Type.DECIMAL: None,   # NUMBER[(p[,s])] -> numeric
    exp.DataType.Type.DOUBLE: "DOUBLE PRECISION",
    exp.DataType.Type.FLOAT: "DOUBLE PRECISION",
    exp.DataType.Type.VARBINARY: "tarvex.blob",
    exp.DataType.Type.TEXT: "tarvex.clob",
    exp.DataType.Type.DATE: "TIMESTAMP(0)",
}


def _number_check(coldef):
    """A NUMBER column of CREATE TABLE / ALTER TABLE ADD refuses NaN and infinities, which
    NUMBER cannot hold (the server's ``tarvex.number_refused`` raises the error)."""
    kind = coldef.args.get("kind")
    if not isinstance(kind, exp.DataType) or kind.this != exp.DataType.Type.DECIMAL:
        return
    owner = coldef.parent
    while owner is not None and not isinstance(owner, (exp.Create, exp.Alter)):
        owner = owner.parent
    if owner is None or str(owner.args.get("kind") or "").upper() != "TABLE":
        return
    ident = coldef.this
    name = ident.this if ident.quoted else str(ident.this).upper()
    col = '"%s"' % name.replace('"', '""')
    # scale() of a number is NULL for NaN and the infinities only: one call of a built-in
    # per value, where two comparisons cost the server about twice as much
    check = sqlglot.parse_one(
        "\"pg_catalog\".\"scale\"(%s) IS NOT NULL OR \"tarvex\".\"number_refused\"(%s)"
        % (col, col), read="postgres")
    constraints = list(coldef.args.get("constraints") or [])
    constraints.append(exp.ColumnConstraint(kind=exp.CheckColumnConstraint(this=check)))
    coldef.set("constraints", constraints)


def _map_type(dt):
    t = dt.this
    if t == exp.DataType.Type.DECIMAL:
        args = [e.sql() for e in dt.expressions]
        if args and args[0] == "*":
            dt.replace(_clauses.data_type("NUMERIC(1000, %s)" % args[1]
                                          if len(args) > 1 else "NUMERIC"))
        return
    if t == exp.DataType.Type.USERDEFINED:
        kind = str(dt.args.get("kind") or "").upper()
        if kind == "RAW":
            dt.replace(_clauses.data_type("BYTEA"))
        elif kind == "XMLTYPE":
            dt.replace(exp.DataType(this=exp.DataType.Type.XML))
        elif kind == "NCLOB":
            dt.replace(_clauses.data_type("tarvex.clob", udt=True))
        return
    target = _TYPE_MAP.get(t)
    if target is None:
        return
    dt.replace(_clauses.data_type(target, udt=target.startswith("tarvex.")))


def _alias_subqueries(tree):
    for sq in list(tree.find_all(exp.Subquery)):
        parent = sq.parent
        if isinstance(parent, (exp.From, exp.Join)) and not sq.alias:
            sq.set("alias", exp.TableAlias(this=exp.to_identifier(_next_alias(), quoted=True)))


_MARK_RE = re.compile(r"TX_B([DF])\(([^()]*)\)")
_BINDMARK_RE = re.compile(r":TXB(\d+)")


def _alias_projections(sel, binds):
    """Unnamed select expressions get the column name the server would show: the
    expression text in upper case."""
    if isinstance(sel.parent, (exp.Insert,)):
        return
    new = []
    changed = False
    for p in sel.expressions:
        if isinstance(p, (exp.Alias, exp.Column, exp.Star)) and not _is_rownum(p):
            new.append(p)
            continue
        name = _MARK_RE.sub(lambda m: m.group(2) + m.group(1), p.sql(READ).upper())
        name = _BINDMARK_RE.sub(lambda m: ":" + binds[int(m.group(1))], name)
        if len(name.encode()) > 63:
            name = name.encode()[:63].decode(errors="ignore")
        new.append(exp.Alias(this=p, alias=exp.to_identifier(name, quoted=True)))
        changed = True
    if changed:
        sel.set("expressions", new)


# the longest name the stand-in's server keeps whole; a longer one would be cut and could
# meet another object
MAX_IDENTIFIER_BYTES = 63


def _fold(tree):
    for ident in tree.find_all(exp.Identifier):
        if len(str(ident.this).encode("utf-8")) > MAX_IDENTIFIER_BYTES:
            raise TranslationError("identifier is too long: %s (names of at most %d bytes)"
                                   % (ident.this, MAX_IDENTIFIER_BYTES))
        if not ident.quoted:
            parent = ident.parent
            if isinstance(parent, (exp.Var,)):
                continue
            ident.set("this", ident.this.upper())
            ident.set("quoted", True)


# ---------------------------------------------------------------------------------------------
# generation

_SENT = "\x00B%d\x00"
_SENT_RE = re.compile("\x00B(\\d+)\x00")


def _emit(tree, binds):
    """PostgreSQL text with %s placeholders and the bind name of each, in text order."""
    ph = list(tree.find_all(exp.Placeholder)) if isinstance(tree, exp.Expression) else []
    if tree.__class__ is exp.Placeholder:
        ph = [tree]
    for p in ph:
        nm = str(p.name)
        if not nm.startswith("TXB"):
            raise TranslationError("construct not supported: placeholder %s" % nm)
        p.replace(exp.Var(this=_SENT % int(nm[3:]))) if p is not tree else None
    try:
        if tree.__class__ is exp.Placeholder:
            sql = _SENT % int(str(tree.name)[3:])
        else:
            sql = tree.sql(dialect=WRITE, unsupported_level=ErrorLevel.RAISE)
    except UnsupportedError as e:
        raise TranslationError("construct not supported: %s" % _first_line(e)) from None
    except SqlglotError as e:
        raise TranslationError("cannot translate statement: %s" % _first_line(e)) from None
    if not ph:
        return sql, ()
    names = [binds[int(m.group(1))] for m in _SENT_RE.finditer(sql)]
    sql = _SENT_RE.sub("%s", sql.replace("%", "%%"))
    return sql, tuple(names)
