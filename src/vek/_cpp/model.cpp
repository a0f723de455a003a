// Supplies the steps that model classes share: making the class over its base, constructing or
// attaching an object, and printing its summary. The def_ functions register Python methods as
// closures that hold their own copies of the lists they are given. init_base ends in the object's
// _reset, which sets the detail attributes to None; the summary later skips those that are still
// None and sorts the others by their leading columns.
#define VEK_MODULE_NAME _toolkit
#include "model.hpp"

#include <cctype>

namespace vk::model {

Class model_class(py::module_ m, const char* name, const char* doc) {
  // Bound first, because the next line reads the base back from the module.
  m.attr("brelModel") = modattr("vek.algo.model", "brelModel");
  return Class(m, name, py::make_tuple(m.attr("brelModel")), doc);
}

py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

bool partitioned(py::handle self) { return truth(self.attr("partition")); }

py::ssize_t partition_int(py::handle self) {
  return to_int(self.attr("partition")).cast<py::ssize_t>();
}

std::string view(py::handle self, const char* prefix) {
  return text(self.attr("_addrefIdx")(prefix));
}

py::object frame(py::handle self, const std::string& query) {
  return self.attr("_create_frame")(py::str(query));
}

bool no_model(py::handle self) {
  py::object name = self.attr("_model_name");
  return name.equal(py::str(""));
}

void init_base(py::handle cls, py::handle self, const std::string& algorithm,
               py::object function, py::object model_name, py::object model_owner,
               py::kwargs params) {
  // a class of one mining function takes none as an argument: a setting of that name would
  // meet the base's own parameter
  if (params.contains("mining_function")) {
    std::string kind = py::str(function).cast<std::string>();
    // Turns a name such as "SOME_NAME" into "some name"; the unsigned char cast keeps std::tolower
    // defined for bytes above 127.
    for (char& ch : kind) ch = ch == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    raise(PyExc_TypeError, text(self.attr("__class__").attr("__name__")) + " builds " + kind +
                               " models only: it takes no argument 'mining_function'");
  }
  super(cls, self).attr("__init__")(algorithm, function, model_name, model_owner, **params);
  // Looked up on the object, so a subclass's own _reset runs, and called last so that its values
  // replace those the base constructor set.
  self.attr("_reset")();
}

void attach(py::handle cls, py::handle self, py::object model_name, py::object model_owner) {
  // A None or empty name leaves the object as it is.
  if (truth(model_name))
    super(cls, self).attr("_sync")("modname"_a = model_name, "owner"_a = model_owner);
}

void def_reset(Class& c, const std::string& display, std::vector<std::string> attrs) {
  c.def("_reset", [display, attrs](py::object self) {
    self.attr("_algorithm_name") = py::str(display);
    for (const auto& a : attrs) self.attr(a.c_str()) = py::none();
    self.attr("case_id") = py::none();
    self.attr("_sarnow") = py::list();
  });
}

void def_attrs(Class& c, std::vector<std::string> attrs) {
  c.def("_attrs", [attrs](py::object) {
    py::list out;
    for (const auto& a : attrs) out.append(py::str(a));
    return out;
  });
}

// The closure copies the vector, but a Section holds bare pointers: attr and label must point to
// text that outlives the class, such as string literals.
void def_sections_repr(Class& c, std::vector<Section> sections, Layout layout) {
  py::object cls = c.obj();
  c.def("__repr__", [cls, sections, layout](py::object self) -> py::object {
    py::object out = super(cls, self).attr("__repr__")();
    if (no_model(self)) return out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      py::object f = self.attr(s.attr);
      if (f.is_none()) continue;
      if (s.when_empty == WhenEmpty::Left && !(py::len(f) > 0)) continue;
      // A count of 2 becomes 3 for a partitioned model whose section is SortsToo, and stays 2
      // otherwise.
      const py::ssize_t n = s.count + (s.partition == Partition::SortsToo ? partition_int(self) : 0);
      if (layout == Layout::Append) {
        out = out + append_section(self, s.label, f, n);
        continue;
      }
      out = out + table_section(f, s.label, n);
      // TableJoined goes by the position in the list, not by what is printed: if the last section
      // is skipped, the one before it still leaves two line feeds at the end.
      if (layout == Layout::Table || i + 1 < sections.size()) out = out + py::str("\n\n");
    }
    return out;
  });
}

py::list first_columns(py::handle frame, py::ssize_t n) {
  py::list cols = py::list(frame.attr("columns"));
  // A negative count must become 0 before the cast below, which would turn it into a huge unsigned
  // number and return every column.
  if (n < 0) n = 0;
  if (py::len(cols) <= static_cast<std::size_t>(n)) return cols;
  py::list out;
  for (py::ssize_t i = 0; i < n; ++i) out.append(cols[i]);
  return out;
}

py::object table_section(py::handle frame, const char* label, py::ssize_t n) {
  py::object pulled = frame.attr("pull")();
  py::object sorted = pulled.attr("sort_values")("by"_a = first_columns(frame, n));
  py::object table = sorted.attr("reset_index")("drop"_a = true);
  return py::str(label) + py::str("\n\n") + py::repr(table);
}

py::object append_section(py::handle self, const char* label, py::handle frame, py::list cols) {
  return self.attr("_repr__append")(label, frame, cols, "pull"_a = true);
}

py::object append_section(py::handle self, const char* label, py::handle frame, py::ssize_t n) {
  return append_section(self, label, frame, first_columns(frame, n));
}

}  // namespace vk::model
