// Statement texts of the client runner of embedded execution: the chunk table into which a
// run's pickled results are pushed, and one slice row of it. Pure text assembly; names and
// literals come in as texts (a literal already quoted by the caller).
#pragma once
#include <cstddef>
#include <string>

namespace vk::runner {

// "create table T ( name varchar2(4000), total number, chunk number, value raw(2000))"
std::string chunk_table_ddl(const std::string& table);

// The insert of one slice (`data`, `n` bytes, written as lower-case hexadecimal) of a
// pickled value of `total` bytes; `name_literal` empty: a value without a name, and the
// statement leaves the column out.
std::string chunk_row_insert(const std::string& table, const std::string& name_literal,
                             std::size_t total, std::size_t chunk, const char* data,
                             std::size_t n);

// The number of slices of at most `size` bytes of `total` bytes (0 for none).
std::size_t slice_count(std::size_t total, std::size_t size);

}  // namespace vk::runner
