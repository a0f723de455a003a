// faxlet: the XML writer behind faxlet.h. Plain C++ with no exceptions and no state outside
// the caller's context; it needs only the C library at run time (the C++ runtime it uses
// for number formatting is linked in statically).
#include "faxlet.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds XML text in one heap buffer that the context holds and that doubles as it fills. The
// exported writers pass their bytes through put, which copies directly when they fit and otherwise
// falls back to append and grow. The writers return 0 on success and 8 on failure. Running out of
// memory or reaching the size cap frees the buffer, after which further writes fail. genZVXMLCtx
// must come first, and the caller frees xmlBuf at the end. No terminator is written: the text
// length is xmlBufSiz minus remBufLen.
static_assert(sizeof(zvXMLOTyp) == 4, "the type codes are a 32-bit enumeration");

extern "C" const char zverBase64Tab[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = 8;
constexpr int32_t kFirstSize = 65536;
// Fourteen doublings lead from 65536 to this cap of 1073741824, which still fits an int32_t.
constexpr int64_t kMaxSize = int64_t(1) << 30;

// Releases the buffer and leaves a context that refuses every write and is safe to free.
void spend(zv_xmlctx* c) {
  std::free(c->xmlBuf);
  c->xmlBuf = nullptr;
  c->curXMLBuf = nullptr;
  c->xmlBufSiz = 0;
  c->remBufLen = 0;
}

// Doubles the capacity, keeping the text; spends the context when it cannot.
bool grow(zv_xmlctx* c) {
  const int64_t old = c->xmlBufSiz;
  const int64_t want = old * 2;
  if (old <= 0 || want > kMaxSize) {
    spend(c);
    return false;
  }
  auto* p = static_cast<unsigned char*>(std::realloc(c->xmlBuf, static_cast<size_t>(want)));
  if (!p) {
    spend(c);
    return false;
  }
  c->xmlBuf = p;
  // Correct only for a full buffer, the one state in which append calls grow: writing resumes at
  // the old end. The pointer is rebuilt because realloc may move the block.
  c->curXMLBuf = p + old;
  c->remBufLen = static_cast<int32_t>(want - old);
  c->xmlBufSiz = static_cast<int32_t>(want);
  return true;
}

// Fills what is left, grows, and repeats. Writing 100000 bytes to a fresh context copies 65536,
// doubles the capacity to 131072, then copies the other 34464, leaving 31072 free.
int32_t append(zv_xmlctx* c, const void* src, size_t len) {
  if (!c->xmlBuf) return kFail;
  auto* from = static_cast<const unsigned char*>(src);
  while (len > 0) {
    if (c->remBufLen <= 0 && !grow(c)) return kFail;
    const size_t k = len < static_cast<size_t>(c->remBufLen) ? len : static_cast<size_t>(c->remBufLen);
    std::memcpy(c->curXMLBuf, from, k);
    c->curXMLBuf += k;
    c->remBufLen -= static_cast<int32_t>(k);
    from += k;
    len -= k;
  }
  return kOk;
}

// The common case: the bytes fit.
inline int32_t put(zv_xmlctx* c, const void* src, size_t len) {
  if (c->xmlBuf && len <= static_cast<size_t>(c->remBufLen)) {
    std::memcpy(c->curXMLBuf, src, len);
    c->curXMLBuf += len;
    c->remBufLen -= static_cast<int32_t>(len);
    return kOk;
  }
  return append(c, src, len);
}

inline int32_t puts(zv_xmlctx* c, const char* s) { return put(c, s, std::strlen(s)); }

inline bool name_byte(unsigned char b) { return std::isalnum(b) || b == '_'; }

int32_t put_name(zv_xmlctx* c, const char* name) {
  if (!c->xmlBuf) return kFail;
  if (!name) return kOk;
  char chunk[256];
  size_t n = 0;
  // Bytes that are not allowed are dropped, not replaced, so my.col 1 becomes mycol1 and different
  // names can end up equal. Kept bytes are gathered in chunk to save calls to put.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (!name_byte(*p)) continue;
    chunk[n++] = static_cast<char>(*p);
    if (n == sizeof chunk) {
      if (put(c, chunk, n)) return kFail;
      n = 0;
    }
  }
  return put(c, chunk, n);
}

int32_t put_tag(zv_xmlctx* c, const char* prefix, const char* name, bool closing) {
  if (put(c, closing ? "</" : "<", closing ? 2 : 1)) return kFail;
  // The prefix is written unfiltered, unlike the name, which is how the hyphen in ROW- or COL-
  // survives.
  if (prefix && puts(c, prefix)) return kFail;
  if (put_name(c, name)) return kFail;
  return put(c, ">", 1);
}

// Plain stretches are copied in one piece: for a&b the run a, the entity and the run b are three
// writes. The terminator case writes the last run and ends the loop, so text must not be null.
int32_t put_escaped(zv_xmlctx* c, const char* text) {
  const char* run = text;
  const char* p = text;
  for (;; ++p) {
    const char* entity;
    switch (*p) {
      case '\0': return put(c, run, static_cast<size_t>(p - run));
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: continue;
    }
    if (put(c, run, static_cast<size_t>(p - run)) || puts(c, entity)) return kFail;
    run = p + 1;
  }
}

// "%.15g" of a finite or non-finite double, as printf writes it; returns the length.
int g15(double x, char* out, size_t cap) {
  // to_chars ignores the locale, so the decimal point stays a point. The longest result, such as
  // -1.23456789012345e-300, has 22 characters and fits the 40 byte buffers.
  if (std::isfinite(x)) {
    auto r = std::to_chars(out, out + cap, x, std::chars_format::general, 15);
    return static_cast<int>(r.ptr - out);
  }
  return std::snprintf(out, cap, "%.15g", x);
}

int32_t put_double(zv_xmlctx* c, double x) {
  if (std::isnan(x)) return put(c, "nan", 3);
  if (std::isinf(x)) return x > 0 ? put(c, "inf", 3) : put(c, "-inf", 4);
  if (x == 0) return put(c, "0", 1);  // either sign
  char buf[40];
  return put(c, buf, static_cast<size_t>(g15(x, buf, sizeof buf)));
}

int32_t put_complex(zv_xmlctx* c, double re, double im) {
  if (re == 0) re = 0.0;  // zero of either sign is written as positive zero
  if (im == 0) im = 0.0;
  char buf[96];
  int n = g15(re, buf, 40);
  if (std::isfinite(im)) {
    // A negative part brings its own minus sign, so only the plus is added here: 1 and 2 give
    // 1+2i, 1 and -2 give 1-2i.
    if (!std::signbit(im)) buf[n++] = '+';
    n += g15(im, buf + n, 40);
  } else {
    n += std::snprintf(buf + n, 40, "%+.15g", im);
  }
  buf[n++] = 'i';
  return put(c, buf, static_cast<size_t>(n));
}

template <typename Int>
int32_t put_int(zv_xmlctx* c, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return put(c, buf, static_cast<size_t>(r.ptr - buf));
}

int32_t put_base64(zv_xmlctx* c, const unsigned char* src, size_t len) {
  const size_t outlen = 4 * ((len + 2) / 3);
  auto* out = static_cast<char*>(std::malloc(outlen + 1));
  if (!out) {
    spend(c);
    return kFail;
  }
  char* o = out;
  size_t i = 0;
  // Splits 24 bits into four 6-bit indexes: the bytes 77, 97, 110 give 19, 22, 5, 46, which is
  // TWFu.
  for (; i + 3 <= len; i += 3) {
    const unsigned b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
    *o++ = zverBase64Tab[b0 >> 2];
    *o++ = zverBase64Tab[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = zverBase64Tab[((b1 & 15) << 2) | (b2 >> 6)];
    *o++ = zverBase64Tab[b2 & 63];
  }
  // Leftover bits are padded with zeros on the right and = fills the group: 77 alone gives TQ==,
  // and 77, 97 give TWE=.
  if (len - i == 1) {
    const unsigned b0 = src[i];
    *o++ = zverBase64Tab[b0 >> 2];
    *o++ = zverBase64Tab[(b0 & 3) << 4];
    *o++ = '=';
    *o++ = '=';
  } else if (len - i == 2) {
    const unsigned b0 = src[i], b1 = src[i + 1];
    *o++ = zverBase64Tab[b0 >> 2];
    *o++ = zverBase64Tab[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = zverBase64Tab[(b1 & 15) << 2];
    *o++ = '=';
  }
  *o = '\0';
  const int32_t rc = put(c, out, outlen);
  std::free(out);
  return rc;
}

int32_t put_raw(zv_xmlctx* c, const void* value, int32_t len) {
  const auto* bytes = static_cast<const unsigned char*>(value);
  // With no positive length the value is a single raw byte, written as two hex digits, so value
  // must point to a readable byte even when len is 0. The byte 175 becomes af.
  if (len > 0) return put_base64(c, bytes, static_cast<size_t>(len));
  static const char hex[] = "0123456789abcdef";
  const char two[2] = {hex[bytes[0] >> 4], hex[bytes[0] & 15]};
  return put(c, two, 2);
}

template <typename T>
T load(const void* p) {  // values may sit at any alignment (fields of packed records)
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" {

// Returned by value, so copies share one buffer. Keep using a single copy, because growth may move
// the block and leave the others pointing at freed memory. A failed malloc yields a context whose
// writes return 8.
zv_xmlctx genZVXMLCtx(void) {
  zv_xmlctx c;
  c.xmlBuf = static_cast<unsigned char*>(std::malloc(kFirstSize));
  c.curXMLBuf = c.xmlBuf;
  c.xmlBufSiz = c.remBufLen = c.xmlBuf ? kFirstSize : 0;
  return c;
}

int32_t zvWriteToXMLBufferByLength(zv_xmlctx* ctx, const void* src, size_t len) {
  if (len == 0) return ctx->xmlBuf ? kOk : kFail;  // src is not read (it may be null)
  return put(ctx, src, len);
}

int32_t zvWriteToXMLBuffer(zv_xmlctx* ctx, const char* str) { return puts(ctx, str); }

int32_t zvWriteAsXMLName(zv_xmlctx* ctx, const char* name) { return put_name(ctx, name); }

int32_t zvWriteXMLTag(zv_xmlctx* ctx, const char* prefix, const char* name, int32_t closing) {
  return put_tag(ctx, prefix, name, closing != 0);
}

// Only the null and character types accept a null value; the other known types read through it.
// len counts for the raw type alone.
int32_t zvWriteAsXMLValue(zv_xmlctx* ctx, const void* value, zvXMLOTyp type, int32_t len) {
  if (!ctx->xmlBuf) return kFail;
  switch (static_cast<int32_t>(type)) {
    case NULL_zvXMLOTyp: return put(ctx, "NA", 2);
    case CHAR_zvXMLOTyp: return value ? put_escaped(ctx, static_cast<const char*>(value)) : kOk;
    case DOUBLE_zvXMLOTyp: return put_double(ctx, load<double>(value));
    case INT_zvXMLOTyp: return put_int(ctx, load<int32_t>(value));
    case LONG_zvXMLOTyp: return put_int(ctx, load<int64_t>(value));
    case BYTE_BOOL_zvXMLOTyp:
      return *static_cast<const unsigned char*>(value) ? put(ctx, "TRUE", 4) : put(ctx, "FALSE", 5);
    case BOOLEAN_zvXMLOTyp: return load<int32_t>(value) ? put(ctx, "TRUE", 4) : put(ctx, "FALSE", 5);
    case RAW_zvXMLOTyp: return put_raw(ctx, value, len);
    case COMPLEX_zvXMLOTyp: {
      const auto* d = static_cast<const unsigned char*>(value);
      return put_complex(ctx, load<double>(d), load<double>(d + sizeof(double)));
    }
    default: return kFail;  // an unknown code: nothing written, the context stays usable
  }
}

int32_t zvWriteMatrixAsXML(zv_xmlctx* ctx, const char* name, int32_t nrow, int32_t ncol,
                           void* matCtx, zvMatCellGetter getter) {
  if (put_tag(ctx, nullptr, name, false)) return kFail;
  const void* content = nullptr;
  zvXMLOTyp type = NULL_zvXMLOTyp;
  int32_t len = 0;
  const char* colname = nullptr;
  int32_t numbered = 0;
  const char* rowname = nullptr;
  char number[16];
  for (int32_t i = 0; i < nrow; ++i) {
    if (put_tag(ctx, "ROW-", name, false)) return kFail;
    for (int32_t j = 0; j < ncol; ++j) {
      // The strings the getter hands out must stay valid until the cell is finished, since the
      // column name is written twice, in the opening and the closing tag.
      getter(matCtx, i, j, &content, &type, &len, &colname, &numbered, &rowname);
      if (j == 0 && rowname) {
        if (put_tag(ctx, "name-", name, false) || put_name(ctx, rowname) ||
            put_tag(ctx, "name-", name, true))
          return kFail;
      }
      if (!colname) {
        numbered = 1;
        colname = "COL-";
      }
      const char* prefix = nullptr;
      const char* cell = colname;
      // A numbered column uses its name as prefix and the 1-based index as tag name: COL- with j =
      // 0 gives the tag COL-1.
      if (numbered) {
        auto r = std::to_chars(number, number + sizeof number - 1, int64_t(j) + 1);
        *r.ptr = '\0';
        prefix = colname;
        cell = number;
      }
      if (put_tag(ctx, prefix, cell, false) || zvWriteAsXMLValue(ctx, content, type, len) ||
          put_tag(ctx, prefix, cell, true))
        return kFail;
    }
    if (put_tag(ctx, "ROW-", name, true)) return kFail;
  }
  return put_tag(ctx, nullptr, name, true);
}

int32_t zvWriteImgsAsXML(zv_xmlctx* ctx, int32_t count, void* imgCtx, zvImgGetter getter) {
  static const char open[] = "<image><img src=\"data:image/pngbase64\"><![CDATA[";
  static const char close[] = "]]></img></image>";
  if (puts(ctx, "<images>")) return kFail;
  for (int32_t i = 0; i < count; ++i) {
    if (put(ctx, open, sizeof open - 1)) return kFail;
    // put_raw reads one byte when the length is 0, so the default has to be a real byte; an image
    // the getter leaves unset is written as 00.
    static const unsigned char none = 0;  // what a getter that sets nothing hands out
    const unsigned char* buf = &none;
    int32_t buflen = 0;
    getter(imgCtx, i, &buf, &buflen);
    if (zvWriteAsXMLValue(ctx, buf, RAW_zvXMLOTyp, buflen) || put(ctx, close, sizeof close - 1))
      return kFail;
  }
  return puts(ctx, "</images>");
}

}  // extern "C"
