// Help texts of `Bytes` (set by vk::set_docs once the methods exist).
#pragma once

#include "vek.hpp"

namespace bytes_doc {

// Goes to the vk::Class constructor, not through set. With `other` given, leaving out `dbtype`
// raises ValueError, since None becomes the text "none", which is no known target.
inline constexpr const char* cls = R"(A proxy of one column of binary values (RAW or BLOB).

Bytes(other, dbtype) converts another Bytes column: dbtype "raw" (dbms_lob.substr, at
most 2000 bytes) or "blob" (to_blob); Bytes() is an empty proxy.

Parameters
----------
other : Bytes, optional
    The column to convert.
dbtype : str
    "raw" or "blob" (either case), with `other`.
)";

inline constexpr const char* init = R"(An empty proxy, or the Bytes column `other` converted to `dbtype` ("raw" or "blob").

Sends nothing.
)";

inline constexpr const char* len = R"(The length in bytes of each value, as a numeric column named like this one.

Sends nothing (utl_raw.length of RAW, dbms_lob.getlength of BLOB values).

Returns
-------
vek.core.float.Float
)";

// A BLOB value that already arrives as bytes is kept as it is; only other non-NULL values are
// read.
inline constexpr const char* pull = R"(Fetches the column's values as bytes (the content of each BLOB is read).

Returns
-------
list of bytes (None for NULL)
)";

// Runs at the end of the module's set-up, after the three methods are defined.
inline void set(pybind11::handle c) {
  vk::set_docs(c, {{"__init__", init}, {"len", len}, {"pull", pull}});
}

}  // namespace bytes_doc
