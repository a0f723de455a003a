"""The scoring expressions that the server compiles its models into (the forms of
tarvex/server/vekdm/sqlexpr.py) written as PostgreSQL text.

``model(text)`` reads a model's stored text once (the lists that the text shares, its
``["ref", i]``, put in place as one object each) and keeps it for the statements that
score with it.  A form is written once per model as text with the places that depend on
the statement left open: the row's source, and the values of let levels that the
statement computes around it.  A translation fills them in (``Model.sql``) and puts the
text into its statement as it stands, so that translating a statement costs the same
however large the model's expressions are.
"""
import collections
import decimal
import json
import re
import threading

_DOUBLE = "DOUBLE PRECISION"
_BINARY = {"le": "<=", "eq": "=", "add": "+", "sub": "-", "mul": "*"}
_LET_TABLE = re.compile(r'^"TX\$L[0-9]+"$')


class Model:
    """A model's forms as its stored text gives them: ``kinds`` ({kind: form, "CLASS":
    {class: form}}), ``function`` (its mining function)."""

    def __init__(self, text):
        data = json.loads(text)
        shared = data.get("shared") or []
        if not isinstance(shared, list):
            raise ValueError("shared lists")
        table = []
        for s in shared:
            table.append(_resolve(s, table))
        kinds = data["kinds"]
        if not isinstance(kinds, dict):
            raise ValueError("kinds")
        self.kinds = _resolve(kinds, table)
        self.function = data.get("function")
        self._memo = {}
        self._lock = threading.Lock()

    def _remember(self, what, form, make):
        # (the form itself is kept with its value, so that its id names no other)
        key = (what, id(form))
        got = self._memo.get(key)
        if got is None:
            got = make()
            with self._lock:
                self._memo[key] = (form, got)
            return got
        return got[1]

    def sql(self, form, row, ref, names=None, cast_labels=None):
        """The text of ``form`` for the row of the source ``row`` (its identifier as the
        statement writes it); ``ref``: (owner or None, name, build id) of the model as the
        statement checks it, which a row that the form leaves to the model object is scored
        by; ``names``: {(level, i): the text of the value} of the let
        levels computed around it (None: the form's let levels are its own, each value a
        column "TX$V<level>_<i>" of their innermost table; KeyError where it reads a value
        that ``names`` lacks), and {("num" or "cat", attribute): the text of its value} of
        the attributes read around it (any other read where it is used);
        ``cast_labels``: a type that the labels that the form gives
        (of its CASE and of the CASEs within it) are each cast to, where they are
        written."""
        # (the tables of its let levels are named apart from the row's source, whose name
        # qualifies what the form reads of the row in them)
        tables = "TX$M" if _LET_TABLE.match(row) else "TX$L"
        parts = self._remember(("sql", cast_labels, tables), form,
                               lambda: _template(form, cast_labels, tables))
        out = []
        for p in parts:
            if p.__class__ is str:
                out.append(p)
            elif p[0] == "ref":
                out.append("NULL" if ref[p[1]] is None else _text(ref[p[1]]))
            elif p[0].__class__ is str:
                got = names.get(p) if names is not None else None
                out.append(attribute_sql(p, row) if got is None else got)
            elif names is None:
                out.append(_ident("TX$V%d_%d" % p))
            else:
                out.append(names[p])
        return "".join(out)

    def peeled(self, form):
        """(levels, body): the values of the let levels that ``form`` starts with (numbered
        1, 2, ... in order) and the form under them (which may hold lets of its own); None
        where a level's values hold a let."""
        return self._remember("peel", form, lambda: _peel(form))

    def reads(self, form):
        """{("num" or "cat", attribute): how often ``form`` reads the attribute's value, or
        ("col", attribute): the column as it stands}."""
        return self._remember("reads", form, lambda: collections.Counter(
            (f[0] if f[0] in ("num", "cat") else "col", str(f[1]))
            for f in forms_in(form, ("num", "cat", "numle", "nummissing"))))

    def key(self, values):
        """A text that tells the values of a let level (a list of forms) apart from any
        other's."""
        return self._remember("key", values, lambda: json.dumps(values))

    def labels_whole(self, form, whole):
        """True when every value that ``form`` gives (of its CASE and of the CASEs within
        it; none: it is no CASE) is a label that ``whole`` matches."""
        def make():
            values = _case_values(form)
            return bool(values) and all(
                isinstance(v, list) and len(v) == 2 and v[0] == "s" and
                whole.match(str(v[1])) is not None for v in values)
        return self._remember("whole" + whole.pattern, form, make)


def _resolve(x, table):
    if isinstance(x, list):
        if len(x) == 2 and x[0] == "ref" and x[1].__class__ is int:
            if not 0 <= x[1] < len(table):
                raise ValueError("a shared list that is not there")
            return table[x[1]]
        return [_resolve(v, table) for v in x]
    if isinstance(x, dict):
        return {k: _resolve(v, table) for k, v in x.items()}
    return x


_MODELS_MAX = 64
_models = collections.OrderedDict()
_models_lock = threading.Lock()


def model(text):
    """The ``Model`` of a stored text (kept for the next statements that score with it),
    or None where the text holds no forms it can read."""
    with _models_lock:
        got = _models.get(text)
        if got is not None:
            _models.move_to_end(text)
            return got
    try:
        got = Model(text)
    except (ValueError, KeyError, TypeError, IndexError, AttributeError, RecursionError):
        return None
    with _models_lock:
        _models[text] = got
        while len(_models) > _MODELS_MAX:
            _models.popitem(last=False)
    return got


def forms_in(f, ops):
    """The forms of the operations ``ops`` in the form (or list of forms) ``f``."""
    out, stack = [], [f]
    while stack:
        x = stack.pop()
        if isinstance(x, list) and x:
            if isinstance(x[0], str):
                if x[0] in ops:
                    out.append(x)
                if x[0] in ("s", "f", "i", "b", "num", "cat", "var", "numle", "nummissing"):
                    continue
            stack.extend(x)
    return out


def _peel(form):
    levels = []
    while form and form[0] == "let":
        if int(form[1]) != len(levels) + 1:
            return None
        levels.append(form[2])
        form = form[3]
    if forms_in(levels, ("let",)):
        return None
    return levels, form


def _case_values(f):
    """The values of the CASE ``f``, and of the CASEs among them, that are no CASE (none
    where ``f`` is no CASE)."""
    if not (isinstance(f, list) and f and f[0] == "case"):
        return []
    out, todo = [], [f]
    while todo:
        x = todo.pop()
        if isinstance(x, list) and x and x[0] == "case":
            todo += [v for _, v in x[1]] + [x[2]]
        else:
            out.append(x)
    return out


def attribute_sql(read, row):
    """The text of the value of an attribute (``read``: ("num" or "cat", its name), or
    ("col", its name) for the column as it stands) of the row of the source ``row``, as
    the model reads it."""
    if read[0] == "col":
        return "%s.%s" % (row, _ident(read[1]))
    return '"tarvex".%s(%s.%s)' % (_ident("DM_" + read[0].upper()), row, _ident(read[1]))


def _decimal(x):
    """The text ``x`` of a decimal number (ValueError where it is not one)."""
    d = decimal.Decimal(str(x))
    if not d.is_finite():
        raise ValueError("a decimal that is not finite")
    return str(d)


def _ident(name):
    return '"%s"' % str(name).replace('"', '""')


def _text(s):
    return "'%s'" % str(s).replace("'", "''")


def _double(x):
    x = str(x)
    if x not in ("NaN", "Infinity", "-Infinity"):
        x = str(float(x))
    return "CAST('%s' AS %s)" % (x, _DOUBLE)


def _template(form, cast_labels=None, tables="TX$L"):
    """The text of ``form`` as a list of texts and the places of the statement's own
    parts between them ((level, i) of a value of a let level around it, (kind,
    attribute) of a value of the row, ("ref", i) of the model's owner, name and build);
    ``tables``: the start of the names of its let levels' tables."""
    w = _Writer(tables)
    w.form(form, frozenset(), cast_labels)
    # adjacent texts joined
    parts = []
    for p in w.out:
        if p.__class__ is str and parts and parts[-1].__class__ is str:
            parts[-1] += p
        else:
            parts.append(p)
    return parts


class _Writer:
    def __init__(self, tables):
        self.out = []
        self.tables = tables

    def form(self, f, bound, cast_labels=None):
        """Writes the form ``f``; ``bound``: the let levels of the form being written
        around ``f``, whose values are columns of its own tables; ``cast_labels``: the type
        of the labels of ``f`` as a value of a CASE whose labels are cast."""
        out, op = self.out, f[0]
        if op == "num" or op == "cat":
            out.append((op, str(f[1])))
        elif op == "nummissing":
            out += ['"tarvex".%s(' % _ident("DM_MISSING"), ("col", str(f[1])), ")"]
        elif op == "numle":
            # (a NUMBER compared as it stands: see tarvex."DM_LE")
            out += ['"tarvex".%s(' % _ident("DM_LE"), ("col", str(f[1])), ", %s, CAST(%s AS "
                    "NUMERIC), %s)" % (_double(f[2][1]), _text(_decimal(f[3])),
                                       "TRUE" if f[4] else "FALSE")]
        elif op == "f":
            out.append(_double(f[1]))
        elif op == "s":
            out.append("CAST(%s AS %s)" % (_text(f[1]), cast_labels) if cast_labels else
                       _text(f[1]))
        elif op == "b":
            out.append("TRUE" if f[1] else "FALSE")
        elif op == "null":
            out.append("NULL")
        elif op == "case":
            out.append("CASE")
            for c, v in f[1]:
                out.append(" WHEN ")
                self.form(c, bound)
                out.append(" THEN ")
                self.form(v, bound, cast_labels)
            out.append(" ELSE ")
            self.form(f[2], bound, cast_labels)
            out.append(" END")
        elif op == "isnull":
            self.wrap("(", f[1], bound, " IS NULL)")
        elif op == "not":
            self.wrap("NOT (", f[1], bound, ")")
        elif op == "neg":
            self.wrap("-(", f[1], bound, ")")
        elif op in ("exp", "sqrt", "greatest", "least", "coalesce"):
            self.items(op.upper() + "(", f[1:], bound, ")")
        elif op == "let":
            self.let(f, bound)
        elif op == "i":
            out.append(str(int(f[1])))
        elif op == "binpos":
            # 1 + the number of the ascending edges below x (see tarvex."DM_BINPOS")
            self.wrap('"tarvex".%s(' % _ident("DM_BINPOS"), f[1], bound, ", ARRAY[%s])" % ", ".join(
                _double(repr(-float(e[1]))) for e in reversed(f[2])))
        elif op == "pick":
            self.items('"tarvex".%s(ARRAY[' % _ident("DM_PICK"), f[2], bound, "], ")
            self.wrap("", f[1], bound, ")")
        elif op == "point":
            self.items('"tarvex".%s(ARRAY[' % _ident("DM_POINT"), f[1], bound, "])")
        elif op == "coord":
            self.items('"tarvex".%s("tarvex".%s(ARRAY[' % (_ident("DM_COORD"), _ident("DM_POINT")),
                       f[2], bound, "]), ")
            self.wrap("", f[1], bound, ")")
        elif op == "dist":
            self.wrap('"tarvex".%s(' % _ident("DM_DIST"), f[1], bound, "")
            self.items(', "tarvex".%s(ARRAY[' % _ident("DM_POINT"), f[2], bound, "]))")
        elif op == "object":
            # the model object's score of the row (the server's Python), for a row whose
            # values the expression does not compute
            typ, kind, arg = f[1], f[2], f[3]
            out += ['"tarvex".%s(' % _ident("DM_OBJECT_LABEL" if typ == "s" else "DM_OBJECT_VALUE"),
                    ("ref", 0), ", ", ("ref", 1), ", ", ("ref", 2),
                    ", %s, %s, " % (_text(kind), "NULL" if arg is None else _text(arg))]
            self.array(f[5], bound)
            out.append(", ")
            self.array(f[6], bound)
            out.append(")")
        elif op == "var":
            key = (int(f[1]), int(f[2]))
            out.append(_ident("TX$V%d_%d" % key) if key[0] in bound else key)
        elif op == "div":
            # a quotient of doubles (the dialect's division of other values is a NUMBER's)
            self.wrap("(CAST(", f[1], bound, " AS %s) / " % _DOUBLE)
            self.wrap("", f[2], bound, ")")
        elif op in _BINARY:
            self.wrap("(", f[1], bound, " %s " % _BINARY[op])
            self.wrap("", f[2], bound, ")")
        elif op == "sum":
            # (the server adds from the left, as the model does)
            out.append("(")
            for i, x in enumerate(f[1:]):
                if i:
                    out.append(" + ")
                self.form(x, bound)
            out.append(")")
        else:
            raise ValueError("unknown expression form %r" % (op,))

    def wrap(self, before, f, bound, after):
        self.out.append(before)
        self.form(f, bound)
        self.out.append(after)

    def array(self, fs, bound):
        """ARRAY[the forms fs], '{}' (the parameter's type) where there are none."""
        if fs:
            self.items("ARRAY[", fs, bound, "]")
        else:
            self.out.append("'{}'")

    def items(self, before, fs, bound, after):
        self.out.append(before)
        for i, x in enumerate(fs):
            if i:
                self.out.append(", ")
            self.form(x, bound)
        self.out.append(after)

    def let(self, f, bound):
        """["let", n, [value, ...], body]: the body with ["var", n, i] the i-th value, each
        value computed once per row (a sub-query of the row that the planner keeps apart).
        A body that is a let again is one more derived table inside the same sub-query
        (each level's table carries the values of the levels before it), so that the row's
        sub-query runs once per row however many levels it has."""
        out, src = self.out, None
        while f[0] == "let":
            n = int(f[1])
            self.out = part = ["(SELECT "]
            if src is not None:
                part.append('"%s%d".*' % (self.tables, prev))
            for i, v in enumerate(f[2]):
                if i or src is not None:
                    part.append(", ")
                self.form(v, bound)
                part.append(" AS " + _ident("TX$V%d_%d" % (n, i)))
            if src is not None:
                part.append(" FROM ")
                part += src
            part.append(' OFFSET 0) AS "%s%d"' % (self.tables, n))
            src, prev = part, n
            bound = bound | {n}
            f = f[3]
        self.out = out
        out.append("(SELECT ")
        self.form(f, bound)
        out.append(" FROM ")
        out += src
        out.append(")")
