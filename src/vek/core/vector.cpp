// vek.core.vector: `_Vector`, the base class of every data proxy.
//
// A proxy stands for one SQL query on the server. It holds the fragments of that query
// (select list, source chain, condition, grouping, order), the references that keep the
// temporary server objects it reads alive, and a cached shape. Deriving a proxy (`_new`)
// copies a few small lists and sends no SQL; SQL runs only when data or a measure is
// asked for (pull, row count, aggregates, materialisation).
#include "vek.hpp"
#include "vector_doc.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The class name that P and vk::mangle combine with a double-underscore name. A field such as
// __shape is reached through P in some methods and through Fields in others, so both have to start
// from the same class name or they would address two different attributes.
const char* const CLS = "_Vector";

inline py::str P(const char* name) { return vk::P(CLS, name); }

// ------------------------------------------------------------------ small Python helpers

using vk::list_copy;
using vk::list_of;

// An atom that a deep copy returns as itself.
bool atom(PyObject* x) {
  // These values are immutable, so sharing one is as good as copying it. The exact type checks
  // leave out subclasses, which may carry mutable attributes of their own; those take the slower
  // way through copy.deepcopy.
  return x == Py_None || PyUnicode_CheckExact(x) || PyLong_CheckExact(x) ||
         PyFloat_CheckExact(x) || PyBool_Check(x);
}

// copy.deepcopy(x), done here for the usual description (a dict of lists of texts) and
// handed to copy.deepcopy for anything else.
py::object deep_copy(py::handle x) {
  if (atom(x.ptr())) return py::reinterpret_borrow<py::object>(x);
  if (PyList_CheckExact(x.ptr())) {
    bool plain = true;
    // For a list of atoms a new outer list is already a deep copy. One element of another type
    // sends the whole list to copy.deepcopy at the end.
    for (auto e : py::reinterpret_borrow<py::list>(x)) plain = plain && atom(e.ptr());
    if (plain) return list_copy(x);
  } else if (PyDict_CheckExact(x.ptr())) {
    py::dict out;
    bool plain = true;
    for (auto kv : py::reinterpret_borrow<py::dict>(x)) {
      if (!atom(kv.first.ptr())) { plain = false; break; }
      PyObject* v = kv.second.ptr();
      if (atom(v)) {
        out[kv.first] = kv.second;
      } else if (PyList_CheckExact(v)) {
        py::object c = deep_copy(kv.second);
        // The inner call may itself have gone through copy.deepcopy. Its result is accepted when
        // it is a list and not the very object passed in; otherwise the dict being built would
        // share a mutable list with its source.
        if (!PyList_CheckExact(c.ptr()) || c.ptr() == v) { plain = false; break; }
        out[kv.first] = c;
      } else {
        plain = false;
        break;
      }
    }
    if (plain) return out;
  }
  // Reached when the quick way did not apply. A partly filled `out` is dropped and the whole value
  // is copied again from the start, so that objects referenced from several entries are still one
  // shared object in the copy.
  return vk::modattr("copy", "deepcopy")(x);
}

// copy.copy(x), done here for a list.
py::object shallow_copy(py::handle x) {
  if (PyList_CheckExact(x.ptr())) return list_copy(x);
  return vk::modattr("copy", "copy")(x);
}

// An interned text made once and kept for the life of the process.
PyObject* interned(const char* s) {
  // The reference is not released, so callers can keep the bare pointer in a function-local static
  // without owning it.
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;
}

// The description {"name": names, "type": types} of a proxy's columns.
py::dict description(py::handle names, py::handle types) {
  static PyObject* const name = interned("name");
  static PyObject* const type = interned("type");
  py::dict d;
  // PyDict_SetItem takes references of its own and stores the two lists themselves, not copies. A
  // caller must not go on changing them afterwards unless the description is meant to change too;
  // set_fields makes the deep copy that separates a proxy from its caller.
  if (PyDict_SetItem(d.ptr(), name, names.ptr()) < 0 || PyDict_SetItem(d.ptr(), type, types.ptr()) < 0)
    throw py::error_already_set();
  return d;
}

// The description of one unnamed NUMBER column.
py::dict number_desc() { return description(list_of(py::none()), list_of("NUMBER")); }

// The keyword `key` when given, else a null object.
py::object given(const py::dict& kwargs, const py::str& key) {
  // A null object means that the keyword is absent, which differs from a keyword given as None;
  // _new relies on the difference and tests for both. The error check is needed because the lookup
  // returns a null pointer both for a missing key and for a failed comparison.
  PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());  // borrowed
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// The keyword `key` when given, else the field `field` of `self`.
py::object get(const py::dict& kwargs, const py::str& key, const py::str& field, py::handle self) {
  py::object v = given(kwargs, key);
  // A keyword given as None is returned as None: the field of `self` stands in just for a keyword
  // that is absent.
  return v ? v : py::object(self.attr(field));
}

py::str join(const char* sep, py::handle items) { return py::str(sep).attr("join")(items); }

using vk::truth;

// a OP b with Python's rich comparison, the result object itself (a proxy compares
// to a Boolean proxy, not to a bool)
py::object richcmp(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The exact class of an object. Callers compare it by identity with `same`, so a subclass of
// DataFrame does not count as DataFrame there, unlike with vk::isinstance.
py::object type_of(py::handle x) { return py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(x.ptr())); }

bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

py::object slice(py::object start, py::object stop) { return vk::builtin("slice")(start, stop); }
py::object all_rows() { return vk::builtin("slice")(py::none()); }

// frame[rows, cols]
py::object rows_cols(py::handle frame, py::handle rows, py::handle cols) {
  return frame[py::make_tuple(rows, cols)];
}


// The column count of a proxy, known without SQL (reading `shape` may count the rows).
py::ssize_t ncols(py::handle x) {
  static PyObject* const shape = interned(vk::mangle(CLS, "__shape").c_str());
  static PyObject* const desc = interned("_desc");
  static PyObject* const name = interned("name");
  // The private field is read and not the `shape` property, whose getter sends a count query while
  // the row count is None. The column count itself is None on a proxy fresh from __init__, and
  // then the length of the description's name list answers.
  py::object n = x.attr(shape)[py::int_(1)];
  if (!n.is_none()) return py::cast<py::ssize_t>(n);
  return py::len(x.attr(desc)[name]);
}

// list.extend(items) of a list
void extend(py::list& l, py::handle items) {
  // For a list the in-place concatenation changes the list itself and returns a new reference to
  // it, which is released here; `l` keeps pointing to the same object.
  PyObject* r = PySequence_InPlaceConcat(l.ptr(), items.ptr());
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// t == text, for a text in a description (exactly compared when both are plain texts)
bool text_is(py::handle t, const py::str& text) {
  if (PyUnicode_CheckExact(t.ptr())) return PyUnicode_Compare(t.ptr(), text.ptr()) == 0;
  return py::reinterpret_borrow<py::object>(t).equal(text);
}

// A value that is written into SQL text as a number: only integers pass (a seed or a
// bucket count must never carry SQL of its own).
py::object sql_int(py::handle value, const char* argname) {
  // bool is a subclass of int, so it would pass the Integral test and has to be refused first.
  // Testing against numbers.Integral lets numpy's integers in, and int() then turns them into
  // plain Python integers whose text is just digits with an optional sign.
  const bool ok = !PyBool_Check(value.ptr()) &&
                  vk::isinstance(value, vk::modattr("numbers", "Integral"));
  if (!ok) vk::raise(PyExc_TypeError, std::string(argname) + " must be an integer");
  return vk::builtin("int")(value);
}

// A single-quoted SQL literal of the text of x, single quotes doubled.
py::str sql_literal(py::handle x) {
  // The text it's becomes 'it''s'. Percent signs are left as they are: append_template doubles
  // them when the literal enters a query level, and doubling them here as well would put two into
  // the final SQL.
  py::str t = py::str(x).attr("replace")("'", "''");
  return py::str("'") + t + py::str("'");
}

// The names that deriving a proxy uses many times, made once per module.
struct Fields {
  // the fields of a proxy
  py::str desc = vk::name("_desc"), dataObj = vk::name("_dataObj"), sqlName = vk::name("_sqlName"),
          sqlValue = vk::name("_sqlValue"), sqlTable = vk::name("_sqlTable"), sqlExtra = vk::name("_sqlExtra"),
          sqlPred = vk::name("_sqlPred"), sqlGrpby = vk::name("_sqlGrpby"), sqlOrdby = vk::name("_sqlOrdby"),
          sarnow = vk::name("_sarnow"), dataQry = vk::name("_dataQry"), shape = vk::name(vk::mangle(CLS, "__shape").c_str()),
          constants = vk::name(vk::mangle(CLS, "__constants").c_str());
  // keys of the description, methods and keywords
  py::str name = vk::name("name"), type = vk::name("type"), empty{""}, create = vk::name("_create"),
          setProp = vk::name("_setProp"), new_ = vk::name("_new"), subQry = vk::name("subQry"),
          sqlPredKw = vk::name("sqlPred"), sqlValueKw = vk::name("sqlValue"), sqlGrpbyKw = vk::name("sqlGrpby"),
          sqlOrdbyKw = vk::name("sqlOrdby"), descKw = vk::name("desc"), sqlNameKw = vk::name("sqlName"),
          sqlExtraKw = vk::name("sqlExtra"), sarnowKw = vk::name("sarnow"), genOrdby = vk::name(vk::mangle(CLS, "__genOrdby").c_str()),
          excludeLob = vk::name("_exclude_lob"), nanToNull = vk::name("_nan_to_null"),
          checkObject = vk::name("_checkObject"), isvect = vk::name("_isvect"), genValue = vk::name("_genValue");
  // texts of descriptions and order items
  py::str by{"by"}, asc{"ASC"}, desc_{"DESC"}, nullsLast{"NULLS LAST"}, nullsFirst{"NULLS FIRST"},
      binaryDouble{"BINARY_DOUBLE"}, number{"NUMBER"}, blob{"BLOB"}, clob{"CLOB"};
  // the bounds of the hash buckets that every proxy keeps
  py::str maxBucket = vk::name("max_bucket"), minBucket = vk::name("min_bucket");
  // max_bucket works as the width of the range and not as its top: split computes a cut as
  // min_bucket + share * max_bucket. With these values the exclusive top is -2147483648 +
  // 4294967296 = 2147483648. Changing one number without the other shifts or stretches the parts
  // of a random split.
  py::int_ maxBucketValue{4294967296LL}, minBucketValue{-2147483648LL};
  // keyword sets of the calls made here
  py::tuple kwDescValue = vk::kwnames({"desc", "sqlValue"}), kwSubQry = vk::kwnames({"subQry"}),
            kwOrdby = vk::kwnames({"sqlOrdby"}),
            kwFields = vk::kwnames({"desc", "sqlTable", "sqlValue", "sqlName", "sqlExtra", "sqlPred", "sqlGrpby",
                                    "sqlOrdby", "sarnow"});
};

// The module-level bindings, read at each use.
struct Mods {
  // The methods capture this struct by value. It holds the module and the names of its attributes,
  // not the attributes, because `ut`, `fr`, `fl`, `bl` and `_Sarnow` are set on the module after
  // `_Vector` has been bound. Reading one of them while the module is still initialising fails.
  py::module_ m;
  py::str ut_ = vk::name("ut"), mt_ = vk::name("mt"), fr_ = vk::name("fr"), fl_ = vk::name("fl"), bl_ = vk::name("bl"),
          vector_ = vk::name("_Vector"), sarnow_ = vk::name("_Sarnow"), frame_ = vk::name("DataFrame"),
          float_ = vk::name("Float"), boolean_ = vk::name("Boolean"), objnum_ = vk::name("_get_obj_num"),
          qrytable_ = vk::name("_qryTable"), proxycreate_ = vk::name("_proxy_create"), obj_{"OBJ"};
  py::object get(const py::str& n) const { return m.attr(n); }
  py::object ut() const { return get(ut_); }
  py::object mt() const { return get(mt_); }
  py::object DataFrame() const { return get(fr_).attr(frame_); }
  py::object Float() const { return get(fl_).attr(float_); }
  py::object Boolean() const { return get(bl_).attr(boolean_); }
  py::object Vector() const { return get(vector_); }
  py::object Sarnow() const { return get(sarnow_); }
  // The name of a new query level: OBJ followed by a number drawn from the utility module at each
  // call. The levels above refer to a level by this text, so two levels of one chain must not
  // share it.
  py::str key() const { return obj_ + py::str(ut().attr(objnum_)()); }
};

// The class attribute `name` of `cls` as attribute lookup finds it along the MRO (not
// bound), or nullptr; a borrowed reference.
PyObject* class_lookup(py::handle cls, py::handle name) {
  if (!PyType_Check(cls.ptr())) return nullptr;
  // The result is borrowed from the class and stays valid while the class keeps the attribute.
  // Because nothing is bound, a pointer comparison tells whether two classes use the same
  // function; an ordinary attribute read would make a new bound object at each access.
  return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr());
}

// Appends a text as it is written into a level's template: every percent sign doubled.
void append_template(std::string& out, const char* t, size_t n) {
  // A template is later filled in with Python's % operator, so a percent sign of the SQL has to
  // appear twice: x like 'a%' is written as x like 'a%%' and comes out as it was. The sources are
  // the places left with a real %s.
  for (const char* e = t + n; t < e;) {
    const char* pct = static_cast<const char*>(std::memchr(t, '%', static_cast<size_t>(e - t)));
    if (!pct) {
      out.append(t, static_cast<size_t>(e - t));
      return;
    }
    out.append(t, static_cast<size_t>(pct - t) + 1);
    out += '%';
    t = pct + 1;
  }
}

// Appends str(x) (its UTF-8 form); a plain text is taken as it is.
void append_text(std::string& out, py::handle x, bool tmpl) {
  // The local `s` has to outlive the append: the UTF-8 pointer belongs to the text object and
  // becomes invalid when that object goes away.
  py::object s = PyUnicode_CheckExact(x.ptr()) ? py::reinterpret_borrow<py::object>(x) : py::object(py::str(x));
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!u) throw py::error_already_set();
  if (tmpl) append_template(out, u, static_cast<size_t>(n));
  else out.append(u, static_cast<size_t>(n));
}

// sep.join(items) into `out` as template text: done here for a list or tuple of texts,
// by Python's own join for anything else (so its errors are Python's).
void append_join(std::string& out, const char* sep, py::handle items) {
  PyObject* l = items.ptr();
  if (PyList_CheckExact(l) || PyTuple_CheckExact(l)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(l);
    PyObject** it = PySequence_Fast_ITEMS(l);
    bool texts = true;
    // One element that is not exactly a text sends the whole sequence to Python's join. Nothing
    // has been appended to `out` at this point, so no half-written list is left behind.
    for (Py_ssize_t i = 0; i < n && texts; ++i) texts = PyUnicode_CheckExact(it[i]);
    if (texts) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out += sep;
        append_text(out, it[i], true);
      }
      return;
    }
  }
  append_text(out, join(sep, items), true);
}

// The select list of a level: each expression followed by its positional alias
// ("VAL001", ...), written as template text.
void append_alias_list(std::string& out, py::handle values) {
  // A value that is neither list nor tuple counts as a single expression. A bare text must not be
  // iterated, or each of its characters would become a column.
  py::object vals = (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) ? py::object(list_copy(values))
                                                                                  : py::object(list_of(values));
  const Py_ssize_t n = PyList_GET_SIZE(vals.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    append_text(out, PyList_GET_ITEM(vals.ptr(), i), true);
    // The number is padded to at least three digits: position 1 gives VAL001, 12 gives VAL012 and
    // 1000 gives VAL1000. The aliases depend on position alone, so unnamed or repeated column
    // names do no harm inside the query chain.
    std::string num = std::to_string(i + 1);
    if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
    out += " \"VAL";
    out += num;
    out += '"';
  }
}

void set(py::handle obj, const py::str& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The source that a new level over the chain `table` selects from: the key of its last
// level, or what the utility module makes of a root entry.
py::object query_source(const Mods& M, py::handle table) {
  PyObject* t = table.ptr();
  if (PyList_Check(t) && PyList_GET_SIZE(t) > 0) {
    PyObject* last = PyList_GET_ITEM(t, PyList_GET_SIZE(t) - 1);
    // The last entry is a query level when its first item is a text, namely the key that data_qry
    // gave it. An entry of another form goes to the utility module.
    if (PyTuple_Check(last) && PyTuple_GET_SIZE(last) > 0 && PyUnicode_Check(PyTuple_GET_ITEM(last, 0)))
      return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(last, 0));
  }
  return M.ut().attr(M.qrytable_)(table);
}

// The query level of a proxy with these fragments on top of its source chain: the value
// of `_dataQry`.
py::object data_qry(const Mods& M, py::handle table, py::handle value, py::handle pred, py::handle grp,
                    py::handle ordby) {
  // Builds one entry of the chain, (key, (template, source)). A filter over level OBJ6 drawn as
  // number 7 might give ("OBJ7", (select VAL001 "VAL001" from %s where VAL001 > 3, "OBJ6")). No
  // SQL is sent: the entry is text that `_genQry` later turns into a statement.
  py::str key = M.key();
  py::object src = query_source(M, table);

  std::string tmpl = "select ";
  append_alias_list(tmpl, value);
  tmpl += " from ";
  // The placeholders have to match the source: a key is a single text and fills one %s, while
  // another source fills two quoted parts. A template with the wrong number of placeholders fails
  // when it is filled in.
  tmpl += PyUnicode_Check(src.ptr()) ? "%s" : "\"%s\".\"%s\"";
  // every text of the level goes into its template with its percent signs doubled
  if (truth(pred)) {
    tmpl += " where ";
    append_text(tmpl, pred, true);
  }
  // "No grouping" is held as an empty text and a grouping as a list of expressions; the length
  // test covers both forms.
  if (py::len(grp) > 0) {
    tmpl += " group by ";
    append_join(tmpl, ", ", grp);
  }
  // An item such as (VAL001, ASC, NULLS LAST) is joined by blanks and the items by commas, giving
  // VAL001 ASC NULLS LAST, VAL002 DESC NULLS LAST. The text is gathered apart so that "order by"
  // is written just when there is something to order by.
  std::string ord;
  bool first = true;
  for (auto item : list_copy(ordby)) {
    if (!first) ord += ", ";
    first = false;
    append_join(ord, " ", item);
  }
  if (!ord.empty()) {
    tmpl += " order by ";
    tmpl += ord;
  }

  PyObject* text = PyUnicode_DecodeUTF8(tmpl.data(), static_cast<Py_ssize_t>(tmpl.size()), nullptr);
  if (!text) throw py::error_already_set();
  py::object level = py::make_tuple(key, py::make_tuple(py::reinterpret_steal<py::object>(text), src));
  PyObject* t = table.ptr();
  if (PyList_CheckExact(t)) {
    // the chain is never changed in place: a new list, the chain and this level
    const Py_ssize_t n = PyList_GET_SIZE(t);
    // The list is filled through PyList_SET_ITEM, which takes over a reference: hence the
    // increment for the entries shared with the old chain, and the release of `level`, which hands
    // over its own.
    PyObject* out = PyList_New(n + 1);
    if (!out) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* e = PyList_GET_ITEM(t, i);
      Py_INCREF(e);
      PyList_SET_ITEM(out, i, e);
    }
    PyList_SET_ITEM(out, n, level.release().ptr());
    return py::reinterpret_steal<py::object>(out);
  }
  // For a chain that is not exactly a list, Python's + decides the result type, or raises if the
  // two cannot be added.
  return py::reinterpret_borrow<py::object>(table) + py::object(list_of(level));
}

// The proxy's own query level on top of its source chain, stored as `_dataQry`.
void gen_data_qry(const Mods& M, const Fields& F, py::handle self) {
  // Rebuilds `_dataQry` from the fields as they stand now. Code that changes a fragment on an
  // existing proxy has to call this afterwards, because `_dataQry` is a stored value and does not
  // follow the fields.
  py::object grp = self.attr(F.sqlGrpby);
  py::object ordby = self.attr(F.sqlOrdby);
  py::object table = self.attr(F.sqlTable);
  set(self, F.dataQry, data_qry(M, table, self.attr(F.sqlValue), self.attr(F.sqlPred), grp, ordby));
}

// Sets every field of a proxy from the fragments of its query (copies of the mutable
// ones) and generates its query level.
void set_fields(const Mods& M, const Fields& F, py::handle self, py::handle desc, py::handle sqlTable,
                py::handle sqlValue, py::handle sqlName, py::handle sqlExtra, py::handle sqlPred,
                py::handle sqlGrpby, py::handle sqlOrdby, py::handle sarnow) {
  // The references keep the temporary server objects alive, so a value of another type is refused
  // before a field is set. The fields are set one after another, and an exception further down
  // leaves the object partly filled.
  vk::check(py::isinstance<py::list>(sarnow));
  // The description, the value list and the order list are copied, so a later change to the
  // caller's lists does not reach this proxy. The source chain is stored without a copy: data_qry
  // puts a new level into a new list and leaves the old one alone, so many proxies can share a
  // chain.
  py::object d = deep_copy(desc);
  py::object value = shallow_copy(sqlValue);
  py::object ordby = shallow_copy(sqlOrdby);
  set(self, F.desc, d);
  set(self, F.dataObj, F.empty);
  set(self, F.sqlName, sqlName);
  set(self, F.sqlValue, value);
  set(self, F.sqlTable, sqlTable);
  set(self, F.sqlExtra, sqlExtra.is_none() ? py::object(py::none()) : deep_copy(sqlExtra));
  set(self, F.sqlPred, sqlPred);
  set(self, F.sqlGrpby, sqlGrpby);
  set(self, F.sqlOrdby, ordby);
  set(self, F.sarnow, list_copy(sarnow));
  set(self, F.dataQry, data_qry(M, sqlTable, value, sqlPred, sqlGrpby, ordby));
  // The column count is known from the description, while the row count stays None until the
  // `shape` getter or a pull finds it. A derived proxy therefore starts without a row count, even
  // when its origin had one.
  py::object names = d[F.name];
  set(self, F.shape, py::make_tuple(py::none(), py::len(names)));
}

// Is `name` a plain SQL function name (letters, digits, _, $, #; a letter or _ first)?
bool plain_function_name(const std::string& name) {
  // The name is placed before "(%s)" and the result is filled in with Python's % operator, so a
  // percent sign or a bracket in it would change the template as well as the SQL. A dot is refused
  // too: a function qualified by its owner does not pass.
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(name[0]) && name[0] != '_') return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '$' && c != '#') return false;
  return true;
}

}  // namespace

VEK_MODULE(m) {
  // Imports bound at the top. vek.core.methods imports this module for `_Vector` while it
  // initialises itself, so the alias `mt` is bound to the (partial) module and used only
  // when functions run.
  m.attr("cx") = vk::mod("cx_Tarvex");
  m.attr("cp") = vk::mod("copy");
  m.attr("np") = vk::mod("numpy");
  m.attr("mt") = vk::mod("vek.core.methods");

  const Mods M{m};

  vk::Class v(m, CLS, py::tuple(), "Base class of every data proxy: the fragments of one SQL query.");

  // ================================================================= fields and shape
  const Fields F;
  // Leaves an empty proxy without a `_dataQry`. It becomes usable when `_setProp` (or set_fields
  // from `_create`) has filled in the fragments; until then methods that read the query fail on
  // the missing attribute.
  v.def("__init__", [F](py::object self) {
    set(self, F.desc, description(list_of(py::none()), list_of(py::none())));
    set(self, F.dataObj, F.empty);
    set(self, F.sqlName, F.empty);
    set(self, F.sqlValue, F.empty);
    set(self, F.sqlTable, F.empty);
    set(self, F.sqlExtra, F.empty);
    set(self, F.sqlPred, F.empty);
    set(self, F.sqlGrpby, F.empty);
    set(self, F.sqlOrdby, py::list());
    set(self, F.sarnow, py::list());
    set(self, F.shape, py::make_tuple(py::none(), py::none()));
    // Each proxy gets a dict of its own here, so changing the bucket bounds of one proxy does not
    // affect another. `buckets` reads them for random splits.
    py::dict constants;
    constants[F.maxBucket] = F.maxBucketValue;
    constants[F.minBucket] = F.minBucketValue;
    set(self, F.constants, constants);
  });

  v.def_property(
      "shape",
      [M](py::object self) -> py::object {
        // The private field is a tuple (rows, columns) whose first item is None until counted.
        // Reading `shape`, or len(), can therefore send a query; internal code that needs just the
        // column count uses ncols.
        py::object shape = self.attr(P("__shape"));
        if (py::object(shape[py::int_(0)]).is_none()) {
          // count the rows of the proxy's whole query, once
          py::object sub = self.attr("_new")(type_of(self), "subQry"_a = true);
          // The count is taken over a new level, so grouping, DISTINCT and the filter of the proxy
          // lie inside it and the result is one row. Replacing the select list of the proxy's own
          // level would count inside each group of a grouped query.
          py::object res = sub.attr("_new")(M.Float(), "desc"_a = number_desc(),
                                            "sqlValue"_a = list_of("count(1)"));
          py::object count = res.attr("pull")()[py::int_(0)];
          if (!count.is_none()) count = vk::to_int(count);
          shape = py::make_tuple(count, shape[py::int_(1)]);
          self.attr(P("__shape")) = shape;
        }
        return shape;
      },
      [](py::object self, py::object x) { self.attr(P("__shape")) = x; });

  v.def("_setProp",
        [M, F](py::object self, py::object desc, py::object sqlTable,
                            py::object sqlValue, py::object sqlName, py::object sqlExtra,
                            py::object sqlPred, py::object sqlGrpby, py::object sqlOrdby,
                            py::object sarnow) {
          set_fields(M, F, self, desc, sqlTable, sqlValue, sqlName, sqlExtra, sqlPred, sqlGrpby, sqlOrdby,
                     sarnow);
        },
        py::arg("desc"), py::arg("sqlTable"), py::arg("sqlValue"), py::arg("sqlName"),
        py::arg("sqlExtra"), py::arg("sqlPred"), py::arg("sqlGrpby"), py::arg("sqlOrdby"),
        py::arg("sarnow"));

  // A new proxy of class `cls` with the given fragments. Every proxy class but those with
  // fields of their own is made here; `_new` calls it without a round trip through Python.
  py::list no_ordby, no_sarnow;  // shared defaults, never stored (the fields are copies)
  auto create = [M, F](py::object cls, py::object desc, py::object sqlTable, py::object sqlValue,
                       py::object sqlName, py::object sqlExtra, py::object sqlPred, py::object sqlGrpby,
                       py::object sqlOrdby, py::object sarnow) {
    // The class is called without arguments, so a class that uses this function needs an __init__
    // that accepts none.
    PyObject* made = PyObject_CallNoArgs(cls.ptr());
    if (!made) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(made);
    // The direct call of set_fields is a shortcut for classes that inherit `_setProp` unchanged. A
    // class with its own `_setProp` is found by comparing the two functions, and its method is
    // called, so overriding keeps its effect.
    PyObject* own = class_lookup(M.Vector(), F.setProp);
    if (own && class_lookup(cls, F.setProp) == own)
      set_fields(M, F, obj, desc, sqlTable, sqlValue, sqlName, sqlExtra, sqlPred, sqlGrpby, sqlOrdby, sarnow);
    else
      vk::call_method(obj, F.setProp, {desc, sqlTable, sqlValue, sqlName, sqlExtra, sqlPred, sqlGrpby, sqlOrdby, sarnow},
                      F.kwFields);
    return obj;
  };
  // The class-level `_create` that a concrete proxy class takes into its body
  // (`_create = _proxy_create`); `_Vector` and the abstract column bases have none.
  {
    py::cpp_function cf(create, py::name("_create"), py::arg("cls"), py::arg("desc"), py::arg("sqlTable"),
                        py::arg("sqlValue"), py::arg("sqlName") = "", py::arg("sqlExtra") = py::none(),
                        py::arg("sqlPred") = "", py::arg("sqlGrpby") = "", py::arg("sqlOrdby") = no_ordby,
                        py::arg("sarnow") = no_sarnow);
    // The module attribute is what `_new` compares with a class's `_create` to take the direct
    // way. When the wrapper cannot be made, the bare function is wrapped in classmethod instead,
    // and a proxy class sees the same signature.
    py::object w = vk::python_function(m.attr("__name__"), "_create", cf, "cls");
    m.attr("_proxy_create") = vk::builtin("classmethod")(w.is_none() ? py::object(cf) : w);
  }

  // Temporary server objects go away through the references, not here.
  v.def("__del__", [](py::object) {});

  // Showing a proxy pulls its whole data. Printing one in a log or opening it in a debugger sends
  // SQL and can be slow for a large query.
  v.def("__repr__", [](py::object self) { return py::repr(self.attr("pull")()); });

  // The proxy's own query level on top of its source chain.
  v.def(vk::mangle(CLS, "__gendataQry").c_str(), [M, F](py::object self) { gen_data_qry(M, F, self); });

  // ================================================================= derivation
  v.def(
      "_new",
      [M, F, create](py::object self, py::object dtype, py::kwargs kw) -> py::object {
        // These four pass from the origin to the new proxy unless given. The references matter
        // most: a derived proxy that reads a temporary object has to hold them itself, since the
        // origin may be collected first.
        py::object desc = get(kw, F.descKw, F.desc, self);
        py::object sqlName = get(kw, F.sqlNameKw, F.sqlName, self);
        py::object sqlExtra = get(kw, F.sqlExtraKw, F.sqlExtra, self);
        py::object sarnow = get(kw, F.sarnowKw, F.sarnow, self);
        py::object sqlValue = given(kw, F.sqlValueKw);
        py::object sqlPred = given(kw, F.sqlPredKw);
        py::object sqlGrpby = given(kw, F.sqlGrpbyKw);
        py::object sqlOrdby = given(kw, F.sqlOrdbyKw);
        // An absent order becomes an empty list, not the origin's order. The branches below decide
        // whether the origin's order carries on: it does when just the select list changes, and
        // otherwise lies inside the origin's level or is replaced.
        if (!sqlOrdby) sqlOrdby = py::list();
        py::object sub = given(kw, F.subQry);
        const bool subQry = sub && truth(sub);

        py::object sqlTable, value, pred, grpby, ordby;
        if ((sqlPred && !sqlPred.is_none()) || subQry) {
          // filter or sub-query: a new level over the origin's whole query
          vk::check(!sqlValue || sqlValue.is_none(), "sqlValue shall not be set");
          vk::check(!sqlGrpby || sqlGrpby.is_none(), "sqlGrpby shall not be set");
          // The new level selects from the origin's complete query, so its condition sees the rows
          // after the origin's filter, grouping and order. The select list comes from `_genValue`,
          // the function that dropna also uses for the expressions in its condition; the two have
          // to agree on how the inner columns are called.
          sqlTable = self.attr(F.dataQry);
          value = M.ut().attr(F.genValue)(self.attr(F.sqlValue));
          pred = (!sqlPred || sqlPred.is_none()) ? py::object(F.empty) : sqlPred;
          grpby = F.empty;
          ordby = sqlOrdby;
        } else if (sqlGrpby && !sqlGrpby.is_none()) {
          // A grouping stays on the origin's level and keeps its filter, which SQL applies before
          // grouping. The select list has to be given, because the origin's plain columns would
          // not fit a grouped query.
          vk::check(sqlValue && !sqlValue.is_none(), "sqlValue shall be set");
          // One level holds one grouping. A caller who wants to group a grouped result first
          // derives it with subQry=True.
          vk::check(py::len(self.attr(F.sqlGrpby)) == 0, "shall create sub query");
          sqlTable = self.attr(F.sqlTable);
          value = sqlValue;
          pred = self.attr(F.sqlPred);
          grpby = sqlGrpby;
          ordby = sqlOrdby;
        } else if (truth(sqlOrdby)) {
          // An order alone keeps the columns, the filter and the grouping of the level and sets
          // its order by. An empty order list does not come here: it goes on to the last branch,
          // which asks for sqlValue.
          vk::check(!sqlValue || sqlValue.is_none(), "sqlValue shall not be set");
          sqlTable = self.attr(F.sqlTable);
          value = self.attr(F.sqlValue);
          pred = self.attr(F.sqlPred);
          grpby = self.attr(F.sqlGrpby);
          ordby = sqlOrdby;
        } else {
          // The common case, another select list on the same level. The expressions still refer to
          // the same source and rows, which is what lets arithmetic on columns and aggregates be
          // written without nesting a query for each step.
          vk::check(sqlValue && !sqlValue.is_none(), "sqlValue shall be set");
          sqlTable = self.attr(F.sqlTable);
          value = sqlValue ? sqlValue : py::object(py::none());
          pred = self.attr(F.sqlPred);
          grpby = self.attr(F.sqlGrpby);
          ordby = self.attr(F.sqlOrdby);
        }
        const int sub_class = PyObject_IsSubclass(dtype.ptr(), M.Vector().ptr());
        if (sub_class < 0) throw py::error_already_set();
        if (!sub_class) vk::raise(PyExc_TypeError, "Type " + vk::text(dtype) + " not supported");
        // the classes that make their proxies with the shared `_create` are served here
        py::object own = M.get(M.proxycreate_);
        // The comparison finds the classes that took `_proxy_create` into their body or inherit
        // it. A class with a `_create` of its own gets a normal method call with the same nine
        // fragments.
        if (class_lookup(dtype, F.create) == own.ptr())
          return create(dtype, desc, sqlTable, value, sqlName, sqlExtra, pred, grpby, ordby, sarnow);
        return vk::call_method(dtype, F.create, {desc, sqlTable, value, sqlName, sqlExtra, pred, grpby, ordby, sarnow},
                               F.kwFields);
      },
      py::arg("dtype"));

  v.def("__len__", [](py::object self) { return self.attr("shape")[py::int_(0)]; });

  // The base pull: the first value of every row.
  v.def("pull", [M](py::object self) {
    // `_fetch` returns one sequence per row; the base class keeps the first value of each.
    py::list rows = list_copy(M.ut().attr("_fetch")(self));
    py::object shape = self.attr(P("__shape"));
    // Pulling reveals the row count, so it is stored and a later len() needs no query. A count
    // that is known already is left alone.
    if (py::object(shape[py::int_(0)]).is_none()) self.attr("shape") = py::make_tuple(py::len(rows), 1);
    py::list out;
    for (auto r : rows) out.append(r[py::int_(0)]);
    return out;
  });

  // ================================================================= head and tail
  auto rows_arg = [](py::object n) {
    // The argument is turned into an integer before the test, and the integer is what enters the
    // SQL text of head.
    py::object k = vk::to_int(n);
    if (truth(richcmp(k, py::int_(0), Py_LT))) vk::raise(PyExc_ValueError, "argument n must be a non-negative number");
    return k;
  };

  v.def("head", [rows_arg](py::object self, py::object n) {
    py::object k = rows_arg(n);
    // The filter opens a new level, so rownum numbers the rows of the finished query: after a
    // sort, head gives the first rows in sorted order. n = 0 gives "rownum <= 0", which no row
    // meets.
    return self.attr("_new")(type_of(self), "sqlPred"_a = vk::pct("rownum <= %d", k));
  }, py::arg("n") = 5);

  v.def("tail", [M, rows_arg](py::object self, py::object n) -> py::object {
    py::object k = rows_arg(n);
    py::object DataFrame = M.DataFrame();
    // The row number is added as an extra last column and filtered one level further out. A direct
    // "rownum > 95" would find nothing: the server numbers rows as they pass the condition, so the
    // first candidate would have number 1 and be refused, and so would each one after it.
    py::list values = list_copy(self.attr("_sqlValue"));
    values.append("rownum");
    py::object desc = self.attr("_desc");
    py::list names = list_copy(desc[py::str("name")]);
    py::list types = list_copy(desc[py::str("type")]);
    const py::ssize_t width = py::len(names);
    names.append("QEN$rownum");
    types.append("NUMBER");
    py::object x = self.attr("_new")(DataFrame, "desc"_a = description(names, types), "sqlValue"_a = values);
    // Needs the row count, which may send a query. With 100 rows and n = 5 the condition is row
    // number > 95; with 3 rows and n = 5 it is > -2, which keeps the three rows.
    py::object count = vk::builtin("len")(self);
    py::object cond = richcmp(x[py::str("QEN$rownum")], count - k, Py_GT);
    py::object res = rows_cols(rows_cols(x, cond, all_rows()), all_rows(), slice(py::int_(0), py::int_(width)));
    // Cutting a frame to a single column may give a column proxy; a caller who had a frame gets a
    // frame back.
    if (same(type_of(self), DataFrame) && !same(type_of(res), DataFrame)) return DataFrame(res);
    return res;
  }, py::arg("n") = 5);

  // ================================================================= missing values
  v.def("dropna", [M](py::object self, py::object how, py::object thresh, py::object subset) {
    py::object ut = M.ut();
    py::object desc = self.attr("_desc");
    py::list names = list_copy(desc[py::str("name")]);
    py::list types = list_copy(desc[py::str("type")]);
    py::list outer = list_copy(ut.attr("_genValue")(self.attr("_sqlValue")));
    py::object limit = thresh.is_none() ? py::object(py::none()) : vk::to_int(thresh);

    // (expression, may hold NaN) of every column considered
    std::vector<std::pair<py::object, bool>> cols;
    // A single column needs no names, so `columns` and subset are not read here. The flag that
    // goes with each expression tells whether a NaN has to be tested for as well.
    if (ncols(self) == 1) {
      const bool nan = py::len(types) > 0 && py::str("BINARY_DOUBLE").equal(types[0]);
      for (auto e : outer) cols.emplace_back(py::reinterpret_borrow<py::object>(e), nan);
    } else {
      py::object want = subset.is_none() ? list_copy(self.attr("columns"))
                                         : list_copy(ut.attr("_tolist")(subset));
      // Tests for NaN are written just for BINARY_DOUBLE columns; the others get the NULL test
      // alone.
      py::set nancap;
      for (py::ssize_t i = 0; i < py::len(names); ++i)
        if (py::str("BINARY_DOUBLE").equal(types[i])) nancap.add(names[i]);
      py::list columns = list_copy(self.attr("columns"));
      for (py::ssize_t i = 0; i < py::len(columns) && i < py::len(outer); ++i) {
        py::object name = columns[i];
        if (want.contains(name)) cols.emplace_back(outer[i], nancap.contains(name));
      }
    }

    py::list terms;
    std::string pred;
    if (limit.is_none()) {
      // The terms say "not missing", so the joins look reversed: "any" keeps a row when every term
      // holds (and), and "all" keeps it when at least one holds (or). For the row (1, NULL), "any"
      // drops it and "all" keeps it. With no column considered the condition is empty, and the new
      // level has no where clause.
      const bool any = vk::text(py::str(how).attr("lower")()) == "any";
      for (auto& [e, nan] : cols) {
        const std::string t = vk::text(e);
        terms.append(nan ? vk::S("(" + t + " is not null and " + t + " is not NaN)") : vk::S(t + " is not null"));
      }
      pred = vk::text(join(any ? " and " : " or ", terms));
    } else {
      for (auto& [e, nan] : cols) {
        const std::string t = vk::text(e);
        // Here a term is 1 for a missing value and 0 otherwise, so the terms add up to the number
        // of missing values in the row. NULL is tested before NaN, and both give 1.
        terms.append(nan ? vk::S("(case when nvl2(" + t + ", 0, 1) > 0 then 1 when " + t +
                             " is NaN then 1 else 0 end)")
                         : vk::S("nvl2(" + t + ", 0, 1)"));
      }
      // no column considered: no value is missing
      std::string count = py::len(terms) > 0 ? vk::text(join(" + ", terms)) : std::string("0");
      // A row stays while fewer than thresh of its values are missing: with thresh 2, a row with
      // one missing value stays and one with two goes.
      pred = count + " < " + vk::text(limit);
    }
    return self.attr("_new")(type_of(self), "desc"_a = desc, "sqlPred"_a = vk::S(pred));
  }, py::arg("how") = "any", py::arg("thresh") = py::none(), py::arg("subset") = py::none());

  // ================================================================= large objects
  v.def("_exclude_lob", [M, F](py::object self, py::object argname, py::object all) -> py::object {
    py::object ut = M.ut();
    py::object DataFrame = M.DataFrame();
    py::list types = list_copy(self.attr(F.desc)[F.type]);
    py::list keep;
    for (py::ssize_t i = 0; i < py::len(types); ++i) {
      py::object t = types[i];
      // Positions are collected, not names, so unnamed and repeated columns are told apart.
      if (!text_is(t, F.blob) && !text_is(t, F.clob)) keep.append(i);
    }
    const py::ssize_t width = ncols(self);
    if (py::len(keep) == 0) {
      // A given argname means that the columns came from a caller's argument. The error is then a
      // ValueError that names the argument; without it, it is a TypeError about the operation.
      if (truth(argname)) {
        const std::string a = "'" + vk::text(argname) + "'";
        if (width == 1) vk::raise(PyExc_ValueError, a + " cannot be a LOB type column.");
        vk::raise(PyExc_ValueError, "Operation cannot be performed because all columns in " + a +
                                        " are of a LOB type.");
      }
      if (width == 1) vk::raise(PyExc_TypeError, "Operation cannot be performed on a LOB type column.");
      vk::raise(PyExc_TypeError, "Operation cannot be performed because all columns are of a LOB type.");
    }
    // A column proxy that is not a LOB passes through as the same object, not a copy.
    if (!vk::isinstance(self, DataFrame)) return self;
    // With all=False the method is a pure check: one LOB column among others raises. With all=True
    // the other columns are kept and a warning names those left out.
    if (!truth(all) && py::len(keep) < width)
      vk::raise(PyExc_TypeError, "Operation cannot be performed on a data set containing a LOB column.");
    py::object result = rows_cols(self, all_rows(), keep);
    if (py::len(keep) == 1) result = DataFrame(result);
    if (ncols(result) != width) {
      py::set gone = py::set(self.attr("columns"));
      gone.attr("difference_update")(result.attr("columns"));
      py::list quoted;
      for (auto n : list_copy(vk::builtin("sorted")(gone))) quoted.append(ut.attr("_dQuote")(n));
      ut.attr("_warn")(py::str("Ignoring LOB type column(s) {") + join(", ", quoted) + py::str("}"));
    }
    return result;
  }, py::arg("argname") = py::none(), py::arg("all") = true);

  // ================================================================= duplicates
  v.def("drop_duplicates", [M](py::object self, py::object subset) {
    // Called for its exceptions; the returned object is not needed. DISTINCT and UNION have to
    // compare values, which the server cannot do for large objects.
    self.attr("_exclude_lob")("all"_a = false);
    if (truth(self.attr("_sqlGrpby")))
      vk::raise(PyExc_NotImplementedError, "drop_duplicates on grouped VEK object");
    py::object cls = type_of(self);
    py::list values = list_copy(self.attr("_sqlValue"));
    py::object inner;
    if (subset.is_none() || !vk::isinstance(self, M.DataFrame())) {
      // The word is put before the first expression, but in SQL it applies to the whole select
      // list: distinct a, b gives distinct pairs and not distinct values of a. The text is not a
      // valid expression by itself, so it must not reach another derivation.
      values[0] = py::str("distinct ") + py::str(values[0]);
      inner = self.attr("_new")(cls, "sqlValue"_a = values);
    } else {
      // One row per group of the subset columns: the first row of the group in the
      // order of all columns, so that every returned row is a row of the data.
      py::object grpby = list_copy(rows_cols(self, all_rows(), subset).attr("_sqlValue"));
      py::str order = join(", ", values);
      py::list picked;
      for (auto e : values)
        picked.append(py::str("min(") + py::str(e) + py::str(") keep (dense_rank first order by ") +
                      order + py::str(")"));
      inner = self.attr("_new")(cls, "sqlValue"_a = picked, "sqlGrpby"_a = grpby);
    }
    // The extra level shuts the distinct or grouped select list in. Derivations then start from
    // plain columns and cannot wrap a function around "distinct a" or add to the grouping.
    return inner.attr("_new")(cls, "subQry"_a = true);
  }, py::arg("subset") = py::none());

  // ================================================================= distinct counts
  v.def("nunique", [M](py::object self, py::object dropna) {
    py::object base = self.attr("_exclude_lob")();
    py::list exprs;
    // count(unique(e)) leaves NULL out, so turning NaN into NULL beforehand leaves both kinds of
    // missing value uncounted.
    if (truth(dropna)) {
      for (auto e : list_copy(base.attr("_nan_to_null")()))
        exprs.append(py::str("count(unique(") + py::str(e) + py::str("))"));
    } else {
      for (auto e : list_copy(base.attr("_sqlValue"))) {
        // The second term adds one for NULL: nvl2 gives 1 for a NULL and 0 otherwise, and the sum
        // of the distinct flags is 1 as soon as one NULL occurs. The values 5, 5, 7, NULL give 2 +
        // 1 = 3, and 5, 5, 7 give 2 + 0 = 2.
        py::str t = py::str(e);
        // (the sum of no rows is NULL: no rows hold no value at all)
        exprs.append(py::str("count(unique(") + t + py::str(")) +") + py::str(std::string(20, ' ')) +
                     py::str("nvl(sum(unique(nvl2(") + t + py::str(", 0, 1))), 0)"));
      }
    }
    py::list names = list_copy(base.attr("_desc")[py::str("name")]);
    py::list types;
    for (py::ssize_t i = 0; i < py::len(names); ++i) types.append("NUMBER");
    py::object counts = base.attr("_new")(M.DataFrame(), "desc"_a = description(names, types), "sqlValue"_a = exprs);
    return counts.attr("pull")().attr("squeeze")();
  }, py::arg("dropna") = true);

  // ================================================================= concatenation
  v.def("concat", [M, F](py::object self, py::object other, py::object auto_name) {
    py::object ut = M.ut();
    py::object DataFrame = M.DataFrame();
    // A single proxy is treated as a list of one, so the rest deals with a list or a dict.
    if (vk::isinstance(other, M.Vector())) other = list_of(other);
    const bool is_dict = py::isinstance<py::dict>(other);
    if (!py::isinstance<py::list>(other) && !is_dict)
      vk::raise(PyExc_ValueError, vk::text(vk::pct("The argument '%s' must be an VEK object", "other")) +
                                      ", dict or list");
    if (py::len(other) == 0)
      vk::raise(PyExc_ValueError, vk::text(vk::pct("The argument '%s' cannot be empty", "other")));

    // One prefix belongs to each element at the same index. From a dict it is the key: the full
    // name of a single column, or text put before the column names of a frame. From a list it is a
    // column's own name, or an empty prefix for a frame.
    py::list prefixes, elems;
    if (is_dict) {
      for (auto kv : py::reinterpret_borrow<py::dict>(other)) {
        prefixes.append(kv.first);
        elems.append(kv.second);
      }
    } else {
      elems = list_copy(other);
    }
    for (auto e : elems) {
      const bool ok = vk::isinstance(e, M.Vector()) &&
                      (truth(ut.attr(F.isvect)(e)) || vk::isinstance(e, DataFrame));
      if (!ok)
        vk::raise(PyExc_ValueError,
                  vk::text(vk::pct("The argument '%s' must contain ", "other")) + "only VEK objects");
    }
    if (!is_dict)
      for (auto e : elems)
        prefixes.append(vk::isinstance(e, DataFrame) ? py::object(py::str(""))
                                                     : py::object(e.attr(F.desc)[F.name][py::int_(0)]));

    // The expressions are put side by side in one select list; there is no join. That holds just
    // for proxies over the same data as `self`, whose source and condition the result keeps.
    // `_checkObject` is called for each element with this in view.
    py::list values = list_copy(self.attr(F.sqlValue));
    for (auto e : elems) extend(values, e.attr(F.sqlValue));
    py::list names = list_copy(self.attr(F.desc)[F.name]);
    py::list types = list_copy(self.attr(F.desc)[F.type]);
    for (py::ssize_t i = 0; i < py::len(elems); ++i) {
      py::object e = elems[i], p = prefixes[i];
      ut.attr(F.checkObject)(self, e);
      if (vk::isinstance(e, DataFrame)) {
        for (auto n : list_copy(e.attr(F.desc)[F.name])) {
          // An unnamed column of a frame gets no prefix and stays unnamed, to be named by its
          // position further down.
          if (truth(p) && !n.is_none()) names.append(p + py::reinterpret_borrow<py::object>(n));
          else names.append(n);
        }
      } else {
        names.append(p);
      }
      extend(types, e.attr(F.desc)[F.type]);
    }
    // unnamed columns are named by position
    for (py::ssize_t i = 0; i < py::len(names); ++i)
      if (!truth(names[i])) names[i] = vk::S("COL" + std::to_string(i + 1));
    // repeated names
    if (py::len(py::set(names)) < py::len(names)) {
      // Repeated names are gathered once each, in the order in which the repetition is met; the
      // error message sorts them.
      py::dict seen;
      py::list dups;
      for (auto n : names) {
        if (seen.contains(n)) {
          if (!dups.contains(n)) dups.append(n);
        } else {
          seen[n] = true;
        }
      }
      if (!truth(auto_name)) {
        py::list quoted;
        for (auto n : list_copy(vk::builtin("sorted")(dups))) quoted.append(py::str("'{}'").attr("format")(n));
        vk::raise(PyExc_ValueError, "Duplicated column names: " + vk::text(join(",", quoted)));
      }
      // a later occurrence at position i becomes the name followed by i + 1; a new name
      // that is taken already is extended until it is free
      py::set taken = py::set(names);
      // `taken` holds the names in use anywhere in the list, including later positions, and `kept`
      // those already passed. For a, b, a the third becomes a3; when another column is already
      // called a3 it becomes a3_2. The first occurrence keeps its name.
      py::set kept;
      for (py::ssize_t i = 0; i < py::len(names); ++i) {
        py::object n = names[i];
        if (!kept.contains(n)) {
          kept.add(n);
          continue;
        }
        const std::string pos = std::to_string(i + 1);
        py::object fresh = py::str(n) + vk::S(pos);
        for (int k = 2; taken.contains(fresh); ++k) fresh = py::str(n) + vk::S(pos + "_" + std::to_string(k));
        taken.add(fresh);
        kept.add(fresh);
        names[i] = fresh;
      }
    }
    // The result is a frame even when the inputs are single columns. It takes the last branch of
    // `_new`: same source chain and references as `self`, with a longer select list.
    return vk::call_method(self, F.new_, {DataFrame, description(names, types), values}, F.kwDescValue);
  }, py::arg("other"), py::arg("auto_name") = false);

  // ================================================================= tables and views
  v.def("materialize", [M](py::object self, py::object table) -> py::object {
    if (!table.is_none()) M.ut().attr("_check_table_name")(table);
    py::object res = self.attr(P("__create_from_select"))("table", table);
    // a proxy that already reads a temporary table of its own columns is its own result
    if (same(res, self)) return res;
    // The new object comes back as a frame. For a column proxy its one column is taken out again,
    // so the result behaves as a column as before.
    if (!same(type_of(self), M.DataFrame())) res = rows_cols(res, all_rows(), py::int_(0));
    return res;
  }, py::arg("table") = py::none());

  v.def("create_view", [M](py::object self, py::object view, py::object use_colname) {
    if (!view.is_none()) {
      // A non-empty reference list means that the query reads temporary objects. A permanent view
      // would still name them after they are dropped, so it is refused; a temporary view holds the
      // references itself.
      if (py::len(self.attr("_sarnow")) > 0)
        vk::raise(PyExc_TypeError, "Permanent views cannot be created from temporary tables or views");
      M.ut().attr("_check_table_name")(view);
    }
    return self.attr(P("__create_from_select"))("view", view, use_colname);
  }, py::arg("view") = py::none(), py::arg("use_colname") = false);

  v.def("append", [M](py::object self, py::object other, py::object all) {
    py::object ut = M.ut();
    if (!same(type_of(self), type_of(other)))
      vk::raise(PyExc_TypeError, "VEK objects are in different types");
    if (!self.attr("_desc")[py::str("type")].equal(other.attr("_desc")[py::str("type")]))
      vk::raise(PyExc_TypeError, "VEK objects have inconsistent column types");
    const bool keep_all = truth(all);
    if (!keep_all) self.attr("_exclude_lob")("all"_a = false);
    // Both sides are closed into a level of their own, so their filters and orders lie inside the
    // union's branches.
    py::object x1 = self.attr("_new")(type_of(self), "subQry"_a = true);
    py::object x2 = other.attr("_new")(type_of(other), "subQry"_a = true);
    // The template has two sources, where a level made by data_qry has one. The select lists are
    // matched by position, as SQL's union does, so the result carries the names of `self`.
    py::str tmpl = py::str("select ") + py::str(ut.attr("_genAlias")(x1.attr("_sqlValue"))) +
                   py::str(" from %s ") + py::str(keep_all ? "union all " : "union ") +
                   py::str("select ") + py::str(ut.attr("_genAlias")(x2.attr("_sqlValue"))) +
                   py::str(" from %s");
    // The joined reference list holds x1's references first, so those of x2 begin at index n. The
    // chain of x2 goes through `_updateSqlTable` with that number; with n = 0 nothing has moved
    // and the chain is used as it is.
    const py::ssize_t n = py::len(x1.attr("_sarnow"));
    py::object chain2 = n > 0 ? ut.attr("_updateSqlTable")(x2.attr("_sqlTable"), n)
                              : py::object(x2.attr("_sqlTable"));
    py::object src1 = ut.attr("_qryTable")(x1.attr("_sqlTable"));
    py::object src2 = ut.attr("_qryTable")(chain2);
    py::object chain = ut.attr("_qryQuery")(py::object(x1.attr("_sqlTable")) + chain2);
    // The union has to be the last level: `_create` passes the chain to data_qry, which takes its
    // source from the last entry. The levels of both sides come before it because the template
    // refers to them.
    chain.attr("append")(py::make_tuple(M.key(), py::make_tuple(tmpl, py::make_tuple(src1, src2))));
    py::object refs = py::object(x1.attr("_sarnow")) + py::object(x2.attr("_sarnow"));
    return type_of(self).attr("_create")(
        "desc"_a = x1.attr("_desc"), "sqlTable"_a = chain, "sqlValue"_a = x1.attr("_sqlValue"),
        "sqlName"_a = x1.attr("_sqlName"), "sqlExtra"_a = x1.attr("_sqlExtra"), "sqlPred"_a = "",
        "sqlGrpby"_a = "", "sarnow"_a = list_copy(refs));
  }, py::arg("other"), py::arg("all") = true);

  v.def(vk::mangle(CLS, "__create_from_select").c_str(),
        [M](py::object self, py::object dbtype, py::object perm_name, py::object use_colname) -> py::object {
    py::object ut = M.ut();
    py::object mt = M.mt();
    const std::string kind = vk::text(dbtype);
    // The kind is written into the statement as a word, so nothing but "table" or "view" is let
    // through.
    vk::check(py::isinstance<py::str>(dbtype) && (kind == "table" || kind == "view"));
    const bool temporary = perm_name.is_none();
    py::object name = temporary ? ut.attr("_temp_name")(ut.attr("_get_obj_num")()) : perm_name;

    // the column names of the new object; an unnamed column is named by its position
    py::list names = list_copy(self.attr("_desc")[py::str("name")]);
    if (py::len(names) == 0 || !truth(names[0])) {
      if (py::len(names) <= 1) {
        names = list_of("COL1");
      } else {
        for (py::ssize_t i = 0; i < py::len(names); ++i)
          if (!truth(names[i])) names[i] = vk::S("COL" + std::to_string(i + 1));
      }
    }
    py::object dataQry = self.attr("_dataQry");
    py::list sarnow = list_copy(self.attr("_sarnow"));
    py::object query;
    // A permanent object, or a view asked for with use_colname, gets one more level that gives the
    // columns their names. Other temporary objects keep the positional aliases such as VAL001 as
    // column names, and the description passed to `_sync` carries the names that users see.
    if (!temporary || (kind == "view" && truth(use_colname))) {
      py::str sel = py::str(ut.attr("_genAlias")(names, "reverse"_a = true));
      py::object src = ut.attr("_qryTable")(dataQry);
      py::object chain = ut.attr("_qryQuery")(dataQry);
      py::str tmpl = join(" ", list_of("select", sel, "from %s"));
      chain.attr("append")(py::make_tuple(M.key(), py::make_tuple(tmpl, src)));
      query = ut.attr("_genQry")(chain, sarnow);
    } else {
      py::list table = list_copy(self.attr("_sqlTable"));
      if (py::len(table) == 1 && py::len(sarnow) > 0 &&
          py::object(py::tuple(table[0])[1]).equal(dbtype)) {
        // the proxy reads one temporary object of this kind directly
        py::object objname = ut.attr("_getFullName")(self, "separate"_a = true)[py::int_(1)];
        py::object cur = mt.attr("cursor")();
        cur.attr("execute")("select count(*) from user_tab_columns where table_name = :1",
                            py::make_tuple(objname));
        py::object count = cur.attr("fetchone")()[py::int_(0)];
        cur.attr("close")();
        if (count.equal(py::int_(py::len(self.attr("_desc")[py::str("name")])))) {
          ut.attr("_warn")(vk::pct("Object is already based upon a temporary %s", dbtype));
          return self;
        }
      }
      query = ut.attr("_genQry")(dataQry, sarnow);
    }
    py::str stmt = join(" ", list_of("create ", dbtype, ut.attr("_dQuote")(name), "as", query));
    // a temporary object is registered before it is made (a process killed in between
    // leaves nothing that the next clean-up misses); on failure the reference drops it
    py::object ref = temporary ? M.Sarnow()(name, dbtype, "purge") : py::object(py::none());
    // This runs the statement at once, while other derivations just build text. For a table the
    // query is evaluated and stored now; for a view it runs again at each read.
    mt.attr("cursor")().attr("execute")(stmt);

    py::dict desc = description(names, self.attr("_desc")[py::str("type")]);
    if (!temporary) return mt.attr("_sync")("x"_a = name, "dbtype"_a = dbtype, "desc"_a = desc);
    py::list refs;
    // A table holds a copy of the data and needs its own reference alone. A view goes on reading
    // its sources, so it also has to keep the references of temporary objects below it; without
    // them these could be dropped while the view is in use.
    if (kind == "view") refs = list_copy(sarnow);
    refs.append(ref);
    return mt.attr("_sync")("x"_a = name, "dbtype"_a = dbtype, "sarnow"_a = refs, "desc"_a = desc);
  }, py::arg("dbtype"), py::arg("perm_name"), py::arg("use_colname") = false);

  // ================================================================= sorting
  v.def(vk::mangle(CLS, "__genOrdby").c_str(),
        [M, F](py::object self, py::object by, py::object ascending, py::object na_position) {
    const bool first = py::str("first").equal(na_position);
    const bool last = py::str("last").equal(na_position);
    if (!first && !last)
      vk::raise(PyExc_ValueError, "invalid na_position: " + vk::text(py::repr(na_position)));
    const bool frame = vk::isinstance(self, M.DataFrame());
    py::object key;
    if (frame) {
      vk::check(!by.is_none());
      // The key columns are reduced to those that can be sorted. The argument name makes the error
      // speak of by when none of them can.
      key = vk::call_method(self[by], F.excludeLob, {F.by});
    } else {
      key = vk::call_method(self, F.excludeLob);
    }
    // Counted after the LOB columns are gone, so a list given for ascending has to match the
    // sortable keys.
    const py::ssize_t nkeys = py::len(key.attr(F.desc)[F.name]);
    py::list dirs;
    if (PyBool_Check(ascending.ptr())) {
      for (py::ssize_t i = 0; i < nkeys; ++i) dirs.append(ascending);
    } else if (!frame) {
      vk::raise(PyExc_ValueError, "ascending must be boolean");
    } else if (py::isinstance<py::list>(ascending)) {
      if (py::len(ascending) != static_cast<size_t>(nkeys))
        vk::raise(PyExc_ValueError, "Length of ascending (" + std::to_string(py::len(ascending)) +
                                        ") != length of by (" + std::to_string(nkeys) + ")");
      dirs = list_copy(ascending);
    } else {
      vk::raise(PyExc_TypeError, "ascending must be either a boolean or a list of booleans");
    }
    // NaN becomes NULL so that na_position governs both. Otherwise NaN would sort as the greatest
    // number: with "first", 2, NaN, NULL, 1 would give NULL, 1, 2, NaN, and now gives the two
    // missing values, then 1, 2.
    py::list exprs = list_copy(vk::call_method(key, F.nanToNull));
    py::list items;
    for (py::ssize_t i = 0; i < py::len(exprs) && i < py::len(dirs); ++i)
      items.append(py::make_tuple(exprs[i], truth(dirs[i]) ? F.asc : F.desc_,
                                  last ? F.nullsLast : F.nullsFirst));
    return items;
  }, py::arg("by"), py::arg("ascending"), py::arg("na_position"));

  v.def("_nan_to_null", [F](py::object self, py::object reverse) {
    py::list types = list_copy(self.attr(F.desc)[F.type]);
    py::list values = list_copy(self.attr(F.sqlValue));
    const bool rev = truth(reverse);
    py::list out;
    for (py::ssize_t i = 0; i < py::len(values); ++i) {
      py::object e = values[i];
      py::object t = i < py::len(types) ? py::object(types[i]) : py::object(py::none());
      const bool dbl = text_is(t, F.binaryDouble);
      // Forward, NaN turns into NULL, which aggregates skip. In reverse, NULL turns into NaN
      // (0D/0), which carries through sums and averages, so one missing value makes the result
      // NaN. The reverse covers NUMBER columns too; columns of other types pass unchanged, as
      // there is no NaN for them.
      if (!rev && dbl) out.append(vk::pct("nanvl(%s, null)", e));
      else if (rev && (dbl || text_is(t, F.number))) out.append(vk::pct("nvl(%s, 0D/0)", e));
      else out.append(e);
    }
    return out;
  }, py::arg("reverse") = false);

  v.def("sort_values", [F](py::object self, py::object ascending, py::object na_position, py::object by) {
    py::object cls = type_of(self);
    // With sort keys given, the query is first closed into a level, so that the order items are
    // written against its finished columns. A column sorted by itself is ordered on its own level.
    py::object base = by.is_none() ? self : vk::call_method(self, F.new_, {cls, Py_True}, F.kwSubQry);
    py::object items = vk::call_method(base, F.genOrdby, {by, ascending, na_position});
    py::object ordered = vk::call_method(base, F.new_, {cls, items}, F.kwOrdby);
    // The order is shut into an inner level. Row numbers are given before a level's own order by
    // is applied, so head and tail would otherwise number the unsorted rows.
    return vk::call_method(ordered, F.new_, {cls, Py_True}, F.kwSubQry);
  }, py::arg("ascending"), py::arg("na_position"), py::arg("by") = py::none());

  // ================================================================= aggregates
  v.def("_agg", [M](py::object self, py::object functions, py::object skipna,
                    py::object limit_stats_to_float) -> py::object {
    py::object ut = M.ut();
    py::list funcs = list_copy(ut.attr("_tolist")(functions));
    for (auto f : funcs)
      if (!PyUnicode_Check(f.ptr()))
        vk::raise(PyExc_TypeError,
                  vk::text(vk::pct("Argument 'functions' must hold aggregate function names (str), not %s",
                                   py::type::of(f).attr("__name__"))));
    // LOB columns of a frame are left out with a warning, and a LOB column by itself raises. The
    // lists below are built from this reduced proxy, so their indexes agree with one another.
    py::object delob = self.attr("_exclude_lob")();
    const bool skip = truth(skipna);
    const bool limit = truth(limit_stats_to_float);
    // The aliases map pandas names to server functions; another name is used as the function name
    // itself. A template has one %s, for the column expression.
    py::dict table;
    table["mean"] = "avg(%s)";
    table["std"] = "stddev(%s)";
    table["top"] = "stats_mode(%s)";
    table["unique"] = "count(unique(%s))";
    py::list non_numeric_fun = list_of("count(unique(%s))", "stats_mode(%s)");
    py::list mostly_numeric_fun = list_of("max(%s)", "min(%s)");
    py::list all_result_typ_fun = list_copy(mostly_numeric_fun);
    all_result_typ_fun.append("stats_mode(%s)");

    // Three forms of each column: base_col fits skipna (NaN to NULL, or NULL to NaN), skip_col has
    // NULL for both kinds of missing value, and rawval is unchanged. With skipna False, count of a
    // numeric column gives the number of rows, since no NULL is left to skip.
    py::list base_col = list_copy(delob.attr("_nan_to_null")("reverse"_a = !skip));
    py::list skip_col = list_copy(delob.attr("_nan_to_null")());
    py::list rawval = list_copy(delob.attr("_sqlValue"));
    py::list base_typs;
    if (vk::isinstance(delob, M.DataFrame())) base_typs = list_copy(delob.attr("dtypes").attr("tolist")());
    else base_typs = list_of(type_of(delob));
    py::object Float = M.Float(), Boolean = M.Boolean();
    py::object DateTime = vk::modattr("vek.core.timestamp", "DateTime");

    py::list templates;
    for (auto f : funcs) {
      // the default template is formed for every name (a name that is not text fails
      // here); only a plain function name may reach the SQL text
      py::object dflt = py::reinterpret_borrow<py::object>(f) + py::str("(%s)");
      if (table.contains(f)) {
        templates.append(table[f]);
      } else {
        if (!plain_function_name(vk::text(f)))
          vk::raise(PyExc_ValueError, "Invalid aggregate function name: " + vk::text(py::repr(f)));
        templates.append(dflt);
      }
    }

    auto on = [](py::handle fun, py::handle x) { return py::str(fun).attr("__mod__")(x); };
    py::list select;
    // The order is function by function, and within a function column by column: max and min over
    // a, b give max(a), max(b), min(a), min(b). The names and types below are put together in the
    // same order and have to stay so.
    for (auto fun : templates) {
      for (py::ssize_t i = 0; i < py::len(base_col); ++i) {
        py::object val = base_col[i], raw = rawval[i];
        py::object typ = i < py::len(base_typs) ? py::object(base_typs[i]) : py::object(py::none());
        const bool isfloat = same(typ, Float), isbool = same(typ, Boolean);
        py::object e;
        const bool extreme = py::str("min(%s)").equal(fun) || py::str("max(%s)").equal(fun);
        if (py::str("count(%s)").equal(fun)) {
          e = on(fun, val);
        } else if (extreme && !skip && same(typ, DateTime) && !limit) {
          // a missing date-time makes its extreme missing, as a missing number does
          e = py::str("case when sum(nvl2(") + py::str(raw) + py::str(", 0, 1)) > 0 then null else ") +
              on(fun, raw) + py::str(" end");
        } else if (py::str("min(%s)").equal(fun) && !skip) {
          // The server takes NaN for the greatest value, so max over a column with NaN gives NaN
          // by itself, while min would pass over it: the min of 1 and NaN is 1. The missing values
          // are therefore counted through skip_col, and one of them is enough for 0/0D.
          if (isfloat)
            e = py::str("case when sum(nvl2(") + py::str(skip_col[i]) + py::str(", 0, 1)) > 0 ") +
                py::str("then 0/0D else min(") + py::str(raw) + py::str(") end");
          else
            e = limit ? py::object(py::str("null")) : on(fun, raw);
        } else if (non_numeric_fun.contains(fun)) {
          e = isfloat ? py::object(py::str("null")) : on(fun, val);
        } else if (mostly_numeric_fun.contains(fun)) {
          e = (!isfloat && limit) ? py::object(py::str("null")) : on(fun, val);
        } else {
          // Other functions need numbers. Boolean columns are numeric for the server and take part
          // unless the statistics are limited to float columns; for the remaining types the column
          // gives null and keeps its place in the select list.
          if (isfloat) e = on(fun, val);
          else if (isbool) e = limit ? py::object(py::str("null")) : on(fun, val);
          else e = py::str("null");
        }
        select.append(e);
      }
    }

    // A select list of nulls alone has no aggregate and would give one row per row of the
    // data: make one of them an aggregate, so that the result is one row of nulls.
    bool only_nulls = py::len(select) > 0 && !truth(delob.attr("_sqlGrpby"));
    for (auto e : select) only_nulls = only_nulls && py::str("null").equal(e);
    // A level with group by already gives one row per group and is left out of this test.
    if (only_nulls) select[0] = py::str("max(cast(null as number))");

    py::list dnames = list_copy(delob.attr("_desc")[py::str("name")]);
    py::list names;
    // One function: the result is labelled by column. Several functions over one column: by
    // function. Several of both: the function name is repeated for each column, matching the order
    // of the select list.
    if (py::len(funcs) == 1) {
      names = dnames;
    } else if (py::len(rawval) == 1) {
      names = list_copy(funcs);
    } else {
      const py::ssize_t width = ncols(delob);
      for (auto f : funcs)
        for (py::ssize_t i = 0; i < width; ++i) names.append(f);
    }
    // A maximum, minimum or mode is one of the values and keeps the column's type. The other
    // results are numbers, and with skipna False they are declared BINARY_DOUBLE because NUMBER
    // has no NaN.
    auto gen_type = [&](py::handle fun, py::handle typ) -> py::object {
      if (all_result_typ_fun.contains(fun)) return py::reinterpret_borrow<py::object>(typ);
      return py::str(skip ? "NUMBER" : "BINARY_DOUBLE");
    };
    py::list types;
    for (auto fun : templates)
      for (auto t : list_copy(delob.attr("_desc")[py::str("type")])) types.append(gen_type(fun, t));

    py::object q = delob.attr("_new")(M.DataFrame(), "desc"_a = description(names, types), "sqlValue"_a = select);
    py::object result = q.attr("pull")().attr("squeeze")();
    // A single NULL comes back as None and is given out as NaN, as pandas does for an empty
    // aggregate.
    if (result.is_none()) return vk::modattr("numpy", "nan");
    return result;
  }, py::arg("functions"), py::arg("skipna") = true, py::arg("limit_stats_to_float") = false);

  v.def("_cumsum", [M](py::object self, py::object ascending, py::object na_position,
                       py::object skipna, py::object names, py::object by) {
    const bool skip = truth(skipna);
    py::list values, rnames;
    if (truth(names)) {
      // With skipna True, NaN becomes NULL and the running sum passes over it; with False, NULL
      // becomes NaN and stays in the sum from there on. For 3, NULL, 4 the results are 3, NULL, 7
      // and 3, NaN, NaN.
      values = list_copy(self[names].attr("_nan_to_null")(!skip));
      rnames = list_copy(M.ut().attr("_tolist")(names));
    } else {
      values = list_copy(self.attr("_nan_to_null")(!skip));
      rnames = list_copy(self.attr("_desc")[py::str("name")]);
    }
    py::list keys = list_copy(self.attr(P("__genOrdby"))(by, ascending, na_position));
    py::list rendered;
    for (auto k : keys) rendered.append(join(" ", k));
    // "rows" counts single rows, so tied sort keys still give a sum per row. The server's default
    // window works by range and would give tied rows one common sum.
    const std::string ana = "over (order by " + vk::text(join(", ", rendered)) +
                            " rows between unbounded preceding and current row)";
    py::list exprs, types;
    for (auto x : values) {
      const std::string t = vk::text(x);
      // The window sum by itself would repeat the previous total on a missing row; the case gives
      // NULL there, as pandas' cumsum does.
      exprs.append(vk::S("(case when " + t + " is null then null else sum(" + t + ") " + ana + " end)"));
      types.append(skip ? "NUMBER" : "BINARY_DOUBLE");
    }
    // A running sum of 0 and 1 grows past 1, so a Boolean proxy cannot hold it and Float takes its
    // place.
    py::object cls = same(type_of(self), M.Boolean()) ? M.Float() : type_of(self);
    py::object result = self.attr("_new")(cls, "desc"_a = description(rnames, types), "sqlValue"_a = exprs);
    // Closes the window functions into a level. `_agg` writes its functions around the select
    // expressions of the same level, and SQL does not allow a window function inside an aggregate.
    return result.attr("_new")(type_of(result), "subQry"_a = true);
  }, py::arg("ascending"), py::arg("na_position"), py::arg("skipna"), py::arg("names") = py::none(),
     py::arg("by") = py::none());

  // ================================================================= random and hash columns
  v.def(vk::mangle(CLS, "__add_random").c_str(), [M](py::object self, py::object seed) {
    if (!seed.is_none()) seed = sql_int(seed, "seed");
    // A filtered proxy is turned into a temporary view first. The random column is then added to a
    // source whose rows are already filtered.
    py::object data = truth(self.attr("_sqlPred")) ? self.attr("create_view")() : self;
    py::object random = data.attr("_new")(M.Float(), "desc"_a = number_desc(),
                                          "sqlValue"_a = list_of("DBMS_RANDOM.RANDOM"));
    py::object joined = data.attr("concat")(random, "auto_name"_a = true);
    // The seed is just recorded here and sets nothing on the server. It travels in `_sqlExtra` of
    // the returned frame, from which drawn_random reads it.
    py::dict extra;
    extra["seed"] = seed;
    return joined.attr("_new")(M.DataFrame(), "sqlExtra"_a = extra, "subQry"_a = true);
  }, py::arg("seed"));

  v.def(vk::mangle(CLS, "__add_hash").c_str(),
        [M](py::object self, py::object key_cols, py::object max_bucket, py::object seed,
            py::object strata, py::object nvl) {
    py::object ut = M.ut();
    // Both numbers are written into the SQL text of the hash call, so they have to be plain
    // integers.
    max_bucket = sql_int(max_bucket, "max_bucket");
    if (!seed.is_none()) seed = sql_int(seed, "seed");
    py::object work = truth(self.attr("_sqlPred")) ? self.attr("create_view")() : self;
    py::object cols;
    if (ncols(work) == 1) {
      cols = work.attr("_exclude_lob")();
    } else {
      // Without key columns the first ten columns form the key. Rows that agree in these fall into
      // the same bucket even when they differ in a later column.
      py::object sel = key_cols.is_none() ? slice(py::int_(0), py::int_(10)) : key_cols;
      cols = rows_cols(work, all_rows(), sel).attr("_exclude_lob")("hash_cols");
    }
    py::list strata_names;
    if (!strata.is_none()) {
      if (truth(ut.attr("_isvect")(work)))
        vk::raise(PyExc_ValueError, "Cannot set strata column on single-column VEK object.");
      strata_names = list_copy(ut.attr("_tolist")(strata));
      if (py::set(cols.attr("_desc")[py::str("name")]).equal(py::set(strata_names)))
        ut.attr("_warn")(py::str("hash columns are set same as strata columns ") +
                         join(", ", list_copy(vk::builtin("map")(vk::builtin("str"), strata_names))));
    }
    // The columns are joined into one text, and rows with the same joined text get the same
    // bucket. nvl replaces the joined key, not the single columns.
    py::str key = join(" || ", cols.attr("_sqlValue"));
    if (!nvl.is_none()) {
      const bool number = vk::isinstance(nvl, py::make_tuple(vk::builtin("int"), vk::builtin("float")));
      key = py::str("NVL(") + key + py::str(", ") + (number ? py::str(nvl) : sql_literal(nvl)) + py::str(")");
    }
    // The hash of a key whose text is missing (every hashed column NULL) is missing too: such
    // a key is hashed as a value of its own, so that every row has a bucket.
    auto hashed = [&max_bucket](py::str k, py::str sd) {
      // Key A with max_bucket 10 and seed 7 gives nvl(qzr_hash(A, 10, 7), qzr_hash('QEN$NULL', 10,
      // 7)). The seed part brings its own comma, or is empty without a seed.
      py::str tail = py::str(", ") + py::str(max_bucket) + sd + py::str(")");
      return py::str("nvl(qzr_hash(") + k + tail + py::str(", qzr_hash('QEN$NULL'") + tail + py::str(")");
    };
    py::str seedpart = seed.is_none() ? py::str("") : py::str(", ") + py::str(seed);
    if (!strata.is_none()) {
      // The hash of the strata columns takes the place of the seed in the hash of the key, and the
      // caller's seed goes into the inner hash. Each stratum thus scatters its keys in its own
      // way, and the result can still be repeated.
      py::str skey = join(" || ", rows_cols(work, all_rows(), strata).attr("_sqlValue"));
      seedpart = py::str(", ") + hashed(skey, seedpart);
    }
    py::str expr = hashed(key, seedpart);
    py::object bucket = work.attr("_new")(M.Float(), "desc"_a = number_desc(), "sqlValue"_a = list_of(expr));
    // The bucket becomes the last column, and auto_name renames it if its name is taken. `buckets`
    // finds it by position, so nothing may be added after it.
    py::object joined = work.attr("concat")(bucket, "auto_name"_a = true);
    return joined.attr("_new")(M.DataFrame(), "subQry"_a = true);
  }, py::arg("key_cols") = py::none(), py::arg("max_bucket") = 4294967295LL, py::arg("seed") = py::none(),
     py::arg("strata") = py::none(), py::arg("nvl") = py::none());

  // A frame with a random bucket column whose values are drawn once: the random column is
  // stored in a temporary table, so that every part cut from it sees the same values.
  auto drawn_random = [M](py::object self, py::object seed) {
    py::object frame = self.attr(P("__add_random"))(seed);
    py::object extra = frame.attr("_sqlExtra");
    py::object sd = extra.is_none() ? py::object(py::none()) : py::object(extra[py::str("seed")]);
    // The generator is seeded just before the table is made, since the random values are drawn
    // while that statement runs. A draw in between would shift the sequence and the split could
    // not be repeated from its seed.
    if (!sd.is_none()) {
      py::object cur = M.mt().attr("cursor")();
      cur.attr("execute")(vk::pct("begin DBMS_RANDOM.SEED(%d); end;", sd));
      cur.attr("close")();
    }
    return frame.attr("materialize")();
  };

  // ================================================================= value replacement
  v.def(vk::mangle(CLS, "__typ_format").c_str(), [](py::object self, py::object val, py::object arg_name) -> py::object {
    // "old" asks for a condition to put after an expression, another name for a value. The text a
    // gives ='a' or 'a', and None gives is NULL or NULL. The distinction is needed because NULL
    // and NaN cannot be found with an equals sign written like the others.
    const bool old = py::str("old").equal(arg_name);
    if (vk::isinstance(val, vk::builtin("float"))) {
      if (truth(vk::modattr("math", "isnan")(val)))
        return py::str(old ? "is Nan" : "to_binary_double('NaN')");
      // an infinity is a literal of its own, not the word inf
      py::object lit = vk::modattr("vek.core.util", "_float_literal")(val);
      return old ? py::object(py::str("=") + lit) : lit;
    }
    if (vk::isinstance(val, vk::builtin("str"))) {
      py::str lit = sql_literal(val);
      return old ? py::object(py::str("=") + lit) : py::object(lit);
    }
    if (val.is_none()) return py::str(old ? "is NULL" : "NULL");
    // An int lands here too, as it is not an instance of float; callers pass 1.0 and not 1.
    vk::raise(PyExc_ValueError, vk::text(vk::pct("Argument %s can only contain float, str or None", arg_name)));
  }, py::arg("val"), py::arg("arg_name"));

  v.def(vk::mangle(CLS, "__case_query").c_str(),
        [](py::object self, py::object old, py::object new_, py::object sqlValue, py::object dflt) {
    py::object fmt = self.attr(P("__typ_format"));
    py::list clauses;
    for (auto pair : vk::builtin("zip")(old, new_)) {
      py::tuple ab = py::reinterpret_borrow<py::tuple>(pair);
      clauses.append(py::str("when ") + py::str(sqlValue) + py::str(" ") + py::str(fmt(ab[0], "old")) +
                     py::str(" then ") + py::str(fmt(ab[1], "new")));
    }
    // Without a default, unmatched rows keep their value. For expression X, old ["a", None] and
    // new ["b", "c"] the text is: case when X ='a' then 'b' when X is NULL then 'c' else X end. A
    // default of None means "not given", so NULL cannot be asked for as the default.
    py::str elsepart = vk::pct("else %s", dflt.is_none() ? sqlValue : fmt(dflt, "default"));
    return py::str("case ") + join(" ", clauses) + py::str(" ") + elsepart + py::str(" end");
  }, py::arg("old"), py::arg("new"), py::arg("sqlValue"), py::arg("default") = py::none());

  v.def("_replace", [M](py::object self, py::object old, py::object new_, py::object dflt,
                        py::object columns) {
    py::object ut = M.ut();
    py::object Float = vk::builtin("float"), Str = vk::builtin("str");
    auto accepted = [&](py::handle x) {
      return x.is_none() || vk::isinstance(x, Float) || vk::isinstance(x, Str);
    };
    for (auto x : old)
      if (!accepted(x)) vk::raise(PyExc_ValueError, "Argument 'old' can only contain float, str or None");
    for (auto x : new_)
      if (!accepted(x)) vk::raise(PyExc_ValueError, "Argument 'new' can only contain float, str or None");
    if (!accepted(dflt)) vk::raise(PyExc_ValueError, "Argument 'default' can only be a float, str or None");
    auto kind = [&](py::handle x) -> int {  // 0 None, 1 float, 2 str
      if (x.is_none()) return 0;
      return vk::isinstance(x, Float) ? 1 : 2;
    };
    // None fits either kind and is skipped, so [None, 1.0, 2.0] is consistent while [1.0, "a"] is
    // not. The server needs one type for the branches of a case.
    auto consistent = [&](py::handle seq) {
      if (py::len(seq) <= 1) return true;
      int k = 0;
      for (auto x : seq) {
        const int kx = kind(x);
        if (kx == 0) continue;
        if (k != 0 && kx != k) return false;
        k = kx;
      }
      return true;
    };
    if (py::len(old) == 0 || py::len(new_) == 0)
      vk::raise(PyExc_ValueError, "Arguments 'old' and 'new' must each hold at least one value");
    if (!consistent(old)) vk::raise(PyExc_ValueError, "Inconsistent data types found in argument 'old'");
    if (!consistent(new_)) vk::raise(PyExc_ValueError, "Inconsistent data types found in argument 'new'");
    // The first value of `new` that is not None decides the type of the result. When they are all
    // None the kind stays 0, the column keeps its declared type and the default is not compared.
    int newkind = 0;
    for (auto x : new_)
      if ((newkind = kind(x)) != 0) break;
    py::object newtype = newkind == 0 ? py::object(py::none())
                                      : py::object(py::str(newkind == 1 ? "BINARY_DOUBLE" : "VARCHAR2(4000)"));
    if (!dflt.is_none() && newkind != 0 && kind(dflt) != newkind)
      vk::raise(PyExc_ValueError,
                "Argument 'default' must have the same data type as values in 'new', if specified with value other than None");

    py::object case_query = self.attr(P("__case_query"));
    py::list names = list_copy(self.attr("_desc")[py::str("name")]);
    py::list types, values;
    if (same(type_of(self), M.DataFrame())) {
      py::object frame_cols = self.attr("columns");
      py::object chosen = columns.is_none() ? frame_cols : columns;
      py::list fc = list_copy(frame_cols);
      py::list ft = list_copy(self.attr("_desc")[py::str("type")]);
      py::list fv = list_copy(self.attr("_sqlValue"));
      // The chosen columns get the case expression; the others are copied, so the frame keeps its
      // width and order.
      for (py::ssize_t i = 0; i < py::len(fc) && i < py::len(ft) && i < py::len(fv); ++i) {
        if (chosen.contains(fc[i])) {
          types.append(newtype.is_none() ? py::object(ft[i]) : newtype);
          values.append(case_query(old, new_, fv[i], dflt));
        } else {
          types.append(ft[i]);
          values.append(fv[i]);
        }
      }
    } else {
      types = newtype.is_none() ? list_copy(self.attr("_desc")[py::str("type")]) : list_of(newtype);
      values = list_of(case_query(old, new_, self.attr("_sqlValue")[py::int_(0)], dflt));
    }
    py::object result = self.attr("_new")(type_of(self), "desc"_a = description(names, types), "sqlValue"_a = values);
    // The finished query is put to the server here, while the caller's arguments are still at
    // hand. A type conflict between the column and the given values would otherwise come up at a
    // later pull, far from its cause.
    py::object query = ut.attr("_genQry")(result.attr("_dataQry"), result.attr("_sarnow"));
    try {
      ut.attr("_desc")(query, "fetch"_a = true);
    } catch (py::error_already_set& e) {
      // Other exceptions go on unchanged. The database error is kept as the cause, so its message
      // is still in the traceback.
      if (!e.matches(M.m.attr("cx").attr("DatabaseError"))) throw;
      vk::raise_from(PyExc_ValueError,
                     "Either 'old' contains values with datatypes inconsistent with original values, "
                     "or argument `default` not specified when `old` and `new` contain values of "
                     "different data types",
                     e.value());
    }
    return result;
  }, py::arg("old"), py::arg("new"), py::arg("default") = py::none(), py::arg("columns") = py::none());

  // ================================================================= splits and folds
  // The rows of a proxy for split and KFold: the proxy's columns and, last, the bucket of
  // each row (a random draw over [min_bucket, max_bucket), or a hash of the rows in
  // 0 .. len(self)); and each part cut from it by a condition on that bucket.
  struct Buckets {
    py::object frame, bucket, min_bucket, max_bucket;
    bool hashed;
  };
  auto buckets = [drawn_random](py::object self, py::object seed, py::object strata_cols,
                                py::object use_hash, py::object hash_cols, py::object nvl) {
    Buckets b;
    b.hashed = truth(use_hash);
    if (!b.hashed) {
      // Strata work through the seed of the hash, and a random draw has no such seed per row.
      if (truth(strata_cols)) vk::raise(PyExc_ValueError, "Cannot set strata_cols when use_hash is False");
      py::dict c = self.attr(P("__constants"));
      b.max_bucket = c["max_bucket"];
      b.min_bucket = c["min_bucket"];
      b.frame = drawn_random(self, seed);
    } else {
      // The row count, which may cost a query, is the highest bucket. Hash values run from 0 to
      // this number inclusive, one more value than there are rows; split and KFold both have to
      // provide for that top value.
      b.max_bucket = vk::builtin("len")(self);
      b.min_bucket = py::int_(0);
      b.frame = self.attr(P("__add_hash"))("key_cols"_a = hash_cols, "max_bucket"_a = b.max_bucket,
                                           "seed"_a = seed, "strata"_a = strata_cols, "nvl"_a = nvl);
    }
    // Both ways of making the frame put the bucket last, so its position is enough to find it.
    b.bucket = rows_cols(b.frame, all_rows(), py::int_(ncols(b.frame) - 1));
    return b;
  };
  auto part_of = [M](py::object self, const Buckets& b, py::object cond) {
    // First the rows are cut by the condition, then the last column, the bucket, is removed. In
    // the other order the condition would refer to a column no longer there.
    py::object part = rows_cols(rows_cols(b.frame, cond, all_rows()), all_rows(), slice(py::int_(0), py::int_(-1)));
    // the parts of a one-column frame are frames too
    py::object DataFrame = M.DataFrame();
    if (same(type_of(self), DataFrame) && !same(type_of(part), DataFrame)) part = DataFrame(part);
    // Closes the part into a level, so that further work on it starts from plain columns.
    return part.attr("_new")(type_of(part), "subQry"_a = true);
  };

  v.def("split", [buckets, part_of](py::object self, py::object ratio, py::object seed,
                                    py::object strata_cols, py::object use_hash,
                                    py::object hash_cols, py::object nvl) {
    Buckets b = buckets(self, seed, strata_cols, use_hash, hash_cols, nvl);
    py::list parts = list_copy(ratio);
    for (auto r : parts)
      if (truth(richcmp(r, py::int_(0), Py_LE)))
        vk::raise(PyExc_ValueError, "ratio must contain positive number only");
    // Python's sum is used, so ratios may be numbers of mixed types. The tests run before a part
    // is cut, but the buckets have been prepared by then.
    py::object total = vk::builtin("sum")(parts);
    if (truth(richcmp(total, py::int_(1), Py_GT))) vk::raise(PyExc_ValueError, "ratio summation cannot exceed 1");
    // A sum below 1 leaves a remainder part; a sum that is 1 but for rounding (0.7, 0.2,
    // 0.1) leaves none, so the last part reaches the top bucket.
    py::object gap = py::int_(1) - total;
    if (py::cast<double>(vk::to_float(gap)) > 1e-9) parts.append(gap);

    py::object lower = b.min_bucket, upper = b.min_bucket;
    py::object c = py::int_(0);
    py::list out;
    for (py::ssize_t i = 0; i + 1 < py::len(parts); ++i) {
      c = c + parts[i];
      lower = upper;
      // The cut is computed from the running total of the shares, so rounding does not add up from
      // part to part. For 10 hashed rows and ratio (0.5, 0.3) the cuts are 5 and 8: buckets 0 to
      // 4, 5 to 7, and a remainder from 8. For random buckets a share of 0.7 gives -2147483648 +
      // 3006477107 = 858993459.
      upper = b.min_bucket + vk::to_int(c * b.max_bucket);
      py::object cond = richcmp(b.bucket, vk::to_float(lower), Py_GE) & richcmp(b.bucket, vk::to_float(upper), Py_LT);
      out.append(part_of(self, b, cond));
    }
    // The last part has no upper bound, so it takes the top hash value, which equals the row count
    // and would fail a test "less than the count".
    out.append(part_of(self, b, richcmp(b.bucket, vk::to_float(upper), Py_GE)));
    // The remainder part, when there is one, is the last and is cut off here; its rows belong to
    // none of the returned parts.
    return py::object(out[slice(py::int_(0), py::int_(py::len(ratio)))]);
  }, py::arg("ratio") = py::make_tuple(0.7, 0.3), py::arg("seed") = 12345, py::arg("strata_cols") = py::none(),
     py::arg("use_hash") = true, py::arg("hash_cols") = py::none(), py::arg("nvl") = py::none());

  v.def("KFold", [buckets, part_of](py::object self, py::object n_splits, py::object seed,
                                    py::object strata_cols, py::object use_hash,
                                    py::object hash_cols, py::object nvl) {
    const long long n = py::cast<long long>(vk::to_int(n_splits));
    // With one fold the training part would be empty, so the number is tested before the buckets
    // are made.
    if (n < 2) vk::raise(PyExc_ValueError, vk::text(vk::pct("%s cannot be less than 2", "n_splits")));
    Buckets b = buckets(self, seed, strata_cols, use_hash, hash_cols, nvl);
    long long low = py::cast<long long>(b.min_bucket);
    // a hash lies in 0..rows inclusive: the folds cover all rows + 1 values
    const long long range = py::cast<long long>(b.max_bucket) + (b.hashed ? 1 : 0);
    // The first `rem` folds are one value wider, so the folds cover the range without a gap. Ten
    // hashed rows give 11 values; with three folds, size is 3 and rem is 2, and the folds are 0 to
    // 3, 4 to 7 and 8 to 10.
    const long long size = range / n, rem = range - size * n;
    py::list out;
    for (long long i = 0; i < n; ++i) {
      const long long high = low + size + (i < rem ? 1 : 0);
      py::float_ lo(static_cast<double>(low)), hi(static_cast<double>(high));
      // The training part is the exact complement of the test part: below `lo` or from `hi` on. A
      // row is therefore in the test part of one fold and in the training part of the others.
      py::object train = part_of(self, b, richcmp(b.bucket, lo, Py_LT) | richcmp(b.bucket, hi, Py_GE));
      py::object test = part_of(self, b, richcmp(b.bucket, lo, Py_GE) & richcmp(b.bucket, hi, Py_LT));
      out.append(py::make_tuple(train, test));
      low = high;
    }
    return out;
  }, py::arg("n_splits") = 3, py::arg("seed") = 12345, py::arg("strata_cols") = py::none(),
     py::arg("use_hash") = true, py::arg("hash_cols") = py::none(), py::arg("nvl") = py::none());

  // ================================================================= item access and measures
  v.def("__getitem__", [M](py::object self, py::object key) -> py::object {
    if (py::isinstance<py::list>(key)) vk::raise(PyExc_IndexError, "Indexing by list is not supported");
    if (py::isinstance<py::slice>(key)) vk::raise(PyExc_IndexError, "Indexing rows by slice is not supported yet");
    if (vk::isinstance(key, M.Boolean())) {
      // The mask is set beside the column in a frame, whose row selection does the filtering, and
      // column 0 gives the filtered column back. auto_name avoids an error when mask and column
      // have the same name.
      py::object x = self.attr("concat")(key, "auto_name"_a = true);
      return rows_cols(x, key, py::int_(0));
    }
    vk::raise(PyExc_IndexError, "Indexing type " + vk::text(type_of(key)) + " not supported yet");
  }, py::arg("key"));

  v.def("_get_desc", [M](py::object self) {
    py::object cur = M.mt().attr("cursor")();
    py::object res = cur.attr("execute")(M.ut().attr("_genQry")(self.attr("_dataQry"), self.attr("_sarnow")));
    // Depending on the driver, execute returns a cursor or None; the description is taken from
    // whichever holds the result.
    py::object description = res.is_none() ? py::object(cur.attr("description")) : py::object(res.attr("description"));
    py::list sizes;
    // Item 2 of a column's entry in a DB-API cursor description is its display size. The sizes are
    // read before the cursor is closed.
    for (auto d : description) sizes.append(d[py::int_(2)]);
    cur.attr("close")();
    py::dict out;
    out["name"] = self.attr("_desc")[py::str("name")];
    out["type"] = self.attr("_desc")[py::str("type")];
    out["display_size"] = sizes;
    return out;
  });

  // Set after the last v.def, because the texts are attached to methods that have to exist.
  vector_doc::set(v.obj());
  m.attr("_Vector") = v.obj();

  // The other proxy classes derive from `_Vector`: bind them once it exists, so that
  // their modules can import it back while this one is still initialising.
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("fr") = vk::mod("vek.core.frame");
  m.attr("fl") = vk::mod("vek.core.float");
  m.attr("bl") = vk::mod("vek.core.boolean");
  m.attr("_Sarnow") = vk::modattr("vek.core.sarnow", "_Sarnow");
}
