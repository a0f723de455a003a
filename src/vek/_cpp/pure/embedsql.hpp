// Statement texts of server runs of user functions in the embedded engine: the chunk
// tables that carry pickled values, the parameter cursors, the generated package and
// function of grouped and indexed runs, the temporary script block and the table-function
// query. Pure text assembly; the callers pass names, literals and values as texts.
//
// Name placeholders: an object known only through a reference stands in a text as the pair
// "%s"."%s" (or %s.%s inside the script literal), filled later by %-formatting. Every other
// percent sign of such a text must be written doubled (`escape_percent`).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vk::embed {

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------- quoting

// `s` as a double-quoted identifier: each double quote inside is doubled.
std::string quoted_ident(const std::string& s);
// Every "%" doubled, so that a %-format gives the text back unchanged.
std::string escape_percent(const std::string& s);
// Two lowercase hexadecimal digits per byte.
std::string hex_lower(const char* data, std::size_t n);

// ---------------------------------------------------------------- select lists

// "x1 y1, x2 y2, ...": pairs stop at the shorter list.
std::string paste(const Texts& x, const Texts& y);
// "x1 as \"y1\", x2 as \"y2\", ...": each name in double quotes (inner quotes doubled).
std::string paste_cursor(const Texts& x, const Texts& y);

// ---------------------------------------------------------------- chunk tables

// The read query of a stored single value: name, total, chunk, value of every row.
std::string object_query();
// The read query of a stored list or dictionary: pos1, name1, pos2, name2, total, chunk,
// value. Without stored positions every distinct name is one element, ranked by its
// text (or its number when `is_num`).
std::string list_query(bool is_pos, bool is_num);
// DDL of a parameter table.
std::string param_table_ddl(const std::string& table);
// One chunk row of a parameter table; `name_literal` is an SQL string literal.
std::string chunk_insert(const std::string& table, const std::string& pos,
                         const std::string& name_literal, std::size_t total, std::size_t chunk,
                         const char* data, std::size_t n);
// Copy of a stored value's chunk rows (`query` selects them) into a parameter table,
// under the aliases `a` and `b`.
std::string copy_object(const std::string& table, const std::string& pos,
                        const std::string& name_literal, const std::string& a,
                        const std::string& b, const std::string& query);
// Copy of a stored list's rows into a parameter table: their pos1/name1 become pos2/name2.
std::string copy_list(const std::string& table, const std::string& pos,
                      const std::string& name_literal, const std::string& query);

// ---------------------------------------------------------------- scripts, packages

// The block that stores a temporary script (both arguments are SQL string literals).
std::string script_block(const std::string& name_literal, const std::string& code_literal);
// One record field: the double-quoted name (inner quotes doubled), the type and its suffix.
std::string record_field(const std::string& name, const std::string& field_type,
                         const std::string& suffix);
// The length suffix of a record field of the column type `type`: "(<size>)" for VARCHAR2,
// CHAR and RAW, else empty.
std::string length_suffix(const std::string& type, long long display_size);
bool has_length(const std::string& type);
std::string group_package(const std::string& pkg, const std::string& fields);
// `order` empty: the input is clustered by the group columns, else ordered by `order`.
std::string group_function(const std::string& fun, const std::string& pkg,
                           const std::string& group, const std::string& order);
std::string index_package(const std::string& pkg, const std::string& field);
std::string index_function(const std::string& fun, const std::string& pkg,
                           const std::string& group);

// ---------------------------------------------------------------- the run's query

// The parameter cursor of literal values over `from` (sys.dual or pushed tables).
std::string scalar_cursor(const std::string& select_list, const std::string& from);
// The from-clause item of the pushed table of argument `i`: "%s"."%s" t<i>.
std::string pushed_item(std::size_t i);
// The parameter cursor over a parameter table.
std::string param_table_cursor();
// The output-shape literal: one dummy value per double-quoted column name.
std::string output_shape(const Texts& dummies, const Texts& quoted_names);
// The optimizer hint: `all` (parallel true), else the degree as decimal text, or no
// parallelism when the degree is empty.
std::string parallel_hint(bool all, const std::string& degree);
// Input cursors: of an index run over `times` ids, and over the input view.
std::string index_input_cursor(const std::string& hint, const std::string& times);
std::string input_cursor(const std::string& hint, const std::string& select_list);
// The table-function query.
std::string table_query(const std::string& fun, const std::string& inp, const std::string& par,
                        const std::string& out, const std::string& grp, const std::string& rows,
                        const std::string& script_literal);
// The select that fills a result table; a row run renumbers the names.
std::string result_select(bool row_run, const std::string& table_query);
std::string create_table_as(const std::string& table, const std::string& query);

}  // namespace vk::embed
