// Server runs of user functions in the database's embedded Python engine.
//
// `__eval` turns one embedded-execution call into one query over a table function of the
// engine: the input data as a cursor over a temporary view, the keyword arguments as a
// cursor of literals (long texts and bytes through pushed one-row tables) or over a
// parameter table of pickled chunks, the output shape as a one-row select literal, the
// function as a temporary or stored script, and for grouped and indexed runs a generated
// package and pipelined function. With an output shape the run gives a frame proxy over
// that query; otherwise the query fills a result table and the run gives a stored result.
//
// Temporary objects appear in the query text only as placeholders ("%s"."%s", or %s.%s
// inside the script literal), filled by %-formatting from the run's references. Every
// other "%" that reaches such a text is written doubled, so that names and values arrive
// at the server exactly as given.
//
// Functions reach each other and the module's globals through the module dictionary at
// every call: tests and other modules may replace them.
#include <cmath>
#include <string>
#include <vector>

#include "pure/embedsql.hpp"
#include "vek.hpp"

namespace py = pybind11;
namespace e = vk::embed;
using vk::truth;

namespace {

std::string S(py::handle o) { return py::str(o).cast<std::string>(); }
py::str P(const std::string& s) { return py::str(s); }

e::Texts texts(py::handle seq) {
  e::Texts out;
  for (auto item : seq) out.push_back(S(item));
  return out;
}

struct Mod : vk::Mod {
  py::object temp_name() const { return ut().attr("_temp_name")(ut().attr("_get_obj_num")()); }
  py::str squote(py::handle text) const { return py::str(ut().attr("_sQuote")(text)); }

  // Drops an object that no reference holds yet (a failed run must leave nothing behind);
  // the error being handled matters more than a failure of the drop.
  void drop_unreferenced(py::handle name, const char* kind) const {
    try {
      vk::drop_object(mth(), ut().attr("_session")(), name, py::str(kind), ut().attr("_schema")());
    } catch (py::error_already_set& err) {
      if (!vk::is(err, PyExc_Exception)) throw;
    }
  }

  // A reference for an object that exists already; when the reference cannot be made the
  // object is dropped before the error goes on.
  py::object reference(py::handle name, const char* kind, const char* param) const {
    try {
      return g("_Sarnow")(name, kind, param);
    } catch (py::error_already_set&) {
      drop_unreferenced(name, kind);
      throw;
    }
  }
};

// Lets go of the references of a list front first, so that objects go in the order in
// which they were made (a generated function before its package).
void release_in_order(py::list& refs) {
  while (py::len(refs) > 0) refs.attr("pop")(0);
}

bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }

// The position in `values` of the first entry equal to `v`, or -1.
py::ssize_t position(const py::list& values, py::handle v) {
  for (py::ssize_t i = 0; i < py::len(values); ++i)
    if (py::object(values[i]).equal(v)) return i;
  return -1;
}

// The names in `desc_name` of those select expressions of `sub` that `x` has too.
py::list subset_names(py::handle x, py::handle sub, const py::list& desc_name) {
  py::list xs(x.attr("_sqlValue"));
  py::list out;
  for (auto v : sub.attr("_sqlValue")) {
    const py::ssize_t at = position(xs, v);
    if (at >= 0) out.append(desc_name[at]);
  }
  return out;
}

py::str join(const char* sep, py::handle items) { return py::str(sep).attr("join")(items); }

// One embedded-execution run: the call as it was made, the request built from it, and the
// references of the temporary objects that the run's query names.
struct Run {
  py::object func_call, x, func, func_owner, func_value, index, rows, times, parallel, func_param, orderby,
      graphics;
  // the request
  py::object func_name = py::none(), Vnames = py::none(), Vclass = py::none();
  std::string hint, sqlInpCur, sqlParCur = "NULL", sqlOutQry;
  py::list desc_name = py::list();
  // the references, and the positions of those that the query names
  py::list refIdx = py::list(), sarnow = py::list();
  py::object x_temp = py::none();

  // Lets go of every reference the run holds: a failed run leaves nothing behind.
  void release() {
    release_in_order(sarnow);
    x_temp = py::none();
  }
};

// ---------------------------------------------------------------- the request
// The function, the input data and the output shape, checked before anything is made.
void check_request(const Mod& M, Run& r) {
  py::object &func = r.func, &func_name = r.func_name, &x = r.x, &func_value = r.func_value;
  // ---- the function: a stored script's name, or a function or its code text
  if (is_str(func)) {
    const std::string f = S(func);
    if (f.find(' ') == std::string::npos && f.find("=lambda:") == std::string::npos) {
      func_name = func;
      func = py::none();
    }
  }
  if (func_name.is_none() && truth(r.func_owner))
    vk::raise(PyExc_ValueError, S(vk::pct("%s cannot be specified", "func_owner")));
  if (!truth(func) && !truth(func_name)) vk::raise(PyExc_ValueError, "func cannot be empty");

  py::object frame_cls = M.g("DataFrame");
  if (!x.is_none() && !vk::isinstance(x, frame_cls))
    vk::raise(PyExc_TypeError, "input data must be vek.DataFrame object");

  // ---- the output shape
  if (!func_value.is_none()) {
    if (vk::isinstance(func_value, frame_cls)) {
      r.Vnames = func_value.attr("columns");
      r.Vclass = func_value.attr("_desc")[py::str("type")];
    } else if (truth(M.ut().attr("_isinstance")(func_value, "pandas.core.frame", "DataFrame"))) {
      r.Vnames = py::list(func_value.attr("columns"));
      // the types that push chooses for the data; its one-row table goes with the proxy
      py::object sample = M.mth().attr("push")(func_value.attr("head")(1));
      r.Vclass = sample.attr("_desc")[py::str("type")];
    } else {
      vk::raise(PyExc_TypeError, S(vk::pct("%s must be DataFrame", "func_value")));
    }
  }
  r.hint = S(M.g("__qryHint")(r.parallel));
}

// The input view and its cursor, the cursor of the keyword arguments and the output-shape
// query.
void request_cursors(const Mod& M, Run& r) {
  py::object &x = r.x, &times = r.times, &func_param = r.func_param, &x_temp = r.x_temp;
  py::list &sarnow = r.sarnow, &refIdx = r.refIdx, &desc_name = r.desc_name;
  const std::string& hint = r.hint;
  // ---- the input view and cursor
  if (!x.is_none()) {
    x_temp = x.attr("create_view")();
    for (auto ref : x_temp.attr("_sarnow")) sarnow.append(ref);
  }
  if (truth(times)) {
    r.sqlInpCur = e::index_input_cursor(hint, S(vk::pct("%d", times)));
  } else if (!x.is_none()) {
    desc_name = py::list(x_temp.attr("columns"));
    py::object pasted = M.g("__paste")(x_temp.attr("_sqlValue"), M.ut().attr("_dQuote")(desc_name));
    r.sqlInpCur = e::input_cursor(hint, e::escape_percent(S(pasted)));
    refIdx.append(vk::len(sarnow) - 1);
  }

  // ---- the keyword arguments
  if (truth(func_param)) {
    bool scalar = true;
    py::tuple plain = py::make_tuple(vk::builtin("str"), vk::builtin("int"), vk::builtin("float"),
                                     vk::builtin("bool"), vk::builtin("bytes"));
    for (auto v : func_param.attr("values")()) scalar = scalar && vk::isinstance(v, plain);
    if (scalar) {
      r.sqlParCur = S(M.g("__parCursor")(func_param, sarnow, refIdx));
    } else {
      py::object lob_par = M.g("__push_param")(func_param);
      py::list refs(lob_par.attr("_sarnow"));
      vk::check(py::len(refs) == 1);
      sarnow.append(refs[0]);
      refIdx.append(vk::len(sarnow) - 1);
      r.sqlParCur = e::param_table_cursor();
    }
  }
  r.sqlOutQry = r.func_value.is_none() ? "NULL" : S(M.g("__outQry")(r.Vnames, r.Vclass));
}

// ---------------------------------------------------------------- the query and results
// The result table that the query fills, and the stored result over it.
py::object result_table(const Mod& M, Run& r, const std::string& sqlTable) {
  py::object &func_call = r.func_call, &graphics = r.graphics;
  py::list &sarnow = r.sarnow;
  py::object tabName = M.temp_name();
  const bool row_run = S(func_call) == "zeq$RowEval_in";
  py::list dbobjs;
  for (auto t : r.refIdx) {
    py::object ref = sarnow[t];
    dbobjs.append(ref.attr("_sqlschema"));
    dbobjs.append(ref.attr("_sqlname"));
  }
  // every "%" that is no placeholder is doubled: the fill runs even without placeholders
  py::str lstQry = py::str(P(e::result_select(row_run, sqlTable)).attr("__mod__")(py::tuple(dbobjs)));
  py::object cur = M.mth().attr("cursor")();
  cur.attr("execute")(e::create_table_as(S(tabName), S(lstQry)));
  py::object table_ref = M.reference(tabName, "table", "purge");
  r.release();
  M.mth().attr("commit")();
  cur.attr("close")();

  const std::string call = func_call.is_none() ? "" : S(func_call);
  if (call == "zeq$Eval_in" || call == "zeq$TableEval_in")
    return M.g("__objTable")(tabName, py::arg("graphics") = graphics,
                             py::arg("sarnow") = vk::L1(table_ref));
  const bool list = call == "zeqCompute" || call == "zeq$RowEval_in";
  return M.g("__lstTable")(list ? "list" : "dict", tabName, py::arg("is_pos") = false,
                           py::arg("is_num") = call == "zeqCompute", py::arg("graphics") = graphics,
                           py::arg("sarnow") = vk::L1(table_ref));
}

// The query over the engine's table function: grouping, rows per call, the script and, for
// grouped and indexed runs, the generated function; with an output shape a frame proxy over
// it, otherwise the result table it fills.
py::object run_query(const Mod& M, Run& r) {
  py::object &x = r.x, &index = r.index, &orderby = r.orderby, &times = r.times, &rows = r.rows;
  py::object &func = r.func, &func_name = r.func_name, &func_owner = r.func_owner, &func_call = r.func_call;
  py::list &sarnow = r.sarnow, &refIdx = r.refIdx, &desc_name = r.desc_name;
  // ---- grouping, ordering and rows per call
  std::string grpName, sqlGrpCol, orderName, sqlRowNum;
  if (!index.is_none()) {
    py::list gcols = subset_names(x, index, desc_name);
    grpName = S(join(", ", M.ut().attr("_dQuote")(gcols)));
    sqlGrpCol = e::escape_percent(S(M.squote(join(", ", gcols)))) + ", ";
    if (!orderby.is_none())
      orderName = S(join(", ", M.ut().attr("_dQuote")(subset_names(x, orderby, desc_name))));
  }
  if (truth(times)) {
    grpName = "\"id\"";
    sqlGrpCol = "'ID',";
  }
  if (!rows.is_none()) sqlRowNum = S(vk::pct("%s,", rows));

  // ---- the script
  std::string scrName;
  if (func_name.is_none()) {
    py::object name = M.temp_name();
    py::object fun = vk::modattr("vek.script.script", "_deparseFun")(func);
    M.g("__createQENScript")(name, fun);
    sarnow.append(M.reference(name, "zeqScript", " "));
    scrName = "%s.%s";
    refIdx.append(vk::len(sarnow) - 1);
  } else {
    scrName = func_owner.is_none() ? S(func_name) : S(func_owner) + "." + S(func_name);
    scrName = e::escape_percent(scrName);
  }

  // ---- the generated function of grouped and indexed runs
  std::string funName;
  if (!index.is_none() || truth(times)) {
    py::object fun = M.temp_name();
    py::object pkg = M.temp_name();
    if (!index.is_none())
      M.g("__createGrpEval")(fun, pkg, grpName, x.attr("_get_desc")(), orderName);
    else
      M.g("__createGrpEvalforIdx")(fun, pkg, grpName);
    py::object fun_ref = M.reference(fun, "function", " ");
    py::object pkg_ref;
    try {
      pkg_ref = M.g("_Sarnow")(pkg, "package", " ");
    } catch (py::error_already_set&) {
      fun_ref = py::none();  // the function goes first
      M.drop_unreferenced(pkg, "package");
      throw;
    }
    sarnow.append(fun_ref);
    sarnow.append(pkg_ref);
    funName = "\"%s\".\"%s\"";
    refIdx.insert(0, vk::len(sarnow) - 2);
  } else {
    funName = S(func_call);
  }

  const std::string scr_literal = S(M.squote(P(scrName)));
  const std::string sqlTable =
      e::table_query(funName, r.sqlInpCur, r.sqlParCur, r.sqlOutQry, sqlGrpCol, sqlRowNum, scr_literal);

  if (!r.func_value.is_none())
    return M.g("_optTable")(sqlTable, py::arg("sarnow") = sarnow, py::arg("refIdx") = refIdx);
  return result_table(M, r, sqlTable);
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Server runs of user functions in the database's embedded Python engine.";
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("mth") = vk::mod("vek.core.methods");
  m.attr("_Sarnow") = vk::modattr("vek.core.sarnow", "_Sarnow");
  m.attr("DataFrame") = vk::modattr("vek.core.frame", "DataFrame");
  m.attr("Vanmor") = vk::modattr("vek.embed.vanmor", "Vanmor");

  // the dummy value that declares an output column of each server type
  py::dict types;
  types["BOOLEAN"] = "1";
  types["NUMBER"] = "1";
  types["BINARY_DOUBLE"] = "1D";
  types["CHAR"] = "cast(''a'' as varchar2(4000))";
  types["VARCHAR2"] = "cast(''a'' as varchar2(4000))";
  types["CLOB"] = "to_clob(''a'')";
  types["BLOB"] = "to_blob(''0123'')";
  types["RAW"] = "cast(''01'' as raw(2000))";
  types["DATE"] = "cast(null as date)";
  types["TIMESTAMP"] = "cast(null as timestamp)";
  m.attr("qry_type_dict") = types;

  const Mod M{{m}};

  // ================================================================ select lists
  m.def("__paste", [](py::object x, py::object y) { return e::paste(texts(x), texts(y)); },
        py::arg("x"), py::arg("y"));
  m.def("__pasteCursor", [](py::object x, py::object y) { return e::paste_cursor(texts(x), texts(y)); },
        py::arg("x"), py::arg("y"));

  // ================================================================ chunk rows
  m.def("__listWrite", [M](py::object pos, py::object name, py::object o, py::object tabName,
                           py::object chunk) {
    py::bytes data = vk::mod("pickle").attr("dumps")(o);
    const long long size = chunk.cast<long long>();
    if (size < 1) vk::raise(PyExc_ValueError, "chunk must be a positive number of bytes");
    char* buf = nullptr;
    py::ssize_t total = 0;
    PyBytes_AsStringAndSize(data.ptr(), &buf, &total);
    const std::string table = S(tabName);
    const std::string at = S(vk::pct("%d", pos));
    const std::string literal = S(M.squote(name));
    py::object cur = M.mth().attr("cursor")();
    std::size_t k = 0;
    for (py::ssize_t off = 0; off < total; off += size, ++k) {
      const std::size_t n = static_cast<std::size_t>(std::min<long long>(size, total - off));
      cur.attr("execute")(e::chunk_insert(table, at, literal, static_cast<std::size_t>(total), k,
                                          buf + off, n));
      M.mth().attr("commit")();
    }
    cur.attr("close")();
  }, py::arg("pos"), py::arg("name"), py::arg("o"), py::arg("tabName"), py::arg("chunk") = 2000);

  m.def("__listWriteObj", [M](py::object pos, py::object name, py::object x, py::object tabName) {
    py::object q = M.ut().attr("_genQry")(x.attr("_dataQry"), x.attr("_sarnow"));
    py::object a = M.temp_name();
    py::object b = M.temp_name();
    py::object cur = M.mth().attr("cursor")();
    cur.attr("execute")(e::copy_object(S(tabName), S(vk::pct("%d", pos)), S(M.squote(name)), S(a),
                                       S(b), S(q)));
    M.mth().attr("commit")();
    cur.attr("close")();
  }, py::arg("pos"), py::arg("name"), py::arg("x"), py::arg("tabName"));

  m.def("__listWriteLst", [M](py::object pos, py::object name, py::object x, py::object tabName) {
    py::object q = M.ut().attr("_genQry")(x.attr("_dataQry"), x.attr("_sarnow"));
    py::object cur = M.mth().attr("cursor")();
    cur.attr("execute")(e::copy_list(S(tabName), S(vk::pct("%d", pos)), S(M.squote(name)), S(q)));
    M.mth().attr("commit")();
    cur.attr("close")();
  }, py::arg("pos"), py::arg("name"), py::arg("x"), py::arg("tabName"));

  // The parameter table: every keyword argument as chunk rows under its position and name.
  m.def("__push_param", [M](py::object x, py::kwargs) {
    py::object table = M.temp_name();
    py::object cur = M.mth().attr("cursor")();
    cur.attr("execute")(e::param_table_ddl(S(table)));
    M.mth().attr("commit")();
    cur.attr("close")();
    // referenced at once: a failure while the arguments are written drops the table
    py::object ref = M.reference(table, "table", "purge");

    py::object object_cls = vk::import_from("vek.embed.object", "Object");
    py::object vector_cls = vk::import_from("vek.core.vector", "_Vector");
    py::object list_cls = M.g("Vanmor");
    long pos = 1;
    for (auto key : x.attr("keys")()) {
      py::object value = x[key];
      if (vk::isinstance(value, list_cls)) {
        M.g("__listWriteLst")(pos, key, value, table);
      } else if (vk::isinstance(value, object_cls)) {
        M.g("__listWriteObj")(pos, key, value, table);
      } else {
        if (vk::isinstance(value, vector_cls)) value = value.attr("pull")();
        M.g("__listWrite")(pos, key, value, table);
      }
      ++pos;
    }
    return M.g("__lstTable")(py::arg("otype") = "", py::arg("sqlTable") = table,
                             py::arg("is_pos") = true, py::arg("sarnow") = vk::L1(ref));
  }, py::arg("x"));

  // ================================================================ result tables
  m.def("__objTable", [](py::object sqlTable, py::object graphics, py::object sarnow) {
    const py::ssize_t n = py::len(sarnow);
    vk::check(n == 1);
    py::list chain = vk::L1(py::make_tuple(vk::L1(py::int_(n - 1)), "table"));
    return vk::import_from("vek.embed.object", "Object")
        .attr("_create")(py::arg("sqlTable") = chain, py::arg("graphics") = graphics,
                         py::arg("sarnow") = sarnow);
  }, py::arg("sqlTable"), py::arg("graphics") = false, py::arg("sarnow") = py::none());

  m.def("__lstTable", [M](py::object otype, py::object sqlTable, py::object is_pos, py::object is_num,
                          py::object graphics, py::object sarnow) {
    const py::ssize_t n = py::len(sarnow);
    vk::check(n == 1);
    py::list chain = vk::L1(py::make_tuple(vk::L1(py::int_(n - 1)), "table"));
    return M.g("Vanmor").attr("_create")(otype, chain, py::arg("is_pos") = is_pos,
                                         py::arg("is_num") = is_num, py::arg("graphics") = graphics,
                                         py::arg("sarnow") = sarnow);
  }, py::arg("otype"), py::arg("sqlTable"), py::arg("is_pos") = false, py::arg("is_num") = false,
     py::arg("graphics") = false, py::arg("sarnow") = py::none());

  // ================================================================ scripts, packages
  m.def("__createQENScript", [M](py::object scrName, py::object sqlFun) {
    M.mth().attr("__checkRole")("ZEQADMIN", py::arg("is_embed") = true);
    const std::string block = e::script_block(S(M.squote(scrName)), S(M.squote(sqlFun)));
    py::object cur = M.mth().attr("cursor")();
    cur.attr("execute")(block);
    cur.attr("close")();
  }, py::arg("scrName"), py::arg("sqlFun"));

  m.def("__parseType", [](py::object type_list) {
    py::list out;
    for (auto t : type_list) {
      if (py::reinterpret_borrow<py::object>(t).equal(py::str("BOOLEAN"))) out.append(py::str("NUMBER"));
      else out.append(t);
    }
    return out;
  }, py::arg("type_list"));

  // The package statement, then the function statement on the same cursor; a package whose
  // function cannot be made is dropped again.
  auto create_pair = [M](py::object funName, py::object pkgName, const std::string& pkg_stmt,
                         const std::string& fun_stmt) {
    py::object cur = M.mth().attr("cursor")();
    cur.attr("execute")(pkg_stmt);
    try {
      cur.attr("execute")(fun_stmt);
    } catch (py::error_already_set&) {
      M.drop_unreferenced(funName, "function");
      M.drop_unreferenced(pkgName, "package");
      throw;
    }
    M.mth().attr("commit")();
    cur.attr("close")();
  };

  m.def("__createGrpEval", [M, create_pair](py::object funName, py::object pkgName, py::object sqlGrpCol,
                                            py::object desc, py::object sqlOrderCol) {
    py::list names(desc[py::str("name")]);
    py::list types(desc[py::str("type")]);
    py::list sizes(desc[py::str("display_size")]);
    py::list parsed = M.g("__parseType")(types);
    std::string fields;
    for (py::ssize_t i = 0; i < py::len(names); ++i) {
      const std::string type = S(types[i]);
      const std::string suffix =
          e::has_length(type) ? e::length_suffix(type, py::int_(sizes[i]).cast<long long>()) : "";
      if (i) fields += ", ";
      fields += e::record_field(S(names[i]), S(parsed[i]), suffix);
    }
    const std::string pkg = S(pkgName);
    create_pair(funName, pkgName, e::group_package(pkg, fields),
                e::group_function(S(funName), pkg, S(sqlGrpCol), S(sqlOrderCol)));
  }, py::arg("funName"), py::arg("pkgName"), py::arg("sqlGrpCol"), py::arg("desc"),
     py::arg("sqlOrderCol"));

  m.def("__createGrpEvalforIdx", [create_pair](py::object funName, py::object pkgName,
                                               py::object sqlGrpCol) {
    const std::string pkg = S(pkgName);
    create_pair(funName, pkgName, e::index_package(pkg, e::record_field("id", "NUMBER", "")),
                e::index_function(S(funName), pkg, S(sqlGrpCol)));
  }, py::arg("funName"), py::arg("pkgName"), py::arg("sqlGrpCol"));

  // ================================================================ cursors and shapes
  m.def("__qryHint", [](py::object parallel) -> std::string {
    if (parallel.is(py::bool_(true))) return e::parallel_hint(true, "");
    if (parallel.is_none()) return "";
    py::object n = vk::to_int(parallel);
    return e::parallel_hint(false, n >= py::int_(1) ? S(n) : "");
  }, py::arg("parallel"));

  m.def("__qryTyp", [M](py::object Vclass) {
    py::dict known = M.g("qry_type_dict");
    py::list out;
    for (auto t : Vclass) out.append(known[py::str(t)]);
    return out;
  }, py::arg("Vclass"));

  // The output shape as one select literal; percent signs of the names doubled.
  m.def("__outQry", [M](py::object Vnames, py::object Vclass) {
    py::object dummies = M.g("__qryTyp")(Vclass);
    py::object names = M.ut().attr("_dQuote")(py::list(Vnames));
    return e::escape_percent(e::output_shape(texts(dummies), texts(names)));
  }, py::arg("Vnames"), py::arg("Vclass"));

  // The parameter cursor of literal values: texts up to 4000 characters, integers, booleans
  // and floats inline; longer texts and bytes through pushed one-row tables.
  m.def("__parCursor", [M](py::object func_param, py::list sarnow, py::list _refIdx) {
    py::list values(func_param.attr("values")());
    py::list keys(func_param.attr("keys")());
    std::vector<std::string> items, names, from;
    for (py::ssize_t i = 0; i < py::len(values); ++i) {
      py::object v = values[i];
      if (is_str(v) && py::len(v) <= 4000) {
        items.push_back(e::escape_percent(S(M.squote(v))));
      } else if (PyLong_Check(v.ptr())) {
        items.push_back(S(vk::pct("%d", v)));
      } else if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        items.push_back(S(std::isfinite(d) ? py::object(vk::pct("%.17g", v)) : M.ut().attr("_float_literal")(v)));
      } else {
        py::object frame = vk::mod("pandas").attr("Series")(vk::L1(v)).attr("to_frame")();
        py::object pushed = is_str(v) ? M.mth().attr("push")(frame, py::arg("dbtypes") = vk::L1(py::str("CLOB")))
                                      : M.mth().attr("push")(frame);
        for (auto ref : pushed.attr("_sarnow")) sarnow.append(ref);
        from.push_back(e::pushed_item(static_cast<std::size_t>(i)));
        _refIdx.append(vk::len(sarnow) - 1);
        items.push_back("t" + std::to_string(i) + ".val001");
      }
      names.push_back(e::escape_percent(S(keys[i])));
    }
    std::string tab_s = "sys.dual";
    if (!from.empty()) {
      tab_s.clear();
      for (std::size_t i = 0; i < from.size(); ++i) tab_s += (i ? ", " : "") + from[i];
    }
    return e::scalar_cursor(e::paste_cursor(items, names), tab_s);
  }, py::arg("func_param"), py::arg("sarnow"), py::arg("_refIdx"));

  // A frame proxy over the run's query; materialized when a column is a large object.
  m.def("_optTable", [M](py::object sqlTable, py::object sarnow, py::object refIdx) -> py::object {
    py::list fills;
    for (auto t : refIdx) {
      py::object ref = sarnow[t];
      fills.append(ref.attr("_sqlschema"));
      fills.append(ref.attr("_sqlname"));
    }
    py::str query(sqlTable);
    // every "%" that is no placeholder is doubled: the fill runs even without placeholders
    py::str filled = py::str(query.attr("__mod__")(py::tuple(fills)));
    py::object desc = M.ut().attr("_desc")(P("select * from ") + filled);
    py::str chain_qry = P("select * from ") + query;
    py::tuple part = truth(sarnow) ? py::tuple(py::make_tuple(chain_qry, refIdx))
                                   : py::tuple(py::make_tuple(chain_qry + P("%s"), ""));
    py::object key = P("OBJ") + py::str(M.ut().attr("_get_obj_num")());
    py::object proxy = M.g("DataFrame").attr("_create")(
        py::arg("sqlTable") = vk::L1(py::make_tuple(key, part)), py::arg("desc") = desc,
        py::arg("sqlValue") = M.ut().attr("_dQuote")(py::list(desc[py::str("name")])),
        py::arg("sarnow") = sarnow);
    for (auto t : desc[py::str("type")]) {
      const std::string type = S(t);
      if (type == "CLOB" || type == "BLOB") return proxy.attr("materialize")();
    }
    return proxy;
  }, py::arg("sqlTable"), py::arg("sarnow"), py::arg("refIdx"));

  // ================================================================ the run
  m.def("__eval", [M](py::object func_call, py::object x, py::object func, py::object func_owner,
                      py::object func_value, py::object index, py::object rows, py::object times,
                      py::object parallel, py::object func_param, py::object orderby,
                      py::object graphics) -> py::object {
    Run r{func_call, x, func, func_owner, func_value, index, rows, times, parallel, func_param, orderby, graphics};
    check_request(M, r);
    try {
      request_cursors(M, r);
      return run_query(M, r);
    } catch (py::error_already_set&) {
      r.release();
      throw;
    }
  }, py::arg("func_call"), py::arg("x"), py::arg("func"), py::arg("func_owner"), py::arg("func_value"),
     py::arg("index") = py::none(), py::arg("rows") = py::none(), py::arg("times") = py::none(),
     py::arg("parallel") = py::none(), py::arg("func_param") = py::none(),
     py::arg("orderby") = py::none(), py::arg("graphics") = false);

  vk::python_signatures(m);
}
