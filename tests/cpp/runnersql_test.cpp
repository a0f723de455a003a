/*
 * Checks the SQL for a table that holds byte values cut into numbered chunks, and the number of
 * chunks a value needs.
 */
#include <gtest/gtest.h>

#include <string>

#include "pure/runnersql.hpp"

namespace r = vk::runner;

TEST(RunnerChunkTable, Ddl) {
  EXPECT_EQ(r::chunk_table_ddl("QEN$T1"),
            "create table QEN$T1 ( name varchar2(4000), total number, chunk number, value raw(2000))");
}

// The name comes in as a finished SQL literal, quotes included; an empty string drops the column.
// The total is passed separately from the chunk's byte count.
TEST(RunnerChunkTable, InsertWithAndWithoutName) {
  const char bytes[] = {'\x80', '\x04', '\x4b', '\x01'};
  EXPECT_EQ(r::chunk_row_insert("T", "", 4500, 2, bytes, 4),
            "insert into T( total, chunk, value) values( 4500, 2, HEXTORAW('80044b01'))");
  EXPECT_EQ(r::chunk_row_insert("T", "'a''b'", 4, 0, bytes, 4),
            "insert into T(name, total, chunk, value) values('a''b', 4, 0, HEXTORAW('80044b01'))");
  EXPECT_EQ(r::chunk_row_insert("T", "'0'", 0, 0, bytes, 0),
            "insert into T(name, total, chunk, value) values('0', 0, 0, HEXTORAW(''))");
}

// Rounds up, and a slice size of 0 gives 0 instead of a division by zero.
TEST(RunnerChunkTable, SliceCount) {
  EXPECT_EQ(r::slice_count(4500, 2000), 3u);
  EXPECT_EQ(r::slice_count(2000, 2000), 1u);
  EXPECT_EQ(r::slice_count(2001, 2000), 2u);
  EXPECT_EQ(r::slice_count(0, 2000), 0u);
  EXPECT_EQ(r::slice_count(5, 0), 0u);
}
