"""The script repository: named Python scripts kept on the server, the listing of their read
grants, and the two sides of a script's text: ``_deparseFun`` makes the text of a function,
``_script_callable`` turns a text back into its callable (the rule that the server's embedded
engine applies too)."""
import ast
import builtins
import inspect
import io
import textwrap
import tokenize

import pandas as pd

from ..core import util as ut

_GRANT_COLUMNS = ["name", "grantee"]


def dir(name=None, sctype="grant"):  # noqa: A001 - the module's listing function
    """The read grants on the current user's scripts (``sctype`` "grant"), or on the one
    named ``name``: a table with the columns "name" and "grantee" ("PUBLIC" for
    everyone)."""
    if sctype != "grant":
        raise ValueError("argument 'sctype' must be 'grant'")
    qry = "select name, grantee from user_zeq_script_privs"
    if name is not None:
        qry += " where name = " + ut._sQuote(name)
    qry += " order by name, grantee"
    return pd.DataFrame(ut._fetchqry(qry), columns=_GRANT_COLUMNS)


# --- function to text -------------------------------------------------------------------------

def _one_line(segment):
    # a lambda written over several lines stands in parentheses, so that it is one expression
    return "(%s)" % segment if "\n" in segment else segment


def _same_code(segment, code):
    """Whether the lambda expression ``segment`` compiles to the code object ``code``."""
    try:
        outer = compile(_one_line(segment), "<lambda>", "eval")
    except SyntaxError:
        return False
    for c in outer.co_consts:
        if inspect.iscode(c) and c.co_code == code.co_code and \
                c.co_varnames == code.co_varnames and c.co_argcount == code.co_argcount:
            return True
    return False


def _lambdas_by_tokens(src):
    """The lambda expressions of a piece of source, found token by token: from the keyword to
    the first comma or closing bracket outside the lambda's own brackets, or to the end of
    the line when the lambda stands inside no bracket."""
    toks = []
    try:
        for t in tokenize.generate_tokens(io.StringIO(src).readline):
            toks.append(t)
    except (tokenize.TokenError, IndentationError, SyntaxError):
        pass
    lines = src.splitlines(keepends=True)
    offsets = [0]
    for ln in lines:
        offsets.append(offsets[-1] + len(ln))

    def pos(p):
        return offsets[p[0] - 1] + p[1]

    found = []
    outer = 0
    for i, t in enumerate(toks):
        if t.type == tokenize.OP and t.string in "([{":
            outer += 1
        elif t.type == tokenize.OP and t.string in ")]}":
            outer -= 1
        if t.type != tokenize.NAME or t.string != "lambda":
            continue
        depth = 0
        end = None
        for u in toks[i + 1:]:
            if u.type == tokenize.OP and u.string in "([{":
                depth += 1
            elif u.type == tokenize.OP and u.string in ")]}":
                if depth == 0:
                    end = u.start
                    break
                depth -= 1
            elif depth == 0 and (u.type == tokenize.OP and u.string in (",", ";")
                                 or u.type in (tokenize.NEWLINE, tokenize.ENDMARKER)
                                 or (u.type in (tokenize.NL, tokenize.COMMENT) and outer == 0)):
                end = u.start
                break
        if end is None:
            continue        # the text ends inside the lambda
        found.append(src[pos(t.start):pos(end)].strip())
    return found


def _lambda_text(func, src):
    """The lambda expression of ``func`` out of the source lines around it; a lambda written
    over several lines is read on as far as it goes."""
    candidates = []
    try:
        tree = ast.parse(src)
        candidates = [ast.get_source_segment(src, n) for n in ast.walk(tree)
                      if isinstance(n, ast.Lambda)]
    except SyntaxError:
        pass
    candidates = [c for c in candidates if c] or _lambdas_by_tokens(src)
    for c in candidates:
        if _same_code(c, func.__code__):
            return _one_line(c)
    # the lambda goes on past the lines that inspect gives: read the whole source around it
    try:
        lines, _ = inspect.findsource(func)
        whole = "".join(lines)
        tree = ast.parse(whole)
    except (OSError, TypeError, SyntaxError):
        tree = None
    if tree is not None:
        first = func.__code__.co_firstlineno
        for n in ast.walk(tree):
            if isinstance(n, ast.Lambda) and n.lineno == first:
                c = ast.get_source_segment(whole, n)
                if c and _same_code(c, func.__code__):
                    return _one_line(c)
    if candidates:
        return _one_line(candidates[0])
    raise ValueError("cannot find the source of function %s" % func.__name__)


def _deparseFun(func):
    """The text of a script: a text unchanged; a function's source, dedented; a lambda's
    expression alone; the text of a script loaded from the repository as it is stored."""
    if isinstance(func, str):
        return func
    if isinstance(func, _Script):
        return func.text
    name = getattr(func, "__name__", None) or repr(func)
    try:
        src = textwrap.dedent(inspect.getsource(func))
    except (OSError, TypeError):
        raise ValueError("cannot find the source of function %s" % name) from None
    if getattr(func, "__name__", None) == "<lambda>" and hasattr(func, "__code__"):
        return _lambda_text(func, src)
    return src


# --- text to function -------------------------------------------------------------------------

def _script_callable(text, name="<script>"):
    """The callable of a script: a lambda (or any expression) evaluates to it; otherwise the
    text runs as a module and the last function it defines is the one (a ``def``, or else a
    name bound to a lambda)."""
    if not isinstance(text, str):
        raise TypeError("a script is a text")
    namespace = {"__name__": "__vek_script__", "__builtins__": builtins}
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except SyntaxError:
        tree = None
    if tree is not None:
        fn = eval(compile(tree, str(name), "eval"), namespace)  # noqa: S307 - the user's script
        if not callable(fn):
            raise TypeError("script %s is an expression that is not callable" % name)
        return fn
    module = ast.parse(textwrap.dedent(text), filename=str(name))
    exec(compile(module, str(name), "exec"), namespace)  # noqa: S102 - the user's script
    last = None
    for node in module.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            last = node.name
    if last is None:
        for node in module.body:
            if isinstance(node, ast.Assign) and isinstance(node.value, ast.Lambda) and \
                    isinstance(node.targets[-1], ast.Name):
                last = node.targets[-1].id
    if last is None or not callable(namespace.get(last)):
        raise ValueError("script %s defines no function" % name)
    return namespace[last]


# --- stored scripts ---------------------------------------------------------------------------

def _fetch_script(name, owner):
    """The text of the script ``name`` of ``owner`` (None: the current user) that the current
    user may read; ValueError when there is none."""
    if owner is None:
        qry = "select script from user_zeq_scripts where name = :1"
        binds = (name,)
    else:
        qry = "select script from all_zeq_scripts where owner = :1 and name = :2"
        binds = (owner, name)
    cur = ut._methods().cursor()
    try:
        cur.execute(qry, binds)
        rows = cur.fetchall()
    finally:
        cur.close()
    if not rows:
        if owner is None:
            raise ValueError("script %s does not exist" % name)
        raise ValueError("script %s of %s does not exist or cannot be read" % (name, owner))
    return rows[0][0]


def _rebuild(name, owner, text):
    return _Script(name, owner, text)


class _Script:
    """The callable of a stored script.  It pickles as its name, owner and text, and is
    rebuilt from the text where it is unpickled (a worker process needs no session for
    it)."""

    def __init__(self, name, owner, text):
        self.name = name
        self.owner = owner
        self.text = text
        self._fn = _script_callable(text, name)
        self.__name__ = name
        self.__doc__ = getattr(self._fn, "__doc__", None)

    def __call__(self, *args, **kwargs):
        return self._fn(*args, **kwargs)

    def __reduce__(self):
        return (_rebuild, (self.name, self.owner, self.text))

    def __repr__(self):
        return "<stored script %s%s>" % ("" if self.owner is None else "%s." % self.owner,
                                         self.name)


def load(name, owner=None):
    """The callable of the stored script ``name`` (of ``owner``, None: the current user)
    that the current user may read."""
    if not isinstance(name, str) or not name:
        raise TypeError("argument 'name' must be a non-empty str")
    if owner is not None and not isinstance(owner, str):
        raise TypeError("argument 'owner' must be a str or None")
    return _Script(name, owner, _fetch_script(name, owner))
