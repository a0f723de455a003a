// Help texts of the public functions of vek.core.methods (set by vk::set_docs once the
// functions are Python functions).
#pragma once

#include "vek.hpp"

namespace methods_doc {

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// that pair must not occur inside the text; the reverse order, as in the wallet sentence, is
// harmless. Line breaks and indentation reach Python's help exactly as typed, and the text starts
// right after the opening parenthesis so that the docstring has no blank first line. The keyword
// inline lets several source files include this header and share one constant.
inline constexpr const char* connect = R"(Opens the database connection of this process.

There is one connection per process: an AutoML session, then a live connection of the
process, are ended (with clean-up) before the new one is opened. A login takes one of
three forms: host, port and sid or service_name (a connect descriptor is built from
them); a data source name `dsn` (handed to the driver unchanged; for a wallet login it
names the wallet's entry and user and password are both ""); or a full connect string,
the keyword `conn_str`, which overrides every argument but encoding, nencoding and
automl.

Parameters
----------
user, password : str
    The login. Both must be str unless `conn_str` is given.
host, port, sid, service_name : str (port: int or str), optional
    The parts of the connect descriptor; give sid or service_name, not both.
dsn : str, optional
    A data source name; give it or host, port and sid/service_name, not both.
encoding, nencoding : str, "UTF-8" (default)
    The driver's encodings of ordinary and national character data.
automl : None (default), bool or str
    True: AutoML over the pooled form of the descriptor built from host, port and
    sid/service_name (the login's AutoML session pool is opened at once); a str: the
    data source name of the connection pool AutoML is to use. A false value: no AutoML.
**kwargs
    Only `conn_str` (in any letter case): the full connect string. Any other keyword
    is refused with TypeError.

Returns
-------
None. The connection is registered for this process; the current schema is read,
the server is probed for embedded execution, and the session's temporary objects are
dropped at disconnect and at the interpreter's exit.
)";

// Other texts lean on this one: set_connection describes its reset as what disconnect() does, and
// push names it as the latest moment a temporary table is dropped. A change to the clean-up
// described here has to be carried into both.
inline constexpr const char* disconnect = R"(Ends this process's database session.

The session's temporary tables, views and models are dropped on the server (one call
for the whole session) and the connection is forgotten by the package (not closed).
An AutoML session of the connection is ended as well.

Parameters
----------
cleanup : bool, True (default)
    True also deletes the names under which the main module holds the package's
    proxies, and forgets the server session's identifier.

Returns
-------
None.
)";

// The two modes answer different questions. The default asks the server, while check_automl looks
// only at state inside the process, so a True from that mode does not show that the server can be
// reached. Only the value True itself selects it; another truthy value such as 1 does not.
inline constexpr const char* isconnected = R"(Indicates whether an active database connection exists; with check_automl, whether
the connection is AutoML-enabled.

Parameters
----------
check_automl : bool, False (default)
    False: whether this process's connection answers a ping of the server (a failed
    ping warns and gives False). True (exactly True; main thread only): whether the
    AutoML package is loaded and its session pool registered; nothing is sent.

Returns
-------
bool
)";

// The set-up steps in parentheses repeat those under Returns in the connect text, so keep the two
// in step. Since the earlier connection is handed back still open, whoever calls this decides what
// becomes of it.
inline constexpr const char* set_connection = R"(Adopts a driver connection opened elsewhere as this process's connection.

The adopted connection is set up as `connect` sets up its own (current schema,
embedded-execution probe, clean-up of temporaries at the interpreter's exit).

Parameters
----------
conn : cx_Tarvex.Connection or None
    The connection to adopt; None leaves this process without a connection.
reset : bool, False (default)
    True first ends the current session with clean-up, as disconnect() does (main
    thread only).

Returns
-------
cx_Tarvex.Connection or None
    The connection registered before the call, which stays open.
)";

// Leaving the argument out and passing None mean different things: None is registered and replaces
// the pool, while no argument only reads the current one. That is why the parameter is marked
// optional without naming None as its default.
inline constexpr const char* session_pool = R"(Registers, or returns, the driver session pool of the process.

The pool serves threads other than the main one, and temporary-object references whose
process has no live connection.

Parameters
----------
ssp : cx_Tarvex.SessionPool or None, optional
    A pool (or None) to register; the call then returns None. Without an argument (or
    with anything else) nothing is registered.

Returns
-------
cx_Tarvex.SessionPool or None
    The registered pool, when `ssp` registers nothing.
)";

// The pool mentioned here is the one registered through session_pool, which makes that call a
// precondition for threads that find no live connection. Double quotes need no escaping in a raw
// literal, so the error message stands as the user sees it.
inline constexpr const char* cursor = R"(A new cursor of the database driver on this process's connection.

The connection is checked first (a ping unless the driver knows it is healthy). A
thread other than the main one that finds no live connection takes a session of the
process's pool; the main thread raises ValueError "No connection in main". The caller
closes the cursor.

Returns
-------
cx_Tarvex.Cursor
)";

// The message quoted here is shorter than the one in the cursor text, so the two errors can be
// told apart by their wording. The call matters for statements run through cursors; create, for
// instance, is described as committing its own rows.
inline constexpr const char* commit = R"(Commits the work done through this process's cursors.

Sends "commit", unless the connection commits every statement by itself (autocommit),
in which case nothing is sent. Raises ValueError "No connection" when the process has
no connection.

Returns
-------
None.
)";

// The result has three values, and both False and None are falsy: a caller who must tell a server
// without embedded execution from a missing connection has to compare with None. As the answer is
// kept per connection, a change on the server shows only after the connection changes.
inline constexpr const char* check_embed = R"(Indicates whether embedded execution is set up in the connected database; None when
not connected.

The server is asked once per connection (a query of its embedded-execution
procedures; in the managed cloud mode nothing is asked) and the answer is kept until
the connection changes.

Returns
-------
True, False or None
)";

// Only non-empty values count towards the one that is required: table="" with a query is accepted
// as a query, while table="A" with view="B" raises ValueError. The return type follows regex_match
// and not the number of matches, so a pattern that fits a single table still gives a dictionary.
inline constexpr const char* sync = R"(A frame proxy over an existing table, view or query of the database.

Give exactly one of the keywords table, view and query (any letter case) a non-empty
value. The server describes the object (a query with no rows) to learn its columns; no
data is read.

Parameters
----------
schema : str, optional
    The owner of the table or view, as the catalogue spells it; None (default) the
    current schema. Not used for a query.
regex_match : bool, False (default)
    True: the table or view name is a regular expression of the server (REGEXP_LIKE)
    and the result is a dictionary of every matching table or view (names beginning
    QEN$, ZEQ$ or DM$ are left out). Ignored for a query.
**kwargs
    table=name, view=name or query=text: a table or view name (case-sensitive, as
    stored), or one SELECT statement (only a query is run to describe it).

Returns
-------
vek.DataFrame, or a dict of name -> vek.DataFrame with regex_match.

Raises
------
ValueError when not exactly one of table, view and query is given, or query is not one
SELECT statement; TypeError for another keyword; an error that names the table or view
when it does not exist.
)";

// This is the reference text for column types and filling; push points here and does not repeat
// the rules in full. Because types are decided from a random sample, dbtypes is the way to fix
// them whatever rows are drawn.
inline constexpr const char* create = R"(Creates a named table from local data and returns a proxy over it.

The table stays in the database until it is dropped (vek.drop). The column types are
decided from the data (a random sample of at most 20 rows, or the dtypes of a pandas
frame without rows) unless given in `dbtypes`; the rows are inserted in batches and
committed. If filling the table fails, the table made for it is dropped again.

Parameters
----------
x : pandas.DataFrame, numpy.ndarray (one or two dimensions), or a list
    The data: a list of rows (lists or tuples of one length) or a list of single
    values. A pandas frame's column labels name the columns; other input gets the
    names COL1, COL2, ...
table : str
    The name of the new table (case-sensitive, as written).
qzrnumber : bool, True (default)
    The type of numeric columns: True NUMBER (exact decimal, 38 digits; it holds no NaN,
    infinity or -0.0: NaN is stored as NULL, -0.0 as 0, an infinity is refused), False
    BINARY_DOUBLE (IEEE double precision; NaN, infinities and -0.0 kept).
dbtypes : dict or list of str, optional
    SQL types by column label (a dict; the columns it leaves out get the default type)
    or in column order (a list), placed unchanged in the CREATE TABLE statement.
append : bool, False (default)
    True adds the rows to the existing table `table` (its own column types apply;
    `qzrnumber` and `dbtypes` are ignored).

Returns
-------
vek.DataFrame (two-dimensional input) or a column proxy (one-dimensional input).
)";

// The parameters are those of create without table and append, since the name is generated and the
// table is always new. The NUMBER and BINARY_DOUBLE rules are repeated in short form, so a change
// to them in create belongs here too.
inline constexpr const char* push = R"(Copies local data into a new temporary table and returns a proxy over it.

The table has a generated name. It is dropped when the last proxy (or saved result)
that needs it goes away, and at the latest when the session ends (vek.disconnect() or
the interpreter's exit). Types and filling are those of vek.create.

Parameters
----------
x : pandas.DataFrame, numpy.ndarray (one or two dimensions), or a list
    The data, as for vek.create; a proxy of the package is refused (TypeError).
qzrnumber : bool, True (default)
    The type of numeric columns, as for vek.create: True NUMBER (NaN stored as NULL,
    -0.0 as 0, an infinity refused), False BINARY_DOUBLE (NaN, infinities, -0.0 kept).
dbtypes : dict or list of str, optional
    SQL types by column label or in column order, as for vek.create.

Returns
-------
vek.DataFrame (two-dimensional input) or a column proxy (one-dimensional input).
)";

// Case matters differently among the three names: "Sales" and "sales" are two tables or two views,
// but the same model.
inline constexpr const char* drop = R"(Drops a table, a view and an in-database model of the current schema.

Any of the three may be given in one call; they are dropped in that order, each by
its own statement. Proxies that read a dropped object fail when they next run.

Parameters
----------
table : str, optional
    The name of a table (case-sensitive, as written).
view : str, optional
    The name of a view (case-sensitive, as written).
model : str, optional
    The name of a mining model (case-insensitive), dropped by
    DBMS_DATA_MINING.DROP_MODEL; ValueError when no such model exists or the name is
    reserved (QEN$DM...).

Returns
-------
None.
)";

// Outside the notebook case, these are the names that disconnect deletes when its cleanup argument
// is True.
inline constexpr const char* dir = R"(The names under which the main module holds proxies of the package.

Nothing is sent to the server. In a notebook that gives the main module a name space
of user code (`_zcUserQueryNameSpace`), the names of that name space are listed.

Returns
-------
list of str
)";

// grant and revoke: one text, the direction named.
#define VEK_GRANT_DOC(FIRST, NOT_SENT, TO, VERB, DONE)                                       \
  FIRST " Requires the ZEQADMIN database role.\n\n"                                         \
  NOT_SENT ": a warning says so.\n\n"                                                        \
  "Parameters\n"                                                                             \
  "----------\n"                                                                             \
  "name : str\n"                                                                             \
  "    The name of the script or datastore (non-empty).\n"                                   \
  "typ : str, \"datastore\" (default)\n"                                                     \
  "    \"zeqscript\" for a script of the script repository, \"datastore\" for a datastore.\n" \
  "user : str, optional\n"                                                                   \
  "    The user to " TO "; None or \"\" " VERB " PUBLIC.\n\n"                                  \
  "Returns\n"                                                                                \
  "-------\n"                                                                                \
  "None. The " DONE " is committed.\n"

// The macro joins adjacent string literals, so each argument must itself be a literal, with its
// line breaks written out, unlike in the raw texts above. FIRST ends without a line break because
// the ZEQADMIN sentence continues its last line. Here TO and VERB give "The user to grant to; None
// or "" grants to PUBLIC.", and DONE gives "The grant is committed."
inline constexpr const char* grant = VEK_GRANT_DOC(
    "Grants read privilege of a script or datastore to a user, or to everyone when user is\n"
    "None.",
    "A grant that is listed already is not sent again", "grant to", "grants to", "grant");
// The same template yields "The user to revoke from; None or "" revokes from PUBLIC." The macro is
// undefined right after this use to keep it out of the files that include this header, so a
// further text built from it must come before that point.
inline constexpr const char* revoke = VEK_GRANT_DOC(
    "Revokes read privilege of a script or datastore from a user, or from everyone when user\n"
    "is None.",
    "A privilege that is not listed is not revoked", "revoke from", "revokes from", "revoke");

#undef VEK_GRANT_DOC

// Call this after the functions have been defined on the module, since it attaches texts to
// functions that already exist. Passing the module by value copies only a reference-counted
// handle, so the caller's own module is the one changed.
inline void set(pybind11::module_ m) {
  // The left side is the function's name in Python, which the compiler cannot check; the right
  // side is the constant, found in this namespace before any global function of the same name,
  // such as a system connect. A new text takes effect only once it has a pair here. The pointers
  // refer to string literals, which have static storage, so nothing needs to be kept alive or
  // freed.
  vk::set_docs(m, {{"connect", connect},
                   {"disconnect", disconnect},
                   {"isconnected", isconnected},
                   {"set_connection", set_connection},
                   {"session_pool", session_pool},
                   {"cursor", cursor},
                   {"commit", commit},
                   {"check_embed", check_embed},
                   {"sync", sync},
                   {"create", create},
                   {"push", push},
                   {"drop", drop},
                   {"dir", dir},
                   {"grant", grant},
                   {"revoke", revoke}});
}

}  // namespace methods_doc
