// vek.core.vector: `_Vector`, the base class of every data proxy.
//
// A proxy stands for one SQL query on the server. It holds the fragments of that query
// (select list, source chain, condition, grouping, order), the references that keep the
// temporary server objects it reads alive, and a cached shape. Deriving a proxy (`_new`)
// copies a few small lists and sends no SQL; SQL runs only when data or a measure is
// asked for.
#include "vek.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const CLS = "_Vector";

inline py::str P(const char* name) { return vk::P(CLS, name); }

// True when `kwargs` holds `key` with a value other than None.
bool given(const py::dict& kwargs, const char* key) {
  return kwargs.contains(key) && !kwargs[key].is_none();
}

// A list of the given items.
template <typename... T>
py::list L(T&&... items) {
  py::list l;
  (l.append(std::forward<T>(items)), ...);
  return l;
}

py::object get(const py::dict& kwargs, const char* key, py::handle dflt) {
  if (kwargs.contains(key)) return kwargs[key];
  return py::reinterpret_borrow<py::object>(dflt);
}

// Binds m.<alias> to the module `name` (or its attribute `attr`); a module that does not
// exist yet is left unbound.
void bind_if_present(py::module_ m, const char* alias, const char* name,
                     const char* attr = nullptr) {
  try {
    py::object mod = vk::mod(name);
    m.attr(alias) = attr ? mod.attr(attr) : mod;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    if (!py::str(name).equal(e.value().attr("name"))) throw;
  }
}

}  // namespace

VEK_MODULE(m) {
  // Imports bound at the top. vek.core.methods imports this module for `_Vector` while it
  // initialises itself, so the alias `mt` is bound to the (partial) module and used only
  // when functions run.
  bind_if_present(m, "cx", "cx_Tarvex");
  m.attr("cp") = vk::mod("copy");
  m.attr("np") = vk::mod("numpy");
  bind_if_present(m, "mt", "vek.core.methods");

  py::object deepcopy = vk::modattr("copy", "deepcopy");

  vk::Class v(m, CLS, py::tuple(), nullptr);

  // ------------------------------------------------------------------ fields and shape
  v.def("__init__", [](py::object self) {
    py::dict desc;
    desc["name"] = L(py::none());
    desc["type"] = L(py::none());
    self.attr("_desc") = desc;
    self.attr("_dataObj") = py::str("");
    self.attr("_sqlName") = py::str("");
    self.attr("_sqlValue") = py::str("");
    self.attr("_sqlTable") = py::str("");
    self.attr("_sqlExtra") = py::str("");
    self.attr("_sqlPred") = py::str("");
    self.attr("_sqlGrpby") = py::str("");
    self.attr("_sqlOrdby") = py::list();
    self.attr("_sarnow") = py::list();
    self.attr(P("__shape")) = py::make_tuple(py::none(), py::none());
    py::dict constants;
    constants["max_bucket"] = py::int_(4294967296LL);
    constants["min_bucket"] = py::int_(-2147483648LL);
    self.attr(P("__constants")) = constants;
  });

  v.def_property(
      "shape",
      [m](py::object self) -> py::object {
        py::tuple shape = self.attr(P("__shape"));
        if (shape[0].is_none()) {
          // count the rows of the proxy's whole query, once
          py::object sub = self.attr("_new")(py::type::of(self), "subQry"_a = true);
          py::dict desc;
          desc["name"] = L(py::none());
          desc["type"] = L("NUMBER");
          py::object res = sub.attr("_new")(m.attr("fl").attr("Float"), "desc"_a = desc,
                                            "sqlValue"_a = L("count(1)"));
          py::object count = res.attr("pull")()[py::int_(0)];
          shape = py::make_tuple(count, shape[1]);
          self.attr(P("__shape")) = shape;
        }
        return shape;
      },
      [](py::object self, py::object x) { self.attr(P("__shape")) = x; });

  v.def("_setProp",
        [deepcopy](py::object self, py::object desc, py::object sqlTable, py::object sqlValue,
                   py::object sqlName, py::object sqlExtra, py::object sqlPred,
                   py::object sqlGrpby, py::object sqlOrdby, py::object sarnow) {
          vk::check(py::isinstance<py::list>(sarnow));
          self.attr("_desc") = deepcopy(desc);
          self.attr("_dataObj") = py::str("");
          self.attr("_sqlName") = sqlName;
          self.attr("_sqlValue") = vk::modattr("copy", "copy")(sqlValue);
          self.attr("_sqlTable") = sqlTable;
          self.attr("_sqlExtra") = sqlExtra.is_none() ? py::none() : deepcopy(sqlExtra);
          self.attr("_sqlPred") = sqlPred;
          self.attr("_sqlGrpby") = sqlGrpby;
          self.attr("_sqlOrdby") = vk::modattr("copy", "copy")(sqlOrdby);
          self.attr("_sarnow") = py::list(sarnow);
          self.attr(P("__gendataQry"))();
          py::object names = self.attr("_desc")[py::str("name")];
          self.attr(P("__shape")) = py::make_tuple(py::none(), py::len(names));
        },
        py::arg("desc"), py::arg("sqlTable"), py::arg("sqlValue"), py::arg("sqlName"),
        py::arg("sqlExtra"), py::arg("sqlPred"), py::arg("sqlGrpby"), py::arg("sqlOrdby"),
        py::arg("sarnow"));

  // Temporary server objects go away through the references, not here.
  v.def("__del__", [](py::object) {});

  v.def("__repr__", [](py::object self) { return py::repr(self.attr("pull")()); });

  // The proxy's own query level on top of its source chain.
  v.def(vk::mangle(CLS, "__gendataQry").c_str(), [m](py::object self) {
    py::object ut = m.attr("ut");
    py::object args = ut.attr("_qryTable")(self.attr("_sqlTable"));
    std::string tmpl = "select ";
    tmpl += vk::text(ut.attr("_genAlias")(self.attr("_sqlValue")));
    tmpl += " from ";
    tmpl += py::isinstance<py::str>(args) ? "%s" : "\"%s\".\"%s\"";
    py::object pred = self.attr("_sqlPred");
    if (py::bool_(pred)) tmpl += " where " + vk::text(pred);
    py::object grp = self.attr("_sqlGrpby");
    if (py::len(grp) > 0) tmpl += " group by " + vk::text(py::str(", ").attr("join")(grp));
    py::list ordby = self.attr("_sqlOrdby");
    if (py::len(ordby) > 0) {
      py::list items;
      for (auto item : ordby) items.append(py::str(" ").attr("join")(item));
      tmpl += " order by " + vk::text(py::str(", ").attr("join")(items));
    }
    py::str key = py::str("OBJ") + py::str(ut.attr("_get_obj_num")());
    py::list level;
    level.append(py::make_tuple(key, py::make_tuple(py::str(tmpl), args)));
    self.attr("_dataQry") = py::object(self.attr("_sqlTable")) + py::object(level);
  });

  // ------------------------------------------------------------------ derivation
  v.def(
      "_new",
      [m](py::object self, py::object dtype, py::kwargs kw) -> py::object {
        py::object desc = get(kw, "desc", self.attr("_desc"));
        py::object sqlName = get(kw, "sqlName", self.attr("_sqlName"));
        py::object sqlExtra = get(kw, "sqlExtra", self.attr("_sqlExtra"));
        py::object sarnow = get(kw, "sarnow", self.attr("_sarnow"));
        py::object sqlValue = get(kw, "sqlValue", py::none());
        py::object sqlPred = get(kw, "sqlPred", py::none());
        py::object sqlGrpby = get(kw, "sqlGrpby", py::none());
        py::object sqlOrdby = kw.contains("sqlOrdby") ? py::object(kw["sqlOrdby"]) : py::list();
        const bool subQry = kw.contains("subQry") && py::bool_(kw["subQry"]);

        py::object sqlTable, value, pred, grpby, ordby;
        if (!sqlPred.is_none() || subQry) {
          // filter / sub-query: a new level over the origin's whole query
          vk::check(sqlValue.is_none(), "sqlValue shall not be set");
          vk::check(sqlGrpby.is_none(), "sqlGrpby shall not be set");
          sqlTable = self.attr("_dataQry");
          value = m.attr("ut").attr("_genValue")(self.attr("_sqlValue"));
          pred = sqlPred.is_none() ? py::object(py::str("")) : sqlPred;
          grpby = py::str("");
          ordby = sqlOrdby;
        } else if (!sqlGrpby.is_none()) {
          vk::check(!sqlValue.is_none(), "sqlValue shall be set");
          vk::check(py::len(self.attr("_sqlGrpby")) == 0, "shall create sub query");
          sqlTable = self.attr("_sqlTable");
          value = sqlValue;
          pred = self.attr("_sqlPred");
          grpby = sqlGrpby;
          ordby = sqlOrdby;
        } else if (py::bool_(sqlOrdby)) {
          vk::check(sqlValue.is_none(), "sqlValue shall not be set");
          sqlTable = self.attr("_sqlTable");
          value = self.attr("_sqlValue");
          pred = self.attr("_sqlPred");
          grpby = self.attr("_sqlGrpby");
          ordby = sqlOrdby;
        } else {
          vk::check(!sqlValue.is_none(), "sqlValue shall be set");
          sqlTable = self.attr("_sqlTable");
          value = sqlValue;
          pred = self.attr("_sqlPred");
          grpby = self.attr("_sqlGrpby");
          ordby = self.attr("_sqlOrdby");
        }
        if (!py::bool_(vk::builtin("issubclass")(dtype, m.attr("_Vector"))))
          vk::raise(PyExc_TypeError, "Type " + vk::text(dtype) + " not supported");
        return dtype.attr("_create")("desc"_a = desc, "sqlTable"_a = sqlTable,
                                     "sqlValue"_a = value, "sqlName"_a = sqlName,
                                     "sqlExtra"_a = sqlExtra, "sqlPred"_a = pred,
                                     "sqlGrpby"_a = grpby, "sqlOrdby"_a = ordby,
                                     "sarnow"_a = sarnow);
      },
      py::arg("dtype"));

  v.def("__len__", [](py::object self) { return self.attr("shape")[py::int_(0)]; });

  // The base pull: the first column of every row.
  v.def("pull", [m](py::object self) {
    py::list rows = py::list(m.attr("ut").attr("_fetch")(self));
    py::tuple shape = self.attr(P("__shape"));
    if (shape[0].is_none()) self.attr("shape") = py::make_tuple(py::len(rows), 1);
    py::list out;
    for (auto r : rows) out.append(r[py::int_(0)]);
    return out;
  });

  m.attr("_Vector") = v.obj();

  // The other proxy classes derive from `_Vector`: bind them once it exists, so that
  // their modules can import it back while this one is still initialising.
  bind_if_present(m, "ut", "vek.core.util");
  bind_if_present(m, "fr", "vek.core.frame");
  bind_if_present(m, "fl", "vek.core.float");
  bind_if_present(m, "bl", "vek.core.boolean");
  bind_if_present(m, "_Sarnow", "vek.core.sarnow", "_Sarnow");
}
