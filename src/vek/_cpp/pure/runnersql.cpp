/*
 * Assembles the statements that create a chunk table and fill it one slice per row. Names and
 * literals are inserted unchanged, so quoting is up to the caller.
 */
#include "pure/runnersql.hpp"

#include "pure/embedsql.hpp"

namespace vk::runner {

std::string chunk_table_ddl(const std::string& table) {
  return "create table " + table + " (" + " name varchar2(4000)," + " total number," +
         " chunk number," + " value raw(2000))";
}

std::string chunk_row_insert(const std::string& table, const std::string& name_literal,
                             std::size_t total, std::size_t chunk, const char* data,
                             std::size_t n) {
  const bool named = !name_literal.empty();
  std::string s = "insert into " + table + "(";
  if (named) s += "name,";
  s += " total, chunk, value) values(";
  if (named) s += name_literal + ",";
  // Two hex digits per byte: a slice that fills raw(2000) makes a 4000-character literal.
  s += " " + std::to_string(total) + ", " + std::to_string(chunk) + ", HEXTORAW('" +
       vk::embed::hex_lower(data, n) + "'))";
  return s;
}

std::size_t slice_count(std::size_t total, std::size_t size) {
  if (size == 0) return 0;
  // Rounds up: 5000 bytes in slices of 2000 need 3.
  return total / size + (total % size ? 1 : 0);
}

}  // namespace vk::runner
