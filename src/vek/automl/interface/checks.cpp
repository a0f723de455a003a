// The checks of the user's options and data made before any trial runs, so that a wrong
// argument or a column no stage can use is refused at once, with its name and what is
// allowed, and the notice of a run that scored nothing (see checks.hpp).
//
// Everything of the interface module (its tables, name functions, the utility module) is
// read from the module dictionary when a check runs.
#include "checks.hpp"

#include <cmath>

namespace py = pybind11;
using namespace py::literals;

namespace {

using vk::G;
using vk::S;

// "{}".format(...) of Python, as a C++ string
template <typename... Args>
std::string fmt(const char* f, Args&&... args) {
  return vk::text(py::str(f).attr("format")(std::forward<Args>(args)...));
}

py::object type_text(py::handle x) { return py::str(py::type::of(x)); }

// The external names of the algorithms of a task, joined for a message: without a target
// classification counts as two-class, which lists every classification algorithm.
py::list algorithm_names(const py::module_& m, py::handle task) {
  py::list out;
  for (auto name : G(m, "_get_supported_algorithm_list")(task)) out.append(G(m, "_get_external_model_name")(name));
  return out;
}

std::string joined(py::handle items) { return vk::text(S(", ").attr("join")(items)); }

// The internal name of an external algorithm name of the task, or None.
py::object internal_name(const py::module_& m, py::handle name, py::handle task) {
  py::object internal = G(m, "_get_internal_model_name")(name);
  if (internal.is_none()) return internal;
  for (auto n : G(m, "_get_supported_algorithm_list")(task))
    if (vk::eq(n, internal)) return internal;
  return py::none();
}

// A class label that is a number with a fraction (or not finite): a continuous value.
bool fractional(py::handle v) {
  if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
  if (!vk::isinstance(v, vk::modattr("numbers", "Real"))) return false;
  const double d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
  return !(std::isfinite(d) && std::floor(d) == d);
}

// A classification target holds class labels: a number with a fraction is no label, and
// the classifiers would refuse the target only after the first trials.
void check_class_labels(py::handle ds) {
  py::dict counts = ds.attr("class_counts")("return_dict"_a = true);
  for (auto item : counts) {
    if (!fractional(item.first)) continue;
    vk::raise(PyExc_ValueError,
              fmt("mining_function 'classification' needs class labels in the target, but column {} holds "
                  "numbers with fractions ({} distinct values, such as {}): use mining_function='regression' "
                  "for a continuous target, or make the target class labels",
                  ds.attr("_get_y_col_name")(), py::len(counts), py::repr(item.first)));
  }
}

// The types of a column whose values the stage reads as text or byte strings of limited length.
bool short_text_type(py::handle type) {
  for (const char* t : {"VARCHAR2", "NVARCHAR2", "CHAR", "NCHAR", "RAW"})
    if (vk::eq(type, S(t))) return true;
  return false;
}

py::list check_columns(const py::module_& m, py::object ds, py::object mining_function, py::object text_ok) {
  py::list notes;
  if (vk::eq(mining_function.attr("lower")(), S("classification"))) check_class_labels(ds);

  py::object X = ds.attr("_qen_X");
  py::dict desc = X.attr("_get_desc")();
  py::list names = desc["name"], types = desc["type"], sizes = desc["display_size"];
  py::list long_columns, candidates;
  for (py::ssize_t i = 0; i < py::len(names); ++i) {
    py::object size = sizes[i];
    // the display sizes that the text-policy check of tuning counts as text
    if (size.is_none() || vk::cmp(size, py::int_(4000), Py_GT))
      long_columns.append(py::str("{} ({})").format(names[i], types[i]));
    else if (short_text_type(types[i]))
      candidates.append(names[i]);
  }
  if (py::len(long_columns) && !vk::truth(text_ok))
    vk::raise(PyExc_ValueError,
              fmt("X holds {} {}, without a length limit of 4000: the stage takes numbers, dates and text or "
                  "binary values of at most 4000 characters as features; drop {} from X",
                  py::len(long_columns) == 1 ? "the column" : "the columns", joined(long_columns),
                  py::len(long_columns) == 1 ? "it" : "them"));
  if (!py::len(candidates)) return notes;

  py::object rows = ds.attr("n_instances")();
  // one count per column; a frame of one column is that column, and counts it as one number
  py::object distinct = X[candidates].attr("nunique")();
  const bool one = vk::isinstance(distinct, G(m, "numbers").attr("Number"));
  const double n = py::float_(rows).cast<double>();
  for (py::ssize_t i = 0; i < py::len(names); ++i) {
    py::object name = names[i];
    if (!vk::contains(candidates, name)) continue;
    py::object count = one ? distinct : py::object(distinct[name]);
    const double d = py::float_(count).cast<double>();
    std::string note, advice;
    if (n >= 50 && d >= 0.9 * n) {
      note = fmt("has a distinct value in {} of its {} rows, like an identifier", py::int_(count), rows);
      advice = "it cannot help a model and slows every trial: give it as case_id, or drop it from X";
    } else if (vk::eq(types[i], S("RAW"))) {
      note = "holds binary (RAW) values, which the models take as categories";
      advice = "that seldom helps a model and slows every trial: drop it from X unless its values name categories";
    } else {
      continue;
    }
    notes.append(py::make_tuple(name, S(note)));
    G(m, "ut").attr("_warn")(fmt("Column {} of X {}; {}.", name, S(note), S(advice)));
  }
  return notes;
}

}  // namespace

bool vek_iface_no_score(py::handle score) {
  if (score.is_none()) return true;
  if (!vk::isinstance(score, vk::modattr("numbers", "Real"))) return false;
  return std::isnan(py::float_(py::reinterpret_borrow<py::object>(score)).cast<double>());
}

void vek_iface_check_algo_name(const py::module_& m, py::handle algo_name, py::handle task, const char* arg) {
  if (!py::isinstance<py::str>(algo_name))
    vk::raise(PyExc_TypeError, fmt("{} should be the name of an algorithm (a str), got {} of {}", S(arg),
                                   py::repr(algo_name), type_text(algo_name)));
  if (internal_name(m, algo_name, task).is_none())
    vk::raise(PyExc_ValueError, fmt("{} {} is no algorithm for {}: choose among {}", S(arg), py::repr(algo_name),
                                    task, joined(algorithm_names(m, task))));
}

py::list vek_iface_check_algo_list(const py::module_& m, py::handle algo_list, py::handle task) {
  if (algo_list.is_none()) return py::list();
  if (py::isinstance<py::str>(algo_list) || py::isinstance<py::bytes>(algo_list))
    vk::raise(PyExc_TypeError, fmt("algo_list should be a list of algorithm names, such as ['dt', 'nb'], got the "
                                   "text {}",
                                   py::repr(algo_list)));
  if (!py::isinstance<py::iterable>(algo_list))
    vk::raise(PyExc_TypeError, fmt("algo_list should be a list of algorithm names, such as ['dt', 'nb'], got {} of {}",
                                   py::repr(algo_list), type_text(algo_list)));
  py::list names = vk::list_copy(algo_list);
  py::list unknown;
  for (py::ssize_t i = 0; i < py::len(names); ++i) {
    py::object name = names[i];
    if (!py::isinstance<py::str>(name))
      vk::raise(PyExc_TypeError, fmt("algo_list should hold algorithm names (str), got {} of {} at position {}",
                                     py::repr(name), type_text(name), py::int_(i)));
    if (internal_name(m, name, task).is_none()) unknown.append(py::repr(name));
  }
  if (py::len(unknown))
    vk::raise(PyExc_ValueError, fmt("algo_list holds {}, {} for {}: choose among {}", joined(unknown),
                                    py::len(unknown) == 1 ? "which is no algorithm" : "which are no algorithms", task,
                                    joined(algorithm_names(m, task))));
  return names;
}

void vek_iface_check_count(const py::module_& m, py::handle value, const char* arg) {
  if (!vk::isinstance(value, G(m, "numbers").attr("Integral")))
    vk::raise(PyExc_TypeError, fmt("{} should be a whole number of at least 1, got {} of {}", S(arg),
                                   py::repr(value), type_text(value)));
  if (vk::cmp(value, py::int_(1), Py_LT))
    vk::raise(PyExc_ValueError, fmt("{} should be a whole number of at least 1, got {}", S(arg), py::repr(value)));
}

void vek_iface_warn_scored_nothing(const py::module_& m, const std::string& what, py::handle budget, double elapsed,
                                   py::handle rows, py::handle notes) {
  std::string why;
  if (!budget.is_none())
    why = fmt(" The time budget of {} s was too short for one trial on {} training rows (the run took {:.1f} s): "
              "give a larger time_budget.",
              budget, rows, py::float_(elapsed));
  for (auto note : notes)
    why += fmt(" Column {} of X {}, which slows every trial.", note[py::int_(0)], note[py::int_(1)]);
  if (why.empty())
    why = " Every trial failed: the AutoML log (vek.automl.utils.log, at level DEBUG) tells why.";
  G(m, "ut").attr("_warn")(S(what + why));
}

void vek_iface_add_checks(py::module_& m) {
  m.def("_check_columns", [m](py::object ds, py::object mining_function, py::object text_ok) {
    return check_columns(m, ds, mining_function, text_ok);
  }, py::arg("ds"), py::arg("mining_function"), py::arg("text_ok") = false);
}
