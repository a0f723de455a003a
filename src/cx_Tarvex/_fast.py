"""Translation of plain queries without the parser.

Most statements a client sends are plain queries whose every construct reads the same on
both servers: column and table names, literals, binds, arithmetic (``+ - *``), comparisons,
``AND/OR/NOT``, ``IS [NOT] NULL``, ``[NOT] IN (...)``, ``[NOT] BETWEEN``, ``[NOT] LIKE``,
sub-queries in FROM, ``DISTINCT``, ``GROUP BY`` and ``ORDER BY``.  For them the translation
is lexical: unquoted names fold to upper case and are quoted, binds become placeholders,
``!=`` is ``<>``, a sub-query in FROM without a name gets one.  The text is written as the
full translation writes it.

``query(text, next_alias)`` returns ``(sql, bind names)`` or None where the text holds
anything else (a function call, a division, a pseudo-column, a comment, a keyword used as a
name, a name longer than the server keeps, ...): the full translation handles those.
"""

import re

from sqlglot.dialects.oracle import Oracle

from . import _lexer

# the longest name the stand-in's server keeps whole (as the full translation checks it)
MAX_IDENTIFIER_BYTES = 63

_TOKEN = re.compile(r"""
  (?P<ws>[ \t\r\n\f\v]+)
| (?P<qid>"[^"]+")(?!")
| (?P<str>'(?:[^']|'')*')
| (?P<num>\d+(?:\.\d+)?)(?![A-Za-z0-9_$\#.])
| (?P<lit>\x01)
| (?P<bind>:[A-Za-z0-9_$\#]+)(?![A-Za-z0-9_$\#:=])
| (?P<word>[A-Za-z_][A-Za-z0-9_$\#]*)
| (?P<op><>|!=|<=|>=|[(),.*+=<>])
| (?P<minus>-)(?!-)
""", re.VERBOSE)

# words that are not plain names on one of the two servers: keywords, pseudo-columns and
# functions called without parentheses
RESERVED = _RESERVED = frozenset(
    [k.lower() for k in Oracle.Tokenizer.KEYWORDS if re.fullmatch(r"[A-Za-z_]+", k)]
    + [k.lower() for k in Oracle.Parser.NO_PAREN_FUNCTION_PARSERS]
    + """rownum rowid level user uid sysdate systimestamp nan infinite prior connect
    connect_by_root connect_by_isleaf connect_by_iscycle sys_connect_by_path current_user
    current_date current_time current_timestamp localtimestamp localtime session_user
    dbtimezone sessiontimezone ora_rowscn object_value column_value start nocycle siblings
    minus union intersect except fetch offset limit only rows row first last nulls asc desc
    pivot unpivot model sample partition dual sys escape collate within keep over window
    qualify lateral apply cross natural join inner outer left right full on using xmltable
    json_table table the multiset cast case when then else end new old excluded select from
    where group by order having and or not is null in between like as distinct all any some
    exists for update of nowait skip locked with values into set""".split())

# functions that both servers call by the same name with the same arguments, as the full
# translation writes them
_FUNCTIONS = {name: name.upper() for name in (
    "nanvl abs upper lower sqrt ln exp ceil floor sign greatest least coalesce nullif"
    .split())}
# aggregates of the same kind (not nested: an aggregate of aggregates is rewritten)
_AGGREGATES = {name: name.upper() for name in ("count", "sum", "avg", "min", "max")}

# AVG by the server's aggregates that keep BINARY_DOUBLE values of any magnitude apart
# from their sums of squares, as the full translation writes it
_MOMENT_AVG = ('"tarvex"."avg_of"("tarvex"."avg_low"("tarvex"."part_low"(%s)), '
               '"tarvex"."moments"("tarvex"."part_high"(%s)))')

_COMPARE = {"=": "=", "<>": "<>", "!=": "<>", "<": "<", ">": ">", "<=": "<=", ">=": ">="}


class _No(Exception):
    """The text is not a plain query."""


def _tokens(text):
    out = []
    pos, n = 0, len(text)
    match = _TOKEN.match
    while pos < n:
        m = match(text, pos)
        if m is None:
            raise _No()
        kind = m.lastgroup
        if kind != "ws":
            v = m.group(kind)
            if kind == "word":
                low = v.lower()
                out.append(("kw" if low in _RESERVED else "word", low, v))
            elif kind == "minus":
                out.append(("op", "-", "-"))
            else:
                out.append((kind, v, v))
        pos = m.end()
    return out


class _Parser:
    __slots__ = ("t", "i", "binds", "parts", "sources", "qualifiers", "next_alias", "in_agg")

    def __init__(self, tokens, next_alias):
        self.t = tokens
        self.i = 0
        self.binds = []
        self.sources = set()      # table names and aliases, upper case
        self.qualifiers = []      # unquoted qualifiers of columns, upper case
        self.next_alias = next_alias
        self.in_agg = False

    # -- tokens ----------------------------------------------------------------------------
    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else ("end", "", "")

    def take(self, kind, values):
        """The next token's value when it is of ``kind`` and one of ``values`` (consumed),
        else None."""
        tok = self.peek()
        if tok[0] == kind and tok[1] in values:
            self.i += 1
            return tok[1]
        return None

    def kw(self, *words):
        return self.take("kw", words)

    def op(self, *ops):
        return self.take("op", ops)

    def need_kw(self, word):
        if not self.kw(word):
            raise _No()

    def need_op(self, o):
        if not self.op(o):
            raise _No()

    # -- names -----------------------------------------------------------------------------
    def ident(self):
        """A name (unquoted: folded to upper case), as (quoted text, folded name, quoted)."""
        kind, v, raw = self.peek()
        if kind == "word":
            name = raw.upper()
            quoted = False
        elif kind == "qid":
            name = raw[1:-1]
            quoted = True
        else:
            raise _No()
        if len(name.encode("utf-8")) > MAX_IDENTIFIER_BYTES:
            raise _No()
        self.i += 1
        return '"%s"' % name, name, quoted

    def is_ident(self, k=0):
        return self.peek(k)[0] in ("word", "qid")

    # -- queries ---------------------------------------------------------------------------
    def query(self):
        self.need_kw("select")
        out = ["SELECT "]
        if self.kw("distinct"):
            out.append("DISTINCT ")
        out.append(self.csv(self.item))
        self.need_kw("from")
        out.append(" FROM " + self.csv(self.source))
        if self.kw("where"):
            out.append(" WHERE " + self.cond())
        if self.kw("group"):
            self.need_kw("by")
            out.append(" GROUP BY " + self.csv(self.arith))
            if self.kw("having"):
                out.append(" HAVING " + self.cond())
        if self.kw("order"):
            self.need_kw("by")
            out.append(" ORDER BY " + self.csv(self.order_key))
        return "".join(out)

    def csv(self, part):
        """``part``, repeated while a comma follows, as the texts joined by ", "."""
        out = [part()]
        while self.op(","):
            out.append(part())
        return ", ".join(out)

    def item(self):
        if self.op("*"):
            return "*"
        if self.is_ident() and self.peek(1)[1] == "." and self.peek(2)[1] == "*" and \
                self.peek(2)[0] == "op":
            q = self.ident()[0]
            self.i += 2
            return q + ".*"
        start = self.i
        e = self.arith()
        column = self.i - start in (1, 3) and self.is_column_at(start, self.i)
        if self.kw("as"):
            return "%s AS %s" % (e, self.ident()[0])
        if self.is_ident():
            return "%s AS %s" % (e, self.ident()[0])
        if not column:
            # the server names an unnamed expression by its text: the full translation
            raise _No()
        return e

    def is_column_at(self, a, b):
        t = self.t
        if b - a == 1:
            return t[a][0] in ("word", "qid")
        return t[a][0] in ("word", "qid") and t[a + 1] == ("op", ".", ".") and \
            t[a + 2][0] in ("word", "qid")

    def source(self):
        if self.op("("):
            if self.peek()[:2] != ("kw", "select"):
                raise _No()
            inner = self.query()
            self.need_op(")")
            if self.is_ident():
                q, name, _ = self.ident()
            else:
                name = self.next_alias()
                q = '"%s"' % name
            self.sources.add(name.upper())
            return "(%s) AS %s" % (inner, q)
        q, name, _ = self.ident()
        if self.op("."):
            # OWNER.TABLE: the table's name counts as a source, the owner's does not
            q2, name, _ = self.ident()
            q = q + "." + q2
        self.sources.add(name.upper())
        if self.is_ident():
            aq, alias, _ = self.ident()
            self.sources.add(alias.upper())
            return "%s AS %s" % (q, aq)
        return q

    def order_key(self):
        e = self.arith()
        way = self.kw("desc", "asc")
        desc = way == "desc"
        nulls_first = None
        if self.kw("nulls"):
            nulls_first = self.kw("first", "last")
            if nulls_first is None:
                raise _No()
            nulls_first = nulls_first == "first"
        if way:
            e += " " + way.upper()
        # both servers put NULLs last going up and first going down
        if nulls_first is not None and nulls_first != desc:
            e += " NULLS FIRST" if nulls_first else " NULLS LAST"
        return e

    # -- conditions ------------------------------------------------------------------------
    def cond(self):
        parts = [self.conj()]
        while self.kw("or"):
            parts.append(self.conj())
        return " OR ".join(parts)

    def conj(self):
        parts = [self.negation()]
        while self.kw("and"):
            parts.append(self.negation())
        return " AND ".join(parts)

    def negation(self):
        if self.kw("not"):
            return "NOT " + self.negation()
        return self.predicate()

    def predicate(self):
        if self.peek()[:2] == ("op", "(") and self.paren_is_condition():
            self.i += 1
            inner = self.cond()
            self.need_op(")")
            return "(%s)" % inner
        left = self.arith()
        tok = self.peek()
        if tok[0] == "op" and tok[1] in _COMPARE:
            self.i += 1
            return "%s %s %s" % (left, _COMPARE[tok[1]], self.arith())
        if self.kw("is"):
            neg = bool(self.kw("not"))
            self.need_kw("null")
            return ("NOT %s IS NULL" if neg else "%s IS NULL") % left
        neg = bool(self.kw("not"))
        if self.kw("in"):
            self.need_op("(")
            if self.peek()[:2] == ("kw", "select"):
                raise _No()
            vals = self.csv(self.arith)
            self.need_op(")")
            return "%s%s IN (%s)" % ("NOT " if neg else "", left, vals)
        if self.kw("between"):
            lo = self.arith()
            self.need_kw("and")
            hi = self.arith()
            return "%s%s BETWEEN %s AND %s" % ("NOT " if neg else "", left, lo, hi)
        if self.kw("like"):
            pat = self.arith()
            return "%s %sLIKE %s" % (left, "NOT " if neg else "", pat)
        raise _No()

    def paren_is_condition(self):
        """At "(": True when the parenthesis holds a condition rather than an expression
        (a comparison or a logical word at its own depth)."""
        depth = cases = 0
        for j in range(self.i, len(self.t)):
            kind, v, _ = self.t[j]
            if kind == "kw" and v in ("case", "end"):
                cases += 1 if v == "case" else -1
            elif cases:
                continue
            elif kind == "op":
                if v == "(":
                    depth += 1
                elif v == ")":
                    depth -= 1
                    if depth == 0:
                        return False
                elif depth == 1 and v in _COMPARE:
                    return True
            elif kind == "kw" and depth == 1 and v in ("and", "or", "not", "is", "in",
                                                          "between", "like"):
                return True
        return False

    # -- expressions -----------------------------------------------------------------------
    def arith(self):
        out = self.term()
        while True:
            o = self.op("+", "-")
            if o is None:
                return out
            out = "%s %s %s" % (out, o, self.term())

    def term(self):
        out = self.factor()
        while self.op("*"):
            out = "%s * %s" % (out, self.factor())
        return out

    def factor(self):
        if self.op("-"):
            return "-" + self.factor()
        kind, v, raw = self.peek()
        if kind == "num" or kind == "str" or kind == "lit":
            self.i += 1
            return raw
        if kind == "bind":
            self.i += 1
            self.binds.append(raw[1:].upper())
            return "\x00"
        if kind == "kw" and v == "null":
            self.i += 1
            return "NULL"
        if kind == "op" and v == "(":
            self.i += 1
            if self.peek()[:2] == ("kw", "select"):
                raise _No()
            inner = self.arith()
            self.need_op(")")
            return "(%s)" % inner
        if kind == "kw" and v == "case":
            self.i += 1
            return self.case()
        if kind == "word" and self.peek(1)[:2] == ("op", "(") and v in _FUNCTIONS:
            self.i += 2
            args = self.csv(self.arith)
            self.need_op(")")
            return "%s(%s)" % (_FUNCTIONS[v], args)
        if kind == "word" and self.peek(1)[:2] == ("op", "(") and v in _AGGREGATES:
            if self.in_agg:
                raise _No()
            self.i += 2
            if v == "count" and self.op("*"):
                arg = "*"
            else:
                self.in_agg = True
                distinct = self.kw("distinct")
                arg = ("DISTINCT " if distinct else "") + self.arith()
                self.in_agg = False
            self.need_op(")")
            if v == "avg" and not arg.startswith("DISTINCT "):
                return _MOMENT_AVG % (arg, arg)
            return "%s(%s)" % (_AGGREGATES[v], arg)
        if kind in ("word", "qid"):
            if self.peek(1)[:2] == ("op", "("):
                raise _No()          # a function call
            q, name, quoted = self.ident()
            if self.op("."):
                q2 = self.ident()[0]
                if self.peek()[:2] == ("op", ".") or self.peek()[:2] == ("op", "("):
                    raise _No()
                if not quoted:
                    self.qualifiers.append(name)
                return q + "." + q2
            return q
        raise _No()


    def case(self):
        """CASE WHEN c THEN e ... [ELSE e] END (after CASE)."""
        out = ["CASE"]
        if not self.kw("when"):
            raise _No()
        while True:
            out.append("WHEN %s THEN %s" % (self.cond(), self.then()))
            if not self.kw("when"):
                break
        if self.kw("else"):
            out.append("ELSE " + self.arith())
        self.need_kw("end")
        out.append("END")
        return " ".join(out)

    def then(self):
        self.need_kw("then")
        return self.arith()


# Statements that differ in their literals only translate alike (the lexical translation
# writes each literal as it stands, in its place): the translation of the text with its
# literals taken out (its shape) is kept, and filled with each statement's own literals.
_SHAPE = re.compile(r"""
  "[^"]*" | :[A-Za-z0-9_$\#]+ | [A-Za-z_][A-Za-z0-9_$\#]*
| (?P<lit>'(?:[^']|'')*' | (?<![\w.$\#])\d+(?:\.\d+)?(?![\w.$\#]))
""", re.VERBOSE)
_LIT = "\x01"
_shapes = {}
_SHAPES_MAX = 4096


def _shape(text):
    """(the text with each literal replaced by \\x01, the literals in order)."""
    parts, lits = [], []
    at = 0
    for m in _SHAPE.finditer(text):
        if m.lastgroup == "lit":
            parts.append(text[at:m.start()])
            parts.append(_LIT)
            lits.append(m.group())
            at = m.end()
    parts.append(text[at:])
    return "".join(parts), lits


def query(text, next_alias):
    """(PostgreSQL text with %s placeholders, bind names in order) of a plain query, or
    None where the text is not one."""
    form = _form(text)
    if form is None:
        return None
    key, lits = form
    hit = _shapes.get(key, False)
    if hit is False:
        hit = _query(key, next_alias)
        if hit is not None:
            sql, names = hit
            hit = (sql.split(_LIT), names)
            if len(hit[0]) != len(lits) + 1:
                hit = None
        if len(_shapes) >= _SHAPES_MAX:
            _shapes.clear()
        _shapes[key] = hit
    return None if hit is None else _fill(hit, lits)


def known(text):
    """``query`` of a whole statement text (blanks and a final ";" around it) whose form
    was translated before; None for any other text, also a plain query of a new form."""
    body = text.strip()
    if body.endswith(";"):
        body = body[:-1]
    if body[:6].lower() != "select":
        return None
    form = _form(body)
    if form is None:
        return None
    hit = _shapes.get(form[0])
    return None if hit is None else _fill(hit, form[1])


# where a literal with a prefix may start (q'[...]', nq'...', N'...')
_PREFIXED = re.compile(r"(?<![\w$#@])(?:[nN][qQ]?|[qQ])'")


def _form(text):
    """``_shape`` of a text that may be a plain query, else None: only literals of the plain
    quoting are taken out, so a text that the lexer reads with another kind goes the full
    way."""
    if "\x00" in text or _LIT in text or "--" in text or "/*" in text:
        return None
    if _PREFIXED.search(text) is not None:
        try:
            if any(kind == "literal" and text[s] != "'" for kind, s, _ in _lexer.spans(text)):
                return None
        except _lexer.LexError:
            return None
    return _shape(text)


def _fill(hit, lits):
    texts, names = hit
    if names:
        lits = [v.replace("%", "%%") for v in lits]
    out = [texts[0]]
    for v, t in zip(lits, texts[1:]):
        out.append(v)
        out.append(t)
    return "".join(out), names


def _query(text, next_alias):
    try:
        toks = _tokens(text)
        p = _Parser(toks, next_alias)
        sql = p.query()
        if p.i != len(toks):
            return None
        # a qualifier that names no source is a package member, not a column
        if any(q not in p.sources for q in p.qualifiers):
            return None
    except (_No, IndexError):
        return None
    if not p.binds:
        return sql, ()
    return sql.replace("%", "%%").replace("\x00", "%s"), tuple(p.binds)
