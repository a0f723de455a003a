"""Embedded-execution statements: table calls of the engine and the DDL of generated
packages and pipelined functions.

Table calls.  ``table( <fn> ( cursor(q), cursor(q)|NULL, 'out_qry'|NULL, ['A, B', |'ID',]
[10,] 'script' ))`` may stand wherever a table may.  ``extract`` takes each one out of the
statement text before it is parsed, translates each cursor's query alone (it reaches the
engine as text) and leaves a stand-in table in its place; ``fill`` puts the server's form in
place of the stand-in once the statement is translated:

    (SELECT ... FROM "ZEQSYS"."ZEQ$EVAL"(kind, inp, par, out, grp, rows, script, fn_schema,
     fn_name) AS "TX$R"("R"), unnest("TX$R"."R"[1]::<type>[], ...) AS "TX$E"(<columns>))
     AS "TX$EMBED<n>"

The engine answers one array text per output column.
The columns are NAME, TOTAL, CHUNK, VALUE, or those of the output query, whose types are read
from its dummy values.  The fixed functions are ``zeq$Eval_in``, ``zeq$TableEval_in`` and
``zeq$RowEval_in``; any other function called this way is a generated one, which the engine
finds in its registry.

Generated objects.  ``create package`` of a record type and a ref cursor over it, and
``create function`` of a pipelined function implemented by ``zeqsys.zeq$GroupEvalImpl_in``,
become calls of the registry procedures ``tarvex."ZEQ$CREATEPACKAGE"`` and
``tarvex."ZEQ$CREATEFUNCTION"``: the user owns the rows, and drops them like the objects.
"""
import json
import re

import sqlglot
from sqlglot import exp

from . import _lexer

FIXED = {"ZEQ$EVAL_IN": ("EVAL", 3), "ZEQ$TABLEEVAL_IN": ("TABLE", 4),
         "ZEQ$ROWEVAL_IN": ("ROW", 5)}
STAND_IN = '"TX$EMBED%d"'
_STAND_IN_RE = re.compile(r'"TX\$EMBED(\d+)"')
_CHUNK_COLUMNS = [("NAME", "varchar(4000)"), ("TOTAL", "numeric"), ("CHUNK", "numeric"),
                  ("VALUE", "bytea")]
_WS = re.compile(r"\s*")


class EmbedError(Exception):
    """A table call or generated-object statement that cannot be translated."""


class Call:
    """One table call: its kind and arguments as SQL literals, and its output columns."""
    __slots__ = ("kind", "args", "columns")

    def __init__(self, kind, args, columns):
        self.kind = kind
        self.args = args            # the engine's arguments, SQL text each
        self.columns = columns      # [(name, server type)], or None for the chunk rows

    def sql(self):
        cols = self.columns
        if cols is None:
            names = [n for n, _ in _CHUNK_COLUMNS]
            types = [t for _, t in _CHUNK_COLUMNS]
            sel = ", ".join('"TX$E"."c%d" AS "%s"' % (i, n) for i, n in enumerate(names))
        else:
            types = [t for _, t in cols]
            sel = ", ".join('"TX$E"."c%d" AS %s' % (i, _qident(n)) for i, (n, _) in enumerate(cols))
        arrays = ", ".join('"TX$R"."R"[%d]::%s[]' % (i + 1, t) for i, t in enumerate(types))
        aliases = ", ".join('"c%d"' % i for i in range(len(types)))
        return ('(SELECT %s FROM "ZEQSYS"."ZEQ$EVAL"(%s) AS "TX$R"("R"), unnest(%s) AS "TX$E"(%s))'
                % (sel, ", ".join(self.args), arrays, aliases))

    def lobs(self):
        out = {}
        for n, t in self.columns or ():
            if t == "tarvex.clob":
                out[n] = "CLOB"
            elif t == "tarvex.blob":
                out[n] = "BLOB"
        return out


def _qident(name):
    return '"%s"' % name.replace('"', '""')


def _literal(text):
    return "'%s'" % text.replace("'", "''")


# --- scanning ---------------------------------------------------------------------------------

def _skip_ws(text, i):
    while True:
        i = _WS.match(text, i).end()
        j = _lexer._skip_comment(text, i)
        if j == i:
            return i
        i = j


def _matching(text, i, masked=None):
    """Index of the parenthesis that closes the one at i."""
    masked = _masked(text) if masked is None else masked
    depth = 0
    for j in range(i, len(masked)):
        c = masked[j]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return j
    raise EmbedError("unbalanced parentheses in a table call")


def _name(text, i):
    """(parts, end) of a dotted name at i: unquoted parts upper case, quoted ones as written."""
    parts = []
    while True:
        i = _skip_ws(text, i)
        if i < len(text) and text[i] == '"':
            j = _lexer._skip_quoted(text, i, '"')
            parts.append(text[i + 1:j - 1].replace('""', '"'))
        else:
            m = _lexer._WORD.match(text, i)
            if not m:
                return None, i
            j = m.end()
            parts.append(m.group(0).upper())
        i = _skip_ws(text, j)
        if i < len(text) and text[i] == ".":
            i += 1
            continue
        return parts, i


def _masked(text):
    """The text with the inside of every literal, quoted identifier and comment blanked, so
    that a search over it finds only what stands outside them (positions are kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        j = _lexer.skip(text, i)
        if j == i:
            i += 1
            continue
        out[i + 1:j - 1] = " " * max(j - i - 2, 0)
        i = j
    return "".join(out)


_TABLE_CALL = re.compile(r'(?<![\w$#."])table\s*\(', re.IGNORECASE)


def extract(text, translate):
    """(text with stand-ins, calls) for the table calls of a statement; ``translate`` turns a
    cursor's query into PostgreSQL text."""
    if "table" not in text.lower():
        return text, []
    masked = _masked(text)
    out = []
    calls = []
    done = 0
    for m in _TABLE_CALL.finditer(masked):
        if m.start() < done:
            continue            # inside a call already taken
        k = m.end() - 1
        end = _matching(text, k, masked)
        call = _call(text[k + 1:end], translate)
        if call is None:
            continue
        out.append(text[done:m.start()])
        out.append("(select * from %s)" % (STAND_IN % len(calls)))
        calls.append(call)
        done = end + 1
    out.append(text[done:])
    return "".join(out), calls


def _call(inner, translate):
    """The Call of the text inside ``table( ... )``, or None when it calls no function."""
    parts, i = _name(inner, 0)
    if not parts or i >= len(inner) or inner[i] != "(":
        return None
    end = _matching(inner, i)
    if _skip_ws(inner, end + 1) != len(inner):
        return None
    if len(parts) > 2:
        raise EmbedError("construct not supported: table function %s" % ".".join(parts))
    fixed = FIXED.get(parts[-1]) if len(parts) == 1 or parts[0] == "ZEQSYS" else None
    kind, nargs = fixed if fixed else ("GROUP", 5)
    args = [a.strip() for a in _lexer.split_top(inner[i + 1:end], ",")]
    if len(args) != nargs:
        raise EmbedError("construct not supported: %s with %d arguments (%d expected)"
                         % (".".join(parts), len(args), nargs))
    vals = [_argument(a, translate) for a in args]
    if kind == "EVAL":
        inp, par, out, extra, script = None, vals[0], vals[1], None, vals[2]
    elif kind == "TABLE":
        inp, par, out, extra, script = vals[0], vals[1], vals[2], None, vals[3]
    else:
        inp, par, out, extra, script = vals
    if kind != "EVAL" and (inp is None or inp[0] != "cursor"):
        raise EmbedError("construct not supported: %s without an input cursor" % ".".join(parts))
    if par is not None and par[0] != "cursor":
        raise EmbedError("construct not supported: a parameter argument that is not a cursor "
                         "or NULL")
    if out is not None and out[0] != "text":
        raise EmbedError("construct not supported: an output query that is not a text literal")
    if script is None or script[0] != "text":
        raise EmbedError("construct not supported: a script argument that is not a text literal")
    rows = grp = None
    if kind == "ROW":
        if extra is None or extra[0] != "number":
            raise EmbedError("construct not supported: a row count that is not a number")
        rows = extra[1]
    elif kind == "GROUP":
        if extra is None or extra[0] != "text":
            raise EmbedError("construct not supported: grouping columns that are not a text "
                             "literal")
        grp = extra[1]
    columns = None if out is None else output_columns(out[1], translate)
    fn_schema, fn_name = (None, None)
    if kind == "GROUP":
        fn_schema, fn_name = (parts[0], parts[1]) if len(parts) == 2 else (None, parts[0])

    def lit(v):
        return "NULL" if v is None else _literal(v)
    engine_args = [
        _literal(kind),
        lit(inp[1] if inp else None),
        lit(par[1] if par else None),
        lit(None if columns is None else json.dumps([[nm, t] for nm, t in columns])),
        lit(grp),
        "NULL" if rows is None else rows,
        lit(script[1]),
        lit(fn_schema),
        lit(fn_name),
    ]
    return Call(kind, engine_args, columns)


def _argument(a, translate):
    """("cursor", PostgreSQL text) | ("text", value) | ("number", text) | None for NULL."""
    low = a.lower()
    if low == "null":
        return None
    if a.startswith("'") and _lexer._skip_quoted(a, 0, "'") == len(a):
        return ("text", a[1:-1].replace("''", "'"))
    if re.fullmatch(r"[+-]?\d+(\.\d*)?", a):
        return ("number", a)
    m = re.match(r"cursor\s*\(", a, re.IGNORECASE)
    if m and _matching(a, m.end() - 1) == len(a) - 1:
        query = a[m.end():-1]
        return ("cursor", translate(query))
    raise EmbedError("construct not supported: table function argument %s" % a[:60])


# --- output query -----------------------------------------------------------------------------

def _type_of(e):
    while isinstance(e, exp.Paren):
        e = e.this
    if isinstance(e, exp.Neg):
        e = e.this
    if isinstance(e, exp.Literal):
        return "numeric" if not e.is_string else "varchar(4000)"
    if isinstance(e, exp.Boolean):
        return "numeric"
    if isinstance(e, exp.Cast):
        t = e.to.sql(dialect="postgres").lower()
        return {"decimal": "numeric", "text": "varchar(4000)"}.get(t, t)
    if isinstance(e, (exp.Anonymous, exp.Func)):
        name = (e.name if isinstance(e, exp.Anonymous) else e.sql_name()).lower()
        if name == "to_clob":
            return "tarvex.clob"
        if name == "to_blob":
            return "tarvex.blob"
    return None


def output_columns(query, translate):
    """[(name, server type)] of an output query's columns, read from its values."""
    sql = translate(query)
    try:
        tree = sqlglot.parse_one(sql, read="postgres")
    except sqlglot.errors.SqlglotError as e:
        raise EmbedError("cannot read the output query: %s" % e) from None
    if not isinstance(tree, exp.Select):
        raise EmbedError("construct not supported: an output query that is not one select")
    cols = []
    for p in tree.expressions:
        name = p.alias_or_name
        t = _type_of(p.this if isinstance(p, exp.Alias) else p)
        if t is None:
            raise EmbedError("construct not supported: output query column %s of this form"
                             % (name or p.sql()))
        cols.append((name, t))
    return cols


def fill(sql, calls, escape):
    """The translated statement with each stand-in replaced by its call's server form."""
    def repl(m):
        text = "%s AS %s" % (calls[int(m.group(1))].sql(), m.group(0))
        return text.replace("%", "%%") if escape else text
    return _STAND_IN_RE.sub(repl, sql)


# --- generated packages and functions ---------------------------------------------------------

_ID = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$#]*)'
# a column list: anything but parentheses outside double-quoted identifiers
_LIST = r'(?:"(?:[^"]|"")*"|[^()"])*'
_PACKAGE = re.compile(
    r"^\s*create\s+package\s+(?P<name>%s)\s+(?:as|is)\s+type\s+rec\s+is\s+record\s*\("
    r"(?P<fields>.*)\)\s*;\s*type\s+cur\s+is\s+ref\s+cursor\s+return\s+rec\s*;\s*end"
    r"(?:\s+(?P<end>%s))?\s*;?\s*$" % (_ID, _ID), re.IGNORECASE | re.DOTALL)
_FUNCTION = re.compile(
    r"^\s*create\s+function\s+(?P<name>%s)\s*\(\s*inp_cur\s+(?:(?P<pschema>%s)\s*\.\s*)?"
    r"(?P<pkg>%s)\s*\.\s*cur\s*,\s*par_cur\s+sys_refcursor\s*,\s*out_qry\s+varchar2\s*,"
    r"\s*grp_col\s+varchar2\s*,\s*exp_txt\s+varchar2\s*\)\s*return\s+sys\s*\.\s*anydataset\s+"
    r"pipelined\s+parallel_enable\s*\(\s*partition\s+inp_cur\s+by\s+hash\s*\((?P<part>%s)\)"
    r"\s*\)\s*(?:(?P<okind>cluster|order)\s+inp_cur\s+by\s*\((?P<ord>%s)\)\s*)?"
    r"using\s+zeqsys\s*\.\s*zeq\$groupevalimpl_in\s*;?\s*$" % (_ID, _ID, _ID, _LIST, _LIST),
    re.IGNORECASE | re.DOTALL)
_FIELD = re.compile(r"^\s*(?P<name>%s)\s+(?P<type>[A-Za-z_][A-Za-z0-9_ ]*?)\s*"
                    r"(?:\(\s*(?P<size>\d+)\s*\))?\s*$" % _ID, re.DOTALL)


def _ident(text):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].replace('""', '"')
    return text.upper()


def _ident_list(text):
    items = [t.strip() for t in _lexer.split_top(text, ",")]
    if not items or any(not re.fullmatch(_ID, t) for t in items):
        raise EmbedError("construct not supported: column list (%s)" % text.strip())
    return [_ident(t) for t in items]


def ddl(text):
    """The server form of a generated package or function statement; None for any other
    statement.  Other CREATE PACKAGE and CREATE FUNCTION forms raise naming the construct."""
    words = re.match(r"\s*create\s+(?:or\s+replace\s+)?(\w+)(?:\s+(\w+))?", text, re.IGNORECASE)
    if not words:
        return None
    what = words.group(1).lower()
    if what not in ("package", "function"):
        return None
    if what == "package":
        m = _PACKAGE.match(text)
        if not m or (m.group("end") and _ident(m.group("end")) != _ident(m.group("name"))):
            raise EmbedError("construct not supported: CREATE PACKAGE of this form (only a "
                             "record type rec and a ref cursor cur over it)")
        fields = []
        for f in _lexer.split_top(m.group("fields"), ","):
            fm = _FIELD.match(f)
            if not fm:
                raise EmbedError("construct not supported: record field %s" % f.strip())
            typ = " ".join(fm.group("type").upper().split())
            if fm.group("size"):
                typ += "(%s)" % fm.group("size")
            fields.append([_ident(fm.group("name")), typ])
        return 'CALL tarvex."ZEQ$CREATEPACKAGE"(%s, %s)' % (
            _literal(_ident(m.group("name"))), _literal(json.dumps(fields)))
    m = _FUNCTION.match(text)
    if not m:
        raise EmbedError("construct not supported: CREATE FUNCTION of this form (only a "
                         "pipelined function using zeqsys.zeq$GroupEvalImpl_in)")
    okind = (m.group("okind") or "none").lower()
    order = _ident_list(m.group("ord")) if okind == "order" else []
    return ('CALL tarvex."ZEQ$CREATEFUNCTION"(%s, %s, %s, %s, %s, %s, %s)' % (
        _literal(_ident(m.group("name"))),
        "NULL" if not m.group("pschema") else _literal(_ident(m.group("pschema"))),
        _literal(_ident(m.group("pkg"))),
        _literal(json.dumps(_ident_list(m.group("part")))),
        _literal(okind), _literal(json.dumps(order)),
        _literal("ZEQSYS.ZEQ$GROUPEVALIMPL_IN")))
