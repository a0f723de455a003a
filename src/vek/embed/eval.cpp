// The public calls of embedded execution: `do_eval`, `table_apply`, `row_apply`,
// `group_apply` and `index_apply` run a user's Python function on data that stays in the
// database.
//
// Each call is a thin dispatcher: it asks the utility module for the mode once, checks what
// that mode needs (the pooled embed connection in the managed cloud mode, a usable embedded
// engine otherwise), converts its count argument, builds a new keyword dictionary from its
// extra keywords and hands everything to one runner, whose result it returns unchanged:
// the client runner (`ev2`) in the managed cloud mode, the server run (`ev1`) otherwise.
//
// The module's names `ut`, `mth`, `zul`, `ev1`, `ev2` and `subset_cols` are bound at load
// and looked up at each call, so that tests and other modules may replace any of them. The
// module keeps no other state.
#include <string>

#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

namespace {

// The texts are constants because some calls share them: a change to one alters the error of each
// call that raises it.
const char* const kNoEmbedConn = "embed connection is not enabled";
const char* const kRowsMsg = "argument 'rows' must be a positive number";
const char* const kTimesMsg = "argument 'times' must be a positive integer";
// Raised at two points of `group_apply`: for an index of None in both modes, and in the managed
// cloud mode for an index that selects no column.
const char* const kIndexMsg = "index must be specified with columns of data to partition on";
// Raised in the managed cloud mode alone; on the server path `orderby` is handed to the runner as
// the caller gave it.
const char* const kOrderMsg = "orderby must be specified with columns of data to order by";

// Adds the mode check to the module handle. It must stay an aggregate without constructors of its
// own, because it is built below with nested braces that initialise the base directly.
struct Mod : vk::Mod {

  // The mode, asked once per call, and what the mode needs; true means the managed cloud
  // mode.
  bool mode() const {
    // The answer may be any Python object; `truth` turns it into the bool that picks both the
    // check below and, in the caller, the runner.
    const bool cloud = truth(g("ut").attr("_check_tolby")());
    if (cloud) {
      // Read from the module on each call, so a connection set or dropped between two calls is
      // noticed. None ends the call with a ValueError before any argument is converted.
      if (g("zul").attr("__dbconn__").is_none()) vk::raise(PyExc_ValueError, kNoEmbedConn);
    } else {
      // The return value is dropped, so this check can stop a call only by raising; the exception
      // then passes through to the caller.
      g("ut").attr("_check_embed")();
    }
    return cloud;
  }
};

// A count as int() reads it; 0 or less is refused with `msg`.
py::object count(py::handle value, const char* msg) {
  // Python's own conversion decides what counts as a number: 2.9 becomes 2, "3" becomes 3 and True
  // becomes 1, while None raises a TypeError here, before `msg` can be used.
  py::object n = vk::builtin("int")(value);
  // The test is on the converted value, so 0.5 is refused because it has become 0. Both sides are
  // Python integers, so a very large count does not overflow.
  if (n <= py::int_(0)) vk::raise(PyExc_ValueError, msg);
  return n;
}

// A new keyword dictionary holding the call's extra keywords in their order.
py::dict params(const py::kwargs& kwargs) {
  // The callers add keys of their own to this dictionary, which is why they work on a copy. The
  // copy is shallow: the values are the very objects the user passed.
  py::dict d;
  d.attr("update")(kwargs);
  return d;
}

// ---------------------------------------------------------------- help texts

const char* const kResultsCommon = R"(
    Modes
    -----
    In the managed cloud mode the function runs in this client (with a pool of threads
    or processes for runs over chunks, partitions or indexes) on the data pulled from the
    database, and its results come back as local values. Otherwise the function runs in
    the database server's embedded Python engine on data that stays in the database, and
    its results stay there as stored results, which are read whenever they are pulled.
)";

// Like the other parameter texts, this one begins with a line break and ends without one, so that
// `doc` can join the pieces with no separators. A new piece has to keep to that shape.
const char* const kFuncDoc = R"(
    func : function, str or callable
        The function to run: a function object, the name of a script stored in the
        server's script repository that defines a function, a text that defines a
        function when evaluated, or a callable loaded from the script repository.
    func_value : vek.DataFrame, pandas.DataFrame or None (default)
        None: the result is a stored result (local values in the managed cloud mode).
        A frame: the template of the result, which then comes back as a vek.DataFrame
        with the template's column names and types; `graphics` has no effect then.
    func_owner : str or None (default)
        The owner of the stored script that `func` names; allowed only when `func` is
        a script name.)";

const char* const kGraphicsDoc = R"(
    graphics : bool, False (default)
        False: plain values. True: the images of the plots that the function leaves
        open go with each value as image results.)";

// Reaches the help in two ways: through the `parallel` flag of `doc`, or inside the caller's own
// parameter text when another parameter has to follow it, as in `group_apply`.
const char* const kParallelDoc = R"(
    parallel : bool, int or None (default)
        The preferred degree of parallelism. On the server: None the database's default
        for the operation, True the data's default parallelism, False or 0 none, an
        integer of 1 or more that degree. In the managed cloud mode only None, True,
        False and the integers 1 to 8 are accepted.)";

const char* const kKwargsDoc = R"(
    **kwargs
        Arguments passed to the function by name, and control arguments that the
        runners and the server's embedded engine read (such as `vek_input_type`).)";

// Joins one help text in the order of the Python signature: data parameters, the function
// parameters, the call's own parameters, `parallel`, `graphics`, extra keywords. A call without
// data parameters passes an empty text, not a null pointer, since appending null to a string is
// undefined.
std::string doc(const char* head, const char* data_params, bool parallel, const std::string& own_params,
                const std::string& returns) {
  std::string d = head;
  d += "\n\n    Parameters\n    ----------";
  d += data_params;
  d += kFuncDoc;
  d += own_params;
  if (parallel) d += kParallelDoc;
  d += kGraphicsDoc;
  d += kKwargsDoc;
  d += "\n\n    Returns\n    -------";
  d += returns;
  // `returns` ends without a line break and the modes text begins with one, so this extra one
  // makes the blank line between the two sections.
  d += "\n";
  d += kResultsCommon;
  return d;
}

const char* const kDataDoc = R"(
    data : vek.DataFrame
        The frame proxy whose rows are the input of the function. The rows of each
        run reach the function as its first argument: by default (`vek_input_type`
        "default") a two-dimensional numpy array of the values when every column is
        numeric (or boolean), otherwise a pandas DataFrame; `vek_input_type="pandas.DataFrame"`
        always gives the frame and "numpy.recarray" a record array; `vek_na_omit=True`
        leaves out the rows that hold a missing value.)";

// Appended last to the return section of all five calls, since a template gives the same kind of
// result whichever call made it.
const char* const kShapeReturn = R"(
    vek.DataFrame (`func_value` given, both modes)
        The run's output with the template's column names and types: on the server a
        proxy over the run's query, which runs the function again whenever it is
        executed; in the managed cloud mode the output pushed to a temporary table.)";

const char* const kOneValueReturn = R"(
    vek.embed.object.Object (server, no template)
        A stored result holding the function's value; `pull()` reads it.
    local value (managed cloud mode, no template)
        The function's value, or an image result when `graphics` is True.)";

}  // namespace

// Runs once, when the module is imported. The names are bound first, then the calls are defined,
// then their help texts are set; an import that fails here makes the import of this module fail.
VEK_MODULE(m) {
  m.doc() = "Running a user's Python function in embedded execution: the public calls.";
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("mth") = vk::mod("vek.core.methods");
  m.attr("zul") = vk::mod("vek.core.zul");
  // Both runners are called `__eval` in their own modules, so they are bound under two different
  // names here. Their argument lists differ: this one takes `func_value` as an argument of its
  // own.
  m.attr("ev1") = vk::modattr("vek.embed.dovrin", "__eval");
  m.attr("ev2") = vk::modattr("vek.embed.kesper", "__eval");
  m.attr("subset_cols") = vk::modattr("vek.embed.kesper", "__get_subset_cols");
  // Each call below captures this handle by value. The calls outlive this function, so a capture
  // by reference would be left dangling.
  const Mod M{{m}};

  // Every named argument is taken as a plain Python object, so pybind11 rejects no type here and
  // the runner receives what the user passed.
  m.def("do_eval", [M](py::object func, py::object func_value, py::object func_owner, py::object graphics,
                       py::kwargs kwargs) -> py::object {
    const bool cloud = M.mode();
    py::dict func_param = params(kwargs);
    if (cloud) {
      // The client runner has no argument for the template and gets it through the dictionary,
      // even when it is None. It cannot overwrite a user's keyword, because `func_value` is a
      // named parameter and never lands in `kwargs`.
      func_param["func_value"] = func_value;
      // The eleven places are name, data, function, owner, partition columns, rows, times,
      // parallel, dictionary, order columns, graphics. The five calls fill the same places, with
      // None where they have nothing to give.
      return M.g("ev2")("zeq$Eval", py::none(), func, func_owner, py::none(), py::none(), py::none(), py::none(),
                        func_param, py::none(), graphics);
    }
    // Twelve places here: the template follows the owner, and the rest keep the client runner's
    // order. Dropping or adding a None would shift later arguments without any compile error.
    return M.g("ev1")("zeq$Eval_in", py::none(), func, func_owner, func_value, py::none(), py::none(),
                      py::none(), py::none(), func_param, py::none(), graphics);
  }, py::arg("func"), py::arg("func_value") = py::none(), py::arg("func_owner") = py::none(),
     py::arg("graphics") = false);

  // Differs from `do_eval` in the run name and in filling the data place. Neither call has a
  // `parallel` parameter, so `parallel=4` given here travels in the dictionary as an ordinary
  // extra keyword while the parallel place stays None.
  m.def("table_apply", [M](py::object data, py::object func, py::object func_value, py::object func_owner,
                           py::object graphics, py::kwargs kwargs) -> py::object {
    const bool cloud = M.mode();
    py::dict func_param = params(kwargs);
    if (cloud) {
      func_param["func_value"] = func_value;
      return M.g("ev2")("zeq$TableEval", data, func, func_owner, py::none(), py::none(), py::none(), py::none(),
                        func_param, py::none(), graphics);
    }
    return M.g("ev1")("zeq$TableEval_in", data, func, func_owner, func_value, py::none(), py::none(),
                      py::none(), py::none(), func_param, py::none(), graphics);
  }, py::arg("data"), py::arg("func"), py::arg("func_value") = py::none(), py::arg("func_owner") = py::none(),
     py::arg("graphics") = false);

  m.def("row_apply", [M](py::object data, py::object func, py::object func_value, py::object func_owner,
                         py::object rows, py::object parallel, py::object graphics,
                         py::kwargs kwargs) -> py::object {
    const bool cloud = M.mode();
    // Comes after the mode check, so a call with `rows=0` and no usable engine reports the engine.
    // From here on `rows` is the converted integer, and both runners get 3 for "3".
    rows = count(rows, kRowsMsg);
    py::dict func_param = params(kwargs);
    if (cloud) {
      func_param["func_value"] = func_value;
      return M.g("ev2")("zeq$RowEval", data, func, func_owner, py::none(), rows, py::none(), parallel,
                        func_param, py::none(), graphics);
    }
    return M.g("ev1")("zeq$RowEval_in", data, func, func_owner, func_value, py::none(), rows, py::none(),
                      parallel, func_param, py::none(), graphics);
  }, py::arg("data"), py::arg("func"), py::arg("func_value") = py::none(), py::arg("func_owner") = py::none(),
     py::arg("rows") = 1, py::arg("parallel") = py::none(), py::arg("graphics") = false);

  m.def("group_apply", [M](py::object data, py::object index, py::object func, py::object func_value,
                           py::object func_owner, py::object parallel, py::object orderby, py::object graphics,
                           py::kwargs kwargs) -> py::object {
    const bool cloud = M.mode();
    // without partition columns neither runner has a run to make
    if (index.is_none()) vk::raise(PyExc_ValueError, kIndexMsg);
    py::dict func_param = params(kwargs);
    if (cloud) {
      func_param["func_value"] = func_value;
      // The client runner is given the columns that this lookup finds in `data`, while the server
      // runner gets the `index` proxy itself.
      py::object groupby = M.g("subset_cols")(data, index);
      // `orderby` may be None here, and a None result means that no order was asked for.
      py::object order_cols = M.g("subset_cols")(data, orderby);
      if (py::len(groupby) == 0) vk::raise(PyExc_ValueError, kIndexMsg);
      // None has to be tested first, because taking the length of None raises a TypeError. An
      // order that was given but selects no column is refused, not ignored.
      if (!order_cols.is_none() && py::len(order_cols) == 0) vk::raise(PyExc_ValueError, kOrderMsg);
      return M.g("ev2")("zeq$GrpEval", data, func, func_owner, groupby, py::none(), py::none(), parallel,
                        func_param, order_cols, graphics);
    }
    return M.g("ev1")(py::none(), data, func, func_owner, func_value, index, py::none(), py::none(), parallel,
                      func_param, orderby, graphics);
  }, py::arg("data"), py::arg("index"), py::arg("func"), py::arg("func_value") = py::none(),
     py::arg("func_owner") = py::none(), py::arg("parallel") = py::none(), py::arg("orderby") = py::none(),
     py::arg("graphics") = false);

  m.def("index_apply", [M](py::object times, py::object func, py::object func_value, py::object func_owner,
                           py::object parallel, py::object graphics, py::kwargs kwargs) -> py::object {
    const bool cloud = M.mode();
    // Done before any database work, so a refused count leaves the server's run indexes untouched
    // and commits nothing.
    times = count(times, kTimesMsg);
    py::dict func_param = params(kwargs);
    if (cloud) {
      func_param["func_value"] = func_value;
      return M.g("ev2")("zeq$IdxEval", py::none(), func, func_owner, py::none(), py::none(), times, parallel,
                        func_param, py::none(), graphics);
    }
    // the run indexes 1..times must exist on the server before the run reads them; the
    // commit also commits whatever else is pending on the connection
    py::object cur = M.g("mth").attr("cursor")();
    // The number is pasted into the block as text, which relies on `times` being the integer from
    // `count`: its text is digits only. With `times=3` the block reads "begin zeqForeachUpdate(3);
    // end;".
    cur.attr("execute")(py::str("begin zeqForeachUpdate(" + py::str(times).cast<std::string>() + "); end;"));
    M.g("mth").attr("commit")();
    cur.attr("close")();
    // Set after the user's keywords were copied, so it replaces a `vek_input_type` the user gave,
    // for example "pandas.DataFrame". The managed cloud mode has returned by now and passes the
    // user's value on unchanged.
    func_param["vek_input_type"] = "scalar";
    return M.g("ev1")("zeqCompute", py::none(), func, func_owner, func_value, py::none(), py::none(), times,
                      parallel, func_param, py::none(), graphics);
  }, py::arg("times"), py::arg("func"), py::arg("func_value") = py::none(), py::arg("func_owner") = py::none(),
     py::arg("parallel") = py::none(), py::arg("graphics") = false);

  // Has to follow the last definition and precede the help texts: the `__doc__` of a built-in
  // function object cannot be assigned, so the assignments below need the Python functions in
  // place.
  vk::python_signatures(m);

  // help texts, set on the Python functions that stand for the calls
  m.attr("do_eval").attr("__doc__") = doc(
      "\n    Runs a Python function once, with no input data.", "", false, "",
      std::string(kOneValueReturn) + kShapeReturn);
  m.attr("table_apply").attr("__doc__") = doc(
      "\n    Runs a Python function once, on the whole of a frame proxy's data.",
      kDataDoc, false, "",
      std::string(kOneValueReturn) + kShapeReturn);
  // `rows` goes in as the call's own parameter, which puts it before `parallel`, as in the
  // signature.
  m.attr("row_apply").attr("__doc__") = doc(
      "\n    Runs a Python function on each chunk of rows of a frame proxy.", kDataDoc, true,
      R"(
    rows : int, 1 (default)
        The largest number of rows in one chunk; read as int() reads it and positive.)",
      R"(
    vek.embed.vanmor.Vanmor (server, no template)
        A stored result of kind "list": the value of each chunk, in chunk order.
    local value (managed cloud mode, no template)
        A pandas frame combining the chunks' results, or a list of image results when
        `graphics` is True.)" + std::string(kShapeReturn));
  // The flag is false although the call has `parallel`: its text is joined by hand before
  // `orderby`, as the signature has it, and true would print it twice. The joined data text is a
  // temporary that lives until the whole statement ends, so its character pointer stays valid
  // while `doc` copies it.
  m.attr("group_apply").attr("__doc__") = doc(
      "\n    Runs a Python function on each partition of a frame proxy's rows, the partitions\n"
      "    formed by the values of some of its columns.",
      (std::string(kDataDoc) + R"(
    index : vek.DataFrame, vek.Float or vek.String
        The columns of `data` that form the partitions, as a proxy of one or more
        columns of `data`; required.)").c_str(),
      false, std::string(kParallelDoc) + R"(
    orderby : vek.DataFrame, vek.Float, vek.String or None (default)
        The columns of `data` that order the rows within each partition. In the
        managed cloud mode the rows are sorted by these columns and a partition is a
        run of rows with equal keys in that order (a key met again starts a partition
        keyed "<key>_2", ...): order by the partition columns first to keep each key
        in one partition.)",
      R"(
    vek.embed.vanmor.Vanmor (server, no template)
        A stored result of kind "dict": the value of each partition, keyed by partition.
    dict (managed cloud mode, no template)
        From partition key to the function's value, or to an image result when
        `graphics` is True.)" + std::string(kShapeReturn));
  // `times` takes the place of the data parameters, because it stands before `func` in the
  // signature.
  m.attr("index_apply").attr("__doc__") = doc(
      "\n    Runs a Python function a given number of times; each run gets its index (1, 2, ...)\n"
      "    as its first argument.",
      R"(
    times : int
        The number of runs; read as int() reads it and positive.)",
      true, "",
      R"(
    vek.embed.vanmor.Vanmor (server, no template)
        A stored result of kind "list": the value of each run, in the order of the run
        indexes.
    list (managed cloud mode, no template)
        The value of each run, or image results when `graphics` is True.)" + std::string(kShapeReturn));
}
