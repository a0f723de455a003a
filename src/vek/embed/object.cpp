// The stored result of a server run that yields one value: the value stays on the server,
// pickled in the chunk rows of a temporary table, and is read, joined and unpickled on
// every pull and every display.
#include "chunks.hpp"
#include "pure/embedsql.hpp"
#include "vek.hpp"

namespace py = pybind11;

namespace {

const char* const kDoc = "\n    Representation of serialized Python object in an Tarvex database.\n    ";

}  // namespace

// Control runs in one chain: _create makes an instance and passes its arguments to __setProp,
// which stores them and has __gendataQry build _dataQry. Both pull and __repr__ then go through
// __unserializeObj, which turns _dataQry and _sarnow into a query and its rows into a value; no
// value is kept on the object between calls.
VEK_MODULE(m) {
  m.doc() = "The stored result of one value.";
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("mth") = vk::mod("vek.core.methods");

  vk::Class c(m, "Object", py::tuple(), kDoc);
  const py::str set_prop = vk::P("Object", "__setProp");
  const py::str gen_qry = vk::P("Object", "__gendataQry");
  const py::str read = vk::P("Object", "__unserializeObj");

  c.def("__init__", [](py::object self) {
    // Placeholders until __setProp replaces them; _dataQry is not set here, so reading needs
    // __setProp to have run first.
    self.attr("_sqlTable") = "";
    self.attr("_graphics") = true;
    self.attr("_sarnow") = "";
  });

  // one list for every call that gives no references: such an object names no table
  py::list no_refs;
  c.def_classmethod("_create", [set_prop](py::object cls, py::object sqlTable, py::object graphics,
                                          py::object sarnow) {
    // Called without arguments, so a subclass must stay constructible that way to be usable with
    // _create.
    py::object obj = cls();
    obj.attr(set_prop)(py::arg("sqlTable") = sqlTable, py::arg("graphics") = graphics,
                       py::arg("sarnow") = sarnow);
    return obj;
  }, py::arg("cls"), py::arg("sqlTable"), py::arg("graphics") = true, py::arg("sarnow") = no_refs);

  c.def(c.priv("__setProp").c_str(), [gen_qry](py::object self, py::object sqlTable, py::object graphics,
                                               py::object sarnow) {
    self.attr("_sqlTable") = sqlTable;
    self.attr("_graphics") = graphics;
    // The list is stored without a copy here, so the default one is shared: an in-place change
    // through one object would show in the others.
    self.attr("_sarnow") = sarnow;
    // Must follow the assignment of _sarnow, whose length the query description is built from.
    self.attr(gen_qry)();
  }, py::arg("sqlTable"), py::arg("graphics"), py::arg("sarnow"));

  c.def(c.priv("__gendataQry").c_str(), [](py::object self) {
    // Position of the last reference: three references give [2], one gives [0], the empty default
    // gives [-1].
    py::list last = vk::L1(py::int_(vk::len(self.attr("_sarnow")) - 1));
    py::tuple part = py::make_tuple(vk::embed::object_query(), last);
    self.attr("_dataQry") = vk::L1(py::make_tuple("", part));
  });

  c.def(c.priv("__unserializeObj").c_str(), [m](py::object self) {
    py::object cur = m.attr("mth").attr("cursor")();
    py::list rows;
    py::ssize_t chunk_col = 0;
    try {
      py::object qry = m.attr("ut").attr("_genQry")(self.attr("_dataQry"), self.attr("_sarnow"));
      cur.attr("execute")(qry);
      // All rows are fetched here, so the cursor can be closed before unpickling starts.
      rows = py::list(cur.attr("fetchall")());
      py::list names;
      for (auto d : cur.attr("description")) names.append(d[py::int_(0)]);
      // The column is found by its exact name, not by a fixed position: names A, CHUNK give 1. A
      // missing name raises ValueError inside the try, so the cursor is still closed.
      chunk_col = names.attr("index")("CHUNK").cast<py::ssize_t>();
    } catch (...) {
      cur.attr("close")();
      throw;
    }
    cur.attr("close")();
    return vk::unpickle_chunks(rows, chunk_col, -1);
  });

  c.def("pull", [read](py::object self, py::object graphics) -> py::object {
    py::object value = self.attr(read)();
    py::object image = vk::modattr("vek.embed.sulkin", "_DataImage");
    if (vk::isinstance(value, image)) {
      // Both flags must be true for the pair; an image result stored with _graphics false gives
      // its plain dat even when graphics are asked for.
      if (vk::truth(graphics) && vk::truth(self.attr("_graphics")))
        return py::make_tuple(value.attr("title"), value.attr("img"));
      return value.attr("dat");
    }
    if (vk::truth(graphics)) return py::none();
    return value;
  }, R"(Reads the stored value from the database (one query over its chunk table) and unpickles it.

Parameters
----------
graphics : bool, False (default)
    False: the function's value. True: the pair (title, images) of an image result made
    with graphics, or None when the result holds no images.

Returns
-------
The value, or (title, images), or None.
)", py::arg("graphics") = false);

  c.def("__repr__", [read](py::object self) -> py::object {
    py::object value = self.attr(read)();
    // a class shows as its printable text in quotes
    if (PyType_Check(value.ptr())) return py::repr(py::str(value));
    // For an image result this runs its own __repr__, which opens its figures whatever _graphics
    // says and then gives the text of dat.
    return py::repr(value);
  });
  m.attr("Object") = c.obj();
}
