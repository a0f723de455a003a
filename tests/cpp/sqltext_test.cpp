#include <gtest/gtest.h>

#include "pure/sqltext.hpp"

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
