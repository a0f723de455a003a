"""Identifiers as the package takes them in text arguments: an unquoted name folds to upper
case, a double-quoted one is taken as written (with "" standing for one quote)."""

MAX_MODEL_NAME = 58          # a detail view is "DM$Vx" + name and must fit in 63 bytes
MAX_IDENT = 63               # bytes of a name the server keeps whole


class DMError(Exception):
    """An error of the mining package, raised to the caller with its message."""
    sqlstate = "22023"


class DependentObjects(DMError):
    """Objects of other users depend on what a drop would remove."""
    sqlstate = "2BP01"


class ModelChanged(DMError):
    """The model is not the build a statement was written for, or another session rebuilt it
    while it was read: the statement can be written again for the model as it is now."""
    sqlstate = "VKX01"


def split_ident(text, what="name"):
    """'A.B', '"a"."B"', 'b' -> list of parts, unquoted parts upper-cased."""
    if text is None:
        raise DMError("%s must not be NULL" % what)
    s = str(text).strip()
    parts, i, n = [], 0, len(s)
    if not s:
        raise DMError("%s must not be empty" % what)
    while True:
        if i < n and s[i] == '"':
            j, buf = i + 1, []
            while True:
                k = s.find('"', j)
                if k < 0:
                    raise DMError("unterminated quoted %s: %s" % (what, text))
                buf.append(s[j:k])
                if k + 1 < n and s[k + 1] == '"':
                    buf.append('"')
                    j = k + 2
                    continue
                i = k + 1
                break
            part = "".join(buf)
        else:
            k = s.find(".", i)
            k = n if k < 0 else k
            part = s[i:k].strip().upper()
            i = k
        if not part:
            raise DMError("invalid %s: %s" % (what, text))
        if len(part.encode("utf-8")) > MAX_IDENT:
            # a longer name would be cut and could meet another object
            raise DMError("identifier is too long (at most %d bytes): %s" % (MAX_IDENT, text))
        parts.append(part)
        while i < n and s[i] == " ":
            i += 1
        if i >= n:
            return parts
        if s[i] != ".":
            raise DMError("invalid %s: %s" % (what, text))
        i += 1
        while i < n and s[i] == " ":
            i += 1


def model_ref(text, owner=None):
    """(owner, name) of a model given as 'NAME' or 'OWNER.NAME', the owner also as its own
    argument; owner None: the caller."""
    parts = split_ident(text, "model name")
    o = split_ident(owner, "model owner")[0] if owner is not None else None
    if len(parts) == 2:
        if o is not None and o != parts[0]:
            raise DMError("conflicting model owner: %s" % text)
        o = parts[0]
    elif len(parts) != 1:
        raise DMError("invalid model name: %s" % text)
    return o, check_model_name(parts[-1])


def check_model_name(name):
    if "\x00" in name:
        raise DMError("invalid model name")
    if len(name.encode("utf-8")) > MAX_MODEL_NAME:
        raise DMError("model name longer than %d bytes: %s" % (MAX_MODEL_NAME, name))
    return name


def resolve_column(name, columns, what="column"):
    """The column of `columns` that `name` designates: exact, else upper case, else the one
    column that matches without regard to case."""
    if name is None:
        return None
    parts = split_ident(name, what)
    if len(parts) != 1:
        raise DMError("invalid %s name: %s" % (what, name))
    raw = str(name).strip()
    cand = parts[0]
    if raw in columns:
        return raw
    if cand in columns:
        return cand
    low = [c for c in columns if c.upper() == cand.upper()]
    if len(low) == 1:
        return low[0]
    raise DMError("%s %s is not a column of the build data" % (what, name))
