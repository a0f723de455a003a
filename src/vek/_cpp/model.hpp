// What every model class (vek.algo.*) does alike over the model base: the base's
// constructor and attach, _reset and _attrs, the detail views and frames, and the sorted
// tables of the printed summaries. The supervised (supervised.hpp) and unsupervised
// (unsup.hpp) protocols are written on these.
#pragma once

#include "vek.hpp"

#include <string>
#include <vector>

namespace vk::model {

namespace py = pybind11;

// The model class `name` of the module `m`, made over the model base (bound in `m` as
// brelModel, as a Python module's import line would); the caller binds the class itself.
Class model_class(py::module_ m, const char* name, const char* doc);

// super(cls, self): the base class's view of the object.
py::object super(py::handle cls, py::handle self);

// The truth of the base's `partition` flag, and the flag as the integer 0 or 1 (the extra
// leading column of every detail view of a partitioned model).
bool partitioned(py::handle self);
py::ssize_t partition_int(py::handle self);

// The text standing for the model's detail view of `prefix` in a detail query (the base's
// _addrefIdx).
std::string view(py::handle self, const char* prefix);

// A frame proxy over `query` (nothing fetched yet).
py::object frame(py::handle self, const std::string& query);

// True while the object holds no model (`_model_name` is the empty text).
bool no_model(py::handle self);

// The base constructor with the class's algorithm and mining function, then _reset through
// the object.
void init_base(py::handle cls, py::handle self, const std::string& algorithm,
               py::object function, py::object model_name, py::object model_owner,
               py::kwargs params);
// When a model name is given, the attach to that existing model through the base's _sync.
void attach(py::handle cls, py::handle self, py::object model_name, py::object model_owner);

// _reset: the algorithm's display name, every detail attribute None, no case id, no
// references held.
void def_reset(Class& c, const std::string& display, std::vector<std::string> attrs);
// _attrs: the detail attribute names, in order.
void def_attrs(Class& c, std::vector<std::string> attrs);

// Whether a partitioned model's section sorts by one more leading column (the partition
// name) than the section's count.
enum class Partition { SortsToo, Ignored };
// Whether a section whose frame has no rows is printed (a section whose attribute is None
// is never printed).
enum class WhenEmpty { Printed, Left };

// One section of a model's printed summary: the detail attribute, its label, how many
// leading columns sort it, and the two choices above.
struct Section {
  const char* attr;
  const char* label;
  py::ssize_t count;
  Partition partition = Partition::SortsToo;
  WhenEmpty when_empty = WhenEmpty::Printed;
};

// How the sections of a summary are written.
enum class Layout {
  Append,      // the base's `_repr__append` of each
  Table,       // table_section below, each followed by two line feeds
  TableJoined  // table_section below, two line feeds between a section and the next listed
};

// __repr__: the base's summary, then (once a model is held) each section in order.
void def_sections_repr(Class& c, std::vector<Section> sections, Layout layout = Layout::Append);

// The first `n` column names of a frame proxy (all of them when it has fewer).
py::list first_columns(py::handle frame, py::ssize_t n);

// A summary section formatted here: the label, two line feeds, the pulled frame sorted by
// its first `n` columns with its index renumbered from 0.
py::object table_section(py::handle frame, const char* label, py::ssize_t n);

// The base's `_repr__append` of one section: the frame pulled and sorted by `cols`.
py::object append_section(py::handle self, const char* label, py::handle frame, py::list cols);
// The same, sorted by the frame's first `n` columns.
py::object append_section(py::handle self, const char* label, py::handle frame, py::ssize_t n);

}  // namespace vk::model
