// Help texts of the public methods of `_Vector`, which every frame and column proxy
// inherits (set by vk::set_docs once the methods exist).
#pragma once

#include "vek.hpp"

namespace vector_doc {

// The raw literal opens right before the text, so the help has no blank first line. It ends at the
// first closing parenthesis directly followed by a double quote, so that pair must not occur
// inside any of these texts.
inline constexpr const char* shape = R"((rows, columns) of the proxy's data.

The row count is counted on the server (select count(1) over the proxy's query) the
first time it is asked for, and kept.
)";

// Shares the count that `shape` keeps: whichever of the two is asked first pays for the query.
inline constexpr const char* len = R"(The number of rows of the proxy's data (shape[0]), counted on the server once.
)";

// All rows travel to the client. `__push_param` relies on this when a keyword argument is itself a
// proxy: it pulls the proxy and pickles the result.
inline constexpr const char* pull = R"(Fetches the proxy's data from the server.

Runs the proxy's query and reads every row.

Returns
-------
list
    The first value of every row (column proxies return their values; a frame returns a
    pandas DataFrame).
)";

// The argument and result of head and tail.
#define VEK_ROWS_DOC                                                \
  "Parameters\n"                                                    \
  "----------\n"                                                    \
  "n : int, 5 (default)\n"                                          \
  "    The number of rows, at least 0 (ValueError below).\n\n"       \
  "Returns\n"                                                       \
  "-------\n"                                                       \
  "A proxy of the same class.\n"

// The macro's ordinary literals are joined to the raw one at compile time, so its \n are real line
// breaks. The space before the macro name matters: without it the name would be read as a literal
// suffix and not be expanded. A call with n=0 gives the condition "rownum <= 0", which no row
// meets.
inline constexpr const char* head = R"(The first n rows.

Sends nothing: the result adds the condition "rownum <= n" to the query, so the rows are
the first n the query yields in its order (a sorted proxy's order; otherwise the
server's).

)" VEK_ROWS_DOC;

// With 100 rows and n=5 the rows numbered above 95 stay, that is 96 to 100. When n exceeds the
// count, as with 3 rows and n=5, the bound is -2 and all rows stay. Unlike `head`, this needs the
// count before the query can be composed.
inline constexpr const char* tail = R"(The last n rows.

Counts the rows on the server (once, see `shape`), then keeps the rows whose row number
in the query's order lies above the count less n.

)" VEK_ROWS_DOC;

// The difference from pandas shows with four considered columns and thresh=3: a row with two
// missing values is kept here, since 2 < 3, while pandas drops it for having only two present
// values. A thresh of 1.9 is truncated to 1, and 0 keeps nothing because no count of missing
// values is below 0.
inline constexpr const char* dropna = R"(The rows without missing values.

A missing value is NULL, or NaN in a BINARY_DOUBLE column. Sends nothing; the rows are
filtered when the result runs.

Unlike pandas, `thresh` counts missing values, not present ones: a row is kept when
fewer than `thresh` of its considered values are missing (pandas keeps a row with at
least `thresh` present values). thresh=1 is how="any"; thresh equal to the number of
considered columns is how="all".

Parameters
----------
how : str, "any" (default)
    "any" drops a row with any missing considered value; any other value drops the rows
    whose considered values are all missing.
thresh : int, optional
    When given, replaces `how`: the number of missing values that drops a row
    (a fraction is truncated; 0 keeps no row).
subset : column name or list of names, optional
    The columns considered (a frame; names that are not columns are ignored). Default:
    all columns.

Returns
-------
A proxy of the same class.
)";

// For the rows (1, 5), (1, NULL) and (1, 3) with the first column as `subset`, the row kept is (1,
// 3): the first column ties, 3 sorts before 5, and NULL comes last.
inline constexpr const char* drop_duplicates = R"(The rows without duplicates.

Sends nothing; the work is done by the server when the result runs (SELECT DISTINCT, or
a grouping by the `subset` columns). Large-object (BLOB, CLOB) columns are refused.

Unlike pandas, the rows come in the server's order, not in their first order; and with
`subset`, the row kept of each group of rows that agree on the subset columns is the
least in the order of all columns (ascending, column by column, NULL last), not the
first occurrence.

Parameters
----------
subset : column name or list of names, optional
    The columns that decide duplicates (a frame only). Default: all columns.

Returns
-------
A proxy of the same class.
)";

// For a BINARY_DOUBLE column holding 1, 1, NULL and NaN, dropna=True gives 1 and dropna=False
// gives 3, where pandas would give 2.
inline constexpr const char* nunique = R"(The number of distinct values of each column, counted by the server in one query.

Parameters
----------
dropna : bool, True (default)
    True leaves missing values out (NULL, and NaN of BINARY_DOUBLE columns); False counts
    NULL as one value of its own, and NaN of a BINARY_DOUBLE column as another (pandas
    counts the two as one). No rows count 0.

Returns
-------
int for a proxy of one column, else a pandas Series by column name.
)";

// The added columns share one source, filter and grouping with this proxy, and nothing matches
// rows by key. That is why columns derived from other data cannot be added this way.
inline constexpr const char* concat = R"(The columns of this proxy followed by those of others over the same data.

Sends nothing: the columns join the select list of this proxy's query, so every other
proxy must be derived from the same data (same source, filter and grouping).

Parameters
----------
other : proxy, list of proxies or dict of name -> proxy
    The columns to add. With a dict, each key is the name of a column proxy, or the
    prefix of the column names of a frame.
auto_name : bool, False (default)
    False refuses repeated column names (ValueError); True renames a later occurrence
    by appending its position. Unnamed columns are named COL<position>.

Returns
-------
vek.DataFrame
)";

// `_optTable` calls this without a name when a run's result has a CLOB or BLOB column, so such a
// result is stored in a temporary table whose lifetime follows its proxies.
inline constexpr const char* materialize = R"(Stores the proxy's data in a new table and returns a proxy over it.

Sends CREATE TABLE ... AS SELECT over the proxy's query.

Parameters
----------
table : str, optional
    The name of a permanent table in the current schema. None (default): a temporary
    table with a generated name, dropped when the last proxy over it goes away or the
    session ends.

Returns
-------
A proxy of the same class over the new table (a proxy that reads a temporary table of
its own columns already is returned itself, with a warning).
)";

// A view stores a query and not rows, so its sources must live as long as it does. A temporary
// view can hold on to them; a permanent one would outlive them, hence the refusal.
// `request_cursors` calls this with the defaults to fix an embedded run's input, and takes the
// last reference of the returned proxy as the one its cursor names.
inline constexpr const char* create_view = R"(Creates a view of the proxy's query and returns a proxy over it.

Sends CREATE VIEW ... AS SELECT over the proxy's query.

Parameters
----------
view : str, optional
    The name of a permanent view in the current schema; refused (TypeError) for a proxy
    over temporary tables or views. None (default): a temporary view with a generated
    name, which keeps its sources' temporary objects alive and is dropped with them.
use_colname : bool, False (default)
    For a temporary view: True selects the columns under their names (a permanent view
    always does).

Returns
-------
vek.DataFrame over the view.
)";

// all=False also removes repeats within one proxy, not just those between the two: rows 1, 1
// appended with 1, 2 give 1, 2, while all=True gives four rows.
inline constexpr const char* append = R"(The rows of this proxy followed by those of another with the same columns.

Sends nothing: the result is a UNION ALL (or UNION) of the two queries.

Parameters
----------
other : proxy
    A proxy of the same class and column types (TypeError otherwise).
all : bool, True (default)
    True keeps every row of both (UNION ALL); False keeps distinct rows only (UNION;
    large-object columns are refused).

Returns
-------
A proxy of the same class.
)";

// `head` and `tail` follow this order, so sorting descending and taking head(3) gives the three
// largest values, provided missing values are placed last.
inline constexpr const char* sort_values = R"(The rows in order (the order of the query's ORDER BY).

Sends nothing. A NaN of a BINARY_DOUBLE column sorts as a missing value.

Parameters
----------
ascending : bool
    True ascending, False descending (a frame also takes a list, one per `by` column).
na_position : str
    "first" or "last": where missing values go.
by : column name or list of names, optional
    The sort key of a frame; a column proxy is sorted by its own values.

Returns
-------
A proxy of the same class.
)";

// The parameters that choose each row's bucket, shared by split and KFold.
#define VEK_BUCKET_PARAMS_DOC \
  "seed : int, 12345 (default)\n" \
  "    The seed of the hash, or of the server's random generator.\n" \
  "strata_cols : column name or list of names, optional\n" \
  "    With hashing: stratification columns, whose hash seeds the hash of each row (a\n" \
  "    frame only).\n" \
  "use_hash : bool, True (default)\n" \
  "    True buckets by hash, False by random number.\n" \
  "hash_cols : column name or list of names, optional\n" \
  "    The columns hashed. Default: the first ten columns (large objects left out).\n" \
  "nvl : number or str, optional\n" \
  "    The value that stands for a missing hash key. Without it a missing key (every\n" \
  "    hashed column NULL) hashes as a value of its own: every row lands in exactly one\n" \
  "    part.\n"

// The shared parameter text sits between two raw literals. The second one starts with a line
// break, which makes the blank line before "Returns". Since equal keys stay together, the shares
// are approximate under hashing: if all rows have the same key values, they all land in one part,
// whatever the ratios.
inline constexpr const char* split = R"(Divides the rows into parts by ratio.

Each row gets a bucket: by default a hash of its key columns (rows with the same values
in those columns fall into the same part); with use_hash=False a random number drawn by
the server. Hashing counts the rows first (one query); a proxy with a row condition is
first stored as a temporary view. The parts are composed queries.

Parameters
----------
ratio : sequence of float, (0.7, 0.3) (default)
    The share of each part, each positive, summing to at most 1.
)" VEK_BUCKET_PARAMS_DOC R"(
Returns
-------
list of vek.DataFrame (a column proxy gives proxies of its class), one per ratio.
)";

// With n_splits=3, a row whose bucket lies in range 1 is in the test part of fold 1 and in the
// training parts of folds 0 and 2. A single fold would put all rows in the test part and leave
// none for training, hence the minimum of 2.
inline constexpr const char* kfold = R"(Divides the rows into folds for cross-validation.

Each row gets a bucket, as in `split` (a hash of its key columns by default, else a
random number drawn by the server), and the bucket range is cut into n_splits ranges of
equal width: fold i's test part holds the rows of range i, its training part all others.

Parameters
----------
n_splits : int, 3 (default)
    The number of folds, at least 2.
)" VEK_BUCKET_PARAMS_DOC R"(
Returns
-------
list of (training part, test part) pairs of proxies, fold 0 first.
)";

// Because unknown counts as not true, a condition and its opposite need not cover all rows: a row
// whose value is NULL is dropped by both "x > 3" and "x <= 3".
inline constexpr const char* getitem = R"(The rows where a condition holds: proxy[condition].

Sends nothing. `key` is a Boolean proxy over the same data (a comparison of one of its
columns, say); a row is kept where it is true: rows where it is false or unknown (NULL)
are dropped.

Parameters
----------
key : vek.core.boolean.Boolean
    The row condition.

Returns
-------
A proxy of the same class.
)";

// The left-hand strings are the Python attribute names, which differ from the constants for `len`,
// `kfold` and `getitem`. A new text needs an entry here to reach its method, and `cls` must
// already have the methods when this runs. The two text macros are expanded by this point, so they
// can be undefined right after and do not leak into the including source.
inline void set(pybind11::handle cls) {
  vk::set_docs(cls, {{"shape", shape},
                     {"__len__", len},
                     {"pull", pull},
                     {"head", head},
                     {"tail", tail},
                     {"dropna", dropna},
                     {"drop_duplicates", drop_duplicates},
                     {"nunique", nunique},
                     {"concat", concat},
                     {"materialize", materialize},
                     {"create_view", create_view},
                     {"append", append},
                     {"sort_values", sort_values},
                     {"split", split},
                     {"KFold", kfold},
                     {"__getitem__", getitem}});
}

#undef VEK_BUCKET_PARAMS_DOC
#undef VEK_ROWS_DOC

}  // namespace vector_doc
