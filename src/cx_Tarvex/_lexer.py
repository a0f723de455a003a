"""First pass over a Tarvex statement, before it is parsed.

It walks the text token by token (string literals, quoted identifiers and comments are kept
whole) and rewrites the few lexical forms that the parser does not take:

- bind variables ``:1``, ``:name`` become placeholders ``:TXB<n>`` (n counts occurrences);
  the bind names are returned in order of occurrence, upper-cased;
- binary floating-point literals ``0D``, ``1.5d``, ``2F`` become ``TX_BD(0)`` / ``TX_BF(2)``;
- ``unique`` directly after an opening parenthesis or after ``select`` means ``DISTINCT``.

It also splits procedural blocks into their statements (``split_block``).

Every reader of a statement's text in the driver (the caches' forms, the table calls, the
splitting of blocks) finds its literals, quoted identifiers and comments here (``spans``,
``skip``), so that all of them read a text alike, as the parser reads it:

- a string literal ``'...'`` (a quote written twice is one quote in it), also after ``N``
  (national text: ``N'...'``);
- the alternative quoting ``q'<d>...<c>'`` (also ``Q``, and ``nq``/``NQ``... for national
  text), where the delimiter <d> is a letter, a digit or a punctuation character and <c> is
  ``]``, ``}``, ``)``, ``>`` for ``[``, ``{``, ``(``, ``<`` and <d> itself otherwise: the
  literal ends at the first <c> followed by a quote, and a quote inside it is plain text;
- a prefix starts a literal only where no name goes on before it (``abq'x'`` is the name
  ``abq`` and the literal ``'x'``);
- a quoted identifier ``"..."`` (a double quote written twice is one in it);
- comments: ``--`` to the end of the line, ``/* ... */`` (not nested).
"""

import re
import string

_WORD_START = re.compile(r"[A-Za-z_]")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_$#]*")
_NUMBER = re.compile(r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_BIND = re.compile(r"[A-Za-z0-9_$#]+")


class LexError(ValueError):
    pass


# the delimiters of the alternative quoting, and the closing one of each pair
_DELIMITERS = frozenset(string.ascii_letters + string.digits + string.punctuation)
_CLOSING = {"[": "]", "{": "}", "(": ")", "<": ">"}
# a character that goes on a name: no literal's prefix may follow it
_NAME_CHAR = re.compile(r"[\w$#@]")
# where a literal, a quoted identifier or a comment may start
_START = re.compile(r"""['"]|--|/\*|(?<![\w$#@])(?:[nN][qQ]?|[qQ])'""")
_LINE_END = re.compile(r"[\n\r]")


def _skip_quoted(text, i, quote):
    """Index just past the literal/identifier that starts at i (its quote written twice
    stands for one)."""
    j = i + 1
    while True:
        k = text.find(quote, j)
        if k < 0:
            raise LexError("unterminated %s" % ("string literal" if quote == "'"
                                                  else "quoted identifier"))
        if text.startswith(quote, k + 1):
            j = k + 2
            continue
        return k + 1


def _skip_comment(text, i):
    if text.startswith("--", i):
        m = _LINE_END.search(text, i)
        return len(text) if m is None else m.end()
    if text.startswith("/*", i):
        j = text.find("*/", i + 2)
        if j < 0:
            raise LexError("unterminated comment")
        return j + 2
    return i


def _prefixed_end(text, i):
    """Index just past the literal with a prefix (``q'``, ``nq'``, ``N'``) that starts at i,
    or None where none starts there."""
    c = text[i]
    if c not in "qQnN" or (i and _NAME_CHAR.match(text, i - 1)):
        return None
    j = i + 1
    if c in "nN":
        if text.startswith("'", j):
            return _skip_quoted(text, j, "'")
        if not text.startswith(("q", "Q"), j):
            return None
        j += 1
    if not text.startswith("'", j) or j + 1 >= len(text) or text[j + 1] not in _DELIMITERS:
        return None
    d = text[j + 1]
    end = text.find(_CLOSING.get(d, d) + "'", j + 2)
    if end < 0:
        raise LexError("unterminated string literal")
    return end + 2


def skip(text, i):
    """Index just past the literal, quoted identifier or comment that starts at i; i where
    none starts there."""
    c = text[i]
    if c == "'" or c == '"':
        return _skip_quoted(text, i, c)
    if c == "-" or c == "/":
        return _skip_comment(text, i)
    if c in "qQnN":
        end = _prefixed_end(text, i)
        if end is not None:
            return end
    return i


def spans(text):
    """The literals, quoted identifiers and comments of ``text``, in order: (kind, start,
    end) with kind "literal", "identifier" or "comment"."""
    out = []
    i = 0
    search = _START.search
    while True:
        m = search(text, i)
        if m is None:
            return out
        s = m.start()
        c = text[s]
        if c == "'":
            kind, end = "literal", _skip_quoted(text, s, "'")
        elif c == '"':
            kind, end = "identifier", _skip_quoted(text, s, '"')
        elif c == "-" or c == "/":
            kind, end = "comment", _skip_comment(text, s)
        else:
            kind, end = "literal", _prefixed_end(text, s)
            if end is None:
                # a prefix without a delimiter: a name, and the quote that follows it
                i = s + 1
                continue
        out.append((kind, s, end))
        i = end


def prelex(text):
    """Returns (rewritten text, bind names in order of occurrence)."""
    out = []
    binds = []
    prev = ""  # last significant token, lower-cased
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        j = _prefixed_end(text, i) if c in "qQnN" else None
        if j is not None or c in "'\"":
            if j is None:
                j = _skip_quoted(text, i, c)
            out.append(text[i:j])
            prev = "lit"
            i = j
            continue
        if c in "-/" and (text.startswith("--", i) or text.startswith("/*", i)):
            j = _skip_comment(text, i)
            out.append(" ")
            i = j
            continue
        if c == ":" and i + 1 < n and text[i + 1] not in ":=" and prev != ":":
            m = _BIND.match(text, i + 1)
            if m:
                binds.append(m.group(0).upper())
                out.append(":TXB%d" % (len(binds) - 1))
                prev = "bind"
                i = m.end()
                continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            m = _NUMBER.match(text, i)
            j = m.end()
            if j < n and text[j] in "dDfF" and not (j + 1 < n and (text[j + 1].isalnum()
                                                                  or text[j + 1] in "_$#")):
                out.append("%s(%s)" % ("TX_BD" if text[j] in "dD" else "TX_BF", m.group(0)))
                j += 1
            else:
                out.append(m.group(0))
            prev = "num"
            i = j
            continue
        if _WORD_START.match(c):
            m = _WORD.match(text, i)
            w = m.group(0)
            lw = w.lower()
            if lw == "unique" and prev in ("(", "select"):
                w = "DISTINCT"
            out.append(w)
            prev = lw
            i = m.end()
            continue
        out.append(c)
        if not c.isspace():
            prev = c
        i += 1
    return "".join(out), binds


def first_word(text):
    i = 0
    n = len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        j = _skip_comment(text, i)
        if j != i:
            i = j
            continue
        break
    m = _WORD.match(text, i)
    return m.group(0).lower() if m else ""


def split_top(text, sep=";"):
    """Splits text at ``sep`` outside literals, identifiers, comments and parentheses."""
    parts = []
    depth = 0
    start = 0
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        j = skip(text, i)
        if j != i:
            i = j
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
        i += 1
    parts.append(text[start:])
    return parts


_BLOCK = re.compile(r"^\s*begin\b(?P<body>.*)\bend\s*;?\s*$", re.IGNORECASE | re.DOTALL)


def split_block(text):
    """The statements of a ``begin ... end;`` block, stripped, empty ones left out.
    Raises LexError for a block of another shape."""
    m = _BLOCK.match(text)
    if not m:
        raise LexError("procedural block of this form")
    return [s.strip() for s in split_top(m.group("body")) if s.strip()]
