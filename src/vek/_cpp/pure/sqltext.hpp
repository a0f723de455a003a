// Text pieces of the session layer that need no interpreter.
#pragma once
#include <string>

namespace vk {

// The connect descriptor of a host, a port and a service name (`is_service`) or a SID,
// in its pooled form when `pooled`.
std::string connect_descriptor(const std::string& host, const std::string& port,
                               const std::string& service, bool is_service, bool pooled);

// True when `text` is a column type and nothing else: words (letters, digits, `_`, `$`,
// `#`, joined by dots) separated by blanks, each word optionally followed at once by a
// parenthesised size of one or two integers ("*" for an open precision, a negative
// scale) and an optional BYTE or CHAR unit. "VARCHAR2(20 CHAR)", "NUMBER(10, 2)",
// "TIMESTAMP(6) WITH TIME ZONE" pass; quotes, commas outside the size, operators,
// comments and expressions do not.
bool is_type_expression(const std::string& text);

}  // namespace vk
