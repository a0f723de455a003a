// Help texts of `Boolean` (set by vk::set_docs once the methods exist).
#pragma once

#include "vek.hpp"

namespace boolean_doc {

// Passed separately from the method texts: set does not list it. For values 7, 3 and NULL, df["A"]
// > 5 holds 1, 0 and NULL, so df[c] keeps the 7, df[~c] keeps the 3, and neither keeps the NULL
// row.
inline constexpr const char* cls = R"(A proxy of one column of truth values: a row condition.

Comparisons of column proxies (df["A"] > 5, s == "x") and isnull() make Boolean columns;
a frame or column indexed by one keeps the rows where it is true (df[cond]). Each row
holds 1 (true), 0 (false) or NULL (unknown: the comparison met a NULL). As in SQL, a
filter keeps only the true rows, so the unknown rows fall out of both df[c] and df[~c]
(pandas gives False for such a comparison, so ~ would keep them).
)";

inline constexpr const char* pull = R"(Fetches the column's values: True, False, or None for unknown (NULL).

Returns
-------
list
)";

// & and |: one text, the operator named.
#define VEK_CONNECTIVE_DOC(WHAT, OP, DECIDED)                                              \
  WHAT ": self " OP " other (sends nothing).\n\n"                                          \
  "Where either side is unknown (NULL) the result is unknown, also where the other side\n" \
  "alone would decide it (" DECIDED " is unknown).\n\n"                                     \
  "Parameters\n"                                                                           \
  "----------\n"                                                                           \
  "other : Boolean\n"                                                                      \
  "    A condition over the same data (TypeError for anything else).\n\n"                  \
  "Returns\n"                                                                              \
  "-------\n"                                                                              \
  "Boolean\n"

// The macro joins adjacent string literals, so its arguments must be literals, not variables. The
// trailing underscore is needed because `and` and `or` are operator tokens in C++.
inline constexpr const char* and_ = VEK_CONNECTIVE_DOC("Both conditions", "&", "False & unknown");
// Plain SQL takes TRUE OR NULL as true, so this text must state the stricter rule.
inline constexpr const char* or_ = VEK_CONNECTIVE_DOC("Either condition", "|", "True | unknown");

inline constexpr const char* invert = R"(The negated condition: ~self (sends nothing).

True becomes false and false true; unknown (NULL) stays unknown, so a filter by ~c
drops the rows where c is unknown, as a filter by c does.

Returns
-------
Boolean
)";

// SQL's SUM skips NULL: rows 0, NULL, 1 add up to 1, which gives True.
inline constexpr const char* any = R"(Whether the condition is true on at least one row (the server sums the rows' values).

Returns
-------
bool
)";

// Rows 1, 1, NULL sum to 2 but count as 3, hence False. SUM over no rows is NULL rather than 0, so
// the empty case is spelled out.
inline constexpr const char* all = R"(Whether the condition is true on every row.

The server sums the rows' values and counts the rows; a row that is false or unknown
(NULL) makes the result False (pandas leaves an unknown row out), and no row at all
makes it True.

Returns
-------
bool
)";

// Call this after the methods are defined on `c`; each key must match a method's Python name
// exactly.
inline void set(pybind11::handle c) {
  vk::set_docs(c, {{"pull", pull}, {"__and__", and_}, {"__or__", or_}, {"__invert__", invert}, {"any", any}, {"all", all}});
}

#undef VEK_CONNECTIVE_DOC

}  // namespace boolean_doc
