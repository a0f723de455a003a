/* faxlet: builds one XML text in one growing memory buffer.
 *
 * A C interface with plain types only: the caller owns the context record (normally on its
 * stack), the library allocates and grows the buffer. Every call appends to the end of the
 * text; nothing adds a declaration, whitespace or line breaks, and nothing checks that the
 * text is well-formed. The text is never terminated by the library: append one NUL byte
 * (a write of length 1 from "") when a terminated string is wanted.
 *
 * Results: 0 on success, 8 on failure. After a failure the context is in one of two states,
 * and in both `free(ctx.xmlBuf)` is the caller's one correct clean-up:
 *   - spent: the buffer could not be grown (or a temporary allocated). The library has
 *     released the buffer and set `xmlBuf` and `curXMLBuf` to null and both sizes to 0;
 *     every later write returns 8 and touches no memory;
 *   - unchanged: a value of an unknown type code was refused; nothing was written and the
 *     context stays usable.
 * A document holds at most 2^30 bytes.
 */
#ifndef VEK_FAXLET_H
#define VEK_FAXLET_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define FAXLET_API __declspec(dllexport)
#else
#define FAXLET_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One document. Invariant: curXMLBuf + remBufLen == xmlBuf + xmlBufSiz; the bytes from
 * xmlBuf to curXMLBuf are the text written so far. */
typedef struct zv_xmlctx {
  unsigned char* xmlBuf;    /* start of the buffer (null once spent) */
  int32_t xmlBufSiz;        /* capacity in bytes */
  unsigned char* curXMLBuf; /* the next byte to fill */
  int32_t remBufLen;        /* bytes left after curXMLBuf */
} zv_xmlctx;

/* Type codes of zvWriteAsXMLValue and of the cell getter: what the value address holds. */
typedef enum zvXMLOTyp {
  NULL_zvXMLOTyp = 0,      /* nothing (the address is not read): NA */
  CHAR_zvXMLOTyp = 1,      /* NUL-terminated bytes, written with entities */
  DOUBLE_zvXMLOTyp = 2,    /* double: nan, inf, -inf or %.15g */
  INT_zvXMLOTyp = 3,       /* int32_t */
  LONG_zvXMLOTyp = 4,      /* int64_t */
  BYTE_BOOL_zvXMLOTyp = 5, /* one byte: TRUE or FALSE */
  BOOLEAN_zvXMLOTyp = 6,   /* int32_t: TRUE or FALSE */
  RAW_zvXMLOTyp = 7,       /* bytes of the given length: base64 (length 0: the byte at the
                              address as two hex digits) */
  COMPLEX_zvXMLOTyp = 8    /* two doubles, real first: %.15g%+.15gi */
} zvXMLOTyp;

/* The standard base64 alphabet, NUL-terminated. */
FAXLET_API extern const char zverBase64Tab[65];

/* Hands out cell (i, j) of a matrix: the value's address, type code and length (read for
 * code 7 only), and optionally the cell's element name, numbering and the row's label.
 * Called once per cell, row by row. colname, colApNum and rowname are set to null, 0 and
 * null once per matrix and keep whatever a getter leaves in them; the value must stay valid
 * until the next getter call or the end of the matrix call. */
typedef void (*zvMatCellGetter)(void* matCtx, int32_t i, int32_t j, const void** content,
                                zvXMLOTyp* contTyp, int32_t* contLen, const char** colname,
                                int32_t* colApNum, const char** rowname);

/* Hands out the bytes of image i. */
typedef void (*zvImgGetter)(void* imgCtx, int32_t i, const unsigned char** buf,
                            int32_t* buflen);

/* A new context with a 65,536-byte buffer (a spent one when that cannot be allocated). */
FAXLET_API zv_xmlctx genZVXMLCtx(void);

/* Appends exactly len bytes, NUL bytes included. */
FAXLET_API int32_t zvWriteToXMLBufferByLength(zv_xmlctx* ctx, const void* src, size_t len);

/* Appends a NUL-terminated string without its NUL. */
FAXLET_API int32_t zvWriteToXMLBuffer(zv_xmlctx* ctx, const char* str);

/* Appends the letters, digits and underscores of name (null: nothing). */
FAXLET_API int32_t zvWriteAsXMLName(zv_xmlctx* ctx, const char* name);

/* Appends "<", "/" when closing, the prefix as it is, the filtered name, ">". */
FAXLET_API int32_t zvWriteXMLTag(zv_xmlctx* ctx, const char* prefix, const char* name,
                                 int32_t closing);

/* Appends the text of one typed value; len is read for code 7 only. */
FAXLET_API int32_t zvWriteAsXMLValue(zv_xmlctx* ctx, const void* value, zvXMLOTyp type,
                                     int32_t len);

/* Appends <N><ROW-N>cells</ROW-N>...</N>, the cells from the getter. */
FAXLET_API int32_t zvWriteMatrixAsXML(zv_xmlctx* ctx, const char* name, int32_t nrow,
                                      int32_t ncol, void* matCtx, zvMatCellGetter getter);

/* Appends <images>, one <image> element per image with its base64 text, </images>. */
FAXLET_API int32_t zvWriteImgsAsXML(zv_xmlctx* ctx, int32_t count, void* imgCtx,
                                    zvImgGetter getter);

#ifdef __cplusplus
}
#endif

#endif /* VEK_FAXLET_H */
