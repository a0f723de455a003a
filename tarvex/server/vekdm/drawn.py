"""The rows that the sampled builds of a session drew, kept for the next build that draws
the same rows of the same data.

Builds that read a seeded sample of one table (the candidates of a cross-validation fold,
each through a view of its own over the fold's table) draw the same rows.  Reading them
again is most of what such a build costs besides the fit, so the session keeps the last few
samples it read.  A sample is used again only when the data is the same as it was:

- the build reads a plain table, or a view over plain tables only (no other view, no
  function of a user, and none of the server's but immutable ones: a view that calls now(),
  random() or current_setting(), names the current user or date, or converts a value
  through a text form that a setting decides, reads other rows at each read), named by
  ``SELECT * FROM <name>``; the view's definition is part of the key;
- the columns of each table and of the view (their numbers, names, types and collations)
  are part of the key: a column dropped, added or renamed changes what is read without
  changing a row; a table with a column of an enumerated type (whose labels can be renamed
  in place) is not kept;
- the settings that decide how values read as text (time zone, date and interval styles)
  are part of the key;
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


# A stored rule tree (pg_node_tree) as tokens: parentheses and braces alone, any other run
# of characters up to white space or one of them, a backslash taking the next character in
_TOKEN = re.compile(r"[(){}]|(?:\\.|[^\s(){}\\])+", re.DOTALL)
# fields that hold a function, or an operator (its function decides), of the server
_FUNCTION_FIELDS = frozenset(("funcid", "opfuncid", "aggfnoid", "winfnoid", "tsmhandler",
                              "hashfuncid", "negfuncid"))
_OPERATOR_FIELDS = frozenset(("opno", "opnos", "eqop", "sortop"))
# nodes whose value is not a function of the row alone: CURRENT_USER, CURRENT_DATE and the
# like, nextval, WHERE CURRENT OF
_UNFIXED = frozenset(("SQLVALUEFUNCTION", "NEXTVALEXPR", "CURRENTOFEXPR"))
# the field that holds an expression node's result type
_RESULT_TYPE = {"VAR": "vartype", "CONST": "consttype", "PARAM": "paramtype",
                "FUNCEXPR": "funcresulttype", "OPEXPR": "opresulttype",
                "DISTINCTEXPR": "opresulttype", "NULLIFEXPR": "opresulttype",
                "RELABELTYPE": "resulttype", "COERCEVIAIO": "resulttype",
                "ARRAYCOERCEEXPR": "resulttype", "CONVERTROWTYPEEXPR": "resulttype",
                "COERCETODOMAIN": "resulttype", "FIELDSELECT": "resulttype",
                "CASEEXPR": "casetype", "COALESCEEXPR": "coalescetype",
                "MINMAXEXPR": "minmaxtype", "AGGREF": "aggtype", "WINDOWFUNC": "wintype",
                "SUBSCRIPTINGREF": "refrestype", "ARRAYEXPR": "array_typeid",
                "ROWEXPR": "row_typeid"}


def _rule_nodes(text):
    """The nodes of a stored rule tree, each a dict: "" its name, every field its list of
    values (tokens, nodes and lists).  Read without recursion: the trees of views over
    deeply nested queries are deep."""
    nodes = []
    top = []                # the values of the field or list being read
    stack = []
    node = None
    toks = _TOKEN.findall(text)
    i = 0
    while i < len(toks):
        t = toks[i]
        i += 1
        if t == "{":
            stack.append((node, top))
            node = {"": toks[i] if i < len(toks) else ""}
            i += 1
            top.append(node)
            nodes.append(node)
            top = []
        elif t == "(":
            stack.append((node, top))
            lst = []
            top.append(lst)
            top = lst
        elif t in ("}", ")"):
            if not stack:
                break
            node, top = stack.pop()
        elif t.startswith(":") and node is not None:
            top = node.setdefault(t[1:], [])
        else:
            top.append(t)
    return nodes


def _oids(values):
    out = []
    for v in values:
        for x in (v if isinstance(v, list) else [v]):
            if isinstance(x, str) and x.isdigit() and x != "0":
                out.append(int(x))
    return out


def _result_type(node):
    """The type of an expression node's value, or None when it is not told here."""
    while isinstance(node, dict) and node[""] == "COLLATEEXPR":
        node = (node.get("arg") or [None])[0]
    if not isinstance(node, dict):
        return None
    if node[""] in ("BOOLEXPR", "SCALARARRAYOPEXPR", "NULLTEST", "BOOLEANTEST"):
        return 16
    got = _oids(node.get(_RESULT_TYPE.get(node[""], ""), []))
    return got[0] if got else None


def _view_is_fixed(plpy, oid):
    """Whether the rows of view ``oid`` are a function of its tables' rows alone: every
    function and operator it calls is immutable, it reads no value of the session, and each
    value it converts through text is converted by immutable functions both ways."""
    functions, operators, outputs, inputs = set(), set(), set(), set()
    for r in plpy.execute(plpy.prepare(
            "SELECT w.ev_action::text AS tree FROM pg_catalog.pg_rewrite w WHERE w.ev_class = $1::oid",
            ["bigint"]), [oid]):
        for node in _rule_nodes(r["tree"]):
            name = node[""]
            if name in _UNFIXED:
                return False
            for field, values in node.items():
                if field in _FUNCTION_FIELDS:
                    functions.update(_oids(values))
                elif field in _OPERATOR_FIELDS:
                    operators.update(_oids(values))
            if name == "COERCEVIAIO":
                source = _result_type((node.get("arg") or [None])[0])
                if source is None:
                    return False
                outputs.add(source)
                inputs.update(_oids(node.get("resulttype", [])))
    if not (functions or operators or outputs):
        return True
    bad = _one(plpy,
               "WITH f(fn) AS (SELECT unnest($1::bigint[])::oid "
               "UNION ALL SELECT o.oprcode::oid FROM pg_catalog.pg_operator o WHERE o.oid = ANY($2::bigint[]::oid[]) "
               "UNION ALL SELECT t.typoutput::oid FROM pg_catalog.pg_type t WHERE t.oid = ANY($3::bigint[]::oid[]) "
               "UNION ALL SELECT t.typinput::oid FROM pg_catalog.pg_type t WHERE t.oid = ANY($4::bigint[]::oid[])) "
               "SELECT count(*) AS n FROM f LEFT JOIN pg_catalog.pg_proc p ON p.oid = f.fn "
               "WHERE p.provolatile IS DISTINCT FROM 'i'",
               ["bigint[]"] * 4, [sorted(functions), sorted(operators), sorted(outputs), sorted(inputs)])
    return bad["n"] == 0


def _columns(plpy, oids):
    """{relation: its columns as (number, name, type, modifier, collation)}, or None when one
    of them has a column of an enumerated type (itself, or the base of its domain or the
    element of its array)."""
    rows = plpy.execute(plpy.prepare(
        "SELECT a.attrelid::bigint AS rel, a.attnum::int AS num, a.attname::text AS name, "
        "a.atttypid::bigint AS type, a.atttypmod::int AS mod, a.attcollation::bigint AS coll, "
        "'e' IN (t.typtype, b.typtype, e.typtype, be.typtype) AS enum "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_type b ON b.oid = t.typbasetype "
        "LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem "
        "LEFT JOIN pg_catalog.pg_type be ON be.oid = b.typelem "
        "WHERE a.attrelid = ANY($1::bigint[]::oid[]) AND a.attnum > 0 AND NOT a.attisdropped "
        "ORDER BY a.attrelid, a.attnum", ["bigint[]"]), [list(oids)])
    out = {o: [] for o in oids}
    for r in rows:
        if r["enum"]:
            return None
        out[r["rel"]].append((r["num"], r["name"], r["type"], r["mod"], r["coll"]))
    return {o: tuple(c) for o, c in out.items()}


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
                if tables is None or not _view_is_fixed(plpy, rel["oid"]):
                    return None
                text = _alias_free(_one(plpy, "SELECT pg_catalog.pg_get_viewdef($1::oid) AS d", ["bigint"],
                                        [rel["oid"]])["d"])
            else:
                return None
            columns = _columns(plpy, sorted(set(tables) | {rel["oid"]}))
            if columns is None:
                return None
            states = []
            for t in tables:
                s = _table_state(plpy, t)
                if s is None:
                    return None
                states.append(s + (columns[t],))
            session = _one(plpy, "SELECT current_user::text AS u, current_setting('TimeZone') AS tz, "
                                 "current_setting('DateStyle') AS ds, current_setting('IntervalStyle') AS ist",
                           [], [])
    except plpy.spiexceptions.QueryCanceled:
        raise
    except plpy.SPIError:
        return None
    return ((session["u"], session["tz"], session["ds"], session["ist"]), text, columns[rel["oid"]],
            tuple(states))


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
