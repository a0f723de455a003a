// vek.embed.trevail: one Python value (a function's result, or an image result carrying one)
// as one XML text for the server's embedded engine, written through the faxlet library.
//
// Arrays and frame columns of bool, 32/64-bit integer, float64 and complex128 elements are
// written straight from the array memory; object elements are classified one by one; other
// element types go through convertToStr (their str texts). numpy's C interface is loaded on
// the first call of PyToXML, not at import.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include "vek.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "faxlet.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The writer could not grow its buffer (or a document would pass its limit): MemoryError.
struct WriterFailed {};

// A type code the writer refuses without writing anything. A cell getter whose Python call
// raised hands it out, so that the matrix call ends at once; the error stays pending.
constexpr zvXMLOTyp kStop = static_cast<zvXMLOTyp>(9);

// Process-wide cache, filled by the first call of PyToXML and kept for the process's life.
PyObject* zeq_pddfCls = nullptr;  // pandas.DataFrame
PyObject* zeq_pdriCls = nullptr;  // pandas.RangeIndex
PyObject* zeq_cstrFun = nullptr;  // this module's convertToStr

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// A writer result: a Python error raised on the way wins over the writer's failure.
void ok(int32_t rc) {
  if (rc == 0) return;
  if (PyErr_Occurred()) throw py::error_already_set();
  throw WriterFailed{};
}

int32_t count32(npy_intp n) {
  if (n > INT32_MAX) throw WriterFailed{};  // more than a document can hold
  return static_cast<int32_t>(n);
}

// UTF-8 text of a str (the writer stops at its first NUL character).
const char* utf8(PyObject* s) {
  const char* p = PyUnicode_AsUTF8(s);
  if (!p) throw py::error_already_set();
  return p;
}

// The document of one call: the buffer is released however the call ends (after a failed
// growth the writer has set it to null, so this is always safe).
struct Doc {
  zv_xmlctx c = genZVXMLCtx();
  Doc() = default;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() { std::free(c.xmlBuf); }
};

// Python's recursion limit for nested containers (a list holding itself raises
// RecursionError instead of exhausting the C stack).
struct Nesting {
  Nesting() {
    if (Py_EnterRecursiveCall(" while writing XML")) throw py::error_already_set();
  }
  ~Nesting() { Py_LeaveRecursiveCall(); }
};

// ---------------------------------------------------------------- cells

// The value of the cell being written, held by the bridge until the writer has written it
// (the caller's arrays are never written to).
struct Cell {
  double d[2] = {0, 0};
  int64_t l = 0;
  char digits[24] = {0};
  py::object hold;
};

void hand_raw(const char* p, Py_ssize_t n, const void** content, zvXMLOTyp* type, int32_t* len) {
  if (n > INT32_MAX) throw WriterFailed{};
  *content = p;  // an empty byte string is handed by its terminating NUL: written 00
  *type = RAW_zvXMLOTyp;
  *len = static_cast<int32_t>(n);
}

// One object element: what the writer gets for it.
void classify(PyObject* o, Cell& cell, const void** content, zvXMLOTyp* type, int32_t* len) {
  if (!o || o == Py_None) {
    *content = nullptr;
    *type = NULL_zvXMLOTyp;
  } else if (PyUnicode_Check(o)) {
    cell.hold = borrow(o);
    *content = utf8(o);
    *type = CHAR_zvXMLOTyp;
  } else if (PyBytes_Check(o)) {
    cell.hold = borrow(o);
    hand_raw(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), content, type, len);
  } else if (PyByteArray_Check(o)) {
    cell.hold = borrow(o);
    hand_raw(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), content, type, len);
  } else if (PyBool_Check(o)) {
    *content = o == Py_True ? "TRUE" : "FALSE";
    *type = CHAR_zvXMLOTyp;
  } else if (PyFloat_Check(o)) {
    cell.d[0] = PyFloat_AS_DOUBLE(o);
    *content = cell.d;
    *type = std::isnan(cell.d[0]) ? NULL_zvXMLOTyp : DOUBLE_zvXMLOTyp;
  } else if (PyComplex_Check(o)) {
    const Py_complex z = PyComplex_AsCComplex(o);
    cell.d[0] = z.real;
    cell.d[1] = z.imag;
    *content = cell.d;
    *type = std::isnan(z.real) || std::isnan(z.imag) ? NULL_zvXMLOTyp : COMPLEX_zvXMLOTyp;
  } else if (PyLong_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    cell.l = v;
    *content = &cell.l;
    *type = LONG_zvXMLOTyp;
  } else {
    cell.hold = steal(PyObject_Str(o));
    *content = utf8(cell.hold.ptr());
    *type = CHAR_zvXMLOTyp;
  }
}

// How the elements of an array reach the writer.
enum class Kind { Direct, U32, U64, Object };

struct Mapping {
  zvXMLOTyp code;
  Kind kind;
  bool convert;  // the array goes through convertToStr first
};

Mapping map_type(PyArray_Descr* d) {
  const int t = d->type_num;
  const npy_intp size = PyDataType_ELSIZE(d);
  if (t == NPY_BOOL) return {BYTE_BOOL_zvXMLOTyp, Kind::Direct, false};
  if ((t >= NPY_FLOAT && t <= NPY_LONGDOUBLE) || t == NPY_HALF) {
    if (size == 8) return {DOUBLE_zvXMLOTyp, Kind::Direct, false};
  } else if (t >= NPY_BYTE && t <= NPY_ULONGLONG) {
    const bool uns = PyTypeNum_ISUNSIGNED(t);
    // unsigned elements are widened, or written as their decimal text past int64
    if (size == 4) return {uns ? LONG_zvXMLOTyp : INT_zvXMLOTyp, uns ? Kind::U32 : Kind::Direct, false};
    if (size == 8) return {LONG_zvXMLOTyp, uns ? Kind::U64 : Kind::Direct, false};
  } else if (t >= NPY_CFLOAT && t <= NPY_CLONGDOUBLE) {
    if (size == 16) return {COMPLEX_zvXMLOTyp, Kind::Direct, false};
  } else if (t == NPY_OBJECT) {
    return {NULL_zvXMLOTyp, Kind::Object, false};
  }
  return {NULL_zvXMLOTyp, Kind::Object, true};
}

// A cursor over the elements of one array (or column) in row-major order.
struct Cursor {
  py::object arr;  // the one-dimensional view or copy read, kept alive
  const char* data = nullptr;
  npy_intp stride = 0;
  npy_intp size = 0;
  zvXMLOTyp code = NULL_zvXMLOTyp;
  Kind kind = Kind::Object;

  void hand_out(npy_intp k, Cell& cell, const void** content, zvXMLOTyp* type, int32_t* len) const {
    const char* p = data + k * stride;
    switch (kind) {
      case Kind::Direct:
        *content = p;
        *type = code;
        if (code == DOUBLE_zvXMLOTyp) {
          double v;
          std::memcpy(&v, p, sizeof v);
          if (std::isnan(v)) *type = NULL_zvXMLOTyp;
        } else if (code == COMPLEX_zvXMLOTyp) {
          double v[2];
          std::memcpy(v, p, sizeof v);
          if (std::isnan(v[0]) || std::isnan(v[1])) *type = NULL_zvXMLOTyp;
        }
        return;
      case Kind::U32: {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        cell.l = v;
        *content = &cell.l;
        *type = LONG_zvXMLOTyp;
        return;
      }
      case Kind::U64: {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if (v <= static_cast<uint64_t>(INT64_MAX)) {
          cell.l = static_cast<int64_t>(v);
          *content = &cell.l;
          *type = LONG_zvXMLOTyp;
        } else {
          *std::to_chars(cell.digits, cell.digits + sizeof cell.digits - 1, v).ptr = '\0';
          *content = cell.digits;
          *type = CHAR_zvXMLOTyp;
        }
        return;
      }
      case Kind::Object: {
        PyObject* o;
        std::memcpy(&o, p, sizeof o);
        // called by the writer through its C interface: nothing may be thrown past here
        try {
          classify(o, cell, content, type, len);
        } catch (py::error_already_set& e) {
          e.restore();
          *type = kStop;
        } catch (WriterFailed&) {
          PyErr_NoMemory();
          *type = kStop;
        } catch (std::bad_alloc&) {
          PyErr_NoMemory();
          *type = kStop;
        }
        return;
      }
    }
  }
};

PyArrayObject* A(const py::object& o) { return reinterpret_cast<PyArrayObject*>(o.ptr()); }

// The array as a plain ndarray view: subclasses (np.matrix) may reshape what ravel gives.
py::object plain(py::object arr) {
  if (PyArray_CheckExact(arr.ptr())) return arr;
  return steal(PyArray_View(A(arr), nullptr, &PyArray_Type));
}

// An array of objects holding the same values (the result of convertToStr, an extension
// column's values).
py::object as_objects(py::object values) {
  if (PyArray_Check(values.ptr()) && PyArray_TYPE(A(values)) == NPY_OBJECT) return values;
  return steal(PyArray_FromAny(values.ptr(), PyArray_DescrFromType(NPY_OBJECT), 0, 0,
                               NPY_ARRAY_DEFAULT, nullptr));
}

// convertToStr over an array of any shape: element by element in row-major order (a
// 0-dimensional array as its one element).
py::object converted(py::object arr) {
  if (PyArray_NDIM(A(arr)) == 1) return as_objects(steal(PyObject_CallOneArg(zeq_cstrFun, arr.ptr())));
  py::object flat = steal(PyArray_Ravel(A(arr), NPY_CORDER));
  py::object strs = as_objects(steal(PyObject_CallOneArg(zeq_cstrFun, flat.ptr())));
  return strs.attr("reshape")(arr.attr("shape"));
}

// Maps the element type (converting when needed) and sets up a cursor over the elements.
Cursor make_cursor(py::object arr) {
  arr = plain(arr);
  Mapping m = map_type(PyArray_DESCR(A(arr)));
  if (m.convert) {
    arr = converted(arr);
    m = map_type(PyArray_DESCR(A(arr)));
  }
  if (m.kind != Kind::Object && !PyArray_ISNOTSWAPPED(A(arr)))  // read in native byte order
    arr = arr.attr("astype")(arr.attr("dtype").attr("newbyteorder")("="));
  Cursor c;
  c.arr = steal(PyArray_Ravel(A(arr), NPY_CORDER));
  c.data = PyArray_BYTES(A(c.arr));
  c.stride = PyArray_STRIDE(A(c.arr), 0);
  c.size = PyArray_SIZE(A(c.arr));
  c.code = m.code;
  c.kind = m.kind;
  return c;
}

// The items of a label array (column or row labels) as Python objects.
std::vector<py::object> items_of(py::object values) {
  std::vector<py::object> out;
  if (PyArray_Check(values.ptr())) {
    py::object flat = steal(PyArray_Ravel(A(plain(values)), NPY_CORDER));
    const npy_intp n = PyArray_SIZE(A(flat));
    const npy_intp stride = PyArray_STRIDE(A(flat), 0);
    char* p = PyArray_BYTES(A(flat));
    out.reserve(static_cast<size_t>(n));
    for (npy_intp k = 0; k < n; ++k) out.push_back(steal(PyArray_GETITEM(A(flat), p + k * stride)));
  } else {
    for (auto item : py::list(steal(PySequence_List(values.ptr())))) out.push_back(borrow(item.ptr()));
  }
  return out;
}

// The text of a label: the label itself when it is a str, else str(label).
py::object label_text(const py::object& label) {
  return PyUnicode_Check(label.ptr()) ? label : steal(PyObject_Str(label.ptr()));
}

// ---------------------------------------------------------------- matrices

struct BasicCtx {
  Cursor cur;
  npy_intp ncol = 1;
  Cell cell;
};

void zeqGetNextBasicArrayXMLValue(void* mc, int32_t i, int32_t j, const void** content,
                                  zvXMLOTyp* type, int32_t* len, const char** colname,
                                  int32_t* colApNum, const char**) {
  auto& c = *static_cast<BasicCtx*>(mc);
  *colname = "value";
  *colApNum = 0;
  c.cur.hand_out(static_cast<npy_intp>(i) * c.ncol + j, c.cell, content, type, len);
}

struct TableCtx {
  std::vector<Cursor> cols;
  std::vector<py::object> colnames, rownames;
  std::vector<const char*> colnames8, rownames8;
  Cell cell;
};

void zeqGetNextPandasDataFrameXMLValue(void* mc, int32_t i, int32_t j, const void** content,
                                       zvXMLOTyp* type, int32_t* len, const char** colname,
                                       int32_t* colApNum, const char** rowname) {
  auto& t = *static_cast<TableCtx*>(mc);
  *colname = t.colnames8[j];
  *colApNum = 0;
  if (!t.rownames8.empty()) *rowname = t.rownames8[i];
  t.cols[j].hand_out(i, t.cell, content, type, len);
}

void write_empty(Doc& d, const char* name) {
  ok(zvWriteMatrixAsXML(&d.c, name, 0, 0, nullptr, zeqGetNextBasicArrayXMLValue));
}

// One value per row: a column of rows that hold several values each (a record field
// holding a sub-array) gives each row's values as one object cell.
py::object per_row(py::object values, npy_intp nrow) {
  if (PyArray_NDIM(A(values)) <= 1) return values;
  py::object rows = steal(PyArray_Empty(1, &nrow, PyArray_DescrFromType(NPY_OBJECT), 0));
  for (npy_intp k = 0; k < nrow; ++k) {
    py::object item = steal(PySequence_GetItem(values.ptr(), k));
    if (PyArray_SETITEM(A(rows), static_cast<char*>(PyArray_GETPTR1(A(rows), k)), item.ptr()) < 0)
      throw py::error_already_set();
  }
  return rows;
}

// Frames and record arrays: one column per label, the column's values from `column(j)`.
template <typename Column>
void zeqWriteRecArrayLikeToXML(Doc& d, const char* name, npy_intp nrow,
                               const std::vector<py::object>& labels,
                               const std::vector<py::object>* rowlabels, Column column) {
  TableCtx t;
  const size_t ncol = labels.size();
  t.cols.reserve(ncol);
  for (size_t j = 0; j < ncol; ++j) {
    t.cols.push_back(make_cursor(per_row(column(j), nrow)));
    if (t.cols.back().size < nrow) vk::raise(PyExc_ValueError, "a column has fewer values than rows");
  }
  for (const auto& label : labels) {
    t.colnames.push_back(label_text(label));
    t.colnames8.push_back(utf8(t.colnames.back().ptr()));
  }
  if (rowlabels) {
    for (const auto& label : *rowlabels) {
      t.rownames.push_back(label_text(label));
      t.rownames8.push_back(utf8(t.rownames.back().ptr()));
    }
    if (static_cast<npy_intp>(t.rownames8.size()) < nrow)
      vk::raise(PyExc_ValueError, "the index has fewer labels than rows");
  }
  ok(zvWriteMatrixAsXML(&d.c, name, count32(nrow), count32(static_cast<npy_intp>(ncol)), &t,
                        zeqGetNextPandasDataFrameXMLValue));
}

void zeqWritePyArrayObjectToXML(Doc& d, PyObject* obj, const char* name) {
  py::object arr = plain(borrow(obj));
  const int nd = PyArray_NDIM(A(arr));
  const npy_intp* dims = PyArray_DIMS(A(arr));
  for (int k = 0; k < nd; ++k)
    if (dims[k] == 0) return write_empty(d, name);
  npy_intp ncol = 1;
  for (int k = 1; k < nd; ++k) ncol *= dims[k];
  PyArray_Descr* descr = PyArray_DESCR(A(arr));
  if (PyDataType_HASFIELDS(descr)) {
    std::vector<py::object> keys;
    for (auto key : borrow(PyDataType_FIELDS(descr))) keys.push_back(borrow(key.ptr()));
    const npy_intp nrow = PyArray_SIZE(A(arr));
    zeqWriteRecArrayLikeToXML(d, name, nrow, keys, nullptr, [&](size_t j) {
      py::object col = steal(PyObject_GetItem(arr.ptr(), keys[j].ptr()));
      // the elements in row-major order; a sub-array field keeps its own shape per row
      py::list shape;
      shape.append(py::int_(nrow));
      for (int k = nd; k < PyArray_NDIM(A(col)); ++k) shape.append(py::int_(PyArray_DIM(A(col), k)));
      return col.attr("reshape")(py::tuple(shape));
    });
    return;
  }
  BasicCtx c;
  c.cur = make_cursor(arr);
  c.ncol = ncol;
  const npy_intp nrow = nd == 0 ? 1 : dims[0];
  ok(zvWriteMatrixAsXML(&d.c, name, count32(nrow), count32(ncol), &c, zeqGetNextBasicArrayXMLValue));
}

void zeqWritePandasDataFrameToXML(Doc& d, PyObject* obj, const char* name) {
  py::object df = borrow(obj);
  py::tuple shape = df.attr("shape");
  const npy_intp nrow = shape[0].cast<npy_intp>();
  const npy_intp ncol = shape[1].cast<npy_intp>();
  if (nrow == 0 || ncol == 0) return write_empty(d, name);
  std::vector<py::object> labels = items_of(df.attr("columns").attr("values"));
  py::object index = df.attr("index");
  const int ranged = PyObject_IsInstance(index.ptr(), zeq_pdriCls);
  if (ranged < 0) throw py::error_already_set();
  std::vector<py::object> rowlabels;
  if (!ranged) rowlabels = items_of(index.attr("values"));
  py::object iloc = df.attr("iloc");
  py::object all = steal(PySlice_New(nullptr, nullptr, nullptr));
  py::object objects = borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  // columns by position, so that duplicate labels give one column each
  zeqWriteRecArrayLikeToXML(d, name, nrow, labels, ranged ? nullptr : &rowlabels, [&](size_t j) {
    py::object col = iloc[py::make_tuple(all, py::int_(j))];
    py::object values = col.attr("values");
    if (!PyArray_Check(values.ptr()))  // an extension type: its values as objects, None for NA
      values = col.attr("to_numpy")("dtype"_a = objects, "na_value"_a = py::none());
    return values;
  });
}

// ---------------------------------------------------------------- values

void write_value(Doc& d, const char* name, const void* v, zvXMLOTyp type, int32_t len = 0) {
  ok(zvWriteXMLTag(&d.c, nullptr, name, 0));
  ok(zvWriteAsXMLValue(&d.c, v, type, len));
  ok(zvWriteXMLTag(&d.c, nullptr, name, 1));
}

// repr(x); numpy scalars are written as numpy 1 showed them (5, not np.int64(5)).
py::object repr_text(PyObject* o) {
  if (!PyArray_IsScalar(o, Generic)) return steal(PyObject_Repr(o));
  py::object options = vk::mod("numpy").attr("printoptions")("legacy"_a = "1.25");
  options.attr("__enter__")();
  PyObject* r = PyObject_Repr(o);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  options.attr("__exit__")(py::none(), py::none(), py::none());
  PyErr_Restore(type, value, tb);
  return steal(r);
}

void zeqObjectToXML(Doc& d, PyObject* o, const char* objName);

void write_items(Doc& d, PyObject* seq, const char* name) {
  Nesting guard;
  ok(zvWriteXMLTag(&d.c, nullptr, name, 0));
  const bool list = PyList_Check(seq);
  for (Py_ssize_t k = 0; k < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++k) {
    py::object item = borrow(list ? PyList_GET_ITEM(seq, k) : PyTuple_GET_ITEM(seq, k));
    zeqObjectToXML(d, item.ptr(), "item");
  }
  ok(zvWriteXMLTag(&d.c, nullptr, name, 1));
}

void write_dict(Doc& d, PyObject* dict, const char* name) {
  Nesting guard;
  struct Item { py::object text, key, value; };
  py::object items = steal(PyDict_Items(dict));  // a snapshot, in the dictionary's order
  std::vector<Item> sorted;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  sorted.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), k);
    py::object key = borrow(PyTuple_GET_ITEM(pair, 0));
    sorted.push_back({steal(PyObject_Str(key.ptr())), key, borrow(PyTuple_GET_ITEM(pair, 1))});
  }
  // by key text in code-point order; equal texts keep the dictionary's order
  std::stable_sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
    return PyUnicode_Compare(a.text.ptr(), b.text.ptr()) < 0;
  });
  ok(zvWriteXMLTag(&d.c, nullptr, name, 0));
  for (const auto& item : sorted) {
    ok(zvWriteXMLTag(&d.c, nullptr, "item", 0));
    zeqObjectToXML(d, item.key.ptr(), "key");
    zeqObjectToXML(d, item.value.ptr(), "value");
    ok(zvWriteXMLTag(&d.c, nullptr, "item", 1));
  }
  ok(zvWriteXMLTag(&d.c, nullptr, name, 1));
}

void zeqObjectToXML(Doc& d, PyObject* o, const char* objName) {
  if (PyArray_Check(o)) return zeqWritePyArrayObjectToXML(d, o, objName ? objName : "numpy_array");
  const int frame = PyObject_IsInstance(o, zeq_pddfCls);
  if (frame < 0) throw py::error_already_set();
  if (frame) return zeqWritePandasDataFrameToXML(d, o, objName ? objName : "pandas_dataFrame");
  const char* name = objName ? objName : Py_TYPE(o)->tp_name;
  if (PyBool_Check(o)) {
    const int32_t b = o == Py_True;
    write_value(d, name, &b, BOOLEAN_zvXMLOTyp);
  } else if (PyLong_Check(o)) {
    const int64_t v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    write_value(d, name, &v, LONG_zvXMLOTyp);
  } else if (PyFloat_Check(o)) {
    const double v = PyFloat_AS_DOUBLE(o);
    write_value(d, name, &v, DOUBLE_zvXMLOTyp);
  } else if (PyComplex_Check(o)) {
    const Py_complex z = PyComplex_AsCComplex(o);
    const double v[2] = {z.real, z.imag};
    write_value(d, name, v, COMPLEX_zvXMLOTyp);
  } else if (PyUnicode_Check(o)) {
    write_value(d, name, utf8(o), CHAR_zvXMLOTyp);
  } else if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    const void* v;
    zvXMLOTyp type;
    int32_t len;
    if (PyBytes_Check(o)) hand_raw(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), &v, &type, &len);
    else hand_raw(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), &v, &type, &len);
    write_value(d, name, v, type, len);
  } else if (PyDict_Check(o)) {
    write_dict(d, o, name);
  } else if (PyTuple_Check(o) || PyList_Check(o)) {
    write_items(d, o, name);
  } else {
    py::object text = repr_text(o);
    write_value(d, name, utf8(text.ptr()), CHAR_zvXMLOTyp);
  }
}

// ---------------------------------------------------------------- images

struct ImgCtx {
  PyObject* img;
  py::object hold;
  bool failed = false;
};

void zeqGetNextImgXMLValue(void* ic, int32_t i, const unsigned char** buf, int32_t* buflen) {
  static const unsigned char none = 0;
  auto& c = *static_cast<ImgCtx*>(ic);
  *buf = &none;
  *buflen = 0;
  if (c.failed) return;  // an error is pending: write nothing more that costs Python
  try {
    py::object item = steal(PySequence_GetItem(c.img, i));
    if (!PyBytes_Check(item.ptr()))
      vk::raise(PyExc_TypeError, std::string("an image must be a byte string, not ") +
                                     Py_TYPE(item.ptr())->tp_name);
    if (PyBytes_GET_SIZE(item.ptr()) > INT32_MAX) throw WriterFailed{};
    *buf = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(item.ptr()));
    *buflen = static_cast<int32_t>(PyBytes_GET_SIZE(item.ptr()));
    c.hold = item;
  } catch (py::error_already_set& e) {
    e.restore();
    c.failed = true;
  } catch (...) {
    PyErr_NoMemory();
    c.failed = true;
  }
}

void write_image_result(Doc& d, PyObject* data) {
  ok(zvWriteToXMLBuffer(&d.c, "<Py-data>"));
  py::object dat = steal(PyObject_GetAttrString(data, "dat"));
  zeqObjectToXML(d, dat.ptr(), nullptr);
  ok(zvWriteToXMLBuffer(&d.c, "</Py-data>"));
  py::object img = steal(PyObject_GetAttrString(data, "img"));
  const Py_ssize_t n = PyObject_Length(img.ptr());
  if (n < 0) throw py::error_already_set();
  ImgCtx c{img.ptr()};
  ok(zvWriteImgsAsXML(&d.c, count32(n), &c, zeqGetNextImgXMLValue));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// ---------------------------------------------------------------- the module's calls

void fill_cache(py::module_ m) {
  py::dict g = m.attr("__dict__");
  if (g.contains("nppd_module")) return;
  py::object pd = g["pd"];
  py::object df = pd.attr("DataFrame"), ri = pd.attr("RangeIndex"), cs = g["convertToStr"];
  // taken once; a refill (the marker deleted) replaces them and keeps the old ones alive
  zeq_pddfCls = df.release().ptr();
  zeq_pdriCls = ri.release().ptr();
  zeq_cstrFun = cs.release().ptr();
  if (_import_array() < 0) {
    PyErr_Print();  // the cause, on standard error
    vk::raise(PyExc_ImportError, "numpy.core.multiarray failed to import");
  }
  g["nppd_module"] = py::none();
}

py::object PyToXML(py::module_ m, py::object data) {
  fill_cache(m);
  Doc d;
  try {
    ok(zvWriteXMLTag(&d.c, nullptr, "root", 0));
    if (std::strcmp(Py_TYPE(data.ptr())->tp_name, "_DataImage") == 0)
      write_image_result(d, data.ptr());
    else
      zeqObjectToXML(d, data.ptr(), nullptr);
    ok(zvWriteXMLTag(&d.c, nullptr, "root", 1));
    ok(zvWriteToXMLBufferByLength(&d.c, "", 1));
  } catch (WriterFailed&) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  const Py_ssize_t n = (d.c.curXMLBuf - d.c.xmlBuf) - 1;  // up to the NUL
  return steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(d.c.xmlBuf), n, "strict"));
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Python values as XML text for the server's embedded engine.";
  m.attr("pd") = py::module_::import("pandas");

  m.def(
      "convertToStr",
      [m](py::object array) -> py::object {
        py::object pd = m.attr("pd");
        return pd.attr("Series")(array).attr("apply")(vk::builtin("str")).attr("values");
      },
      py::arg("array"),
      "The values, as an array of str objects, of a pandas Series built from the array with "
      "str applied to every element.");

  m.def(
      "PyToXML", [m](py::object data) { return PyToXML(m, data); }, py::arg("data"),
      "The XML text of one value (a function's result, or a _DataImage with its value and "
      "PNG images): <root>, the value's element, </root>.");

  vk::python_signatures(m);
}
