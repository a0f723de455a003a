// The stored result of a list or dictionary of values: each value pickled in the chunk
// rows of one temporary table, identified by its element position and name. Every read
// runs the table's query again and rebuilds the container.
#include "chunks.hpp"
#include "pure/embedsql.hpp"
#include "vek.hpp"

namespace py = pybind11;

namespace {

const char* const kDoc =
    "\n    Representation of serialized list and dict of Python objects in an Tarvex database.\n    ";

// The columns of the read query, in the order in which rows are handed to the element
// and value readers.
const char* const kColumns[] = {"POS1", "NAME1", "POS2", "NAME2", "TOTAL", "CHUNK", "VALUE"};
constexpr int POS1 = 0, NAME1 = 1, POS2 = 2, CHUNK = 5, VALUE = 6;

// Rows of equal `col` (rows whose key is missing left out), keys ascending.
py::list group_by(const py::list& rows, int col) {
  py::dict groups;
  for (auto row : rows) {
    py::object key = row[py::int_(col)];
    if (vk::is_null(key)) continue;
    if (!groups.contains(key)) groups[key] = py::list();
    py::list(groups[key]).append(row);
  }
  py::list out;
  for (auto key : vk::builtin("sorted")(groups)) out.append(py::make_tuple(key, groups[key]));
  return out;
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "The stored result of a list or dictionary of values.";
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("mth") = vk::mod("vek.core.methods");

  vk::Class c(m, "Vanmor", py::tuple(), kDoc);
  const py::str set_prop = vk::P("Vanmor", "__setProp");
  const py::str gen_qry = vk::P("Vanmor", "__gendataQry");
  const py::str read_list = vk::P("Vanmor", "__unserializeList");
  const py::str read_elm = vk::P("Vanmor", "__unserializeElm");
  const py::str read_obj = vk::P("Vanmor", "__unserializeObj");

  c.def("__init__", [](py::object self) {
    self.attr("_dataQry") = "";
    self.attr("_sqlTable") = "";
    self.attr("_graphics") = py::none();
    self.attr("_is_pos") = false;
    self.attr("_is_num") = false;
    self.attr("_otype") = "";
    self.attr("_sarnow") = "";
  });

  py::list no_refs;  // shared by every call that gives no references
  c.def_classmethod("_create", [set_prop](py::object cls, py::object otype, py::object sqlTable,
                                          py::object is_pos, py::object is_num, py::object graphics,
                                          py::object sarnow) {
    py::object obj = cls();
    obj.attr(set_prop)(py::arg("otype") = otype, py::arg("sqlTable") = sqlTable,
                       py::arg("is_pos") = is_pos, py::arg("is_num") = is_num,
                       py::arg("graphics") = graphics, py::arg("sarnow") = sarnow);
    return obj;
  }, py::arg("cls"), py::arg("otype"), py::arg("sqlTable"), py::arg("is_pos") = false,
     py::arg("is_num") = false, py::arg("graphics") = true, py::arg("sarnow") = no_refs);

  c.def(c.priv("__setProp").c_str(), [gen_qry](py::object self, py::object otype, py::object sqlTable,
                                               py::object is_pos, py::object is_num,
                                               py::object graphics, py::object sarnow) {
    self.attr("_sqlTable") = sqlTable;
    self.attr("_graphics") = graphics;
    self.attr("_is_pos") = is_pos;
    self.attr("_is_num") = is_num;
    self.attr("_otype") = otype;
    self.attr("_sarnow") = sarnow;
    self.attr(gen_qry)();
  }, py::arg("otype"), py::arg("sqlTable"), py::arg("is_pos"), py::arg("is_num"), py::arg("graphics"),
     py::arg("sarnow"));

  c.def(c.priv("__gendataQry").c_str(), [](py::object self) {
    const std::string qry =
        vk::embed::list_query(vk::truth(self.attr("_is_pos")), vk::truth(self.attr("_is_num")));
    py::list last = vk::L1(py::int_(vk::len(self.attr("_sarnow")) - 1));
    self.attr("_dataQry") = vk::L1(py::make_tuple("", py::make_tuple(qry, last)));
  });

  // The container: one element per distinct pos1, ascending, keyed by the name1 of its
  // first row; a list when the kind is "list", else the dictionary.
  c.def(c.priv("__unserializeList").c_str(), [m, read_elm](py::object self) -> py::object {
    py::object cur = m.attr("mth").attr("cursor")();
    py::object qry = m.attr("ut").attr("_genQry")(self.attr("_dataQry"), self.attr("_sarnow"));
    cur.attr("execute")(qry);
    py::list names;
    for (auto d : cur.attr("description")) names.append(d[py::int_(0)]);
    py::list fetched(cur.attr("fetchall")());
    // the rows with their columns in the order of kColumns
    py::list at;
    for (const char* col : kColumns) at.append(names.attr("index")(col));
    py::list rows;
    for (auto row : fetched) {
      py::list r;
      for (auto i : at) r.append(row[i]);
      rows.append(py::tuple(r));
    }
    py::dict elements;
    for (auto group : group_by(rows, POS1)) {
      py::list members = group[py::int_(1)];
      py::object key = members[0][py::int_(NAME1)];
      elements[key] = self.attr(read_elm)(group);
    }
    if (py::str(self.attr("_otype")).equal(py::str("list"))) return py::list(elements.attr("values")());
    return elements;
  });

  // One element: a single value when any of its rows has no pos2, else the list of the
  // values of its pos2 groups, ascending.
  c.def(c.priv("__unserializeElm").c_str(), [read_obj](py::object self, py::object ridx) -> py::object {
    py::list rows = ridx[py::int_(1)];
    for (auto row : rows)
      if (vk::is_null(row[py::int_(POS2)])) return self.attr(read_obj)(rows);
    py::list values;
    for (auto group : group_by(rows, POS2)) values.append(self.attr(read_obj)(group[py::int_(1)]));
    return values;
  }, py::arg("ridx"));

  c.def(c.priv("__unserializeObj").c_str(), [](py::object, py::object ser_data) {
    return vk::unpickle_chunks(ser_data, CHUNK, VALUE);
  }, py::arg("ser_data"));

  c.def("pull", [read_list](py::object self, py::object graphics) -> py::object {
    py::object container = self.attr(read_list)();
    py::object image = vk::modattr("vek.embed.sulkin", "_DataImage");
    const bool g = vk::truth(graphics);
    const bool images = g && vk::truth(self.attr("_graphics"));
    const std::string otype = vk::text(self.attr("_otype"));

    // a member of a list element: an image result gives its images (and title) or its
    // value, any other member is kept only when no images were asked for
    auto add_member = [&](py::handle v, py::list& values, py::list& titles) {
      if (vk::isinstance(v, image)) {
        values.append(images ? v.attr("img") : v.attr("dat"));
        if (images) titles.append(v.attr("title"));
      } else if (!g) {
        values.append(v);
      }
    };

    if (otype == "dict") {
      py::dict result;
      for (auto item : py::dict(container)) {
        py::handle el = item.second;
        if (PyList_Check(el.ptr())) {
          py::list values, titles;
          for (auto v : el) add_member(v, values, titles);
          result[item.first] = g ? py::object(py::make_tuple(titles, values)) : py::object(values);
        } else if (vk::isinstance(el, image)) {
          result[item.first] = images ? py::object(py::make_tuple(el.attr("title"), el.attr("img")))
                                      : py::object(el.attr("dat"));
        } else if (!g) {
          result[item.first] = el;
        }
      }
      return result;
    }
    if (otype == "list") {
      py::list values, titles;
      for (auto el : container) {
        if (PyList_Check(el.ptr())) {
          for (auto v : el) add_member(v, values, titles);
        } else {
          add_member(el, values, titles);
        }
      }
      if (g) return py::make_tuple(titles, values);
      return values;
    }
    return py::none();
  }, R"(Reads the stored values from the database (one query over their chunk table).

Parameters
----------
graphics : bool, False (default)
    False: the values, the values of image results among them. True: the images (and
    titles) of the image results made with graphics, other values left out.

Returns
-------
list or dict
    As the run produced them: a list, or a dict by key (the keys of a group run). With
    graphics, a list gives (titles, images), a dict maps each key to (title, images).
)", py::arg("graphics") = false);

  c.def("__repr__", [read_list](py::object self) { return py::repr(self.attr(read_list)()); });
  m.attr("Vanmor") = c.obj();
}
