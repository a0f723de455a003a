/*
 * Checks a writer that appends XML to a growing buffer held in a zv_xmlctx: raw bytes, filtered
 * names, tags, typed values, then whole matrices and image lists. The matrix and image writers
 * pull their content through getter callbacks, so the tests supply getters that count or record
 * their calls. In these checks a write returns 0 on success and 8 on failure. A failed growth
 * empties the context and later writes refuse, whereas an unknown type code leaves it usable. The
 * caller frees xmlBuf in either case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "faxlet.h"

namespace {

// One document, released the way every caller releases it: free(xmlBuf), always.
struct Doc {
  zv_xmlctx c = genZVXMLCtx();
  // After a failed growth xmlBuf is null, and free(nullptr) does nothing, so the destructor needs
  // no test.
  ~Doc() { std::free(c.xmlBuf); }
  // The length comes from the write position and not from a terminating NUL, so zero bytes inside
  // the document survive. A null buffer reads as empty text.
  std::string text() const {
    return c.xmlBuf ? std::string(reinterpret_cast<const char*>(c.xmlBuf), c.curXMLBuf - c.xmlBuf)
                    : std::string();
  }
  // Written bytes plus free room must add up to the capacity. A new context has 0 + 65536; after
  // 65537 bytes and one doubling it is 65537 + 65535 = 131072.
  bool invariant() const { return c.curXMLBuf + c.remBufLen == c.xmlBuf + c.xmlBufSiz; }
};

// Copies the object representation in native byte order, because the value writer receives an
// untyped pointer and a type code that says how to read it.
template <typename T>
std::vector<unsigned char> bytes_of(T v) {
  std::vector<unsigned char> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// A complex value is two doubles in a row, real part first, 16 bytes in all where a double takes
// 8.
std::vector<unsigned char> complex_of(double re, double im) {
  auto b = bytes_of(re);
  auto i = bytes_of(im);
  b.insert(b.end(), i.begin(), i.end());
  return b;
}
std::vector<unsigned char> text_of(const char* s, size_t n) {  // n bytes, NULs included
  return std::vector<unsigned char>(s, s + n);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(FaxletValue, EachCodeWritesItsText) {
  // An empty value vector stands for a null content pointer. len is nonzero only in the raw cases,
  // where it is the byte count; the other types take their extent from the code or from a NUL.
  struct Case { const char* what; std::vector<unsigned char> value; int code; int32_t len; const char* want; };
  // Doubles carry at most 15 significant digits, so 0.1 + 0.2 reads 0.3, and the signs of zero and
  // NaN are dropped. Raw bytes with a length become base64: "foob" is one full group, Zm9v, plus
  // one byte that needs two padding signs, Yg==. With length 0 a single byte is read and written
  // as two hex digits, so 0xAB gives "ab".
  const Case cases[] = {
      {"null", {}, NULL_zvXMLOTyp, 0, "NA"},
      {"negative zero", bytes_of(-0.0), DOUBLE_zvXMLOTyp, 0, "0"},
      {"nan", bytes_of(kNaN), DOUBLE_zvXMLOTyp, 0, "nan"},
      {"negative nan", bytes_of(-kNaN), DOUBLE_zvXMLOTyp, 0, "nan"},
      {"inf", bytes_of(kInf), DOUBLE_zvXMLOTyp, 0, "inf"},
      {"-inf", bytes_of(-kInf), DOUBLE_zvXMLOTyp, 0, "-inf"},
      {"one third", bytes_of(1.0 / 3), DOUBLE_zvXMLOTyp, 0, "0.333333333333333"},
      {"0.1 + 0.2", bytes_of(0.1 + 0.2), DOUBLE_zvXMLOTyp, 0, "0.3"},
      {"100.0", bytes_of(100.0), DOUBLE_zvXMLOTyp, 0, "100"},
      {"exponent form", bytes_of(1e300), DOUBLE_zvXMLOTyp, 0, "1e+300"},
      {"small", bytes_of(1e-5), DOUBLE_zvXMLOTyp, 0, "1e-05"},
      {"rounded to 15 digits", bytes_of(123456789012345678.0), DOUBLE_zvXMLOTyp, 0, "1.23456789012346e+17"},
      {"denormal", bytes_of(5e-324), DOUBLE_zvXMLOTyp, 0, "4.94065645841247e-324"},
      {"int32 min", bytes_of(INT32_MIN), INT_zvXMLOTyp, 0, "-2147483648"},
      {"int32", bytes_of(int32_t(42)), INT_zvXMLOTyp, 0, "42"},
      {"int64 min", bytes_of(INT64_MIN), LONG_zvXMLOTyp, 0, "-9223372036854775808"},
      {"int64 max", bytes_of(INT64_MAX), LONG_zvXMLOTyp, 0, "9223372036854775807"},
      // code 5 reads one byte: the 1 after it is not seen; code 6 reads four
      {"byte false", {0, 1, 1, 1}, BYTE_BOOL_zvXMLOTyp, 0, "FALSE"},
      {"byte true", {2}, BYTE_BOOL_zvXMLOTyp, 0, "TRUE"},
      {"int true by its last byte", {0, 0, 0, 1}, BOOLEAN_zvXMLOTyp, 0, "TRUE"},
      {"int false", {0, 0, 0, 0, 1}, BOOLEAN_zvXMLOTyp, 0, "FALSE"},
      {"raw, length 0 at a NUL", {0}, RAW_zvXMLOTyp, 0, "00"},
      {"raw, length 0 reads one byte as hex", {0xAB, 0xCD}, RAW_zvXMLOTyp, 0, "ab"},
      {"raw f", text_of("f", 1), RAW_zvXMLOTyp, 1, "Zg=="},
      {"raw fo", text_of("fo", 2), RAW_zvXMLOTyp, 2, "Zm8="},
      {"raw foo", text_of("foo", 3), RAW_zvXMLOTyp, 3, "Zm9v"},
      {"raw foob", text_of("foob", 4), RAW_zvXMLOTyp, 4, "Zm9vYg=="},
      {"raw fooba", text_of("fooba", 5), RAW_zvXMLOTyp, 5, "Zm9vYmE="},
      {"raw foobar", text_of("foobar", 6), RAW_zvXMLOTyp, 6, "Zm9vYmFy"},
      {"raw high bytes and NULs", {0xFF, 0xFE, 0xFD, 0, 0}, RAW_zvXMLOTyp, 5, "//79AAA="},
      {"complex zero, negative imaginary zero", complex_of(0.0, -0.0), COMPLEX_zvXMLOTyp, 0, "0+0i"},
      {"complex negative real zero", complex_of(-0.0, 3), COMPLEX_zvXMLOTyp, 0, "0+3i"},
      {"complex 1-2.5i", complex_of(1, -2.5), COMPLEX_zvXMLOTyp, 0, "1-2.5i"},
      {"complex 1+2i", complex_of(1, 2), COMPLEX_zvXMLOTyp, 0, "1+2i"},
      {"complex exponents", complex_of(1e20, 1e-20), COMPLEX_zvXMLOTyp, 0, "1e+20+1e-20i"},
      {"complex infinite imaginary", complex_of(1.5, kInf), COMPLEX_zvXMLOTyp, 0, "1.5+infi"},
      {"text entities", text_of("a<b&c", 6), CHAR_zvXMLOTyp, 0, "a&lt;b&amp;c"},
      {"all five entities", text_of("\"&'<>", 6), CHAR_zvXMLOTyp, 0, "&quot;&amp;&apos;&lt;&gt;"},
      {"control and UTF-8 bytes unchanged", text_of("\x01\t\xc3\xa9", 5), CHAR_zvXMLOTyp, 0, "\x01\t\xc3\xa9"},
      {"text ends at its NUL", text_of("ab\0<d", 6), CHAR_zvXMLOTyp, 0, "ab"},
      {"empty text", text_of("", 1), CHAR_zvXMLOTyp, 0, ""},
  };
  for (const auto& c : cases) {
    // A new context per case keeps the output of one case out of the next comparison.
    Doc d;
    const void* v = c.value.empty() ? nullptr : c.value.data();
    EXPECT_EQ(zvWriteAsXMLValue(&d.c, v, static_cast<zvXMLOTyp>(c.code), c.len), 0) << c.what;
    EXPECT_EQ(d.text(), c.want) << c.what;
  }
}

TEST(FaxletValue, NullTextWritesNothing) {
  Doc d;
  // A null pointer under the text code adds nothing; the text "NA" belongs to the null type code
  // alone.
  EXPECT_EQ(zvWriteAsXMLValue(&d.c, nullptr, CHAR_zvXMLOTyp, 0), 0);
  EXPECT_EQ(d.text(), "");
}

TEST(FaxletValue, DoublesMatchPrintf) {
  // The writer formats doubles without printf; its text must be printf's "%.15g" exactly.
  std::vector<double> values = {0.5, 1.0, 9.999999999999995, 9.9999999999999995, 0.1, 1e15,
                                1e16, 123456789012345.6, 1e-4, 9.5e-5, 2.5, 1.7976931348623157e308,
                                2.2250738585072014e-308, -3.0e-310, 0.000123456789012345678};
  std::mt19937_64 gen(20240601);  // fixed seed: the same values every run
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> expo(-320, 308);
  // Exponents down to -320 reach the denormal range. The factor lies between -0.5 and 0.5, so even
  // 10^308 cannot overflow to infinity.
  for (int k = 0; k < 20000; ++k) values.push_back((unit(gen) - 0.5) * std::pow(10.0, expo(gen)));
  // These values have at most three decimals, for example 123456 / 1000 = 123.456, so they
  // exercise short results where trailing zeros must be cut.
  for (int k = 0; k < 2000; ++k) values.push_back(std::round(unit(gen) * 1e6) / 1e3);
  for (double x : values) {
    // Underflow or rounding can produce a zero. printf would write "-0" for a negative one while
    // the writer gives "0", so zeros are left to the value table.
    if (x == 0) continue;
    char want[64];
    std::snprintf(want, sizeof want, "%.15g", x);
    Doc d;
    // ASSERT ends the test at the first mismatch, which avoids thousands of messages when the
    // formatting is off.
    ASSERT_EQ(zvWriteAsXMLValue(&d.c, &x, DOUBLE_zvXMLOTyp, 0), 0);
    ASSERT_EQ(d.text(), want) << x;
  }
}

TEST(FaxletValue, UnknownCodeWritesNothingAndKeepsTheContext) {
  Doc d;
  const double x = 1;
  ASSERT_EQ(zvWriteToXMLBuffer(&d.c, "<a>"), 0);
  // The return code is 8, the same as for a failed growth. The code alone does not tell whether
  // the context is still usable; xmlBuf does.
  EXPECT_EQ(zvWriteAsXMLValue(&d.c, &x, static_cast<zvXMLOTyp>(9), 0), 8);
  EXPECT_EQ(zvWriteAsXMLValue(&d.c, &x, static_cast<zvXMLOTyp>(-1), 0), 8);
  EXPECT_EQ(d.text(), "<a>");
  ASSERT_NE(d.c.xmlBuf, nullptr);  // still the caller's, released by ~Doc
  // The next valid write continues right after the earlier "<a>", so the refused calls did not
  // move the write position.
  EXPECT_EQ(zvWriteAsXMLValue(&d.c, &x, DOUBLE_zvXMLOTyp, 0), 0);
  EXPECT_EQ(d.text(), "<a>1");
}

TEST(FaxletName, TagsAndNameFilter) {
  struct Case { const char* prefix; const char* name; int closing; const char* want; };
  // The filter keeps letters, digits and underscores and drops dots, hyphens, blanks and non-ASCII
  // bytes. A name with nothing left still yields a tag, "<>" or "</>", and so does a null name.
  const Case cases[] = {
      {nullptr, "a.b-c", 1, "</abc>"},
      {nullptr, "..-", 0, "<>"},
      {nullptr, "..-", 1, "</>"},
      {nullptr, nullptr, 0, "<>"},
      {nullptr, "", 1, "</>"},
      {"ROW-", "my.table", 0, "<ROW-mytable>"},
      {"name-", "M", 1, "</name-M>"},
      {"a.b", "x", 0, "<a.bx>"},          // the prefix is written unfiltered
      {nullptr, "Sepal.Length", 0, "<SepalLength>"},
      {nullptr, "0", 0, "<0>"},
      {nullptr, "n\xc3\xa4m_e 1", 0, "<nm_e1>"},  // every byte of a non-ASCII letter goes
  };
  for (const auto& c : cases) {
    Doc d;
    EXPECT_EQ(zvWriteXMLTag(&d.c, c.prefix, c.name, c.closing), 0);
    EXPECT_EQ(d.text(), c.want) << (c.name ? c.name : "(null)");
  }
  Doc d;
  EXPECT_EQ(zvWriteAsXMLName(&d.c, nullptr), 0);
  EXPECT_EQ(zvWriteAsXMLName(&d.c, "a\tb"), 0);
  // Three names go into one document in turn: null adds nothing, the tab is dropped, and a name of
  // 1002 characters loses just its dot, so long names are not cut.
  std::string longname(1000, 'x');
  longname += ".y";
  EXPECT_EQ(zvWriteAsXMLName(&d.c, longname.c_str()), 0);
  EXPECT_EQ(d.text(), "ab" + std::string(1000, 'x') + "y");
}

TEST(FaxletBuffer, NewContext) {
  Doc d;
  ASSERT_NE(d.c.xmlBuf, nullptr);
  // The whole 64 KiB is there before the first write, and all of it counts as free room.
  EXPECT_EQ(d.c.xmlBufSiz, 65536);
  EXPECT_EQ(d.c.remBufLen, 65536);
  EXPECT_EQ(d.c.curXMLBuf, d.c.xmlBuf);
  // A length of 0 succeeds on a usable context without needing a valid source pointer.
  EXPECT_EQ(zvWriteToXMLBufferByLength(&d.c, "x", 0), 0);
  EXPECT_EQ(zvWriteToXMLBufferByLength(&d.c, nullptr, 0), 0);
  EXPECT_EQ(zvWriteToXMLBufferByLength(&d.c, "a\0b", 3), 0);  // NUL bytes included
  EXPECT_EQ(d.text(), std::string("a\0b", 3));
}

TEST(FaxletBuffer, GrowthKeepsTheText) {
  std::string block(65536, '\0');
  // A running alphabet makes misplaced bytes visible: text copied to a wrong offset during growth
  // would no longer match, which a block of equal characters could hide.
  for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>('a' + k % 26);
  struct Case { size_t first, second, capacity; };
  // Growth doubles until the text fits. For 1 + 200000 bytes, 65536 and 131072 are too small, so
  // the capacity ends at 262144.
  const Case cases[] = {
      {65536, 0, 65536},       // fills the buffer without growth
      {65536, 1, 131072},      // one more byte doubles it
      {65535, 2, 131072},      // an append that straddles the end
      {1, 200000, 262144},     // several doublings for one append
  };
  for (const auto& c : cases) {
    Doc d;
    std::string want;
    // Two separate appends are needed, since the first one leaves text that the growth in the
    // second has to carry over.
    for (size_t part : {c.first, c.second}) {
      std::string s;
      while (s.size() < part) s += block.substr(0, std::min(block.size(), part - s.size()));
      ASSERT_EQ(zvWriteToXMLBufferByLength(&d.c, s.data(), s.size()), 0);
      want += s;
    }
    EXPECT_EQ(d.c.xmlBufSiz, static_cast<int32_t>(c.capacity)) << c.first << "+" << c.second;
    EXPECT_TRUE(d.invariant());
    EXPECT_EQ(d.text(), want);
  }
}

namespace {

// A context that claims a full buffer of 2^30 bytes over a small real allocation: its next
// growth would pass the limit. Only `room` bytes after the write position are real.
zv_xmlctx at_limit(int32_t room) {
  zv_xmlctx c;
  // Only these 64 bytes exist, so room must not exceed 64; the callers pass 0, 20 and 60.
  // Doc::invariant does not hold for such a context.
  c.xmlBuf = static_cast<unsigned char*>(std::malloc(64));
  c.curXMLBuf = c.xmlBuf;
  c.remBufLen = room;
  // One more doubling would give 2^31, which is one above the largest int32_t.
  c.xmlBufSiz = int32_t(1) << 30;
  return c;
}

// A spent context has all four fields cleared: no buffer to write to, no room, and a null pointer
// that the caller may still pass to free.
void expect_spent(const zv_xmlctx& c) {
  EXPECT_EQ(c.xmlBuf, nullptr);
  EXPECT_EQ(c.curXMLBuf, nullptr);
  EXPECT_EQ(c.xmlBufSiz, 0);
  EXPECT_EQ(c.remBufLen, 0);
}

// Shared by int_cells and one_image. Set it to 0 before the call whose getter calls are to be
// counted.
int g_calls = 0;

// Serves a matrix of two columns and at most two rows, stored row by row: row 1, column 0 is v[2],
// which is 3. The arrays are static because the writer reads through the returned pointers after
// the getter has returned.
void int_cells(void*, int32_t i, int32_t j, const void** content, zvXMLOTyp* type, int32_t*,
               const char** colname, int32_t*, const char**) {
  static int64_t v[4] = {1, 2, 3, 4};
  static const char* names[2] = {"a", "b"};
  ++g_calls;
  *content = &v[i * 2 + j];
  *type = LONG_zvXMLOTyp;
  *colname = names[j];
}

// The string literal outlives the call, so handing out its address is fine; the length 3 leaves
// out the NUL.
void one_image(void*, int32_t, const unsigned char** buf, int32_t* len) {
  ++g_calls;
  *buf = reinterpret_cast<const unsigned char*>("foo");
  *len = 3;
}

}  // namespace

TEST(FaxletBuffer, GrowthPastTheLimitSpendsTheContext) {
  // With no room left, a single byte already forces a growth.
  zv_xmlctx c = at_limit(0);
  EXPECT_EQ(zvWriteToXMLBuffer(&c, "x"), 8);
  expect_spent(c);
  // every later write refuses without touching memory
  const double x = 1;
  // Zero-length and empty writes return 8 here although they need no room, while the same
  // zero-length call on a new context returns 0.
  EXPECT_EQ(zvWriteToXMLBufferByLength(&c, "x", 0), 8);
  EXPECT_EQ(zvWriteToXMLBuffer(&c, ""), 8);
  EXPECT_EQ(zvWriteAsXMLName(&c, "a"), 8);
  EXPECT_EQ(zvWriteXMLTag(&c, nullptr, "a", 0), 8);
  EXPECT_EQ(zvWriteAsXMLValue(&c, &x, DOUBLE_zvXMLOTyp, 0), 8);
  EXPECT_EQ(zvWriteAsXMLValue(&c, nullptr, CHAR_zvXMLOTyp, 0), 8);
  g_calls = 0;
  // The writers give up at their opening tag, before asking for content, so the call count stays
  // 0.
  EXPECT_EQ(zvWriteMatrixAsXML(&c, "M", 2, 2, nullptr, int_cells), 8);
  EXPECT_EQ(zvWriteImgsAsXML(&c, 1, nullptr, one_image), 8);
  EXPECT_EQ(g_calls, 0);
  expect_spent(c);
  std::free(c.xmlBuf);  // always safe
}

TEST(FaxletBuffer, FailureInsideAMatrixEndsIt) {
  // The opening tags take 3 + 7 characters and the first cell 8, together 18 of the 20. The two
  // left cannot hold "<b>", so the second cell fails after its getter has supplied the name.
  zv_xmlctx c = at_limit(20);  // room for "<M><ROW-M><a>1</a>" and no more
  g_calls = 0;
  EXPECT_EQ(zvWriteMatrixAsXML(&c, "M", 2, 2, nullptr, int_cells), 8);
  EXPECT_EQ(g_calls, 2);  // the failing cell's getter ran; no later one
  expect_spent(c);
  std::free(c.xmlBuf);

  // "<images>" takes 8 characters, the opening of an image 48 and "Zm9v" 4, exactly 60. The
  // closing part of the first image no longer fits, so the second image is not requested.
  c = at_limit(60);
  g_calls = 0;
  EXPECT_EQ(zvWriteImgsAsXML(&c, 3, nullptr, one_image), 8);
  EXPECT_EQ(g_calls, 1);
  expect_spent(c);
  std::free(c.xmlBuf);
}

namespace {

// Keeps the order of the cell requests and owns the value the writer reads, so it must outlive the
// matrix call. A null name or a zero flag means the getter leaves that output untouched.
struct Recorder {
  std::vector<std::pair<int, int>> calls;
  double value = 0.5;
  // what the getter sets on its first call only
  const char* first_colname = nullptr;
  const char* first_rowname = nullptr;
  int32_t first_numbered = 0;
};

// Sets names on the first call only. Whatever names appear in later cells must then have been
// carried over by the writer between calls.
void recording_getter(void* ctx, int32_t i, int32_t j, const void** content, zvXMLOTyp* type,
                      int32_t*, const char** colname, int32_t* numbered, const char** rowname) {
  auto* r = static_cast<Recorder*>(ctx);
  // An empty call list marks the first call, so this has to run before the cell is recorded below.
  if (r->calls.empty()) {
    if (r->first_colname) *colname = r->first_colname;
    if (r->first_rowname) *rowname = r->first_rowname;
    if (r->first_numbered) *numbered = r->first_numbered;
  }
  r->calls.emplace_back(i, j);
  *content = &r->value;
  *type = DOUBLE_zvXMLOTyp;
}

}  // namespace

TEST(FaxletMatrix, TheTwoByTwoExample) {
  Doc d;
  ASSERT_EQ(zvWriteMatrixAsXML(&d.c, "M", 2, 2, nullptr, int_cells), 0);
  EXPECT_EQ(d.text(), "<M><ROW-M><a>1</a><b>2</b></ROW-M><ROW-M><a>3</a><b>4</b></ROW-M></M>");
}

TEST(FaxletMatrix, NamesLeftByOneGetterCallHold) {
  struct Case { const char* what; const char* name; int nrow, ncol; const char* colname;
                const char* rowname; int numbered; const char* want; size_t calls; };
  // Without a name the columns count from 1 as COL-1, COL-2; with the numbered flag the same count
  // follows the getter's name, giving x1, x2. A row label goes ahead of the row's first cell. Zero
  // or negative counts yield empty elements and no getter calls.
  const Case cases[] = {
      {"no rows", "M", 0, 3, nullptr, nullptr, 0, "<M></M>", 0},
      {"negative rows", "M", -1, 3, nullptr, nullptr, 0, "<M></M>", 0},
      {"no columns", "M", 2, 0, nullptr, nullptr, 0, "<M><ROW-M></ROW-M><ROW-M></ROW-M></M>", 0},
      {"negative columns", "M", 1, -4, nullptr, nullptr, 0, "<M><ROW-M></ROW-M></M>", 0},
      {"numbered when never named", "M", 2, 2, nullptr, nullptr, 0,
       "<M><ROW-M><COL-1>0.5</COL-1><COL-2>0.5</COL-2></ROW-M>"
       "<ROW-M><COL-1>0.5</COL-1><COL-2>0.5</COL-2></ROW-M></M>", 4},
      {"a column name persists", "M", 2, 2, "c.1", nullptr, 0,
       "<M><ROW-M><c1>0.5</c1><c1>0.5</c1></ROW-M><ROW-M><c1>0.5</c1><c1>0.5</c1></ROW-M></M>", 4},
      {"a row label persists", "m.x", 2, 1, "v", "r.1", 0,
       "<mx><ROW-mx><name-mx>r1</name-mx><v>0.5</v></ROW-mx>"
       "<ROW-mx><name-mx>r1</name-mx><v>0.5</v></ROW-mx></mx>", 2},
      {"numbered under the getter's prefix", "M", 1, 2, "x", nullptr, 1,
       "<M><ROW-M><x1>0.5</x1><x2>0.5</x2></ROW-M></M>", 2},
  };
  for (const auto& c : cases) {
    // A new recorder per case is required, because an old call list would stop the getter from
    // setting its names.
    Recorder r;
    r.first_colname = c.colname;
    r.first_rowname = c.rowname;
    r.first_numbered = c.numbered;
    Doc d;
    ASSERT_EQ(zvWriteMatrixAsXML(&d.c, c.name, c.nrow, c.ncol, &r, recording_getter), 0) << c.what;
    EXPECT_EQ(d.text(), c.want) << c.what;
    ASSERT_EQ(r.calls.size(), c.calls) << c.what;
    for (size_t k = 0; k < r.calls.size(); ++k) {  // row after row, column after column
      // Keeps the divisor above zero; in the cases without columns no calls are recorded and the
      // loop body does not run.
      const int ncol = c.ncol > 0 ? c.ncol : 1;
      // Call number k maps to row k / ncol and column k % ncol: with two columns, call 3 is row 1,
      // column 1.
      EXPECT_EQ(r.calls[k], std::make_pair(int(k) / ncol, int(k) % ncol)) << c.what;
    }
  }
}

namespace {

struct Images { std::vector<std::string> png; };

// Hands out pointers into the strings of Images, which must stay unchanged during the write.
// c_str() gives even an empty image a readable NUL, and that byte is what a zero length writes as
// "00".
void image_getter(void* ctx, int32_t i, const unsigned char** buf, int32_t* len) {
  const std::string& s = static_cast<Images*>(ctx)->png[i];
  *buf = reinterpret_cast<const unsigned char*>(s.c_str());
  *len = static_cast<int32_t>(s.size());
}

}  // namespace

TEST(FaxletImages, ImagesElement) {
  const std::string open = "<image><img src=\"data:image/pngbase64\"><![CDATA[";
  const std::string close = "]]></img></image>";
  struct Case { std::vector<std::string> png; int count; std::string want; };
  // A count of zero or below gives an empty element, even if images are present. Two images follow
  // each other inside one <images> element.
  const Case cases[] = {
      {{}, 0, "<images></images>"},
      {{"x"}, -2, "<images></images>"},
      {{"foo", ""}, 2, "<images>" + open + "Zm9v" + close + open + "00" + close + "</images>"},
  };
  for (const auto& c : cases) {
    Images im{c.png};
    Doc d;
    ASSERT_EQ(zvWriteImgsAsXML(&d.c, c.count, &im, image_getter), 0);
    EXPECT_EQ(d.text(), c.want);
  }
}

TEST(FaxletAlphabet, Base64Table) {
  EXPECT_STREQ(zverBase64Tab, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // 64 symbols plus the terminating NUL. sizeof gives this only while the header declares an array
  // with its bound; a pointer would fail here.
  EXPECT_EQ(sizeof zverBase64Tab, 65u);
}
