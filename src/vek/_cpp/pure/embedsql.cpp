/*
 * Concatenates the SQL and PL/SQL texts that store chunked values in parameter tables and run a
 * script through a pipelined table function. No state is kept and no statement is run here, but
 * the texts depend on each other: a package has to exist before the function that names its cursor
 * type, and the cursor texts become arguments of table_query. Apart from the quoting done by
 * quoted_ident, hex_lower and output_shape, names, literals and sub-queries go in as given, so the
 * caller must quote them.
 */
#include "embedsql.hpp"

namespace vk::embed {

namespace {

// Each use takes two values from the later %-format, so the order of these pairs in a statement is
// the order in which the values must be supplied.
const char* const kPair = "\"%s\".\"%s\"";

// A single pass: the replacement text is not scanned again, so replacing a character by its own
// double comes to an end.
std::string replace_all(const std::string& s, char what, const char* with) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == what) out += with;
    else out += c;
  }
  return out;
}

template <typename F>
std::string join_pairs(const Texts& x, const Texts& y, F item) {
  std::string out;
  const std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += item(x[i], y[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- quoting

std::string quoted_ident(const std::string& s) { return "\"" + replace_all(s, '"', "\"\"") + "\""; }

std::string escape_percent(const std::string& s) { return replace_all(s, '%', "%%"); }

std::string hex_lower(const char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The cast stops bytes from 128 up from becoming negative indexes where char is signed. Byte
    // 175 gives digits[10] and digits[15], so "af".
    const auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------- select lists

std::string paste(const Texts& x, const Texts& y) {
  return join_pairs(x, y, [](const std::string& a, const std::string& b) { return a + " " + b; });
}

std::string paste_cursor(const Texts& x, const Texts& y) {
  return join_pairs(x, y, [](const std::string& a, const std::string& b) {
    return a + " as " + quoted_ident(b);
  });
}

// ---------------------------------------------------------------- chunk tables

std::string object_query() { return std::string("select name,total, chunk, value value from ") + kPair; }

std::string list_query(bool is_pos, bool is_num) {
  std::string positions;
  if (is_pos) {
    positions = "pos1, name1, pos2, name2";
  } else {
    // dense_rank gives the chunk rows of one name the same pos1, so they stay one element. Names 9
    // and 10 rank 1 and 2 as numbers but 2 and 1 as text; to_number makes the query fail on a name
    // that is not a number. The typed nulls keep the columns of the other form.
    positions = std::string("dense_rank() over(order by ") + (is_num ? "to_number(name)" : "name") +
                ") pos1, " + " name name1, " + " to_number(NULL) " + "pos2," + " to_char(NULL) " +
                "name2 ";
  }
  return "( select " + positions + ", total, chunk, " + "value" + " value from " + kPair + " )";
}

// The column order is a contract: copy_object and copy_list insert without a column list, so their
// selects must follow it exactly. A chunk can hold at most 2000 bytes.
std::string param_table_ddl(const std::string& table) {
  return "create table " + table + " (" + " pos1  number," + " name1 varchar2(4000)," +
         " pos2  number," + " name2 varchar2(4000)," + " total number," + " chunk number," +
         " value raw(2000))";
}

// pos2 and name2 are left out of the column list and stay null. The bytes travel as two hex digits
// each, so a full 2000-byte chunk makes a 4000-digit literal.
std::string chunk_insert(const std::string& table, const std::string& pos,
                         const std::string& name_literal, std::size_t total, std::size_t chunk,
                         const char* data, std::size_t n) {
  return "insert into " + table + " (pos1, name1, total, chunk, value) values (" + pos + ", " +
         name_literal + ", " + std::to_string(total) + ", " + std::to_string(chunk) +
         ", HEXTORAW('" + hex_lower(data, n) + "'))";
}

std::string copy_object(const std::string& table, const std::string& pos,
                        const std::string& name_literal, const std::string& a,
                        const std::string& b, const std::string& query) {
  const std::string inner = "(  select " + pos + " pos1, " + name_literal + " name1, " +
                            " to_number(null) pos2, to_char(null) name2, " +
                            "total, chunk, value " + "from (" + a + "))";
  return "insert into " + table + " " + "with " + a + " as ( " + query + "), " + b + " as (" +
         inner + ") \n select * from " + b;
}

std::string copy_list(const std::string& table, const std::string& pos,
                      const std::string& name_literal, const std::string& query) {
  // Inside this select pos1 and name1 still mean the columns of `query`, not the new aliases. For
  // argument 3, an element stored with pos1 2 is written with pos1 3 and pos2 2.
  return "insert into " + table + " " + "(  select " + pos + " pos1, " + name_literal + " name1, " +
         "pos1 pos2, name1 name2, " + "total, chunk, value " + "from ( " + query + "))";
}

// ---------------------------------------------------------------- scripts, packages

std::string script_block(const std::string& name_literal, const std::string& code_literal) {
  return "begin zeqsys.zeq$QENScriptCreate( " + name_literal + "," + code_literal + ");" + " end;";
}

bool has_length(const std::string& type) {
  return type == "VARCHAR2" || type == "CHAR" || type == "RAW";
}

// VARCHAR2 with size 30 gives "(30)", NUMBER an empty text. The comparison is exact, so a
// lowercase type name gets no suffix.
std::string length_suffix(const std::string& type, long long display_size) {
  return has_length(type) ? "(" + std::to_string(display_size) + ")" : std::string();
}

std::string record_field(const std::string& name, const std::string& field_type,
                         const std::string& suffix) {
  return quoted_ident(name) + " " + field_type + suffix;
}

// The cursor is strongly typed so that group_function can partition it by column name.
std::string group_package(const std::string& pkg, const std::string& fields) {
  return "create package " + pkg + " as " + " type rec is record ( " + fields + ");" +
         " type cur is ref cursor return rec; " + " end " + pkg + ";";
}

std::string group_function(const std::string& fun, const std::string& pkg,
                           const std::string& group, const std::string& order) {
  // Hash partitioning sends the rows of one group to the same parallel server; this clause sets
  // how that server receives them.
  const std::string clause =
      order.empty() ? "cluster inp_cur by (" + group + ")" : "order inp_cur by (" + order + ")";
  return "create function " + fun + " (" + "inp_cur " + pkg + ".cur, " +
         " par_cur sys_refcursor, out_qry varchar2, " + " grp_col varchar2, exp_txt varchar2) " +
         " return sys.AnyDataSet " + "pipelined " + "parallel_enable (partition inp_cur by hash (" +
         group + ")) " + clause + " using zeqsys.zeq$GroupEvalImpl_in; ";
}

std::string index_package(const std::string& pkg, const std::string& field) {
  return "create package " + pkg + " as " + " type rec is record ( " + field + "); " +
         " type cur is ref cursor return rec; " + " end; ";
}

std::string index_function(const std::string& fun, const std::string& pkg,
                           const std::string& group) {
  return "create function " + fun + " ( " + " inp_cur " + pkg + ".cur, " +
         " par_cur sys_refcursor, out_qry varchar2, " + " grp_col varchar2, exp_txt varchar2) " +
         " return sys.AnyDataSet " + " pipelined " +
         " parallel_enable (partition inp_cur by hash ( " + group + "))" +
         " using zeqsys.zeq$GroupEvalImpl_in; ";
}

// ---------------------------------------------------------------- the run's query

std::string scalar_cursor(const std::string& select_list, const std::string& from) {
  return "cursor( select " + select_list + " from " + from + ")";
}

std::string pushed_item(std::size_t i) { return std::string(kPair) + " t" + std::to_string(i); }

std::string param_table_cursor() {
  // the element positions and names of a stored list argument go with its rows
  return std::string("cursor( select 1 max1, 1 pos1, name1,to_number(null) max2, pos2, name2,") +
         "total, chunk,  value value from " + kPair + ")";
}

std::string output_shape(const Texts& dummies, const Texts& quoted_names) {
  // the select is the content of one string literal: quotes in the names are doubled
  Texts names;
  names.reserve(quoted_names.size());
  // The whole select sits inside one literal, so "it's" has to become "it''s". The dummies are
  // copied as given and must come with their single quotes already doubled.
  for (const auto& n : quoted_names) names.push_back(replace_all(n, '\'', "''"));
  return "'select " + paste(dummies, names) + " from " + "sys.dual" + "'";
}

// The t must match the table alias in index_input_cursor and input_cursor, because Oracle silently
// ignores a hint for an unknown alias. `all` wins over a given degree.
std::string parallel_hint(bool all, const std::string& degree) {
  if (all) return "/*+ parallel(t) */";
  if (!degree.empty()) return "/*+ parallel(t, " + degree + ") */";
  return "/*+ noparallel(t) */";
}

std::string index_input_cursor(const std::string& hint, const std::string& times) {
  // The closing comma belongs to this text: table_query puts just a space between input and
  // parameters, so an empty input leaves no stray comma.
  return "cursor( select " + hint + " id from zeqForeach t where id <= " + times + " ),";
}

std::string input_cursor(const std::string& hint, const std::string& select_list) {
  return "cursor( select " + hint + select_list + " from " + kPair + " t ),";
}

std::string table_query(const std::string& fun, const std::string& inp, const std::string& par,
                        const std::string& out, const std::string& grp, const std::string& rows,
                        const std::string& script_literal) {
  // No comma is added around `rows`, so the texts passed for grp, rows and the script must bring
  // the separators between them.
  return "table( " + fun + " ( " + inp + " " + par + " , " + out + ", " + grp + " " + rows + " " +
         script_literal + " ))";
}

// The chunks of one name must share a number, hence dense_rank and not a row number: names 3, 3, 7
// become 1, 1, 2.
std::string result_select(bool row_run, const std::string& table_query) {
  return std::string("select ") + (row_run ? "dense_rank() over (order by name) name" : "name") +
         ", total, chunk, value from " + table_query;
}

std::string create_table_as(const std::string& table, const std::string& query) {
  return "create table " + table + " as " + query;
}

}  // namespace vk::embed
