// Help texts of the public methods of `_Number`, which every numeric column proxy
// inherits (set by vk::set_docs once the methods exist).
#pragma once

#include "vek.hpp"

namespace number_doc {

// A macro rather than a constant, because the compiler joins only adjacent string literals: each
// text below splices it in between its own pieces. It ends with a blank line, so whatever follows,
// here a "Returns" heading, starts a new section.
#define VEK_SKIPNA_DOC                                                                    \
  "Parameters\n"                                                                          \
  "----------\n"                                                                          \
  "skipna : bool, True (default)\n"                                                       \
  "    True leaves missing values (NULL, NaN of BINARY_DOUBLE) out; False makes the\n"     \
  "    result NaN when any value is missing.\n\n"

inline constexpr const char* mean = "The mean of the column's values, computed by the server (avg).\n\n" VEK_SKIPNA_DOC
                                    "Returns\n-------\nfloat\n";

// Worked example: 1, 2, 3, 4 have squared deviations that add up to 5; divided by n - 1 = 3 and
// rooted, that gives about 1.291. The constant's name differs from the method's: `set` attaches
// this text to `std`.
inline constexpr const char* stdev = "The sample standard deviation (divisor n - 1), computed by the server (stddev).\n\n"
                                   "The deviation of a single value is 0 (the server's), where pandas gives NaN; of no\n"
                                   "value NaN.\n\n" VEK_SKIPNA_DOC "Returns\n-------\nfloat\n";

inline constexpr const char* sum = "The sum of the column's values, computed by the server.\n\n"
                                   "A NUMBER column is summed exactly in decimal (0.1 + 0.2 is 0.3, where pandas' floats\n"
                                   "give 0.30000000000000004). The sum of no value is NaN (the server's sum of no value\n"
                                   "is NULL), where pandas gives 0.\n\n" VEK_SKIPNA_DOC "Returns\n-------\nint or float\n";

// Worked example: for 1, 2, 3, 10 the middle values are 2 and 3, and the result is 2.5; for 1, 2,
// 3 the single middle value 2 is the result.
inline constexpr const char* median =
    "The median of the column's values.\n\n"
    "The server ranks the values and returns the one or two in the middle; the client\n"
    "interpolates between them.\n\n" VEK_SKIPNA_DOC "Returns\n-------\nfloat (NaN when there is no value)\n";

// The example traced: 1, 2, 3, 10 have mean 4 and deviations -3, -2, -1, 6, so m2 = 50 / 4 = 12.5,
// m3 = 180 / 4 = 45, and 45 / 12.5 ** 1.5 is about 1.0182.
inline constexpr const char* skew =
    "The skewness of the column's values: the population measure m3 / m2 ** 1.5.\n\n"
    "Unlike pandas, which corrects for the sample size (the adjusted Fisher-Pearson\n"
    "coefficient), this is the moment coefficient of the values themselves: for 1, 2, 3, 10 it\n"
    "is about 1.0182, where pandas gives about 1.7636. All values equal (a single value too)\n"
    "give 0. The server computes the count, mean and deviation, then the sum of the cubed\n"
    "deviations in units of the deviation, so that no power leaves the range of a double\n"
    "(four queries).\n\n"
    VEK_SKIPNA_DOC "Returns\n-------\nfloat (NaN when there is no value)\n";

// The example traced: 1, 2, 3, 4 have mean 2.5, so m2 = 5 / 4 = 1.25, m4 = 10.25 / 4 = 2.5625, and
// 2.5625 / 1.5625 - 3 = -1.36.
inline constexpr const char* kurtosis =
    "The excess kurtosis of the column's values: the population measure m4 / m2 ** 2 - 3.\n\n"
    "Unlike pandas, which corrects for the sample size, this is the moment coefficient of\n"
    "the values themselves: for 1, 2, 3, 4 it is -1.36, where pandas gives -1.2. All values\n"
    "equal (a single value too) give 0. The server computes the count, mean and deviation,\n"
    "then the sum of the fourth powers of the deviations in units of the deviation, so that\n"
    "no power leaves the range of a double (four queries).\n\n" VEK_SKIPNA_DOC
    "Returns\n-------\nfloat (NaN when there is no value)\n";

// Spells out its own `skipna` entry, since a macro is not expanded inside a raw string and the
// shared wording describes one result, not a running one. Worked example: 3, 1, 2 give 1, 3, 6
// ascending and 3, 5, 6 descending. With `skipna` False and missing values first, every sum is
// NaN.
inline constexpr const char* cumsum = R"(The running sum of the column in the order of its own values.

Unlike pandas, which adds the values up in the order of the rows, the running sum is
taken over the column sorted by its values (ascending by default, missing values last):
the result comes in that order, each row holding the sum of its value and all values
before it. Sends nothing; the server computes a window sum when the result runs.

Parameters
----------
ascending : bool, True (default)
    True sums in ascending order of the values, False in descending order.
na_position : str, "last" (default)
    "first" or "last": where missing values go in that order.
skipna : bool, True (default)
    True: a missing value gives a missing sum on its row and is left out of the later
    sums; False: a missing value makes its sum and every later one NaN.

Returns
-------
A proxy of the same class.
)";

// The keys are the Python method names, so renaming a method means changing its key here too. The
// texts have static storage, so their pointers stay valid for the whole run.
inline void set(pybind11::handle cls) {
  vk::set_docs(cls, {{"mean", mean},
                     {"std", stdev},
                     {"sum", sum},
                     {"median", median},
                     {"skew", skew},
                     {"kurtosis", kurtosis},
                     {"cumsum", cumsum}});
}

#undef VEK_SKIPNA_DOC

}  // namespace number_doc
