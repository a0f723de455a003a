/*
 * Pins the exact text of the SQL and PL/SQL fragments that vk::embed builds, comparing returned
 * strings with literals, so spacing counts as much as wording. No database is involved. Several
 * fragments feed others: a list from paste_cursor becomes the select list of scalar_cursor, and
 * length_suffix supplies the tail of record_field. Texts that still hold "%s"."%s" leave those
 * names open, which is why percent signs in other text can be doubled with escape_percent.
 */
#include <gtest/gtest.h>

#include <string>

#include "pure/embedsql.hpp"

namespace e = vk::embed;

TEST(EmbedQuoting, IdentifiersPercentSignsAndHex) {
  EXPECT_EQ(e::quoted_ident("aB"), "\"aB\"");
  EXPECT_EQ(e::quoted_ident("a\"b"), "\"a\"\"b\"");
  // An empty name still yields the two quotes, not empty text.
  EXPECT_EQ(e::quoted_ident(""), "\"\"");
  // Every percent sign is doubled on its own, without looking at its neighbour: "%%" becomes four
  // signs. A later printf-style pass then gives back the original text.
  EXPECT_EQ(e::escape_percent("50%s %%"), "50%%s %%%%");
  EXPECT_EQ(e::escape_percent("none"), "none");
  // The bytes cover what hex output can get wrong: a leading NUL must not end the text, 0x0f must
  // keep its leading zero, and 0xab and 0xff must not be sign-extended when char is signed.
  const char bytes[] = {'\x00', '\x0f', '\xab', '\xff'};
  EXPECT_EQ(e::hex_lower(bytes, 4), "000fabff");
  EXPECT_EQ(e::hex_lower(bytes, 0), "");
}

TEST(EmbedPaste, PairsStopAtTheShorterList) {
  EXPECT_EQ(e::paste({"a", "b"}, {"\"A\"", "\"B\""}), "a \"A\", b \"B\"");
  EXPECT_EQ(e::paste({}, {}), "");
  // Three items against one give a single pair and no trailing separator.
  EXPECT_EQ(e::paste({"a", "b", "c"}, {"x"}), "a x");
  // paste takes the right-hand names as they come, so its callers quote them first; paste_cursor
  // receives bare names and adds the quotes itself. Passing quoted names to it would double them.
  EXPECT_EQ(e::paste_cursor({"3", "'abc'"}, {"n", "Name"}), "3 as \"n\", 'abc' as \"Name\"");
  EXPECT_EQ(e::paste_cursor({}, {}), "");
  EXPECT_EQ(e::paste_cursor({"1"}, {"a", "b"}), "1 as \"a\"");
  // a double quote in a keyword name stays inside the identifier
  EXPECT_EQ(e::paste_cursor({"1"}, {"a\"b"}), "1 as \"a\"\"b\"");
}

TEST(EmbedChunkTables, ReadQueries) {
  EXPECT_EQ(e::object_query(), "select name,total, chunk, value value from \"%s\".\"%s\"");
  // With the first flag true the table already has positions and names, and the second flag
  // changes nothing. With it false the positions are ranked from the name, and the second flag
  // ranks by to_number(name), so "10" comes after "9" and not before it as in text order.
  EXPECT_EQ(e::list_query(true, false),
            "( select pos1, name1, pos2, name2, total, chunk, value value from \"%s\".\"%s\" )");
  EXPECT_EQ(e::list_query(true, true), e::list_query(true, false));
  EXPECT_EQ(e::list_query(false, false),
            "( select dense_rank() over(order by name) pos1,  name name1,  to_number(NULL) pos2, "
            "to_char(NULL) name2 , total, chunk, value value from \"%s\".\"%s\" )");
  EXPECT_EQ(e::list_query(false, true),
            "( select dense_rank() over(order by to_number(name)) pos1,  name name1,  "
            "to_number(NULL) pos2, to_char(NULL) name2 , total, chunk, value value from "
            "\"%s\".\"%s\" )");
}

TEST(EmbedChunkTables, ParameterTableStatements) {
  // The column order here matters beyond the create statement: copy_object and copy_list insert
  // without a column list, so their selects must deliver pos1, name1, pos2, name2, total, chunk,
  // value in this order.
  EXPECT_EQ(e::param_table_ddl("T1"),
            "create table T1 ( pos1  number, name1 varchar2(4000), pos2  number, name2 "
            "varchar2(4000), total number, chunk number, value raw(2000))");
  const char slice[] = {'\x80', '\x04', 'N', '.'};
  // The name arrives as a finished SQL literal with its quote already doubled and is pasted
  // unchanged. The four bytes travel as eight hex digits, 'N' being 4e and '.' being 2e.
  EXPECT_EQ(e::chunk_insert("T1", "2", "'it''s'", 2001, 1, slice, 4),
            "insert into T1 (pos1, name1, total, chunk, value) values (2, 'it''s', 2001, 1, "
            "HEXTORAW('80044e2e'))");
  // The query supplies total, chunk and value, while the given position and name fill pos1 and
  // name1. The second pair is null because a single object has no inner level.
  EXPECT_EQ(e::copy_object("T1", "1", "'a'", "A1", "B1", "select 1 from x"),
            "insert into T1 with A1 as ( select 1 from x), B1 as ((  select 1 pos1, 'a' name1,  "
            "to_number(null) pos2, to_char(null) name2, total, chunk, value from (A1))) \n"
            " select * from B1");
  // For a list the given position and name take the first pair, and the pos1 and name1 of the
  // query move down to pos2 and name2.
  EXPECT_EQ(e::copy_list("T1", "2", "'c'", "( select q )"),
            "insert into T1 (  select 2 pos1, 'c' name1, pos1 pos2, name1 name2, total, chunk, "
            "value from ( ( select q )))");
}

TEST(EmbedScripts, ScriptBlock) {
  // Both arguments must already be quoted literals; they are pasted between the parentheses as
  // given.
  EXPECT_EQ(e::script_block("'S1'", "'x'"), "begin zeqsys.zeq$QENScriptCreate( 'S1','x'); end;");
}

TEST(EmbedPackages, RecordFields) {
  struct Case {
    const char* name;
    const char* type;
    long long size;
    // The size shows up only for VARCHAR2, CHAR and RAW. NUMBER with size 22 and BINARY_DOUBLE
    // with size 8 stay bare, as do the LOB types.
    const char* field;
  } cases[] = {
      {"A", "NUMBER", 22, "\"A\" NUMBER"},
      {"b", "VARCHAR2", 20, "\"b\" VARCHAR2(20)"},
      {"C", "CHAR", 1, "\"C\" CHAR(1)"},
      {"R", "RAW", 16, "\"R\" RAW(16)"},
      {"D", "BINARY_DOUBLE", 8, "\"D\" BINARY_DOUBLE"},
      {"L", "CLOB", 0, "\"L\" CLOB"},
      {"B", "BLOB", 0, "\"B\" BLOB"},
      {"q\"x", "NUMBER", 0, "\"q\"\"x\" NUMBER"},
  };
  for (const auto& c : cases) {
    // Suffix and field are checked together: length_suffix gives "(20)" for VARCHAR2 and 20, and
    // record_field appends it to the quoted name and type.
    EXPECT_EQ(e::record_field(c.name, c.type, e::length_suffix(c.type, c.size)), c.field) << c.name;
  }
  // BOOLEAN is declared as NUMBER by the caller and has no length
  EXPECT_EQ(e::length_suffix("BOOLEAN", 5), "");
}

TEST(EmbedPackages, GroupPackageAndFunction) {
  EXPECT_EQ(e::group_package("P1", "\"A\" NUMBER, \"B\" VARCHAR2(20)"),
            "create package P1 as  type rec is record ( \"A\" NUMBER, \"B\" VARCHAR2(20)); type cur "
            "is ref cursor return rec;  end P1;");
  // An empty order list selects the "cluster" clause on the partition columns.
  EXPECT_EQ(e::group_function("F1", "P1", "\"A\", \"B\"", ""),
            "create function F1 (inp_cur P1.cur,  par_cur sys_refcursor, out_qry varchar2,  "
            "grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet pipelined parallel_enable "
            "(partition inp_cur by hash (\"A\", \"B\")) cluster inp_cur by (\"A\", \"B\") using "
            "zeqsys.zeq$GroupEvalImpl_in; ");
  // A non-empty order list replaces "cluster" with "order", while the hash partition still uses
  // the group columns alone.
  EXPECT_EQ(e::group_function("F1", "P1", "\"A\"", "\"C\""),
            "create function F1 (inp_cur P1.cur,  par_cur sys_refcursor, out_qry varchar2,  "
            "grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet pipelined parallel_enable "
            "(partition inp_cur by hash (\"A\")) order inp_cur by (\"C\") using "
            "zeqsys.zeq$GroupEvalImpl_in; ");
}

TEST(EmbedPackages, IndexPackageAndFunction) {
  EXPECT_EQ(e::index_package("P1", "\"id\" NUMBER"),
            "create package P1 as  type rec is record ( \"id\" NUMBER);  type cur is ref cursor "
            "return rec;  end; ");
  // There is no order or cluster clause here, just the hash partition on the index column. The
  // function takes its cursor type from the package, so P1 has to name the same package in both
  // calls.
  EXPECT_EQ(e::index_function("F1", "P1", "\"id\""),
            "create function F1 (  inp_cur P1.cur,  par_cur sys_refcursor, out_qry varchar2,  "
            "grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet  pipelined  "
            "parallel_enable (partition inp_cur by hash ( \"id\")) using "
            "zeqsys.zeq$GroupEvalImpl_in; ");
}

TEST(EmbedCursors, ScalarAndTableForms) {
  EXPECT_EQ(e::scalar_cursor(e::paste_cursor({"3", "'abc'", "0.5", "0"}, {"n", "name", "ratio", "flag"}),
                             "sys.dual"),
            "cursor( select 3 as \"n\", 'abc' as \"name\", 0.5 as \"ratio\", 0 as \"flag\" from "
            "sys.dual)");
  // The number becomes the alias t1. A column written as t1.val001 resolves only if it uses the
  // same number as its pushed_item.
  EXPECT_EQ(e::pushed_item(1), "\"%s\".\"%s\" t1");
  EXPECT_EQ(e::scalar_cursor("t1.val001 as \"name\"", e::pushed_item(1)),
            "cursor( select t1.val001 as \"name\" from \"%s\".\"%s\" t1)");
  EXPECT_EQ(e::param_table_cursor(),
            "cursor( select 1 max1, 1 pos1, name1,to_number(null) max2, pos2, name2,total, chunk,  "
            "value value from \"%s\".\"%s\")");
}

TEST(EmbedCursors, OutputShapeAndHints) {
  // The result is itself a quoted SQL literal. Quotes inside the expressions must come in already
  // doubled, as in cast(''a'' ...), since they are not doubled again.
  EXPECT_EQ(e::output_shape({"1", "cast(''a'' as varchar2(4000))"}, {"\"A\"", "\"B\""}),
            "'select 1 \"A\", cast(''a'' as varchar2(4000)) \"B\" from sys.dual'");
  EXPECT_EQ(e::output_shape({"1D"}, {"\"x\""}), "'select 1D \"x\" from sys.dual'");
  // a single quote in a name is doubled: the select stays one literal
  EXPECT_EQ(e::output_shape({"1"}, {"\"it's\""}), "'select 1 \"it''s\" from sys.dual'");
  // The flag decides first; when it is false a non-empty text gives the degree, and an empty one
  // turns parallel reading off.
  EXPECT_EQ(e::parallel_hint(true, ""), "/*+ parallel(t) */");
  EXPECT_EQ(e::parallel_hint(false, "1"), "/*+ parallel(t, 1) */");
  EXPECT_EQ(e::parallel_hint(false, "2"), "/*+ parallel(t, 2) */");
  EXPECT_EQ(e::parallel_hint(false, ""), "/*+ noparallel(t) */");
  // The trailing comma is part of the text, so the next argument can follow directly.
  EXPECT_EQ(e::index_input_cursor("", "5"), "cursor( select  id from zeqForeach t where id <= 5 ),");
  EXPECT_EQ(e::input_cursor("", "\"A\" \"A\""), "cursor( select \"A\" \"A\" from \"%s\".\"%s\" t ),");
  EXPECT_EQ(e::input_cursor("/*+ parallel(t) */", "\"A\" \"A\""),
            "cursor( select /*+ parallel(t) */\"A\" \"A\" from \"%s\".\"%s\" t ),");
}

TEST(EmbedQuery, TableFunctionQueries) {
  EXPECT_EQ(e::table_query("zeq$Eval_in", "", "NULL", "NULL", "", "", "'S1'"),
            "table( zeq$Eval_in (  NULL , NULL,   'S1' ))");
  // Optional arguments bring their own comma, as "I," and "10," do. An empty one therefore leaves
  // only a space and never a stray comma.
  const std::string row = e::table_query("zeq$RowEval_in", "I,", "NULL", "NULL", "", "10,", "'S1'");
  EXPECT_EQ(row, "table( zeq$RowEval_in ( I, NULL , NULL,  10, 'S1' ))");
  // Skipping the four letters of the first NULL leaves the tail of the call, so this checks what
  // follows that argument separately from what precedes it.
  EXPECT_EQ(row.substr(row.find("NULL") + 4), " , NULL,  10, 'S1' ))");
  const std::string idx = e::table_query("\"%s\".\"%s\"", "I,", "NULL", "NULL", "'ID',", "", "'U1.S1'");
  EXPECT_EQ(idx.substr(idx.find("NULL") + 4), " , NULL, 'ID',  'U1.S1' ))");
  // The first 19 characters reach up to and including the space after the opening parenthesis.
  EXPECT_EQ(idx.substr(0, 19), "table( \"%s\".\"%s\" ( ");
  EXPECT_EQ(e::result_select(false, "Q"), "select name, total, chunk, value from Q");
  // With the flag true the name is replaced by its dense rank, so rows of one name share one
  // number.
  EXPECT_EQ(e::result_select(true, "Q"),
            "select dense_rank() over (order by name) name, total, chunk, value from Q");
  EXPECT_EQ(e::create_table_as("T9", "select 1"), "create table T9 as select 1");
}
