"""First pass over a Tarvex statement, before it is parsed.

It walks the text token by token (string literals, quoted identifiers and comments are kept
whole) and rewrites the few lexical forms that the parser does not take:

- bind variables ``:1``, ``:name`` become placeholders ``:TXB<n>`` (n counts occurrences);
  the bind names are returned in order of occurrence, upper-cased;
- binary floating-point literals ``0D``, ``1.5d``, ``2F`` become ``TX_BD(0)`` / ``TX_BF(2)``;
- ``unique`` directly after an opening parenthesis or after ``select`` means ``DISTINCT``.

It also splits procedural blocks into their statements (``split_block``).
"""

import re

_WORD_START = re.compile(r"[A-Za-z_]")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_$#]*")
_NUMBER = re.compile(r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_BIND = re.compile(r"[A-Za-z0-9_$#]+")


class LexError(ValueError):
    pass


def _skip_quoted(text, i, quote):
    """Index just past the literal/identifier that starts at i."""
    n = len(text)
    j = i + 1
    while j < n:
        if text[j] == quote:
            if quote == "'" and j + 1 < n and text[j + 1] == "'":
                j += 2
                continue
            return j + 1
        j += 1
    raise LexError("unterminated %s" % ("string literal" if quote == "'" else "quoted identifier"))


def _skip_comment(text, i):
    if text.startswith("--", i):
        j = text.find("\n", i)
        return len(text) if j < 0 else j + 1
    if text.startswith("/*", i):
        j = text.find("*/", i + 2)
        if j < 0:
            raise LexError("unterminated comment")
        return j + 2
    return i


def prelex(text):
    """Returns (rewritten text, bind names in order of occurrence)."""
    out = []
    binds = []
    prev = ""  # last significant token, lower-cased
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "'\"":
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
        if c in "'\"":
            i = _skip_quoted(text, i, c)
            continue
        if c in "-/":
            j = _skip_comment(text, i)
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
