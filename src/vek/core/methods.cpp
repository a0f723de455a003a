// The session layer: the one database connection of each process, its cursors and
// commits, proxies over server tables, views and queries, tables made from local data,
// drops, listings, read grants and the clean-up of the session's temporary objects.
//
// Functions reach each other, and the globals of this module, through the module's own
// dictionary at every call, as Python code reaches its globals: tests and other modules
// may replace any of them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vek.hpp"
#include "pure/sqltext.hpp"
#include "methods_doc.hpp"

namespace py = pybind11;

namespace {

const char* const kClearTemps = "begin zeq$DeleteULKRefDBObject(:1); commit; end;";
const char* const kEmbedProbe =
    "select object_name from all_procedures where owner = 'ZEQSYS' and object_name like 'ZEQ%EVAL'";


using vk::truth;

// Raise `type(msg)` while handling `cause`, as `raise` inside an `except` block does.
[[noreturn]] void raise_in_handler(PyObject* type, py::handle msg, const py::error_already_set& cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
  vk::raise(exc);
}

bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }

// The number of rows per batch insert, the utility module's __arraysize__: a whole number
// of at least 1 (anything else would never finish or fail after the table is made).
py::ssize_t batch_size(py::object ut) {
  py::object n = ut.attr("__arraysize__");
  if (PyBool_Check(n.ptr()) || !PyLong_Check(n.ptr()) || n < py::int_(1))
    vk::raise(PyExc_ValueError,
              vk::text(vk::pct("vek.core.util.__arraysize__ must be an integer of at least 1, not %r", n)));
  return n.cast<py::ssize_t>();
}

// The cyclic garbage collector paused for the lifetime of the object, as it was before
// restored at the end (also when an exception leaves the scope; a collector that the
// caller turned off stays off). A batch insert makes one list per row at once, and the
// passes of the collector that so many new containers set off walk every container alive
// in the process, the rows of the batch among them: a large share of the client's time
// of an insert. The rows form no cycles; what another thread leaves meanwhile is
// collected after the insert.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// A model name is a text.
void check_model_name(py::handle model) {
  if (!is_str(model))
    vk::raise(PyExc_TypeError, vk::text(vk::pct("Argument 'model' must be a model name (str), not %s",
                                                py::type::of(model).attr("__name__"))));
}

// True for a dtype of naive date-times (numpy datetime64).
bool is_datetime(py::handle dtype) {
  return truth(vk::modattr("pandas.api.types", "is_datetime64_dtype")(dtype));
}

// True for a missing value as pandas and numpy write it: None, a float NaN, NA, NaT.
bool is_missing(py::handle v) {
  if (v.is_none()) return true;
  if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
  if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
  py::object pd = vk::mod("pandas");
  return v.is(pd.attr("NA")) || v.is(pd.attr("NaT"));
}

// The positions of the naive date-time columns of a pandas DataFrame (none for other data).
py::list datetime_columns(py::handle x) {
  py::list found;
  if (!truth(vk::modattr("vek.core.util", "_isinstance")(x, "pandas.core.frame", "DataFrame")))
    return found;
  py::object dtypes = x.attr("dtypes");
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(dtypes)); ++i)
    if (is_datetime(dtypes.attr("iloc")[py::int_(i)])) found.append(i);
  return found;
}

// True when every value of `values` (a numpy array of objects) is a str or None: a text
// column whose missing values, if any, are None already. One pass over the elements.
bool text_or_none(py::handle values) {
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(values).request();
  if (info.format != "O" || info.ndim != 1) return false;
  const char* at = static_cast<const char*>(info.ptr);
  for (py::ssize_t r = 0; r < info.shape[0]; ++r, at += info.strides[0]) {
    PyObject* v;
    std::memcpy(&v, at, sizeof v);
    if (v && v != Py_None && !PyUnicode_Check(v)) return false;
  }
  return true;
}

// The row positions of the missing values (None, NaN, NA, NaT) of column `i` of the pandas
// DataFrame `x`, as an ascending numpy array.
py::object missing_rows(py::handle x, py::ssize_t i) {
  py::object col = x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
  return vk::modattr("numpy", "flatnonzero")(col.attr("isna")().attr("to_numpy")());
}

// The text, category and string columns of a pandas DataFrame that hold a missing value
// (None, NaN, NA, NaT): those values are stored as NULL. For each such column a triple of
// its position, the row positions of its missing values (an ascending numpy array) and
// whether it is a plain text (object) column.
// An object column of text and None alone (the common case) is told as such by one pass
// over its values and left out: None goes as NULL as it is. With `objects` false, object
// columns are left out unread (their rows are made from their values, which tell it).
py::list text_columns_with_missing(py::handle x, bool objects) {
  py::list found;
  py::object pd = vk::mod("pandas");
  py::object is_object = vk::modattr("pandas.api.types", "is_object_dtype");
  py::object dtypes = x.attr("dtypes");
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(dtypes)); ++i) {
    py::object dt = dtypes.attr("iloc")[py::int_(i)];
    const bool object = truth(is_object(dt));
    if (!object && !vk::isinstance(dt, pd.attr("CategoricalDtype")) &&
        !vk::isinstance(dt, pd.attr("StringDtype")))
      continue;
    if (object && !objects) continue;
    py::object col = x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
    if (object && text_or_none(col.attr("to_numpy")())) continue;
    py::object missing = missing_rows(x, i);
    if (py::len(missing) > 0) found.append(py::make_tuple(i, missing, object));
  }
  return found;
}

// The columns of a frame as numpy arrays when its 2-D array of values is one of objects and
// each column's values are the Python objects of its own `tolist`: some column is of
// objects and every other of int64, float64 or bool (their values as objects are ints,
// floats and bools); else an empty list.
py::list plain_object_frame_columns(py::handle x) {
  py::list out;
  py::object np = vk::mod("numpy");
  py::object object = np.attr("dtype")("object");
  py::list plain;
  for (const char* t : {"int64", "float64", "bool"}) plain.append(np.attr("dtype")(t));
  bool any_object = false;
  py::object dtypes = x.attr("dtypes");
  const py::ssize_t n = py::len(dtypes);
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object dt = dtypes.attr("iloc")[py::int_(i)];
    if (!vk::isinstance(dt, np.attr("dtype"))) return out;
    if (dt.equal(object)) {
      any_object = true;
    } else if (!plain.contains(dt)) {
      return out;
    }
  }
  if (!any_object) return out;
  for (py::ssize_t i = 0; i < n; ++i)
    out.append(x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)].attr("to_numpy")());
  return out;
}

// The input as rows: the row lists, the column labels (generated COL1.. when it has none),
// the number of columns, and of dimensions (1: the result is a column proxy). The rows of
// a frame or array are made a batch at a time from `array` (its rows as a 2-D array): the
// same lists as `tolist` of the whole, but a batch's lists go when the batch is sent, so a
// large input does not keep every row list alive at once (and the garbage collector does
// not walk them all).
struct Input {
  py::object rows = py::none(), labels = py::none(), array = py::none();
  // a frame whose 2-D array of values would be of objects, its columns of ints, floats,
  // bools and objects alone: those columns (numpy arrays), in place of `array`; a batch's
  // row lists are made from the columns' values as `tolist` of `array` makes them, without
  // making the array of objects first
  py::list columns;
  py::list datetimes;  // date-time columns of a frame: datetime values (None for NaT)
  // text columns of a list or array: their missing values (NaN, NA, NaT) are sent as None
  std::vector<py::ssize_t> textcols;
  // plain text (object) columns of a frame that hold missing values: (column, ascending
  // row positions of those values); the rows' lists get None there
  mutable std::vector<std::pair<py::ssize_t, py::object>> blanks;
  // the frame of `columns`, and for each of its object columns whether its missing values
  // are still to be found: when a batch's rows meet a value that is neither a str nor None
  // (a column of text and None alone needs no search)
  py::object frame = py::none();
  mutable std::vector<char> unsearched;
  long ncol = 0, ndim = 2;
  bool ispd = false;

  // False for rows given as a sequence of rows
  bool made() const { return !array.is_none() || py::len(columns) > 0; }

  py::ssize_t nrow() const {
    if (py::len(columns) > 0) return py::len(columns[0]);
    return array.is_none() ? py::len(rows) : py::len(array);
  }

  // The rows start..stop (exclusive) of `columns` as lists, the missing values of the
  // `blanks` columns None. Each value is made from the column's buffer as its `tolist`
  // makes it (an int of an int64, a float of a float64, True or False of a bool, the
  // element itself of an object column), row after row: the values of a row lie together
  // in memory, so making the rows, reading them and letting them go walks memory in order.
  // A column of another layout is read through its `tolist`.
  py::list rows_of_columns(py::ssize_t start, py::ssize_t stop) const {
    struct Source {
      char kind = 0;  // 'l' int64, 'd' float64, '?' bool, 'O' object; 0: `values`
      bool watch = false;  // an unsearched object column
      bool other = false;  // it holds a value neither a str nor None
      const char* data = nullptr;
      py::ssize_t stride = 0;
      py::buffer_info info;
      py::list values;
    };
    const py::ssize_t n = std::max<py::ssize_t>(stop - start, 0);
    std::vector<Source> sources(py::len(columns));
    for (size_t c = 0; c < sources.size(); ++c) {
      Source& s = sources[c];
      py::object col = columns[c];
      py::buffer_info info = py::reinterpret_borrow<py::buffer>(col).request();
      const std::string& f = info.format;
      const char kind = (f == "l" || f == "q") && info.itemsize == 8 ? 'l'
                        : f == "d" && info.itemsize == 8             ? 'd'
                        : f == "?" && info.itemsize == 1             ? '?'
                        : f == "O" && info.itemsize == sizeof(PyObject*) ? 'O'
                                                                         : 0;
      if (kind != 0 && info.ndim == 1 && info.shape[0] >= start + n) {
        s.kind = kind;
        s.stride = info.strides[0];
        s.data = static_cast<const char*>(info.ptr) + start * s.stride;
        s.info = std::move(info);
        s.watch = kind == 'O' && c < unsearched.size() && unsearched[c];
      } else {
        s.values = col[py::slice(start, stop, 1)].attr("tolist")();
      }
    }
    const py::ssize_t width = static_cast<py::ssize_t>(sources.size());
    py::list out(n);
    for (py::ssize_t r = 0; r < n; ++r) {
      PyObject* row = PyList_New(width);
      if (!row) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), r, row);
      for (py::ssize_t c = 0; c < width; ++c) {
        Source& s = sources[static_cast<size_t>(c)];
        const char* at = s.data + r * s.stride;
        PyObject* v;
        switch (s.kind) {
          case 'l': {
            std::int64_t i;
            std::memcpy(&i, at, sizeof i);
            v = PyLong_FromLongLong(i);
            break;
          }
          case 'd': {
            double d;
            std::memcpy(&d, at, sizeof d);
            v = PyFloat_FromDouble(d);
            break;
          }
          case '?':
            v = PyBool_FromLong(*at != 0);
            break;
          case 'O': {
            PyObject* o;
            std::memcpy(&o, at, sizeof o);
            v = o ? o : Py_None;  // numpy reads a NULL element as None
            Py_INCREF(v);
            if (s.watch && v != Py_None && !PyUnicode_Check(v)) s.other = true;
            break;
          }
          default:
            v = PyList_GET_ITEM(s.values.ptr(), r);
            Py_INCREF(v);
        }
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(row, c, v);
      }
    }
    for (size_t c = 0; c < sources.size(); ++c) {
      if (!sources[c].other) continue;
      unsearched[c] = 0;
      const py::ssize_t i = static_cast<py::ssize_t>(c);
      py::object missing = missing_rows(frame, i);
      if (py::len(missing) > 0) blanks.emplace_back(i, missing);
    }
    return out;
  }

  // The rows start..stop (exclusive) as lists.
  py::object slice(py::ssize_t start, py::ssize_t stop) const {
    if (!made()) return blank_missing_text(rows[py::slice(start, stop, 1)], true);
    stop = std::min(stop, nrow());
    py::list out = py::len(columns) > 0 ? rows_of_columns(start, stop)
                                        : py::list(array[py::slice(start, stop, 1)].attr("tolist")());
    if (!textcols.empty()) blank_missing_text(out, false);
    for (const auto& [col, rows_missing] : blanks) {
      const auto first = rows_missing.attr("searchsorted")(start).cast<py::ssize_t>();
      const auto end = rows_missing.attr("searchsorted")(stop).cast<py::ssize_t>();
      for (auto r : rows_missing[py::slice(first, end, 1)].attr("tolist")()) {
        PyObject* row = PyList_GET_ITEM(out.ptr(), r.cast<py::ssize_t>() - start);
        if (PyList_GET_ITEM(row, col) == Py_None) continue;
        Py_INCREF(Py_None);
        PyList_SetItem(row, col, Py_None);
      }
    }
    if (py::len(datetimes) == 0) return std::move(out);
    py::object isna = vk::modattr("pandas", "isna");
    for (auto row : out) {
      py::list r = py::reinterpret_borrow<py::list>(row);
      for (auto i : datetimes) {
        py::object v = r[i];
        r[i] = truth(isna(v)) ? py::object(py::none()) : py::object(v.attr("to_pydatetime")());
      }
    }
    return std::move(out);
  }

  // `batch` with None for each missing value of a text column; the caller's rows are
  // copied before they are changed (`copy`), rows of an array's own lists are changed as
  // they are.
  py::object blank_missing_text(py::object batch, bool copy) const {
    if (textcols.empty()) return batch;
    py::list out = copy ? py::list(batch) : py::reinterpret_borrow<py::list>(batch);
    for (py::ssize_t r = 0; r < static_cast<py::ssize_t>(py::len(out)); ++r) {
      py::object row = out[r];
      py::object changed = py::none();
      for (py::ssize_t i : textcols) {
        py::object v = row[py::int_(i)];
        if (v.is_none() || !is_missing(v)) continue;
        if (changed.is_none()) {
          if (copy) {
            PyObject* fresh = PySequence_List(row.ptr());  // a new list, also of a list
            if (!fresh) throw py::error_already_set();
            changed = py::reinterpret_steal<py::object>(fresh);
          } else {
            changed = row;
          }
        }
        changed[py::int_(i)] = py::none();
      }
      if (!changed.is_none() && copy) out[r] = changed;
    }
    return std::move(out);
  }

  // All rows as lists.
  py::object all() const { return made() ? slice(0, nrow()) : rows; }

  // The rows at the positions `picks` (a list of ints), as lists.
  py::list take(py::handle picks) const {
    py::list out;
    for (auto j : picks) {
      const py::ssize_t i = j.cast<py::ssize_t>();
      out.append(made() ? slice(i, i + 1)[py::int_(0)] : py::object(rows[py::int_(i)]));
    }
    return out;
  }
};

// The SQL types of new columns: given in `dbtypes` (a dict by label or a list in column
// order) or inferred from a sample of at most 20 rows (the dtypes of a frame without
// rows). A type given by the caller must be a type expression and nothing else.
py::list column_types(py::object ut, py::object x, Input& in, py::object qzrnumber,
                      py::object dbtypes) {
  py::object labels = in.labels;
  const py::str numtype(truth(qzrnumber) ? "NUMBER" : "BINARY_DOUBLE");
  const py::str vartype("VARCHAR2(4000)");
  py::object pd_types = vk::mod("pandas.api.types");
  auto _default_type = [&](py::handle v) -> py::object {
    if (v.is_none()) return py::none();
    if (PyUnicode_Check(v.ptr())) return vartype;
    if (PyBytes_Check(v.ptr())) return py::str("BLOB");
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return numtype;
    return py::none();
  };
  // Up to 20 values of column i with a default type, from the whole input: a column whose
  // sample held only missing values is typed by its present values wherever they are.
  auto present_values = [&](py::ssize_t i) -> py::list {
    py::list out;
    if (in.ispd) {
      py::object col = x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
      col = col[col.attr("notna")()];
      for (auto v : col.attr("iloc")[py::slice(0, 20, 1)].attr("tolist")()) out.append(v);
      return out;
    }
    for (auto row : in.all()) {
      py::object v = py::reinterpret_borrow<py::object>(row)[py::int_(i)];
      if (is_missing(v)) continue;
      out.append(v);
      if (py::len(out) == 20) break;
    }
    return out;
  };
  auto _type_match = [&](py::handle samps) -> py::object {
    py::set found;
    for (auto v : samps) {
      py::object t = _default_type(v);
      if (!t.is_none()) found.add(t);
    }
    if (py::len(found) == 1) return py::reinterpret_borrow<py::object>(*found.begin());
    return py::none();
  };
  auto _default_type_by_pdtype = [&](py::handle dtyp) -> py::object {
    if (is_datetime(dtyp)) return py::str("TIMESTAMP");
    if (truth(pd_types.attr("is_numeric_dtype")(dtyp))) return numtype;
    if (truth(pd_types.attr("is_object_dtype")(dtyp))) return vartype;
    return py::none();
  };

  if (!truth(dbtypes)) dbtypes = py::dict();
  py::list typs;
  py::list given;  // positions whose type the caller wrote
  const py::ssize_t nlab = py::len(labels);
  if (PyDict_Check(dbtypes.ptr())) {
    if (in.nrow() == 0) {
      py::object dtypes = x.attr("dtypes");
      for (py::ssize_t i = 0; i < nlab; ++i) {
        py::object l = labels[py::int_(i)];
        if (dbtypes.contains(l)) {
          typs.append(dbtypes[l]);
          given.append(i);
        } else {
          typs.append(_default_type_by_pdtype(dtypes[l]));
        }
      }
    } else {
      // 20 rows drawn as `random.sample` draws them from the row list (it reads only the
      // list's length and the rows at the positions it draws)
      py::object sample = in.nrow() > 20 ? py::object(in.take(vk::mod("random").attr("sample")(
                                               vk::builtin("range")(in.nrow()), 20)))
                                         : in.all();
      py::object cols = vk::mod("pandas").attr("DataFrame")(sample).attr("transpose")().attr("values").attr("tolist")();
      const py::ssize_t n = std::min<py::ssize_t>(nlab, py::len(cols));
      // a pandas column of date-times is typed by its dtype, not by its values
      py::list datetimes = datetime_columns(x);
      // The type of column i from its present values: those of the sample, else the first
      // ones of the whole input; None when it has none with a default type. Missing values
      // (None, NaN, NA, NaT) say nothing about a column's type.
      auto present_type = [&](py::ssize_t i, py::handle col) -> py::object {
        py::list present;
        bool any_typed = false;
        for (auto v : col) {
          if (is_missing(v)) continue;
          present.append(v);
          any_typed = any_typed || !_default_type(v).is_none();
        }
        return _type_match(any_typed ? py::object(present) : py::object(present_values(i)));
      };
      for (py::ssize_t i = 0; i < n; ++i) {
        py::object l = labels[py::int_(i)];
        if (datetimes.contains(py::int_(i))) {
          typs.append(dbtypes.contains(l) ? py::object(dbtypes[l]) : py::object(py::str("TIMESTAMP")));
          if (dbtypes.contains(l)) given.append(i);
          continue;
        }
        if (in.ispd && dbtypes.contains(l)) {
          typs.append(dbtypes[l]);
          given.append(i);
          continue;
        }
        py::object col = cols[py::int_(i)];
        py::object t = present_type(i, col);
        // a text column of a list or array stores its missing values as NULL (a frame's
        // are None already)
        if (!in.ispd && t.equal(vartype)) in.textcols.push_back(i);
        if (dbtypes.contains(l)) {
          typs.append(dbtypes[l]);
          given.append(i);
        } else {
          // a column of NaN alone is a float column
          typs.append(t.is_none() ? _type_match(col) : t);
        }
      }
    }
  } else {
    typs = py::list(ut.attr("_tolist")(dbtypes));
    if (py::len(typs) != static_cast<size_t>(nlab))
      vk::raise(PyExc_ValueError, vk::text(vk::pct("When argument '%s' is specified with a list", "dbtypes")) +
                                      ", its length must be equal to the number of columns.");
    for (py::ssize_t i = 0; i < nlab; ++i) {
      if (!typs[i].is_none()) given.append(i);
      if (!in.ispd && _type_match(present_values(i)).equal(vartype)) in.textcols.push_back(i);
    }
  }
  py::list undecided;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(typs)); ++i)
    if (typs[i].is_none()) undecided.append(vk::pct("\"%s\"", py::object(labels[py::int_(i)])));
  if (py::len(undecided) > 0)
    vk::raise(PyExc_ValueError,
              vk::text(vk::pct("Cannot determine a default type for column(s) %s. ", py::str(", ").attr("join")(undecided))) +
                  vk::text(vk::pct("Use argument '%s' to explicitly set them.", "dbtypes")));
  for (auto i : given) {
    py::object t = typs[i.cast<py::ssize_t>()];
    if (!is_str(t) || !vk::is_type_expression(t.cast<std::string>()))
      vk::raise(PyExc_ValueError,
                vk::text(vk::pct("Argument 'dbtypes' gives column \"%s\" the type %r, which is not a SQL type.",
                                 py::object(labels[py::int_(i.cast<py::ssize_t>())]), t)));
  }
  return typs;
}

// A batch insert failed with TypeError: name the columns of mixed content when there
// are any (raising a TypeError caused by `error`), else return and let it go on.
void name_mixed_columns(py::object x, py::object xlst, py::object labels, bool ispd, py::object error) {
  py::object pd = vk::mod("pandas");
  py::object frame = ispd ? x : pd.attr("DataFrame")(py::arg("data") = xlst, py::arg("columns") = labels);
  py::object is_object = vk::mod("pandas.api.types").attr("is_object_dtype");
  py::list obj_cols;
  py::object cols = frame.attr("columns");
  py::object dtypes = frame.attr("dtypes");
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(cols)); ++i)
    if (truth(is_object(dtypes.attr("iloc")[py::int_(i)]))) obj_cols.append(cols[py::int_(i)]);
  if (py::len(obj_cols) == 0) return;
  py::list quoted;
  for (auto c : vk::builtin("sorted")(obj_cols)) quoted.append(py::str("'{}'").attr("format")(c));
  vk::raise_from(PyExc_TypeError,
                 vk::text(vk::pct("Among columns %s of input data set, ", py::str(",").attr("join")(quoted))) +
                     "some contain data of different types. " + "Each column must have data of same type. ",
                 error);
}


// ---------------------------------------------------------------- tables from local data
//
// `__create` in its steps: normalise the input into rows, decide the column types, create
// the table, insert the rows in batches, make the proxy; and on failure undo what the call
// made.

// A pushed table's columns have generated names, and the data's labels name them in every
// query over it (as aliases): a label longer than the server's names would fail the first
// such query, far from here. So it is refused before anything is sent.
void check_label_lengths(py::object conn, py::handle labels) {
  if (conn.is_none() || labels.is_none()) return;
  py::object limit = py::getattr(conn, "max_identifier_length", py::none());
  if (limit.is_none()) return;
  for (py::handle label : labels) {
    py::object bytes = py::str(label).attr("encode")("utf-8");
    if (py::len(bytes) > limit.cast<size_t>())
      vk::raise(PyExc_ValueError,
                vk::text(vk::pct("The name of column %r has %d bytes: the server's names hold at most %d bytes; "
                                 "rename the column",
                                 label, py::len(bytes), limit)));
  }
}

Input normalise_input(py::object ut, py::object x) {
  Input in;
  in.ispd = truth(ut.attr("_isinstance")(x, "pandas.core.frame", "DataFrame"));
  if (in.ispd) {
    in.datetimes = datetime_columns(x);
    in.columns = plain_object_frame_columns(x);
    const bool by_columns = py::len(in.columns) > 0;
    if (by_columns) {
      in.frame = x;
      py::object is_object = vk::modattr("pandas.api.types", "is_object_dtype");
      for (auto c : in.columns) in.unsearched.push_back(truth(is_object(c.attr("dtype"))));
    } else {
      in.array = (py::len(in.datetimes) == 0 ? x : x.attr("astype")("object")).attr("values");
    }
    // The missing values of a text column go as None: those of a plain text column are
    // set in each batch's row lists (its other values are the array's own objects); a
    // category or string column is taken as its values with None for the missing ones,
    // into a copy of the array (the caller's frame stays as it is).
    py::list nullable;
    for (auto found : text_columns_with_missing(x, !by_columns)) {
      auto t = py::reinterpret_borrow<py::tuple>(found);
      const py::ssize_t i = t[0].cast<py::ssize_t>();
      if (t[2].cast<bool>())
        in.blanks.emplace_back(i, t[1]);
      else
        nullable.append(i);
    }
    if (py::len(nullable) > 0) {
      in.array = in.array.attr("astype")("object");
      for (auto i : nullable) {
        py::object all = py::slice(py::none(), py::none(), py::none());
        in.array[py::make_tuple(all, i)] = x.attr("iloc")[py::make_tuple(all, i)].attr("to_numpy")(
            py::arg("dtype") = "object", py::arg("na_value") = py::none());
      }
    }
    in.labels = py::list(x.attr("columns"));
    in.ncol = py::len(x.attr("columns"));
  } else if (truth(ut.attr("_isinstance")(x, "numpy", "ndarray"))) {
    const long dims = x.attr("ndim").cast<long>();
    if (dims != 1 && dims != 2)
      vk::raise(PyExc_TypeError, vk::text(vk::pct("The dimension of input cannot be %d", x.attr("ndim"))));
    if (py::len(x) == 0)
      vk::raise(PyExc_ValueError, "When input dataset is empty, it must be a pandas.DataFrame.");
    if (dims == 1) {
      in.array = x[py::none()].attr("T");
      in.ncol = 1;
      in.ndim = 1;
    } else {
      in.array = x;
      py::object names = x.attr("dtype").attr("names");
      if (!names.is_none()) in.labels = py::list(names);
      in.ncol = py::len(in.slice(0, 1)[py::int_(0)]);
    }
  } else {
    py::object seq_types = py::make_tuple(vk::builtin("list"), vk::builtin("tuple"));
    // the rows are read twice (shape, then types and batches): a one-pass iterator
    // (a generator, say) would come back empty the second time
    if (py::iter(x).is(x))
      vk::raise(PyExc_TypeError,
                vk::text(vk::pct("Argument 'x' must be a pandas DataFrame, a numpy array or a sequence of rows, not %s",
                                 py::type::of(x).attr("__name__"))));
    long count = -1;
    bool consistent = true, any = false;
    for (auto item : x) {
      const long c = vk::isinstance(item, seq_types) ? static_cast<long>(py::len(item)) : 0;
      if (any && c != count) consistent = false;
      count = c;
      any = true;
    }
    if (!any || !consistent)
      vk::raise(PyExc_ValueError, "input data has inconsistent length across columns");
    if (count > 0) {
      in.rows = x;
      in.ncol = count;
    } else {
      py::list rows;
      for (auto item : x) rows.append(vk::L1(item));
      in.rows = rows;
      in.ncol = 1;
      in.ndim = 1;
    }
  }
  if (in.ncol == 0) vk::raise(PyExc_ValueError, "Argument 'x' has no columns.");
  if (!truth(in.labels)) {
    py::list generated;
    for (long i = 1; i <= in.ncol; ++i) generated.append(py::str("COL" + std::to_string(i)));
    in.labels = generated;
  }
  return in;
}

// The table one call of `__create` fills: its names, the cursor of the call, and what the
// call made, to be undone when it fails. The session module's functions are looked up at
// each use.
class NewTable {
 public:
  NewTable(py::module_ m, py::object table, bool temp, py::object labels)
      : m_(m), table_(table), temp_(temp) {
    py::object ut = m.attr("ut");
    colnms_ = temp ? ut.attr("_genValue")(labels) : ut.attr("_dQuote")(labels);
    qname_ = ut.attr("_dQuote")(table);
    cur_ = m.attr("cursor")();
  }

  // Creates the table with the column types `types`. A temporary table is registered
  // before it is made, so that a process killed at any point leaves nothing that its
  // user's next clean-up misses; its reference owns it from then on. A named table is
  // created with the connection's statement cache off.
  void create(py::list types) {
    py::list items;
    for (py::ssize_t i = 0; i < py::len(types); ++i)
      items.append(vk::pct("%s %s", colnms_[py::int_(i)], types[i]));
    py::str sql = py::str("create table ") + qname_ + py::str("(") + py::str(", ").attr("join")(items) +
                  py::str(")");
    if (temp_) {
      ref_ = m_.attr("_Sarnow")(table_, "table", "purge");
      cur_.attr("execute")(sql);
      return;
    }
    py::object conn = m_.attr("_get_conn")();
    py::object cache = conn.attr("stmtcachesize");
    conn.attr("stmtcachesize") = 0;
    try {
      cur_.attr("execute")(sql);
    } catch (...) {
      conn.attr("stmtcachesize") = cache;
      throw;
    }
    created_ = true;
    conn.attr("stmtcachesize") = cache;
  }

  // Inserts the rows with one prepared statement and commits; returns the description of
  // the table's columns. The rows of a failed append must not stay for a later commit, and
  // a rollback would undo the work of every other caller of the connection (threads share
  // it): an append sends its rows as one statement, which the server undoes alone when it
  // fails. A new table goes away as a whole on failure, so its rows may come in batches.
  py::dict insert(const Input& in, py::object x, bool appending) {
    py::object ut = m_.attr("ut");
    py::object t = cur_;
    try {
      py::object r = cur_.attr("execute")(py::str("select * from ") + qname_);
      if (!r.is_none()) t = r;
    } catch (py::error_already_set& e) {
      raise_in_handler(PyExc_ValueError, vk::pct("Table %s does not exist", table_), e);
    }
    const py::ssize_t nrow = in.nrow();
    py::list binds, types, codes;
    for (long i = 1; i <= in.ncol; ++i) binds.append(py::str(":" + std::to_string(i)));
    for (auto d : t.attr("description")) {
      py::object code = py::reinterpret_borrow<py::object>(d)[py::int_(1)];
      codes.append(code);
      types.append(ut.attr("_type_map")[py::str(code)]);
    }
    py::str insert = py::str("insert into ") + qname_ + py::str("(") + py::str(", ").attr("join")(colnms_) +
                     py::str(") values (") + py::str(", ").attr("join")(binds) + py::str(")");
    py::dict desc(py::arg("name") = in.labels, py::arg("type") = types);

    cur_.attr("setinputsizes")(*codes);
    cur_.attr("prepare")(insert);
    const py::ssize_t batch = appending ? std::max<py::ssize_t>(nrow, 1) : batch_size(ut);
    cur_.attr("bindarraysize") = batch;
    try {
      CollectorPause pause;
      py::ssize_t start = 0;
      for (py::ssize_t s = batch; s < nrow; s += batch) {
        cur_.attr("executemany")(py::none(), in.slice(start, s));
        start = s;
      }
      cur_.attr("executemany")(py::none(), in.slice(start, nrow));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      close_cursor();
      vk::cleanup_after(e, [this]() { undo(); });
      name_mixed_columns(x, in.ispd ? py::object(py::none()) : in.all(), in.labels, in.ispd, e.value());
      throw;
    }
    cur_.attr("close")();
    m_.attr("commit")();
    return desc;
  }

  // The frame proxy over the table: a temporary one holds its reference.
  py::object proxy(py::dict desc) {
    if (!temp_) return m_.attr("_sync")(py::arg("x") = table_, py::arg("dbtype") = "table", py::arg("desc") = desc);
    return m_.attr("_sync")(py::arg("x") = table_, py::arg("dbtype") = "table", py::arg("desc") = desc,
                            py::arg("sarnow") = vk::L1(ref_));
  }

  // Closes the cursor, ignoring a failure to do so.
  void close_cursor() {
    try {
      cur_.attr("close")();
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
    }
  }

  // What this call made goes again: the reference of a temporary table (its last holder:
  // the registration and the table go with it), a named table this call created.
  void undo() {
    ref_ = py::none();
    if (!created_) return;
    created_ = false;
    m_.attr("__drop")(table_);
  }

 private:
  py::module_ m_;
  py::object table_, colnms_, qname_, cur_;
  bool temp_;
  bool created_ = false;
  py::object ref_ = py::none();
};

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Session functions: connections, cursors, server objects and local data.";

  // ---- names bound at import, in this order
  m.attr("atexit") = vk::mod("atexit");
  m.attr("cx") = vk::mod("cx_Tarvex");
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("_Sarnow") = vk::import_from("vek.core.sarnow", "_Sarnow");
  m.attr("DataFrame") = vk::import_from("vek.core.frame", "DataFrame");
  m.attr("_Vector") = vk::import_from("vek.core.vector", "_Vector");
  m.attr("ds") = vk::mod("vek.ds");
  m.attr("script") = vk::mod("vek.script");
  m.attr("__con__") = py::dict();
  m.attr("__ssp__") = py::none();
  m.attr("__embed__") = py::none();
  // callables run (without arguments) before the session's objects are cleaned up at
  // disconnect; the AutoML engine puts its wait for abandoned calls here
  m.attr("_before_clean_up") = py::list();

  // the defaults that stand for an argument not given: one list each, never changed
  py::list ssp_not_given;
  py::list sarnow_not_given;

  auto ut = [m]() { return m.attr("ut"); };
  auto cx = [m]() { return m.attr("cx"); };
  auto fn = [m](const char* name) { return m.attr(name); };
  auto warn = [m](py::handle text) { m.attr("ut").attr("_warn")(text); };

  // ======================================================================== connect
  m.def("connect", [m, fn, ut, cx](py::object user, py::object password, py::object host,
                                   py::object port, py::object sid, py::object service_name,
                                   py::object dsn, py::object encoding, py::object nencoding,
                                   py::object automl, py::kwargs kwargs) {
    py::dict kw;
    kw["user"] = user;
    kw["password"] = password;
    kw["host"] = host;
    kw["port"] = port;
    kw["sid"] = sid;
    kw["service_name"] = service_name;
    kw["dsn"] = dsn;
    kw["automl"] = automl;
    for (auto item : kwargs) kw[item.first] = item.second;
    py::object checked = fn("__chk_con_args")(**kw);
    const bool mkdsn = truth(checked[py::int_(0)]);
    const bool mkatmldsn = truth(checked[py::int_(1)]);
    py::object conn_str = checked[py::int_(2)];

    // one session per process: an AutoML session and a live connection end first
    if (truth(fn("isconnected")(py::arg("check_automl") = true)))
      vk::import_from("vek.automl.interface", "disconnect")();
    if (truth(fn("isconnected")())) fn("disconnect")();

    py::object conn;
    if (!conn_str.is_none()) {
      conn = cx().attr("connect")(conn_str, py::arg("encoding") = encoding,
                                  py::arg("nencoding") = nencoding);
    } else {
      if (mkdsn) dsn = fn("__make_dsn")(host, port, sid, service_name);
      conn = cx().attr("connect")(py::arg("user") = user, py::arg("password") = password,
                                  py::arg("dsn") = dsn, py::arg("encoding") = encoding,
                                  py::arg("nencoding") = nencoding);
    }
    vk::check(!conn.is_none());

    py::object previous = fn("_get_conn")();
    fn("__set_conn")(conn);
    // a new connection is a new server session: what it makes is registered under its own
    // id, never under that of an earlier (perhaps ended) connection
    py::object previous_session = ut().attr("__session__");
    ut().attr("__session__") = py::none();

    if (truth(automl)) {
      try {
        py::object init = vk::import_from("vek.automl.interface", "init");
        py::object username = conn.attr("username");
        const bool wallet = (is_str(username) && py::len(username) == 0) ||
                            truth(fn("__chk_proxy_wallet")(username));
        if (wallet) {
          init(py::arg("user") = username, py::arg("password") = "", py::arg("dsn") = automl,
               py::arg("tarvex_wallet") = true);
        } else if (!conn_str.is_none()) {
          m.attr("ut").attr("_warn")(" automl is not enabled while conn_str is not using Tarvex Wallet");
        } else {
          if (mkatmldsn)
            automl = fn("__make_dsn")(host, port, sid, service_name, py::arg("pooled") = true);
          init(py::arg("user") = user, py::arg("password") = password, py::arg("dsn") = automl);
        }
      } catch (...) {
        // the new connection is dropped, not closed; the entry before it comes back
        fn("__set_conn")(previous);
        ut().attr("__session__") = previous_session;
        throw;
      }
    }

    ut().attr("_schema")();
    fn("check_embed")();
    m.attr("atexit").attr("register")(fn("_clear_temp_objs"));
    if (truth(automl) && truth(fn("isconnected")(py::arg("check_automl") = true)))
      vk::import_from("vek.automl.interface", "_warm_model_builds")();
  }, py::arg("user") = py::none(), py::arg("password") = py::none(), py::arg("host") = py::none(),
     py::arg("port") = py::none(), py::arg("sid") = py::none(), py::arg("service_name") = py::none(),
     py::arg("dsn") = py::none(), py::arg("encoding") = "UTF-8", py::arg("nencoding") = "UTF-8",
     py::arg("automl") = py::none());

  m.def("__chk_proxy_wallet", [](py::object username) {
    return py::bool_(py::str(username[py::int_(0)]).equal(py::str("[")) &&
                     py::str(username[py::int_(-1)]).equal(py::str("]")));
  }, py::arg("username"));

  m.def("__chk_con_args", [](py::object user, py::object password, py::object host, py::object port,
                             py::object sid, py::object service_name, py::object dsn,
                             py::object automl, py::kwargs kwargs) {
    py::dict kw;
    for (auto item : kwargs)
      if (truth(item.second)) kw[item.first.attr("lower")()] = item.second;
    py::object conn_str = kw.attr("pop")("conn_str", py::none());
    if (truth(conn_str) && py::len(kw) == 0) {
      py::list r;
      r.append(false);
      r.append(false);
      r.append(conn_str);
      return r;
    }
    if (py::len(kw) > 0) {
      py::list names(kw.attr("keys")());
      vk::raise(PyExc_TypeError, "connect() got unexpected keyword " + vk::text(vk::pct("arguments %s", names)));
    }
    if (!is_str(user) || !is_str(password))
      vk::raise(PyExc_ValueError, "user and password must both be str.");
    if (truth(sid) && truth(service_name))
      vk::raise(PyExc_ValueError, "sid and service_name are exclusive. Only one can be specified.");
    const bool mkdsn = truth(host) && truth(port) && (truth(sid) || truth(service_name));
    const bool automl_true = automl.equal(py::bool_(true));
    const bool mkatmldsn = automl_true ? mkdsn : false;
    if (automl_true && !mkatmldsn)
      vk::raise(PyExc_ValueError,
                "Argument automl can be set to logical value True only when arguments "
                "(host, port, sid/service_name) are specified.");
    if (truth(dsn) == mkdsn)
      vk::raise(PyExc_ValueError,
                "(host, port, sid/service_name) and dsn are exclusive or. Must specify one and "
                "only one, along with user and password.");
    py::list r;
    r.append(mkdsn);
    r.append(mkatmldsn);
    r.append(py::none());
    return r;
  }, py::arg("user") = py::none(), py::arg("password") = py::none(), py::arg("host") = py::none(),
     py::arg("port") = py::none(), py::arg("sid") = py::none(), py::arg("service_name") = py::none(),
     py::arg("dsn") = py::none(), py::arg("automl") = py::none());

  m.def("__make_dsn", [](py::object host, py::object port, py::object sid, py::object service_name,
                         py::object pooled) -> py::object {
    if (PyLong_Check(port.ptr())) port = py::str(port);
    const bool by_service = truth(service_name);
    py::object service = by_service ? service_name : sid;
    // the parts are text: anything else fails as joining it to text does
    for (py::handle part : {host, port, service})
      if (!is_str(part)) (void)(py::str("") + py::reinterpret_borrow<py::object>(part));
    return py::str(vk::connect_descriptor(py::str(host).cast<std::string>(), py::str(port).cast<std::string>(),
                                          py::str(service).cast<std::string>(), by_service, truth(pooled)));
  }, py::arg("host"), py::arg("port"), py::arg("sid") = py::none(), py::arg("service_name") = py::none(),
     py::arg("pooled") = false);

  // ======================================================================== registry
  m.def("_get_conn", [m]() -> py::object {
    return m.attr("__con__").attr("get")(m.attr("ut").attr("_getPID")());
  });

  m.def("__set_conn", [m](py::object conn) {
    py::object pid = m.attr("ut").attr("_getPID")();
    py::object con = m.attr("__con__");
    if (conn.is_none())
      con.attr("pop")(pid, py::none());
    else
      con[pid] = conn;
  }, py::arg("conn"));

  m.def("set_connection", [m, fn, ut, cx](py::object conn, py::object reset) {
    if (!(conn.is_none() || vk::isinstance(conn, cx().attr("Connection"))))
      vk::raise(PyExc_ValueError,
                vk::text(vk::pct("argument %s must be an Tarvex database Connection", "conn")) +
                    " object or None");
    py::object previous = fn("_get_conn")();
    if (truth(reset)) {
      vk::check(!truth(ut().attr("_isChildThread")()), "reset connection in main thread only");
      if (truth(fn("isconnected")())) fn("__disconnect")(true);
      ut().attr("__session__") = py::none();
    }
    fn("__set_conn")(conn);
    ut().attr("__schema__") = py::none();
    fn("__reset_embed")();
    if (truth(fn("isconnected")())) {
      ut().attr("_schema")();
      fn("check_embed")();
      m.attr("atexit").attr("register")(fn("_clear_temp_objs"));
    }
    return previous;
  }, py::arg("conn"), py::arg("reset") = false);

  // ======================================================================== disconnect
  m.def("disconnect", [fn](py::object cleanup) {
    if (truth(fn("isconnected")())) fn("__disconnect")(cleanup);
    if (truth(fn("isconnected")(py::arg("check_automl") = true))) {
      py::object automl_disconnect = vk::import_from("vek.automl.interface", "disconnect");
      automl_disconnect();
    }
  }, py::arg("cleanup") = true);

  m.def("__disconnect", [m, fn, ut](py::object cleanup) {
    const bool clean = truth(cleanup);
    if (clean) {
      py::object main = vk::mod("sys").attr("modules")["__main__"];
      for (auto name : fn("dir")()) py::delattr(main, py::reinterpret_borrow<py::object>(name));
    }
    // what must end before the session's clean-up (the calls an AutoML stage gave up on,
    // within a bound) ends first, so that what it makes goes with the clean-up
    for (py::handle wait : py::list(m.attr("_before_clean_up"))) wait();
    fn("_clear_temp_objs")();
    if (clean) ut().attr("__session__") = py::none();
    fn("__set_conn")(py::none());
    ut().attr("__schema__") = py::none();
    fn("__reset_embed")();
    m.attr("atexit").attr("unregister")(fn("_clear_temp_objs"));
  }, py::arg("cleanup"));

  m.def("_clear_temp_objs", [fn, ut]() {
    py::object cur = fn("cursor")();
    try {
      cur.attr("execute")(kClearTemps, py::make_tuple(ut().attr("_session")()));
      fn("commit")();
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
      ut().attr("_warn")(vk::pct("Could not clean up temporary tables due to %s", e.value()),
                         vk::builtin("RuntimeWarning"));
    }
    cur.attr("close")();
  });

  // ======================================================================== liveness, cursors
  m.def("isconnected", [m, fn, ut, cx, warn](py::object check_automl) -> bool {
    if (check_automl.is(py::bool_(true))) {
      vk::check(!truth(ut().attr("_isChildThread")()), "check_automl argument shall be used in main");
      py::object automl = vk::mod("sys").attr("modules").attr("get")("vek.automl");
      if (automl.is_none()) return false;
      if (vk::mod("vek.core.zul").attr("__dbconn__").is_none()) return false;
      return vk::isinstance(fn("session_pool")(), cx().attr("SessionPool"));
    }
    if (fn("_get_conn")().is_none()) return false;
    try {
      return fn("_get_conn")().attr("ping")().equal(py::none());
    } catch (py::error_already_set& e) {
      if (e.matches(cx().attr("InterfaceError"))) {
        warn(py::str("InterfaceError: ") + e.value().attr("args")[py::int_(0)].attr("message"));
      } else if (e.matches(cx().attr("OperationalError"))) {
        warn(py::str("OperationalError: ") + e.value().attr("args")[py::int_(0)].attr("message"));
      } else {
        py::tuple info = py::make_tuple(e.type(), e.value(), e.trace());
        warn(py::str("Unexpected Error: ") + py::str(info));
      }
      return false;
    }
  }, py::arg("check_automl") = false);

  // The check before each statement: a connection that tells without a round trip that
  // nothing shows it gone is taken as live; any other is pinged (isconnected), so that a
  // session the server ended fails here as before, not in the statement.
  m.def("_alive", [fn]() -> bool {
    py::object conn = fn("_get_conn")();
    if (conn.is_none()) return false;
    py::object healthy = py::getattr(conn, "is_healthy", py::none());
    if (!healthy.is_none() && healthy().is(py::bool_(true))) return true;
    return truth(fn("isconnected")());
  });

  m.def("session_pool", [m, cx](py::object ssp) -> py::object {
    if (ssp.is_none() || vk::isinstance(ssp, cx().attr("SessionPool"))) {
      m.attr("__ssp__") = ssp;
      return py::none();
    }
    return m.attr("__ssp__");
  }, py::arg("ssp") = ssp_not_given);

  m.def("check_embed", [m, fn, ut]() -> py::object {
    if (truth(fn("isconnected")()) && m.attr("__embed__").is_none()) {
      vk::mod("vek.embed");
      if (truth(ut().attr("_check_tolby")())) {
        m.attr("__embed__") = true;
      } else {
        py::object cur = fn("cursor")();
        cur.attr("execute")(kEmbedProbe);
        cur.attr("fetchall")();
        m.attr("__embed__") = py::bool_(py::object(cur.attr("rowcount")) > py::int_(0));
        cur.attr("close")();
      }
    }
    return m.attr("__embed__");
  });

  m.def("__reset_embed", [m]() { m.attr("__embed__") = py::none(); });

  m.def("commit", [fn]() {
    py::object conn = fn("_get_conn")();
    if (conn.is_none()) vk::raise(PyExc_ValueError, "No connection");
    if (truth(conn.attr("autocommit"))) return;
    py::object cur = fn("cursor")();
    cur.attr("execute")("commit");
    cur.attr("close")();
  });

  m.def("cursor", [fn, ut, warn]() {
    // references that the cycle collector let go are dropped here, outside any driver call
    py::object refs = vk::mod("vek.core.sarnow");
    if (py::len(refs.attr("_pending")) > 0) refs.attr("_drop_pending")();
    if (!truth(fn("_alive")())) {
      if (truth(ut().attr("_isChildThread")())) {
        py::object zul = vk::mod("vek.core.zul");
        py::object key = ut().attr("_getPID")();
        warn(py::str("Reacquiring connection for ") + py::str(key));
        zul.attr("__dbconn__").attr("release_conn")(key);
        zul.attr("__dbconn__").attr("acquire_conn")(key);
      } else {
        vk::raise(PyExc_ValueError, "No connection in main");
      }
    }
    return fn("_get_conn")().attr("cursor")();
  });

  // ======================================================================== proxies
  m.def("sync", [fn, ut](py::object schema, py::object regex_match, py::kwargs kwargs) -> py::object {
    py::list given;
    for (auto item : kwargs)
      if (truth(item.second)) given.append(py::make_tuple(item.first.attr("lower")(), item.second));
    if (py::len(given) != 1)
      vk::raise(PyExc_ValueError, "one and only one argument of table, view, and query can be not None.");
    py::tuple pair = given[0];
    const std::string kind = pair[0].cast<std::string>();
    py::object value = pair[1];
    if (kind != "table" && kind != "view" && kind != "query")
      vk::raise(PyExc_TypeError, "Argument name must be 'table', 'view', or 'query'");
    if (schema.is_none()) schema = ut().attr("_schema")();

    if (kind == "query") {
      // describing runs the text: only a query may be run
      if (!is_str(value) || !vk::is_query_text(value.cast<std::string>()))
        vk::raise(PyExc_ValueError, "Argument 'query' must be one SELECT statement; nothing was run.");
      py::object desc = ut().attr("_desc")(value);
      return fn("_sync")(py::arg("schema") = schema,
                         py::arg("x") = value.attr("replace")("%", "%%"),
                         py::arg("dbtype") = "query", py::arg("desc") = desc);
    }
    const std::string namecol = kind + "_name";
    const std::string catalog = "all_" + kind + "s";
    if (!truth(regex_match)) {
      ut().attr("_check_table_name")(value);
      py::object cur = fn("cursor")();
      cur.attr("execute")("select count(1) from " + catalog + " where OWNER = :1 and " + namecol + " = :2",
                          py::make_tuple(schema, value));
      const bool exists = truth(cur.attr("fetchone")()[py::int_(0)]);
      cur.attr("close")();
      if (!exists)
        vk::raise(PyExc_TypeError, kind + " " + vk::text(value) + " does not exist");
      return fn("_sync")(py::arg("schema") = schema, py::arg("x") = value, py::arg("dbtype") = kind);
    }
    py::object cur = fn("cursor")();
    const std::string sql = "select " + namecol + " from " + catalog + " where owner = :1  and REGEXP_LIKE(" +
                            namecol + ", :2) and not REGEXP_LIKE(" + namecol + ", '^QEN\\$') and not REGEXP_LIKE(" +
                            namecol + ", '^ZEQ\\$') and not REGEXP_LIKE(" + namecol + ", '^DM\\$')";
    cur.attr("execute")(sql, py::make_tuple(schema, value));
    py::object rows = cur.attr("fetchall")();
    cur.attr("close")();
    py::dict result;
    for (auto row : rows) {
      py::object name = py::reinterpret_borrow<py::object>(row)[py::int_(0)];
      py::object proxy = fn("_sync")(py::arg("schema") = schema, py::arg("x") = name,
                                     py::arg("dbtype") = kind, py::arg("raise_error") = false);
      if (!proxy.is_none()) result[name] = proxy;
    }
    return result;
  }, py::arg("schema") = py::none(), py::arg("regex_match") = false);

  m.def("_sync", [m, ut](py::object x, py::object dbtype, py::object schema, py::object sarnow,
                         py::object refIdx, py::object desc, py::object raise_error) -> py::object {
    py::object root;
    py::object select_list = py::none();
    if (dbtype.equal(py::str("table")) || dbtype.equal(py::str("view"))) {
      if (schema.is_none()) schema = ut().attr("_schema")();
      py::object full = ut().attr("_dQuote")(x, py::arg("schema") = schema);
      if (truth(sarnow)) {
        vk::check(refIdx.is_none() || (PyList_Check(refIdx.ptr()) && py::len(refIdx) > 0));
        py::object positions = refIdx;
        if (positions.is_none()) {
          py::list last;
          last.append(py::len(sarnow) - 1);
          positions = last;
        }
        root = py::make_tuple(positions, dbtype);
      } else {
        py::list names;
        names.append(py::make_tuple(schema, x));
        root = py::make_tuple(names, dbtype);
      }
      py::object described = ut().attr("_desc")(
          py::str("select * from ") + full + py::str(" where rownum < 1"),
          py::arg("full_name") = truth(raise_error) ? py::object(py::none()) : full);
      // an object that cannot be described has no proxy
      if (!truth(described)) return py::none();
      select_list = ut().attr("_dQuote")(described[py::str("name")]);
      if (desc.is_none()) desc = described;
    } else {
      vk::check(dbtype.equal(py::str("query")) && !desc.is_none());
      py::object alias = py::str("OBJ") + ut().attr("_get_obj_num")();
      py::object level = truth(sarnow) ? py::object(py::make_tuple(x, refIdx))
                                       : py::object(py::make_tuple(x + py::str("%s"), py::str("")));
      root = py::make_tuple(alias, level);
      select_list = ut().attr("_dQuote")(desc[py::str("name")]);
    }
    if (!truth(desc)) return py::none();
    py::list chain;
    chain.append(root);
    return m.attr("DataFrame").attr("_create")(py::arg("desc") = desc, py::arg("sqlTable") = chain,
                                               py::arg("sqlValue") = select_list,
                                               py::arg("sarnow") = sarnow);
  }, py::arg("x"), py::arg("dbtype"), py::arg("schema") = py::none(),
     py::arg("sarnow") = sarnow_not_given, py::arg("refIdx") = py::none(), py::arg("desc") = py::none(),
     py::arg("raise_error") = true);

  // ======================================================================== tables from local data
  m.def("create", [m, fn, ut](py::object x, py::object table, py::object qzrnumber,
                              py::object dbtypes, py::object append) {
    if (vk::isinstance(x, m.attr("_Vector"))) vk::raise(PyExc_TypeError, "x cannot be a VEK object");
    ut().attr("_check_table_name")(table);
    batch_size(ut());
    return fn("__create")(x, table, qzrnumber, dbtypes, py::arg("append") = append);
  }, py::arg("x"), py::arg("table"), py::arg("qzrnumber") = true, py::arg("dbtypes") = py::none(),
     py::arg("append") = false);

  m.def("push", [fn, ut](py::object x, py::object qzrnumber, py::object dbtypes) {
    if (truth(ut().attr("_isqen")(x))) vk::raise(PyExc_TypeError, "data cannot be a VEK object");
    batch_size(ut());
    py::object table = ut().attr("_temp_name")(ut().attr("_get_obj_num")());
    return fn("__create")(x, table, qzrnumber, dbtypes, py::arg("temp") = true);
  }, py::arg("x"), py::arg("qzrnumber") = true, py::arg("dbtypes") = py::none());

  m.def("__create", [m](py::object x, py::object table, py::object qzrnumber, py::object dbtypes,
                        py::object temp, py::object append) -> py::object {
    py::object ut = m.attr("ut");
    const bool appending = truth(append);
    batch_size(ut);
    Input in = normalise_input(ut, x);
    if (truth(temp)) check_label_lengths(m.attr("_get_conn")(), in.labels);
    NewTable t(m, table, truth(temp), in.labels);
    try {
      if (!appending) {
        // a refusal of the types sends nothing
        py::list types = column_types(ut, x, in, qzrnumber, dbtypes);
        t.create(types);
      }
      py::dict desc = t.insert(in, x, appending);
      py::object proxy = t.proxy(desc);
      if (in.ndim == 1) return py::object(proxy[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]);
      return proxy;
    } catch (py::error_already_set& e) {
      t.close_cursor();
      vk::cleanup_after(e, [&t]() { t.undo(); });
      throw;
    } catch (...) {
      t.close_cursor();
      t.undo();
      throw;
    }
  }, py::arg("x"), py::arg("table"), py::arg("qzrnumber"), py::arg("dbtypes"), py::arg("temp") = false,
     py::arg("append") = false);

  // ======================================================================== drops
  m.def("drop", [fn, ut](py::object table, py::object view, py::object model) {
    if (!table.is_none()) ut().attr("_check_table_name")(table);
    if (!view.is_none()) ut().attr("_check_table_name")(view);
    if (!model.is_none()) check_model_name(model);
    fn("__drop")(table, view);
    if (!model.is_none()) fn("__drop_model")(model);
  }, py::arg("table") = py::none(), py::arg("view") = py::none(), py::arg("model") = py::none());

  m.def("__drop", [fn, ut](py::object table, py::object view) {
    py::object cur = fn("cursor")();
    if (!table.is_none()) cur.attr("execute")(py::str("drop table ") + ut().attr("_dQuote")(table));
    if (!view.is_none()) cur.attr("execute")(py::str("drop view ") + ut().attr("_dQuote")(view));
    cur.attr("close")();
  }, py::arg("table") = py::none(), py::arg("view") = py::none());

  m.def("__drop_model", [fn, ut](py::object model) {
    check_model_name(model);
    py::object upper = model.attr("upper")();
    if (truth(upper.attr("startswith")("QEN$DM")))
      vk::raise(PyExc_ValueError, vk::text(model) + " is a reserved model name.");
    py::object rows = ut().attr("_fetchqry")(
        py::str("select model_name from user_mining_models where model_name = ") + ut().attr("_sQuote")(upper));
    if (rows.equal(py::list())) vk::raise(PyExc_ValueError, vk::text(vk::pct("Model %s does not exist", model)));
    py::object cur = fn("cursor")();
    cur.attr("execute")("begin DBMS_DATA_MINING.DROP_MODEL(:1); end;", py::make_tuple(upper));
    cur.attr("close")();
  }, py::arg("model") = py::none());

  // ======================================================================== listing
  m.def("dir", [ut]() {
    py::object main = vk::mod("sys").attr("modules")["__main__"];
    py::list names;
    py::object ns = py::getattr(main, "_zcUserQueryNameSpace", py::none());
    if (!ns.is_none()) {
      for (auto item : ns.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (truth(ut().attr("_isqen")(kv[1]))) names.append(kv[0]);
      }
      return names;
    }
    for (auto name : main.attr("__dir__")()) {
      py::object value = py::getattr(main, py::reinterpret_borrow<py::object>(name));
      if (truth(ut().attr("_isqen")(value))) names.append(name);
    }
    return names;
  });

  // ======================================================================== grants
  auto grant_or_revoke = [m, fn, ut](bool granting, py::object name, py::object typ, py::object user) {
    if (!truth(name) || !is_str(name)) vk::raise(PyExc_TypeError, "argument 'name' must be non-empty str");
    if (truth(user) && !is_str(user)) vk::raise(PyExc_TypeError, "argument 'user' must be non-empty str");
    const bool is_script = typ.equal(py::str("zeqscript"));
    if (!is_script && !typ.equal(py::str("datastore")))
      vk::raise(PyExc_TypeError, "argument 'typ' must be 'zeqscript' or 'datastore'");
    fn("__checkRole")("ZEQADMIN");

    const std::string proc = granting ? "zeqsys.zeqGrant" : "zeqsys.zeqRevoke";
    const bool to_user = truth(user);
    const std::string block = to_user ? "begin " + proc + "(:1, :2, :3); end;" : "begin " + proc + "(:1, :2); end;";
    py::tuple binds = to_user ? py::tuple(py::make_tuple(name, typ, user)) : py::tuple(py::make_tuple(name, typ));
    py::object cur = fn("cursor")();

    // the name under which the grant is listed; no user (None or empty) means everyone
    py::object grantee = py::str("PUBLIC");
    if (to_user) {
      std::string u = user.cast<std::string>();
      if (u.size() >= 2 && u.front() == '"' && u.back() == '"')
        grantee = user[py::slice(1, -1, 1)];
      else
        grantee = user.attr("upper")();
    }
    py::object listing =
        is_script ? m.attr("script").attr("dir")(py::arg("name") = name, py::arg("sctype") = "grant")
                  : m.attr("ds").attr("dir")(py::arg("name") = name, py::arg("dstype") = "grant");
    py::list grantees(listing[py::str("grantee")]);
    const bool listed = grantees.contains(grantee);
    if (listed != granting) {
      cur.attr("execute")(block, binds);
    } else {
      py::object who = grantee.equal(py::str("PUBLIC")) ? py::object(py::str("PUBLIC"))
                                                       : py::object(py::str("user ") + py::str(user));
      py::object schema = py::str(ut().attr("_schema")());
      const char* what = granting ? " has already granted read privilege of " : " did not grant the read privilege of ";
      py::object text = py::str("User ") + schema + py::str(what);
      if (is_script)
        text = text + py::str("script '") + name + py::str("' to ") + who + py::str(".");
      else
        text = text + typ + py::str(" ") + name + py::str(" to ") + who + py::str(".");
      ut().attr("_warn")(text);
    }
    fn("commit")();
    cur.attr("close")();
  };
  m.def("grant", [grant_or_revoke](py::object name, py::object typ, py::object user) {
    grant_or_revoke(true, name, typ, user);
  }, py::arg("name"), py::arg("typ") = "datastore", py::arg("user") = py::none());
  m.def("revoke", [grant_or_revoke](py::object name, py::object typ, py::object user) {
    grant_or_revoke(false, name, typ, user);
  }, py::arg("name"), py::arg("typ") = "datastore", py::arg("user") = py::none());

  m.def("__checkRole", [ut](py::object role, py::object is_embed) {
    if (truth(ut().attr("_check_tolby")())) return;
    // the role is written as a literal: quotes in it are doubled
    py::object literal = py::str(role).attr("replace")("'", "''");
    py::object rows = ut().attr("_fetchqry")(
        vk::pct("select 1 from user_role_privs where granted_role in ('%s', 'VEK_DEVELOPER')", literal));
    if (py::len(rows) > 0) return;
    vk::raise(PyExc_ValueError,
              vk::text(vk::pct(truth(is_embed) ? "'%s' role is required to execute a Python function"
                                               : "'%s' role is required to perform this method",
                               role)));
  }, py::arg("role"), py::arg("is_embed") = false);

  // the functions above as Python functions: signatures and defaults are introspectable
  vk::python_signatures(m);
  methods_doc::set(m);
}
