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

// True when `text` is one query and nothing else: after blanks, comments and opening
// parentheses its first word is SELECT or WITH, and no semicolon outside literals, quoted
// names and comments is followed by more than blanks and comments. "delete from T",
// "begin ... end;", "select 1 from dual; drop table T" are not queries.
bool is_query_text(const std::string& text);

}  // namespace vk
