/*
 * Tests three text helpers: one builds an Oracle connect descriptor, and two decide whether a
 * string is a plain column type or a single query. The checkers have paired tables of accepted and
 * refused text, so a change to their rules should add a row to both.
 */
#include <gtest/gtest.h>

#include "pure/sqltext.hpp"

// The fourth argument chooses between SERVICE_NAME and SID, the fifth adds SERVER=pooled. The port
// is text and is inserted as given.
TEST(ConnectDescriptor, ServiceNameSidAndPooledForms) {
  EXPECT_EQ(vk::connect_descriptor("db1", "1521", "sales", true, false),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=db1)(PORT=1521))"
            "(CONNECT_DATA=(SERVICE_NAME=sales)))");
  EXPECT_EQ(vk::connect_descriptor("db1", "1521", "sales", true, true),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=db1)(PORT=1521))"
            "(CONNECT_DATA=(SERVICE_NAME=sales)(SERVER=pooled)))");
  EXPECT_EQ(vk::connect_descriptor("h", "p", "orcl", false, false),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=h)(PORT=p))(CONNECT_DATA=(SID=orcl)))");
}

TEST(TypeExpression, AcceptsColumnTypes) {
  for (const char* t : {"NUMBER", "number", "BINARY_DOUBLE", "VARCHAR2(4000)", "VARCHAR2(20 CHAR)",
                        "varchar2( 20 byte )", "NUMBER(10,2)", "NUMBER(10, -2)", "NUMBER(*,0)",
                        "CLOB", "DATE", "TIMESTAMP(6) WITH TIME ZONE",
                        "INTERVAL DAY(2) TO SECOND(6)", "RAW(16)", "tarvex.blob", " CHAR(1) ",
                        "NUMBER NOT NULL"}) {
    EXPECT_TRUE(vk::is_type_expression(t)) << t;
  }
}

// Several rows are near misses of accepted ones: a blank before the parenthesis, a negative first
// number, a third number, or a tab or newline between words.
TEST(TypeExpression, RefusesAnythingElse) {
  for (const char* t : {"", "   ", "NUMBER)", "NUMBER(", "NUMBER(1,2,3)", "NUMBER(a)",
                        "NUMBER, X NUMBER", "NUMBER); drop table T; --", "NUMBER -- x",
                        "NUMBER /* x */", "VARCHAR2(10) DEFAULT 'x'", "NUMBER DEFAULT 1",
                        "NUMBER CHECK (1=1)", "NUMBER AS (1)", "VARCHAR2 (20)", "\"NUMBER\"", "NUMBER(10)X",
                        "1NUMBER", "NUMBER;", "NUMBER\nX", "NUMBER\tX", "NUMBER(1234567890)",
                        "a..b", "NUMBER(10 CHARS)", "NUMBER(-1)"}) {
    EXPECT_FALSE(vk::is_type_expression(t)) << t;
  }
}

// A semicolon inside a literal, a quoted name or a comment does not end the query, and one final
// semicolon may be followed by blanks and comments.
TEST(QueryText, AcceptsOneQuery) {
  for (const char* t : {"select 1 from dual", "SELECT * FROM T", "  with a as (select 1 x from dual) select x from a",
                        "(select 1 from dual)", "-- note\nselect 1 from dual", "/* c */ select ';' from dual",
                        "select 'a;b' \"x;y\" from dual;", "select 1 from dual ; -- end",
                        "select 'it''s' from dual", "Select\n*\nfrom t"}) {
    EXPECT_TRUE(vk::is_query_text(t)) << t;
  }
}

// The first keyword must be a whole word, which rules out "selection" and "select_x". Literals and
// comments left open are refused, as is any statement after the semicolon.
TEST(QueryText, RefusesEverythingElse) {
  for (const char* t : {"", "  ", "delete from T", "update T set a = 1", "insert into T select * from U",
                        "drop table T", "begin null; end;", "selection", "select_x from t",
                        "select 1 from dual; delete from T", "select 1 from dual;delete from T",
                        "select 'open from dual", "/* open select 1 from dual", "create table T as select 1 x from dual",
                        "merge into T using U on (1=1) when matched then update set a = 1",
                        "select 1 from dual /* x */ ; commit"}) {
    EXPECT_FALSE(vk::is_query_text(t)) << t;
  }
}
