// Embedded execution inside the client (the managed cloud mode): a user's function runs in
// this process, once, or over row chunks, groups or an index range in a pool of threads or
// processes, and its results come back as local values, one local frame, image results, a
// frame proxy over a pushed table, or stored results in a chunk table.
//
// `__eval` is the spine: validation, the off-screen plotting backend, the function object
// (a function given as text is stored as a temporary script and loaded back), the run, and
// the assembly of the return value. Every other function does one step of it.
//
// Module values (`__thread_lock__`, `__nopush__`, `__embedded_parallel__`, `max_n_jobs`,
// `logger`) and the functions reach each other through the module dictionary at every
// use: other modules and tests may assign or replace any of them.
#include <algorithm>
#include <string>

#include "pure/embedsql.hpp"
#include "pure/runnersql.hpp"
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

namespace {

// Opening of the refusal raised by `__comb_into_df` and `__get_func_ret`. The suffix below is
// appended when the caller gave a func_value, so both functions word the same refusal alike.
const char* const kRefusal =
    "The Python function must return a pandas.DataFrame, a numpy.ndarray, a tuple, or a list of tuples";
const char* const kShapeCheck = "Function output does not match func_value specification";
const char* const kFuncValueSuffix = " when func_value is specified.";

std::string S(py::handle o) { return py::str(o).cast<std::string>(); }

// Shorthand over the module dictionary. Class names are resolved by `g` at the moment of the test,
// so an `isinstance` here follows whatever the module holds under that name at the time, not the
// class bound at import.
struct Mod : vk::Mod {
  py::object plt() const { return g("plt"); }
  void debug(py::handle text) const { g("logger").attr("debug")(text); }
  void debug(const std::string& text) const { debug(py::str(text)); }
  bool isinstance(py::handle x, const char* cls) const { return vk::isinstance(x, g(cls)); }
  // a data proxy's local data; anything else as it is
  py::object pulled(py::handle x) const {
    if (isinstance(x, "_Vector")) return x.attr("pull")();
    return py::reinterpret_borrow<py::object>(x);
  }
};

bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }
bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }
// the host's own integer type and its subclasses, not bool
bool is_int(py::handle o) { return PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr()); }

// Python equality, not a cast: None, a number or another object simply compares unequal to the
// text, so callers may pass unchecked arguments.
bool eq(py::handle a, const char* text) { return py::reinterpret_borrow<py::object>(a).equal(py::str(text)); }

// A missing grouping value as a pull delivers it: None, or a float that is not itself.
bool is_missing(py::handle v) {
  if (v.is_none()) return true;
  if (PyFloat_Check(v.ptr())) {
    const double d = PyFloat_AsDouble(v.ptr());
    return d != d;
  }
  return false;
}

// The key text of a row of grouping values: their str forms joined with nothing between.
// A missing value reads None; a present value that reads None itself, or starts with a
// backslash, gets a backslash in front, so that a NULL key and the text 'None' never share
// a text (the server's runner names groups the same way).
py::str key_text(py::handle row) {
  // With nothing between the parts, different rows can share a text: ('a', 'bc') and ('ab', 'c')
  // both give 'abc'. Callers therefore count the occurrences of a text and tell them apart through
  // `numbered_key`. A missing value beside 'a' gives 'aNone', while a lone text 'None' gives
  // '\None'.
  std::string t;
  for (auto v : row) {
    const std::string s = S(v);
    if (!is_missing(v) && (s == "None" || (!s.empty() && s[0] == '\\'))) t += '\\';
    t += s;
  }
  return py::str(t);
}

// A new key text for its `count`-th occurrence: the text, then "_<count>" from the second on.
py::str numbered_key(py::handle text, long long count) {
  if (count == 1) return py::reinterpret_borrow<py::str>(text);
  return py::str(S(text) + "_" + std::to_string(count));
}

using vk::with;

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Embedded execution of user functions inside the client (managed cloud mode).";

  // ---- names bound at import, in this order
  m.attr("mp") = vk::mod("multiprocessing");
  m.attr("threading") = vk::mod("threading");
  m.attr("signal") = vk::mod("signal");
  m.attr("os") = vk::mod("os");
  m.attr("BytesIO") = vk::modattr("io", "BytesIO");
  m.attr("isfunction") = vk::modattr("inspect", "isfunction");
  m.attr("partial") = vk::modattr("functools", "partial");
  m.attr("ProcessPoolExecutor") = vk::modattr("concurrent.futures", "ProcessPoolExecutor");
  m.attr("pd") = vk::mod("pandas");
  m.attr("np") = vk::mod("numpy");
  m.attr("matplotlib") = vk::mod("matplotlib");
  m.attr("plt") = vk::mod("matplotlib.pyplot");
  m.attr("DataFrame") = vk::modattr("vek.core.frame", "DataFrame");
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("load") = vk::modattr("vek.script.script", "load");
  m.attr("_deparseFun") = vk::modattr("vek.script.script", "_deparseFun");
  m.attr("utils") = vk::mod("vek.embed.utils");
  m.attr("log") = vk::mod("vek.embed.log");
  // The name is the standard one but the class is the package's own: `__run_multithread` passes
  // `weights` to its `map`, a keyword that the standard library's executor refuses.
  m.attr("ThreadPoolExecutor") = vk::modattr("vek.embed.utils", "ModifiedThreadPoolExecutor");
  m.attr("zul") = vk::mod("vek.core.zul");
  m.attr("_Vector") = vk::modattr("vek.core.vector", "_Vector");
  m.attr("mth") = vk::mod("vek.core.methods");
  m.attr("_Series") = vk::modattr("vek.core.series", "_Series");
  m.attr("_Sarnow") = vk::modattr("vek.core.sarnow", "_Sarnow");
  m.attr("Object") = vk::modattr("vek.embed.object", "Object");
  m.attr("Vanmor") = vk::modattr("vek.embed.vanmor", "Vanmor");
  m.attr("_DataImage") = vk::modattr("vek.embed.sulkin", "_DataImage");

  // ---- module values
  m.attr("max_n_jobs") = 8;
  // None except while `__eval` runs a threaded pool with graphics on. `__worker` acquires the lock
  // and `__get_comb_res` releases it, so a change to either side must keep the two paired.
  m.attr("__thread_lock__") = py::none();
  // Decides the form of a result that has no func_value: true hands it back as local values, false
  // sends it through `__serialize_ret` into a chunk table. With a func_value the result is pushed
  // as a frame whatever this says.
  m.attr("__nopush__") = true;
  m.attr("__embedded_parallel__") = false;
  m.attr("logger") = m.attr("log").attr("getLogger")("embed.kesper");

  const Mod M{{m}};

  // ================================================================ module state, scripts
  m.def("__set_embedparallel_flag", [m](py::object val) { m.attr("__embedded_parallel__") = val; },
        py::arg("val"));

  m.def("__createQENScript", [M](py::object scrName, py::object sqlFun) {
    M.mth().attr("__checkRole")("role"_a = "ZEQADMIN", "is_embed"_a = true);
    // both texts reach the block only as literals whose quotes are doubled
    const std::string block =
        vk::embed::script_block(S(M.ut().attr("_sQuote")(scrName)), S(M.ut().attr("_sQuote")(sqlFun)));
    py::object cur = M.mth().attr("cursor")();
    try {
      cur.attr("execute")(block);
    } catch (py::error_already_set&) {
      // The cursor is closed by hand on both ways out, here before the error travels on, so a
      // block that fails leaves no open cursor behind.
      cur.attr("close")();
      throw;
    }
    cur.attr("close")();
  }, py::arg("scrName"), py::arg("sqlFun"));

  // ================================================================ validation
  m.def("__validate_input", [M](py::object x, py::object func, py::object func_owner, py::object func_param,
                                py::object parallel, py::object graphics) {
    // 1, 2: the function, or the name of a stored script
    py::object func_name = py::none();
    // Text with neither a space nor '=lambda:' is taken as the name of a stored script; other text
    // is source code. So 'my_script' is a name, while 'lambda x: x' has a space and 'f=lambda:1'
    // has the marker, and both are source. An owner is accepted only beside a name.
    if (is_str(func) && !truth(func.attr("__contains__")(" ")) && !truth(func.attr("__contains__")("=lambda:"))) {
      func_name = func;
      func = py::none();
    } else if (truth(func_owner)) {
      vk::raise(PyExc_ValueError, vk::text(vk::pct("%s cannot be specified", "func_owner")));
    }
    // Catches None and the empty string alike: an empty string passes the name test above, so it
    // arrives here as an empty `func_name` with `func` set to None.
    if (!truth(func) && !truth(func_name)) vk::raise(PyExc_ValueError, "func cannot be empty");
    // 3: the input
    if (!x.is_none() && !M.isinstance(x, "DataFrame"))
      vk::raise(PyExc_TypeError, "input data must be vek.DataFrame object");
    // 4: the degree of parallelism
    py::object max_n_jobs = M.g("max_n_jobs");
    // Booleans are tested before the range because they are integers to Python. With the limit at
    // 8, the numbers 1 to 8 pass, while 0, 9 and a float such as 2.0 are refused.
    const bool par_ok = parallel.is_none() || is_bool(parallel) ||
                        (is_int(parallel) && parallel >= py::int_(1) && parallel <= max_n_jobs);
    if (!par_ok)
      vk::raise(PyExc_ValueError, S(py::str("parallel = {} is not supported;").attr("format")(parallel)) +
                                      S(py::str(" True/False, or a valid number between 1, {}").attr("format")(max_n_jobs)));
    // The dictionary is edited in place from here on. The runner's own keywords are popped out of
    // it, so that what remains is exactly what the user function receives as keyword arguments.
    if (func_param.is_none()) func_param = py::dict();
    // 5: the output shape
    py::object func_value = func_param.attr("pop")("func_value", py::none());
    py::object out_shape = py::none();
    if (!func_value.is_none()) {
      py::object colnames, coltypes;
      if (M.isinstance(func_value, "DataFrame")) {
        colnames = func_value.attr("columns");
        coltypes = M.g("__get_dbtypes")(func_value.attr("_desc")["type"]);
      } else if (vk::isinstance(func_value, M.g("pd").attr("DataFrame"))) {
        colnames = py::list(func_value.attr("columns").attr("values"));
        // A local frame has no database types of its own. One row of it is pushed, and the types
        // are read from the description of the resulting proxy, as is done directly for a proxy
        // above.
        py::object pushed = M.mth().attr("push")(func_value.attr("head")(1));
        coltypes = M.g("__get_dbtypes")(pushed.attr("_desc")["type"]);
      } else {
        vk::raise(PyExc_TypeError, vk::text(vk::pct("%s must be DataFrame", "func_value")));
      }
      py::dict shape;
      shape["colnames"] = colnames;
      shape["coltypes"] = coltypes;
      out_shape = shape;
      M.debug(py::str("User specified outshape: ") + py::str(out_shape));
      // A declared shape switches plots off, so results reach the frame assembly bare instead of
      // wrapped with images. This has to come before the pool kind is chosen below, whose default
      // is threads when graphics is off.
      if (truth(graphics)) graphics = py::bool_(false);
    }
    // 6 - 9: the runner's own keywords
    func_param.attr("pop")("vek_connect", false);
    py::object input_type = func_param.attr("pop")("vek_input_type", "default");
    if (!(eq(input_type, "pandas.DataFrame") || eq(input_type, "numpy.recarray") || eq(input_type, "default")))
      vk::raise(PyExc_ValueError, "invalid value for vek_input_type parameter");
    py::object na_omit = func_param.attr("pop")("vek_na_omit", false);
    // The tests use Python equality, so 0, 1 and their boolean twins pass and other values such as
    // 2 or 'yes' are refused. The value is stored as a plain boolean afterwards.
    if (!(na_omit.equal(py::int_(0)) || na_omit.equal(py::int_(1)) || na_omit.equal(py::bool_(true)) ||
          na_omit.equal(py::bool_(false))))
      vk::raise(PyExc_ValueError, "invalid value for vek_na_omit parameter");
    py::dict special_args;
    special_args["vek_input_type"] = input_type;
    special_args["vek_na_omit"] = py::bool_(truth(na_omit));
    // 10: the pool kind
    py::object threaded = func_param.attr("pop")("threaded", py::bool_(!truth(graphics)));
    // 11: proxies and stored results pulled, whole-number floats as integers
    py::object isfinite = vk::modattr("math", "isfinite");
    // Runs over a copy of the keys, since the loop assigns into the dictionary. Stored results and
    // proxies are replaced by their local data here, once, before any task starts.
    for (auto key : py::list(func_param.attr("keys")())) {
      py::object v = func_param[key];
      if (M.isinstance(v, "_Vector") || M.isinstance(v, "Object") || M.isinstance(v, "Vanmor")) {
        func_param[key] = v.attr("pull")();
        M.debug(py::str("Pulled VEK object ") + py::str(key) + py::str(" in func_param"));
      } else if (PyFloat_Check(v.ptr()) && truth(isfinite(v))) {
        // a NaN or an infinity has no integer: it stays as it is
        py::object i = vk::to_int(v);
        // 3.0 equals its integer and becomes 3, so it can serve as a count or an index in the user
        // function; 2.5 does not equal its integer and stays a float.
        if (v.equal(i)) func_param[key] = i;
      }
    }
    return py::make_tuple(func, func_name, func_param, func_value, out_shape, special_args, graphics, threaded);
  }, py::arg("x"), py::arg("func"), py::arg("func_owner"), py::arg("func_param"), py::arg("parallel"),
     py::arg("graphics"));

  m.def("__get_dbtypes", [M](py::object cx_typs) {
    // The keys are type names as a proxy describes them, the values are column types for the later
    // push. Character types get a fixed length, since the description passed in holds names
    // without lengths: CHAR becomes VARCHAR2(2000), for example.
    py::dict table;
    table["BLOB"] = "BLOB";
    table["CLOB"] = "CLOB";
    table["RAW"] = "BLOB";
    table["NUMBER"] = "NUMBER";
    table["BINARY_DOUBLE"] = "BINARY_DOUBLE";
    table["CHAR"] = "VARCHAR2(2000)";
    table["VARCHAR2"] = "VARCHAR2(4000)";
    py::list out;
    bool unsupported = false;
    for (auto t : cx_typs) {
      py::object mapped = table.attr("get")(t);
      unsupported = unsupported || mapped.is_none();
      out.append(mapped);
    }
    // A type without an entry in the table was appended as None. The loop runs to the end and the
    // check then fails, so no list containing a None is ever returned.
    vk::check(!unsupported);
    M.debug(py::str("dbtypes specified by func_value is: ") + py::str(out));
    return out;
  }, py::arg("cx_typs"));

  // ================================================================ input shaping
  m.def("__process_func_input", [M](py::object input, py::object special_args) {
    // A single column is wrapped into a frame first, because the steps below use frame operations
    // such as `dtypes` and `to_records`.
    if (M.isinstance(input, "_Series")) input = M.g("DataFrame")(input);
    py::object df = input.attr("pull")();
    py::object na_omit = special_args["vek_na_omit"];
    py::object input_type = special_args["vek_input_type"];
    // Drops each row with at least one missing value. It happens before the conversion, so arrays
    // and record arrays are made from the reduced rows too.
    if (truth(na_omit)) df = df.attr("dropna")();
    // By default the column types decide what the user function sees: if all columns are numeric
    // it gets a plain array, and a single non-numeric column is enough to hand over the frame
    // itself. Code that needs a stable type has to ask for one of the two named input types.
    if (eq(input_type, "default")) {
      py::object is_numeric = vk::modattr("pandas.api.types", "is_numeric_dtype");
      for (auto t : df.attr("dtypes"))
        if (!truth(is_numeric(t))) return df;
      return py::object(df.attr("values"));
    }
    if (eq(input_type, "numpy.recarray")) return py::object(df.attr("to_records")("index"_a = false));
    return df;
  }, py::arg("input"), py::arg("special_args"));

  // ================================================================ chunks and groups
  // `df` with a row number column appended last (numbered from 1 in the frame's order)
  auto numbered = [M](py::object df) {
    // The description has one entry because the added frame has one column. `rows_of` and
    // `last_column` both rely on the row number being the last column, so nothing may be appended
    // after it.
    py::dict desc;
    desc["name"] = vk::L1(py::none());
    desc["type"] = vk::L1(py::str("NUMBER"));
    py::object rn = df.attr("_new")("dtype"_a = vk::modattr("vek.core.float", "Float"), "desc"_a = desc,
                                    "sqlValue"_a = vk::L1(py::str("ROWNUM")));
    return df.attr("concat")(rn, "auto_name"_a = true);
  };
  // the rows of `frame` for which `cond` holds, all columns but the last, as a new level
  auto rows_of = [M](py::object frame, py::object cond) {
    // The row number serves the condition but is sliced off the selection, so the user function
    // sees only the columns of the original input.
    py::object sel = frame[py::make_tuple(cond, py::slice(py::int_(0), py::int_(-1), py::none()))];
    return sel.attr("_new")("dtype"_a = M.g("DataFrame"), "subQry"_a = true);
  };
  auto last_column = [](py::object frame) {
    const py::ssize_t n = py::len(frame.attr("columns"));
    return frame[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(n - 1))];
  };

  // Translates a selection of columns into the names they have in `x`, matching by SQL expression
  // rather than by label. The first match wins, and an expression not found in `x` adds nothing,
  // so the result can be shorter than the selection. None stays None.
  m.def("__get_subset_cols", [](py::object x, py::object subx) -> py::object {
    if (subx.is_none()) return py::none();
    py::list xs(x.attr("_sqlValue"));
    py::list names(x.attr("columns"));
    py::list out;
    for (auto v : subx.attr("_sqlValue")) {
      for (py::ssize_t i = 0; i < py::len(xs); ++i) {
        if (py::object(xs[i]).equal(v)) {
          out.append(names[i]);
          break;
        }
      }
    }
    return out;
  }, py::arg("x"), py::arg("subx"));

  m.def("__row_chunking", [numbered, rows_of, last_column](py::object df, py::object chunksize) {
    py::object num = numbered(df);
    py::object rownum = last_column(num);
    const long long total = py::len(num);
    const long long size = chunksize.cast<long long>();
    // Must come before the division below, which a size of zero would break; a negative size would
    // give a meaningless count of chunks.
    if (size < 1) vk::raise(PyExc_ValueError, "rows per chunk must be a whole number above zero");
    // an input without rows still makes one (empty) chunk
    long long n = total / size + (total % size ? 1 : 0);
    if (n == 0) n = 1;
    // For 10 rows in chunks of 4, n is 2 + 1 = 3. The loop makes the chunks 1 <= rownum < 5 and 5
    // <= rownum < 9, and the last chunk is simply rownum >= 9. An empty input skips the loop and
    // gets rownum >= 1, which selects nothing.
    py::list chunks;
    long long r = 1;
    for (long long i = 0; i + 1 < n; ++i) {
      chunks.append(rows_of(num, rownum.attr("__ge__")(r).attr("__and__")(rownum.attr("__lt__")(r + size))));
      r += size;
    }
    chunks.append(rows_of(num, rownum.attr("__ge__")(r)));
    return chunks;
  }, py::arg("df"), py::arg("chunksize"));

  m.def("__get_grouping", [M, numbered, rows_of, last_column](py::object x, py::object grpby_cols,
                                                               py::object ordby_cols) {
    auto frame_of = [M](py::object proxy) {
      // Selecting columns may yield a proxy that is not a frame; it is wrapped so that the same
      // chain of calls works for one grouping column and for several.
      return M.isinstance(proxy, "DataFrame") ? proxy : M.g("DataFrame")(proxy);
    };
    py::list cols(grpby_cols);
    // 1: the distinct key rows; a NULL and a NaN of one column are one missing key
    py::list pulled = frame_of(x[cols]).attr("drop_duplicates")().attr("pull")().attr("values").attr("tolist")();
    py::list key_rows, key_texts;
    py::set seen;
    for (auto row : pulled) {
      py::list norm;
      // Only the copy used for comparing is normalised. A NaN is not equal to itself, so without
      // this step repeated missing keys would not be recognised as the same key.
      for (auto v : row) norm.append(is_missing(v) ? py::none() : py::reinterpret_borrow<py::object>(v));
      py::tuple id(norm);
      bool hashable = true;
      try {
        // A probe: a key holding an unhashable value raises TypeError here and is kept without the
        // duplicate test, since the set could not store it. Other errors go on to the caller.
        py::hash(id);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        hashable = false;
      }
      if (hashable) {
        if (seen.contains(id)) continue;
        seen.add(id);
      }
      // The row is kept as it was pulled, not normalised, because the conditions built below treat
      // None and NaN differently.
      key_rows.append(row);
      key_texts.append(key_text(row));
    }
    py::list keys, groups;
    py::dict counts;
    if (ordby_cols.is_none()) {
      // 2: one group per distinct key row; equal key texts are told apart by _2, _3, ...
      for (py::ssize_t k = 0; k < py::len(key_rows); ++k) {
        py::list row = key_rows[k];
        // Builds one condition per key row, joined with `and` across the grouping columns. For the
        // columns A and B and the key (10, None) it reads A = 10 and B is null. The null test is
        // needed because in SQL a comparison with NULL is never true.
        py::object cond = py::none();
        for (py::ssize_t c = 0; c < py::len(cols); ++c) {
          py::object col = x[py::object(cols[c])];
          py::object v = row[c];
          py::object one;
          if (v.is_none()) {
            one = col.attr("isnull")();
          } else if (is_missing(v)) {
            // a NULL arrives as NaN: the rows that hold NULL or, in a binary double column,
            // NaN (one NULL test over the column with NaN turned into NULL, since a NULL
            // operand makes the proxies' `or` NULL)
            py::object plain = col.attr("_new")("dtype"_a = py::type::of(col),
                                                "sqlValue"_a = col.attr("_nan_to_null")());
            one = plain.attr("isnull")();
          } else {
            one = col.attr("__eq__")(v);
          }
          cond = cond.is_none() ? one : cond.attr("__and__")(one);
        }
        py::object text = key_texts[k];
        // Two key rows can have the same text: ('a', 'bc') and ('ab', 'c') become 'abc' and
        // 'abc_2'. Distinct names matter because `__eval` uses them as dictionary keys, where an
        // equal name would overwrite an earlier result.
        const long long c = py::int_(counts.attr("get")(text, 0)).cast<long long>() + 1;
        counts[text] = c;
        keys.append(numbered_key(text, c));
        groups.append(x[cond]);
      }
      return py::make_tuple(keys, groups);
    }
    // 3: runs of equal keys in the order of ordby_cols
    py::object srt = x.attr("sort_values")("by"_a = ordby_cols);
    py::object num = numbered(srt);
    py::object rownum = last_column(num);
    const long long total = py::len(num);
    // the grouping columns and the row number, put in row-number order here
    py::list names(num.attr("columns"));
    // Positions of the grouping columns, then that of the row number. Only these are pulled to
    // find the runs; the groups themselves stay proxies and are fetched later by the workers.
    py::list picks;
    for (auto c : cols)
      for (py::ssize_t i = 0; i + 1 < py::len(names); ++i)
        if (py::object(names[i]).equal(c)) {
          picks.append(i);
          break;
        }
    picks.append(py::len(names) - 1);
    py::object local = num[picks].attr("pull")();
    py::object last_label = local.attr("columns")[py::int_(py::len(picks) - 1)];
    // The run search below needs position i of the local rows to be row number i + 1 in the
    // database. The order in which rows are pulled is not relied on for that, so they are sorted
    // by the number itself.
    local = local.attr("sort_values")(last_label, "kind"_a = "stable");
    py::list vals = local.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                       py::slice(py::int_(0), py::int_(-1), py::none()))]
                        .attr("values").attr("tolist")();
    // Every text starts at zero, so the lookup in the loop finds an entry and the first run of a
    // text gets count 1, that is, the bare name.
    for (auto t : key_texts) counts[t] = 0;
    long long i = 0;
    while (i < total) {
      py::list row = vals[i];
      py::str text = key_text(row);
      long long j = i + 1;
      while (j < total && py::object(vals[j]).equal(row)) ++j;
      const long long c = py::int_(counts[text]).cast<long long>() + 1;
      counts[text] = c;
      keys.append(numbered_key(text, c));
      // i counts from 0 and row numbers from 1, and j is the position after the run, which equals
      // the number of its last row. A run at positions 0 and 1 has i = 0 and j = 2 and selects
      // rows 1 to 2, both ends included.
      groups.append(rows_of(num, rownum.attr("__ge__")(i + 1).attr("__and__")(rownum.attr("__le__")(j))));
      i = j;
    }
    return py::make_tuple(keys, groups);
  }, py::arg("x"), py::arg("grpby_cols"), py::arg("ordby_cols"));

  // ================================================================ degree, sessions
  m.def("_get_default_parallel", [M](py::object parallel) -> py::object {
    // The comparison is by value, so 0 counts as False and also means one worker.
    if (parallel.is_none() || parallel.equal(py::bool_(false))) return py::int_(1);
    if (eq(M.g("os").attr("name"), "nt")) {
      if (parallel.equal(py::int_(1))) return parallel;
      M.ut().attr("_warn")("Parallelism is not supported on Windows (reverting parallel=1)");
      return py::int_(1);
    }
    // Tested by identity, because 1 equals True in Python: True asks for as many workers as
    // allowed, whereas 1 asks for a single one.
    const bool is_true = parallel.is(py::bool_(true));
    if (truth(M.ut().attr("_check_tolby")())) {
      py::object limit = M.ut().attr("__get_tolby_dop")();
      if (is_true) return limit;
      // Reached with a number only, since True has already returned the limit. A request above the
      // limit is lowered with a warning rather than refused: 6 under a limit of 4 runs with 4.
      if (parallel > limit) {
        M.ut().attr("_warn")(py::str(vk::pct("Parallelism exceeds the DOP limit %d ", limit)) +
                             py::str(vk::pct("(reverting to parallel=%d)", limit)));
        return limit;
      }
      return parallel;
    }
    if (is_true) return M.g("os").attr("cpu_count")();
    return parallel;
  }, py::arg("parallel"));

  m.def("__temp_acquire", [M](py::object parallel) {
    py::object logger = M.g("logger");
    vk::check(parallel >= py::int_(1));
    py::object dbconn = M.g("zul").attr("__dbconn__");
    vk::check(!dbconn.is_none());
    // The two private attributes of the connection are spelled in Python's mangled form, since
    // mangling happens only inside Python class bodies. Renaming that class or its members breaks
    // these lookups.
    py::object ssp = dbconn.attr("_TDBConn__session_pool")();
    vk::check(!ssp.is_none());
    logger.attr("debug")(vk::pct("%d connection opened in ssp", ssp.attr("opened")));
    // Makes the pool open sessions ahead of the threads: parallel - 1 of them are held at the same
    // time and then released. Holding them together matters, since a session given back at once
    // could be handed out again instead of a new one being opened. With parallel = 4 and one
    // session open, three are acquired; with three open nothing is done.
    const long long want = py::int_(parallel).cast<long long>() - 1;
    if (py::object(ssp.attr("opened")) >= py::int_(want)) {
      logger.attr("debug")("No need to acquire more connection from ssp");
      return;
    }
    py::object proxy = dbconn.attr("_TDBConn__wallet_proxy_thru");
    logger.attr("debug")("Executing workaround - connection acquire");
    py::list held;
    // Each session is taken off the list before its release, so the loop ends even if releases
    // fail. In quiet mode an ordinary error is skipped and the remaining sessions are still
    // released; otherwise the first error goes to the caller.
    auto give_back = [&](bool quiet) {
      while (py::len(held) > 0) {
        py::object c = held.attr("pop")();
        try {
          ssp.attr("release")(c);
        } catch (py::error_already_set& e) {
          if (!quiet || !vk::is(e, PyExc_Exception)) throw;
          continue;
        }
        logger.attr("info")(vk::pct("Temp released connection - %d from ssp", py::len(held)));
      }
    };
    try {
      for (long long i = 0; i < want; ++i) {
        py::object c = proxy.is_none() ? ssp.attr("acquire")()
                                       : ssp.attr("acquire")("user"_a = proxy, "password"_a = "");
        held.append(c);  // held before the ping: a session that fails it goes back too
        c.attr("ping")();
        logger.attr("info")(vk::pct("Temp acquired connection - %d from ssp", i));
      }
    } catch (py::error_already_set&) {
      // Quiet, so that a failing release cannot replace the error that stopped the acquiring.
      give_back(true);
      throw;
    }
    give_back(false);
    logger.attr("debug")(vk::pct("After workaround: %d connection opened in ssp", ssp.attr("opened")));
  }, py::arg("parallel"));

  // ================================================================ runs
  m.def("__run_func", [M](py::object fn, py::object func_param, py::object graphics, py::object input_data) {
    // Figures left open earlier would otherwise be captured by `__get_comb_res` as if this call
    // had drawn them.
    if (truth(graphics)) M.plt().attr("close")("all");
    py::dict kw = func_param.is_none() ? py::dict() : py::dict(func_param);
    py::object res;
    try {
      // None stands for no input, and the function is then called with keywords alone. This is how
      // a run without data differs from a run over a table.
      res = input_data.is_none() ? fn(**kw) : fn(input_data, **kw);
    } catch (py::error_already_set&) {
      M.debug("Exception raised during funcion execution.");
      throw;
    }
    return M.g("__get_comb_res")(res, graphics);
  }, py::arg("fn"), py::arg("func_param"), py::arg("graphics"), py::arg("input_data") = py::none());

  // Runs one task. `__eval` binds all arguments but `dat` through a partial, so a pool can map it
  // over indexes, chunks or groups. Remaining keywords belong to the user function.
  m.def("__worker", [M](py::object dat, py::object func, py::object graphics, py::object special_args,
                        py::object times, py::kwargs func_param) {
    // in a thread run with plots the calls take turns under the plotting lock; result
    // assembly gives it back, or this worker does when the call fails before it
    py::object lock = py::none();
    if (truth(graphics)) {
      py::object l = M.g("__thread_lock__");
      if (!l.is_none()) {
        // Held across the user function and the capture of its figures, because pyplot keeps its
        // open figures in state shared by the whole process. The effect is that threaded tasks
        // with plots run one at a time.
        l.attr("acquire")();
        lock = l;
      }
    }
    py::object res;
    try {
      if (truth(graphics)) M.plt().attr("close")("all");
      // In an index run `dat` is the bare index and goes straight to the function. Otherwise it is
      // a proxy of a chunk or group, pulled here so that each worker fetches its own rows.
      if (truth(times)) {
        res = func(dat, **func_param);
      } else {
        py::object input_data = M.g("__process_func_input")(dat, special_args);
        res = func(input_data, **func_param);
      }
    } catch (py::error_already_set&) {
      // The release in `__get_comb_res` is not reached when the function fails, so it is done
      // here. Without it the other threads would wait for the lock forever. An ordinary error from
      // closing the figures is ignored to keep the original one.
      if (!lock.is_none()) {
        try {
          M.plt().attr("close")("all");
        } catch (py::error_already_set& e) {
          if (!vk::is(e, PyExc_Exception)) throw;
        }
        lock.attr("release")();
      }
      throw;
    }
    return M.g("__get_comb_res")(res, graphics);
  }, py::arg("dat"), py::arg("func"), py::arg("graphics"), py::arg("special_args"), py::arg("times") = false);

  m.def("cus_sigint_handler", [](py::object signum, py::object frame) {
    vk::builtin("print")(vk::pct("Received Ctrl+C (%d) ..", signum));
    vk::raise(py::handle(PyExc_KeyboardInterrupt));
  }, py::arg("signum"), py::arg("frame"));

  // Python allows signal handlers to be set only from the main thread of the main interpreter, so
  // both pool runners must be called from there.
  auto sigint = [M](py::object handler) {
    py::object signal = M.g("signal");
    signal.attr("signal")(signal.attr("SIGINT"), handler);
  };

  m.def("__run_parallel", [M](py::object fn, py::object args, py::object parallel, py::object threaded,
                              py::object group_weights) {
    try {
      if (truth(threaded)) return M.g("__run_multithread")(fn, args, parallel, "group_weights"_a = group_weights);
      return M.g("__run_multiprocess")(fn, args, parallel);
    } catch (py::error_already_set&) {
      // Clears the flag as soon as a pool run fails, which keeps direct callers of this function
      // covered as well as `__eval`.
      M.g("__set_embedparallel_flag")(false);
      throw;
    }
  }, py::arg("fn"), py::arg("args"), py::arg("parallel"), py::arg("threaded"), py::arg("group_weights") = py::none());

  m.def("__run_multithread", [M, sigint](py::object func, py::object args, py::object parallel,
                                         py::object group_weights) {
    py::object it;
    // Ctrl+C is ignored while the pool works. Both ways out install `cus_sigint_handler`, which
    // turns it into a KeyboardInterrupt; the handler that was active before the call is not put
    // back.
    sigint(M.g("signal").attr("SIG_IGN"));
    try {
      M.g("logger").attr("info")("Using ThreadPoolExecutor with parallel: %d", parallel);
      M.g("zul").attr("init_all_workers")();
      try {
        with(M.g("ThreadPoolExecutor")(parallel, "initializer"_a = M.g("utils").attr("init_thread")),
             [&](py::object ex) { it = ex.attr("map")(func, args, "weights"_a = group_weights); });
      } catch (py::error_already_set&) {
        // the pool has shut down: its workers' sessions go back all the same
        M.g("zul").attr("fini_all_workers")();
        throw;
      }
      // Runs after the `with` block has shut the pool down, so no worker is still using its
      // session. It stays inside the outer try so that an error here also brings the handler back.
      M.g("zul").attr("fini_all_workers")();
    } catch (py::error_already_set&) {
      sigint(M.g("cus_sigint_handler"));
      throw;
    }
    sigint(M.g("cus_sigint_handler"));
    return py::list(it);
  }, py::arg("func"), py::arg("args"), py::arg("parallel"), py::arg("group_weights"));

  // In a worker process: the task's result goes back as bytes that hand its temporary
  // objects over to the caller (the worker's session would drop them as soon as the
  // worker lets go of them, before the caller has read them).
  m.def("__in_worker_process", [](py::object func, py::object arg) {
    return vk::modattr("vek.core.sarnow", "_hand_over")(func(arg));
  }, py::arg("func"), py::arg("arg"));

  m.def("__run_multiprocess", [M, sigint](py::object func, py::object args, py::object parallel) {
    py::list results;
    sigint(M.g("signal").attr("SIG_IGN"));
    try {
      with(M.g("ProcessPoolExecutor")(parallel, "initializer"_a = M.g("utils").attr("init_process")),
           [&](py::object ex) {
             // The partial sends every item through `__in_worker_process`, so what comes back is a
             // package of bytes and not the result itself. `_take_over` is its counterpart on this
             // side; one must not be used without the other.
             py::object task = M.g("partial")(M.g("__in_worker_process"), func);
             py::object take_over = vk::modattr("vek.core.sarnow", "_take_over");
             // The results are read while the pool is still open, in the order of `args`. An
             // exception raised by a task surfaces in this loop.
             for (auto data : ex.attr("map")(task, args)) results.append(take_over(data));
           });
    } catch (py::error_already_set&) {
      sigint(M.g("cus_sigint_handler"));
      throw;
    }
    sigint(M.g("cus_sigint_handler"));
    return results;
  }, py::arg("func"), py::arg("args"), py::arg("parallel"));

  // ================================================================ results
  m.def("__get_png_bytes", [M](py::object index) {
    py::object buf = M.g("BytesIO")();
    M.plt().attr("figure")(index).attr("savefig")(buf, "format"_a = "PNG");
    return buf.attr("getvalue")();
  }, py::arg("index"));

  m.def("__get_png_titles", [M](py::object index) {
    // One title per axes, joined by commas. An axes without a title adds an empty piece, so a
    // figure with the titles 'A' and none gives 'A,'.
    py::list titles;
    for (auto ax : M.plt().attr("figure")(index).attr("get_axes")()) titles.append(ax.attr("get_title")());
    return py::str(",").attr("join")(titles);
  }, py::arg("index"));

  m.def("__get_comb_res", [M](py::object res, py::object graphics) -> py::object {
    py::list images, titles;
    py::object lock = M.g("__thread_lock__");
    // the figures of this call are captured, then closed, and the plotting lock given
    // back exactly once, also when rendering fails
    auto finish = [&]() {
      // Without a lock the figures are left open here; the next `__run_func` or `__worker` call
      // with graphics closes them before it draws.
      if (lock.is_none()) return;
      try {
        M.plt().attr("close")("all");
      } catch (py::error_already_set&) {
        lock.attr("release")();
        throw;
      }
      lock.attr("release")();
    };
    try {
      if (truth(graphics)) {
        // Both loops walk the same figure numbers, so images[k] and titles[k] belong to the same
        // figure. They must run before `finish`, which in a threaded run closes the figures.
        for (auto i : M.plt().attr("get_fignums")()) images.append(M.g("__get_png_bytes")(i));
        for (auto i : M.plt().attr("get_fignums")()) titles.append(M.g("__get_png_titles")(i));
      }
    } catch (py::error_already_set&) {
      // An ordinary error during the cleanup is dropped, so the caller sees the rendering error
      // that came first.
      try {
        finish();
      } catch (py::error_already_set& e) {
        if (!vk::is(e, PyExc_Exception)) throw;
      }
      throw;
    }
    finish();
    if (py::len(images) > 0 && truth(graphics)) return M.g("_DataImage")(res, images, titles);
    return res;
  }, py::arg("res"), py::arg("graphics"));

  m.def("__comb_into_df", [M](py::object res, py::object colnms, py::object msg) -> py::object {
    vk::check(PyList_Check(res.ptr()));
    py::object pd = M.g("pd");
    py::object np = M.g("np");
    py::list items(res);
    // The shape of a result is chosen by testing all elements against one type at a time: frames,
    // arrays, tuples, then lists of tuples. A mixture satisfies none of the tests and ends in the
    // refusal at the bottom.
    auto all_of = [&](py::handle cls) {
      for (auto e : items)
        if (!vk::isinstance(e, cls)) return false;
      return true;
    };
    // numpy's count of dimensions; a ragged value counts as none that fits
    auto ndim = [&](py::handle v) -> long long {
      try {
        return np.attr("ndim")(v).cast<long long>();
      } catch (py::error_already_set& e) {
        if (!vk::is(e, PyExc_Exception)) throw;
        return -1;
      }
    };
    auto records = [&](const py::list& tuples) -> py::object {
      if (py::len(tuples) > 0) {
        const py::ssize_t width = py::len(tuples[0]);
        // Each tuple has to be a flat row as wide as the first. (1, 2) next to (3, 4, 5) fails on
        // width, and ((1, 2), (3, 4)) fails because it has two dimensions.
        for (auto t : tuples) vk::check(ndim(t) == 1 && static_cast<py::ssize_t>(py::len(t)) == width, kShapeCheck);
      }
      return pd.attr("DataFrame").attr("from_records")(tuples, "columns"_a = colnms);
    };
    if (all_of(pd.attr("DataFrame"))) {
      if (py::len(items) > 0) {
        py::object width = items[0].attr("shape")[py::int_(1)];
        for (auto f : items) vk::check(py::object(f.attr("shape")[py::int_(1)]).equal(width), kShapeCheck);
      }
      // Frames keep their own column names; `colnms` is applied only in the other branches. When
      // an output shape was declared, `__get_func_ret` renames the pushed proxy afterwards.
      return pd.attr("concat")(items, "ignore_index"_a = true);
    }
    if (all_of(np.attr("ndarray"))) {
      // items[0] exists here: an empty list satisfies the frame test above and never gets this
      // far.
      vk::check(ndim(items[0]) == 2, kShapeCheck);
      py::object width = items[0].attr("shape")[py::int_(1)];
      for (auto a : items)
        vk::check(ndim(a) == 2 && py::object(a.attr("shape")[py::int_(1)]).equal(width), kShapeCheck);
      return pd.attr("DataFrame")(np.attr("vstack")(items), "columns"_a = colnms);
    }
    if (all_of(vk::builtin("tuple"))) return records(items);
    bool lists_of_tuples = all_of(vk::builtin("list"));
    // The inner lists are joined in order, so [[(1, 2)], [(3, 4), (5, 6)]] gives three rows, and
    // an empty inner list adds none. The first element that is not a tuple stops the search.
    py::list flat;
    if (lists_of_tuples) {
      for (auto l : items) {
        for (auto t : l) {
          if (!PyTuple_Check(t.ptr())) {
            lists_of_tuples = false;
            break;
          }
          flat.append(t);
        }
        if (!lists_of_tuples) break;
      }
    }
    if (lists_of_tuples) return records(flat);
    vk::raise(PyExc_ValueError, std::string(kRefusal) + S(msg));
  }, py::arg("res"), py::arg("colnms") = py::none(), py::arg("msg") = "");

  m.def("__get_func_ret", [M](py::object res, py::object func_call, py::object out_shape,
                              py::object graphics) -> py::object {
    // A plain run delivers one value. The other kinds deliver a collection: a list for rows and
    // indexes, and for groups a dictionary, or a list when a func_value was given.
    const bool plain = eq(func_call, "zeq$Eval") || eq(func_call, "zeq$TableEval");
    if (out_shape.is_none()) {
      if (!truth(M.g("__nopush__"))) {
        M.debug("serializing return to a DB table...");
        return M.g("__serialize_ret")(res, func_call, graphics);
      }
      const bool idx = eq(func_call, "zeq$IdxEval"), row = eq(func_call, "zeq$RowEval"),
                 grp = eq(func_call, "zeq$GrpEval");
      vk::check(plain || idx || row || grp);
      if (plain) return M.pulled(res);
      if (idx || row) {
        // With graphics on, elements may be results wrapped with their images, which cannot be
        // merged into one frame, so the list is returned as it stands.
        if (truth(graphics)) return res;
        py::list out;
        for (auto e : res) out.append(M.pulled(e));
        if (idx) return out;
        return M.g("__comb_into_df")(out);
      }
      vk::check(PyDict_Check(res.ptr()));
      py::dict out;
      for (auto item : py::dict(res)) out[item.first] = M.pulled(item.second);
      return out;
    }
    py::object ocols = out_shape["colnames"];
    py::object pd = M.g("pd");
    py::object frame;
    if (plain) {
      const py::ssize_t ncol = py::len(ocols);
      auto all_tuples = [&]() {
        if (!PyList_Check(res.ptr())) return false;
        for (auto e : res)
          if (!PyTuple_Check(e.ptr())) return false;
        return true;
      };
      // A frame is accepted only with the declared number of columns. One with another count
      // matches no later case either and ends in the refusal. Its labels are not compared here, as
      // the rename after the push takes care of them.
      if (vk::isinstance(res, pd.attr("DataFrame")) &&
          py::object(res.attr("shape")[py::int_(1)]).equal(py::int_(ncol))) {
        frame = res;
      } else if (vk::isinstance(res, M.g("np").attr("ndarray"))) {
        frame = pd.attr("DataFrame")(res, "columns"_a = ocols);
      } else if (PyTuple_Check(res.ptr()) || all_tuples()) {
        frame = pd.attr("DataFrame")(M.g("np").attr("array")(res), "columns"_a = ocols);
      } else {
        vk::raise(PyExc_ValueError, std::string(kRefusal) + kFuncValueSuffix);
      }
    } else {
      frame = M.g("__comb_into_df")(res, ocols, kFuncValueSuffix);
    }
    M.debug(py::str("push df to DB: ") + py::str(frame));
    // The declared types are passed along instead of being derived from the data, so the table has
    // the same column types whatever values this run produced.
    py::object proxy = M.mth().attr("push")(frame, "dbtypes"_a = out_shape["coltypes"]);
    if (!py::list(proxy.attr("columns")).equal(ocols)) proxy.attr("rename")(ocols);
    return proxy;
  }, py::arg("res"), py::arg("func_call"), py::arg("out_shape"), py::arg("graphics"));

  // ================================================================ push into chunk tables
  m.def("__gen_key", [](py::object key) -> py::object {
    if (is_str(key)) return key;
    return py::str(key);
  }, py::arg("key"));

  m.def("__check_tmp_ref", [M](py::object obj) {
    // The result is about to be pickled into a table and may be read long after this run, when a
    // temporary object it refers to could be gone.
    if (truth(M.ut().attr("_isqen")(obj)) && truth(obj.attr("_sarnow")))
      vk::raise(PyExc_ValueError,
                "The return value of the function must not contain VEK object referencing a temporary "
                "object in the database.");
  }, py::arg("obj"));

  m.def("__listWrite", [M](py::object name, py::object o, py::object tabName, py::object chunk) {
    py::bytes data = vk::modattr("pickle", "dumps")(o);
    const long long size = chunk.cast<long long>();
    if (size < 1) vk::raise(PyExc_ValueError, "chunk must be a positive number of bytes");
    char* buf = nullptr;
    py::ssize_t total = 0;
    PYBIND11_BYTES_AS_STRING_AND_SIZE(data.ptr(), &buf, &total);
    // The pickle is cut into slices and each goes into its own row. 5000 bytes at the default size
    // of 2000 make three rows of 2000, 2000 and 1000 bytes. The row carries the total length and
    // its slice number, counted from 0.
    const auto n = vk::runner::slice_count(static_cast<std::size_t>(total), static_cast<std::size_t>(size));
    M.debug("object with name (" + S(name) + ") chunked into " + std::to_string(n) + " bytes.");
    // a name reaches the statement only as a literal whose quotes are doubled
    const std::string literal = name.is_none() ? std::string() : S(M.ut().attr("_sQuote")(name));
    const std::string table = S(tabName);
    py::object cur = M.mth().attr("cursor")();
    try {
      for (std::size_t count = 0; count < n; ++count) {
        M.debug("Now inserting chunk-" + std::to_string(count));
        const std::size_t at = count * static_cast<std::size_t>(size);
        const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(size), total - at);
        const std::string stmt =
            vk::runner::chunk_row_insert(table, literal, static_cast<std::size_t>(total), count, buf + at, len);
        M.debug("insertion qry formatted as: " + stmt);
        cur.attr("execute")(stmt);
      }
      // One commit after the last slice, so an object is committed with all its rows. An error on
      // the way leaves through the catch without a commit.
      M.mth().attr("commit")();
    } catch (py::error_already_set&) {
      cur.attr("close")();
      throw;
    }
    cur.attr("close")();
  }, py::arg("name"), py::arg("o"), py::arg("tabName"), py::arg("chunk") = 2000);

  m.def("__objTable", [M](py::object sqlTable, py::object graphics, py::object sarnow) {
    // Exactly one table reference is required. The source names the table by its position in that
    // list, which is 0 for a single entry.
    vk::check(!sarnow.is_none() && py::len(sarnow) == 1);
    py::list source = vk::L1(py::make_tuple(vk::L1(py::int_(py::len(sarnow) - 1)), "table"));
    return M.g("Object").attr("_create")("sqlTable"_a = source, "graphics"_a = graphics, "sarnow"_a = sarnow);
  }, py::arg("sqlTable"), py::arg("graphics") = true, py::arg("sarnow") = py::none());

  m.def("__lstTable", [M](py::object otype, py::object sqlTable, py::object is_pos, py::object is_num,
                          py::object graphics, py::object sarnow) {
    vk::check(!sarnow.is_none() && py::len(sarnow) == 1);
    py::list source = vk::L1(py::make_tuple(vk::L1(py::int_(py::len(sarnow) - 1)), "table"));
    return M.g("Vanmor").attr("_create")(otype, source, "is_pos"_a = is_pos, "is_num"_a = is_num,
                                         "graphics"_a = graphics, "sarnow"_a = sarnow);
  }, py::arg("otype"), py::arg("sqlTable"), py::arg("is_pos") = false, py::arg("is_num") = false,
     py::arg("graphics") = true, py::arg("sarnow") = py::none());

  m.def("__serialize_ret", [M](py::object x, py::object func_call, py::object graphics) {
    py::object cur = M.mth().attr("cursor")();
    py::object table = M.ut().attr("_temp_name")(M.ut().attr("_get_obj_num")());
    try {
      cur.attr("execute")(vk::runner::chunk_table_ddl(S(table)));
      M.mth().attr("commit")();
    } catch (py::error_already_set&) {
      cur.attr("close")();
      throw;
    }
    cur.attr("close")();
    M.debug(py::str("Created table ") + py::str(table) + py::str(" with success."));
    // Made before anything is written, so the table already has its reference if a check or a
    // write below fails. The same reference is then passed to the returned object, which needs the
    // table for as long as its content can be read.
    py::object ref = M.g("_Sarnow")(table, "table", "purge");
    if (eq(func_call, "zeq$Eval") || eq(func_call, "zeq$TableEval")) {
      M.debug("Begin writing serialized object to table...");
      M.g("__check_tmp_ref")(x);
      M.g("__listWrite")(py::none(), x, table);
      return M.g("__objTable")(table, "graphics"_a = graphics, "sarnow"_a = vk::L1(ref));
    }
    const bool grp = eq(func_call, "zeq$GrpEval");
    py::list names = grp ? py::list(x.attr("keys")()) : py::list(vk::builtin("range")(py::len(x)));
    const char* otype = grp ? "dict" : "list";
    M.debug(py::str("Name list of ") + py::str(otype) + py::str(" elements: ") + py::str(names));
    M.debug("Begin writing serialized list elements to table...");
    for (auto k : names) {
      // The text form is what gets stored, but the element is fetched with the original key: index
      // 0 is written under '0', while x['0'] would fail on a list.
      py::object key = M.g("__gen_key")(k);
      M.debug(py::str("Now writing element-") + py::str(key));
      py::object v = x[k];
      M.g("__check_tmp_ref")(v);
      M.g("__listWrite")(key, v, table);
    }
    return M.g("__lstTable")("otype"_a = otype, "sqlTable"_a = table, "is_num"_a = !grp, "graphics"_a = graphics,
                             "sarnow"_a = vk::L1(ref));
  }, py::arg("x"), py::arg("func_call"), py::arg("graphics"));

  // ================================================================ the driver
  m.def("__eval", [M](py::object func_call, py::object x, py::object func, py::object func_owner,
                      py::object groupby, py::object rows, py::object times, py::object parallel,
                      py::object func_param, py::object orderby, py::object graphics) {
    // 1: validation
    py::tuple v = M.g("__validate_input")(x, func, func_owner, func_param, parallel, graphics);
    func = v[0];
    py::object func_name = v[1];
    func_param = v[2];
    py::object func_value = v[3];
    py::object out_shape = v[4];
    py::object special_args = v[5];
    graphics = v[6];
    py::object threaded = v[7];

    // 2: plots go to an off-screen backend for the length of the call
    py::object mpl = M.g("matplotlib");
    // The backend is a setting of the whole process, so the previous one is remembered here and
    // restored by `undo` on success and on failure.
    py::object mpl_backend = mpl.attr("get_backend")();
    mpl.attr("use")("Agg");

    py::list script_refs;  // the temporary script lives as long as this list holds it
    py::object res;
    bool have_res = false;
    bool parallel_on = false;
    // Puts back what the call changed outside itself: the parallel flag, if it is still set by
    // this call, then the plotting backend and the lock. Any new process-wide change made by this
    // function belongs here too.
    auto undo = [&]() {
      if (parallel_on) M.g("__set_embedparallel_flag")(false);
      mpl.attr("use")(mpl_backend);
      M.m.attr("__thread_lock__") = py::none();
    };
    try {
      // 3: the function object
      py::object callFunc;
      if (truth(func_name)) {
        callFunc = M.g("load")("name"_a = func_name, "owner"_a = func_owner);
      } else if (truth(M.g("isfunction")(func))) {
        // An ordinary Python function is used directly. Anything else that is not a script name,
        // source text included, takes the detour below through a temporary script.
        callFunc = func;
      } else {
        func_name = M.ut().attr("_temp_name")(M.ut().attr("_get_obj_num")());
        py::object text = M.g("_deparseFun")(func);
        M.g("__createQENScript")(func_name, text);
        // referenced at once: a script whose load fails is dropped with the reference
        script_refs.append(M.g("_Sarnow")(func_name, "zeqScript", " "));
        callFunc = M.g("load")("name"_a = func_name);
      }
      // 4
      M.m.attr("__thread_lock__") = py::none();
      // 5
      if (eq(func_call, "zeq$Eval")) {
        res = M.g("__run_func")(callFunc, func_param, graphics);
        have_res = true;
      } else if (eq(func_call, "zeq$TableEval")) {
        py::object input_data = M.g("__process_func_input")(x, special_args);
        res = M.g("__run_func")(callFunc, func_param, graphics, input_data);
        have_res = true;
      } else if (eq(func_call, "zeq$RowEval") || eq(func_call, "zeq$IdxEval") || eq(func_call, "zeq$GrpEval")) {
        // 6 - 9
        M.g("__set_embedparallel_flag")(true);
        parallel_on = true;
        parallel = M.g("_get_default_parallel")(parallel);
        M.g("logger").attr("debug")("Parallelism using %s", truth(threaded) ? "threading" : "multiprocessing");
        if (truth(threaded)) {
          // Only threads share the pyplot state and need to take turns; worker processes have a
          // state each and run without the lock. It must be in place before the first task starts,
          // since each worker looks it up on entry.
          if (truth(graphics)) M.m.attr("__thread_lock__") = M.g("threading").attr("Lock")();
          M.g("__temp_acquire")(parallel);
        }
        // 10: the task function; a user keyword may not take a parameter of the worker
        py::dict kw;
        kw["func"] = callFunc;
        kw["graphics"] = graphics;
        kw["special_args"] = special_args;
        if (truth(times)) kw["times"] = true;
        for (auto item : py::dict(func_param)) {
          // A user argument named `func`, `graphics` or `special_args` would silently replace the
          // value bound for the worker, so it is refused with a TypeError.
          if (kw.contains(item.first))
            vk::raise(PyExc_TypeError, "functools.partial() got multiple values for keyword argument '" +
                                           S(item.first) + "'");
          // These two are refused even though `dat` is not bound here and `times` is bound only in
          // index runs. Otherwise a user argument called `times` would switch a row or group run
          // into index mode.
          if (eq(item.first, "dat") || eq(item.first, "times"))
            vk::raise(PyExc_TypeError, "__worker() got multiple values for argument '" + S(item.first) + "'");
          kw[item.first] = item.second;
        }
        py::object task = M.g("partial")(M.g("__worker"), **kw);
        if (truth(times)) {
          // Indexes start at 1: times = 3 gives the tasks 1, 2 and 3, each passed to the user
          // function as its first argument.
          py::object tasks = py::list(vk::builtin("range")(1, vk::to_int(times) + py::int_(1)));
          res = M.g("__run_parallel")(task, tasks, parallel, threaded);
        } else if (truth(rows)) {
          res = M.g("__run_parallel")(task, M.g("__row_chunking")(x, rows), parallel, threaded);
        } else {
          py::tuple kg = M.g("__get_grouping")(x, groupby, orderby);
          py::object keys = kg[0], groups = kg[1];
          py::list weights;
          // Row counts per group, handed to the thread pool along with the groups. The process
          // pool does not receive them.
          for (auto gp : groups) weights.append(py::int_(py::len(gp)));
          // The groups must cover the input exactly, so their sizes have to add up to its row
          // count. The comparison is made only when assertions are on.
          if (vk::asserts_enabled())
            vk::check(vk::builtin("sum")(weights).equal(py::int_(py::len(x))));
          py::object result = M.g("__run_parallel")(task, groups, parallel, threaded, weights);
          // Without a declared shape the results are filed under their group names. With one they
          // stay a list, because `__comb_into_df` accepts nothing else.
          if (func_value.is_none()) {
            py::dict d;
            py::list rl(result), kl(keys);
            for (size_t i = 0; i < std::min(py::len(kl), py::len(rl)); ++i) d[kl[i]] = rl[i];
            res = d;
          } else {
            res = result;
          }
        }
        have_res = true;
        // 11
        M.g("__set_embedparallel_flag")(false);
        parallel_on = false;
      }
    } catch (py::error_already_set&) {
      // An ordinary error from the restoring steps is dropped in favour of the one that ended the
      // run.
      try {
        undo();
      } catch (py::error_already_set& e) {
        if (!vk::is(e, PyExc_Exception)) throw;
      }
      throw;
    }
    // 12, 13
    undo();
    // A `func_call` that is none of the five known kinds passes every branch above and ends here.
    // The process state has already been restored by then.
    if (!have_res)
      vk::raise(PyExc_UnboundLocalError, "local variable 'res' referenced before assignment");
    // 14
    return M.g("__get_func_ret")(res, func_call, out_shape, graphics);
  }, py::arg("func_call"), py::arg("x"), py::arg("func"), py::arg("func_owner"), py::arg("groupby") = py::none(),
     py::arg("rows") = py::none(), py::arg("times") = py::none(), py::arg("parallel") = py::none(),
     py::arg("func_param") = py::none(), py::arg("orderby") = py::none(), py::arg("graphics") = false);

  vk::python_signatures(m);
}
