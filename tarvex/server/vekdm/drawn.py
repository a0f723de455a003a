"""The rows that the sampled builds of a session drew, kept for the next build that draws
the same rows of the same data.

Builds that read a seeded sample of one table (the candidates of a cross-validation fold,
each through a view of its own over the fold's table) draw the same rows.  Reading them
again is most of what such a build costs besides the fit, so the session keeps the last few
samples it read.  A sample is used again only when the data is the same as it was:

- the build reads a plain table, or a view over plain tables only (no function, no other
  view), named by ``SELECT * FROM <name>``; the view's definition is part of the key;
- every table is checked by a scan of its row headers (no column is read): the count and
  a digest of each visible row's place and the transaction that wrote it, with its file
  number (a TRUNCATE or a rewrite gives a new one) -- any insert, update or delete changes
  the digest;
- tables with row security or child tables are not kept (what the rows are depends on more
  than the table);
- the key holds the current user, and the store is the session's own (this process's).

The check runs before the rows are read: data that changes while a build reads it is kept
under the key of the data before the change, which no later build computes again."""
import collections
import re

# samples kept per session (each a few MB at most: the rows of one sample)
KEEP = 16

_kept = collections.OrderedDict()

_NAME = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$#]*)'
_PLAIN = re.compile(r"\s*select\s+\*\s+from\s+(%s(?:\s*\.\s*%s)?)\s*;?\s*" % (_NAME, _NAME),
                    re.IGNORECASE | re.DOTALL)


# a view's text as words: string literals, quoted names, plain words, anything else
_WORDS = re.compile(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|[A-Za-z_][A-Za-z0-9_$]*|\S", re.DOTALL)


def _alias_free(text):
    """A view's text with the names of its sub-queries numbered in order: views that differ
    in those names only read the same rows.  A name is numbered only when it stands nowhere
    but after a sub-query's closing parenthesis and before the period of a qualified column
    (a name that is also a column, a table or anything else stays as it is)."""
    words = _WORDS.findall(text)
    aliases = []
    for i, w in enumerate(words):
        if w.startswith('"') and i > 0 and words[i - 1] == ")" and w not in aliases:
            aliases.append(w)
    if not aliases:
        return text
    ok = dict.fromkeys(aliases, True)
    for i, w in enumerate(words):
        if w in ok and ok[w]:
            ok[w] = (i > 0 and words[i - 1] == ")") or (
                i + 1 < len(words) and words[i + 1] == "." and (i == 0 or words[i - 1] != "."))
    number = {a: "\x00%d" % k for k, a in enumerate(a for a in aliases if ok[a])}
    return " ".join(number.get(w, w) for w in words)


def _one(plpy, sql, types, args):
    rows = plpy.execute(plpy.prepare(sql, types), args)
    return rows[0] if len(rows) else None


def _relation(plpy, name):
    return _one(plpy, "SELECT c.oid::bigint AS oid, c.relkind::text AS kind FROM pg_catalog.pg_class c "
                      "WHERE c.oid = pg_catalog.to_regclass($1)", ["text"], [name])


def _tables_of_view(plpy, oid):
    """The tables that view ``oid`` reads, or None when it depends on anything else."""
    deps = plpy.execute(plpy.prepare(
        "SELECT d.refclassid = 'pg_catalog.pg_class'::regclass AS is_rel, d.refobjid::bigint AS ref, "
        "c.relkind::text AS kind FROM pg_catalog.pg_depend d "
        "JOIN pg_catalog.pg_rewrite w ON d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.objid = w.oid "
        "LEFT JOIN pg_catalog.pg_class c ON c.oid = d.refobjid "
        "WHERE w.ev_class = $1::oid", ["bigint"]), [oid])
    tables = set()
    for d in deps:
        if not d["is_rel"]:
            return None
        if d["ref"] == oid:
            continue
        if d["kind"] != "r":
            return None
        tables.add(d["ref"])
    return sorted(tables) or None


def _table_state(plpy, oid):
    """(file number, rows, digest of the rows' places and writers) of table ``oid``, or None
    when what it shows depends on more than its rows."""
    meta = _one(plpy, "SELECT c.relfilenode::bigint AS node, c.relrowsecurity AS rls, "
                      "c.relhassubclass AS children, c.oid::regclass::text AS name "
                      "FROM pg_catalog.pg_class c WHERE c.oid = $1::oid", ["bigint"], [oid])
    if meta is None or meta["rls"] or meta["children"]:
        return None
    scan = plpy.execute(
        "SELECT count(*) AS n, coalesce(bit_xor(hashtextextended(ctid::text || ' ' || xmin::text, 0)), 0) "
        "AS digest FROM ONLY %s" % meta["name"])[0]
    return (oid, meta["node"], scan["n"], scan["digest"])


def source_key(plpy, data_query):
    """A key of the data that ``data_query`` reads as it stands now, or None when it is not
    one that samples are kept for."""
    m = _PLAIN.fullmatch(str(data_query))
    if m is None:
        return None
    try:
        with plpy.subtransaction():
            rel = _relation(plpy, m.group(1))
            if rel is None:
                return None
            if rel["kind"] == "r":
                text, tables = None, [rel["oid"]]
            elif rel["kind"] == "v":
                tables = _tables_of_view(plpy, rel["oid"])
                if tables is None:
                    return None
                text = _alias_free(_one(plpy, "SELECT pg_catalog.pg_get_viewdef($1::oid) AS d", ["bigint"],
                                        [rel["oid"]])["d"])
            else:
                return None
            states = []
            for t in tables:
                s = _table_state(plpy, t)
                if s is None:
                    return None
                states.append(s)
            user = _one(plpy, "SELECT current_user::text AS u", [], [])["u"]
    except plpy.SPIError:
        return None
    return (user, text, tuple(states))


def take(key):
    """(frame, kinds) of the sample kept under ``key`` (copies), or None."""
    if key is None:
        return None
    got = _kept.get(key)
    if got is None:
        return None
    _kept.move_to_end(key)
    df, kinds = got
    return df.copy(deep=True), dict(kinds)


def keep(key, df, kinds):
    if key is None:
        return
    _kept[key] = (df.copy(deep=True), dict(kinds))
    _kept.move_to_end(key)
    while len(_kept) > KEEP:
        _kept.popitem(last=False)
