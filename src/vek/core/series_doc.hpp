// Help texts of the public methods of `_Series`, which every column proxy inherits (set by
// vk::set_docs once the methods exist).
#pragma once

#include "vek.hpp"

namespace series_doc {

// The raw literal opens right after its bracket, so the summary sentence is the first line of the
// text and no blank line comes before it. Line breaks and indentation inside the literal belong to
// the text that Python's help shows: re-indenting the source changes the help.
inline constexpr const char* pull = R"(Fetches the column's values from the server.

Returns
-------
list
    One value per row, in the query's order (None for NULL).
)";

// _Vector.dropna writes "is not null" as the condition, and adds "is not NaN" for a BINARY_DOUBLE
// column. For a proxy of one column its how values "any" and "all" give the same condition, and
// subset is not read.
inline constexpr const char* dropna = R"(The rows whose value is not missing (NULL, or NaN of a BINARY_DOUBLE column).

Sends nothing; the rows are filtered when the result runs.

Returns
-------
A proxy of the same class.
)";

// _Vector.drop_duplicates writes "select distinct" with no order by of its own, and SQL promises
// no order for that. A caller who needs one sorts the result.
inline constexpr const char* drop_duplicates = R"(The distinct values of the column (SELECT DISTINCT, done by the server).

Unlike pandas, the values come in the server's order, not in their first order.

Returns
-------
A proxy of the same class.
)";

// NaN is treated differently here than in the neighbouring texts. For the values 1.0, NaN, NULL
// this column holds 0, 0, 1, while dropna keeps just the row of 1.0, so summing isnull gives 1
// where dropna removes 2 rows.
inline constexpr const char* isnull = R"(Whether each value is NULL, as a Boolean column (1 for NULL, 0 otherwise).

A NaN of a BINARY_DOUBLE column is not NULL: it gives 0 here, where pandas' isnull gives
True (dropna, count and the statistics do take NaN for a missing value). Sends nothing.

Returns
-------
vek.core.boolean.Boolean
)";

// For the values 5, 5, 7, NaN, NULL of a BINARY_DOUBLE column, dropna True gives 2 (the values 5
// and 7) and False gives 4 (5, 7, NaN and NULL).
inline constexpr const char* nunique = R"(The number of distinct values of the column, counted by the server.

Parameters
----------
dropna : bool, True (default)
    True leaves missing values out; False counts NULL as one value of its own, and NaN
    of a BINARY_DOUBLE column as another (pandas counts the two as one).

Returns
-------
int (0 for no rows)
)";

// The defaults repeat those declared for split in vector.cpp, so a change there has to be made
// here too. The strata_cols and hash_cols arguments of that method have no place in a text for
// columns: strata raise a ValueError on a single-column proxy, and the hash key of a single column
// is the column itself.
inline constexpr const char* split = R"(Divides the column's rows into parts by ratio (see _Vector.split).

Parameters
----------
ratio : sequence of float, (0.7, 0.3) (default)
    The share of each part, each positive, summing to at most 1.
seed : int, 12345 (default)
    The seed of the hash, or of the server's random generator.
use_hash : bool, True (default)
    True buckets the rows by a hash of their value (equal values fall into the same
    part); False by a random number drawn by the server.
nvl : number or str, optional
    The value that stands for a missing value in the hash. Without it a missing value
    hashes as a value of its own: every row lands in exactly one part.

Returns
-------
list of proxies of the same class, one per ratio.
)";

// The lower limit of n_splits is enforced by _Vector.KFold with a ValueError, before a bucket is
// computed. The constant is in lower case, but the method it documents is KFold; the table in set
// makes that link.
inline constexpr const char* kfold = R"(Divides the column's rows into folds for cross-validation (see _Vector.KFold).

Parameters
----------
n_splits : int, 3 (default)
    The number of folds, at least 2.
seed : int, 12345 (default)
    The seed of the hash, or of the server's random generator.
use_hash : bool, True (default)
    True buckets the rows by a hash of their value, False by a random number.
nvl : number or str, optional
    The value that stands for a missing value in the hash. Without it a missing value
    hashes as a value of its own: every row lands in exactly one part.

Returns
-------
list of (training part, test part) pairs of proxies, fold 0 first.
)";

// The comparisons: one text, the operator named.
#define VEK_COMPARISON_DOC(OP)                                                                   \
  "The comparison column " OP " other, as a Boolean column (sends nothing).\n\n"                 \
  "The comparison is SQL's: where the column or `other` is NULL, the result is NULL\n"           \
  "(unknown), not False as in pandas. A filter keeps the rows where a condition is true, so\n"   \
  "a row with NULL falls out of both df[c] and df[~c] (~ keeps unknown unknown), and & and |\n"  \
  "give unknown when either side is unknown. BINARY_DOUBLE values compare as the server\n"      \
  "orders them: NaN is greater than every number and equal to itself (pandas: False).\n\n"      \
  "Parameters\n"                                                                                  \
  "----------\n"                                                                                  \
  "other : a value, or a column proxy over the same data\n"                                       \
  "    A number for a numeric column, a text for a text column, a date-time (datetime,\n"         \
  "    date, pandas' Timestamp, numpy's datetime64) for a date-time column, and so on (None\n"   \
  "    and NaT are NULL; a time-zone-aware date-time is refused); a column of another kind\n"    \
  "    (a number column against a text column) is refused (TypeError).\n\n"                       \
  "Returns\n"                                                                                     \
  "-------\n"                                                                                     \
  "vek.core.boolean.Boolean\n"

// This count leaves NaN out, while the count that describe reports includes it: 1.0, NaN, NULL
// gives 1 here and 2 there. The two texts differ on purpose of meaning and must not be brought
// into line.
inline constexpr const char* count = R"(The number of values that are not missing, counted by the server.

Returns
-------
int
)";

// max and min: one text, the extreme named.
#define VEK_EXTREME_DOC(WHICH)                                                          \
  "The " WHICH " value, computed by the server.\n\n"                                     \
  "Parameters\n"                                                                        \
  "----------\n"                                                                        \
  "skipna : bool, True (default)\n"                                                     \
  "    True leaves missing values out; False gives NaN (for a numeric or a date-time\n"   \
  "    column) when any value is missing.\n\n"                                          \
  "Returns\n"                                                                           \
  "-------\n"                                                                           \
  "The value (NaN when there is none).\n"

// The literals around WHICH are joined at compile time, so the constant stays valid after the
// macro is undefined below. A change to the macro changes the help of both max and min.
inline constexpr const char* max = VEK_EXTREME_DOC("greatest");
inline constexpr const char* min = VEK_EXTREME_DOC("least");

// _Vector.sort_values declares ascending and na_position without defaults; the defaults given here
// are those of the column method.
inline constexpr const char* sort_values = R"(The column's rows in the order of its values (the query's ORDER BY; sends nothing).

Large-object columns are refused.

Parameters
----------
ascending : bool, True (default)
    True ascending, False descending.
na_position : str, "last" (default)
    "first" or "last": where missing values go.

Returns
-------
A proxy of the same class.
)";

// The shape of the result depends on the data: four entries normally, two for a column without a
// value. Callers that read top or freq have to allow for their absence.
inline constexpr const char* describe = R"(A summary of the column's values, computed by the server in one query.

Unlike pandas (which describes a numeric column by its mean, deviation and quantiles),
every column, numeric or not, is described by its values: count (the values that are
not NULL: a NaN of a BINARY_DOUBLE column is counted, where pandas leaves it out),
unique (their distinct values), top (the most frequent value; among values as frequent,
the greatest) and freq (how often top occurs). For numeric statistics use
mean, std, median and the other methods of the numeric columns. Large-object columns
are refused (TypeError).

Returns
-------
pandas.Series
    Indexed count, unique, top, freq and named like the column; a column without a
    value (all NULL, or no rows) gives count and unique only, as integers (0 and 0).
)";

// Pairs each Python method name with its text. The six comparison texts have no constant of their
// own: their macro is expanded in this table, which is why the table stands before the #undef
// lines. The texts are string literals, so their pointers stay valid for the life of the process.
inline void set(pybind11::handle cls) {
  vk::set_docs(cls, {{"pull", pull},
                     {"dropna", dropna},
                     {"drop_duplicates", drop_duplicates},
                     {"isnull", isnull},
                     {"nunique", nunique},
                     {"split", split},
                     {"KFold", kfold},
                     {"__lt__", VEK_COMPARISON_DOC("<")},
                     {"__gt__", VEK_COMPARISON_DOC(">")},
                     {"__le__", VEK_COMPARISON_DOC("<=")},
                     {"__ge__", VEK_COMPARISON_DOC(">=")},
                     {"__eq__", VEK_COMPARISON_DOC("==")},
                     {"__ne__", VEK_COMPARISON_DOC("!=")},
                     {"count", count},
                     {"max", max},
                     {"min", min},
                     {"sort_values", sort_values},
                     {"describe", describe}});
}

#undef VEK_COMPARISON_DOC
#undef VEK_EXTREME_DOC

}  // namespace series_doc
