// vek.core.boolean: `Boolean`, the column proxy of truth values (1, 0 or NULL).
//
// A Boolean made from conditions keeps two SQL condition texts: `_logTrue` (the rows that
// are 1) and `_logNull` (the rows that are NULL, taking precedence). `&`, `|` and `~`
// combine those texts without running SQL; `any` and `all` reduce on the server.
//
// This module must be loaded before the other column modules (see vek.core.series).
#include "vek.hpp"
#include "boolean_doc.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::cat, vk::S, vk::L1;

const char* const CLS = "Boolean";

// The sum of the proxy's 1/0/NULL values, as the float proxy computes it on the server.
py::object truth_sum(py::object self) {
  py::object Float = vk::import_from("vek.core.float", "Float");
  return Float(self).attr("sum")();
}

}  // namespace

VEK_MODULE(m) {
  m.attr("_Series") = vk::import_from("vek.core.series", "_Series");
  m.attr("_checkObject") = vk::import_from("vek.core.util", "_checkObject");
  m.attr("_fetch") = vk::import_from("vek.core.util", "_fetch");

  vk::Class c(m, CLS, py::make_tuple(m.attr("_Series")), boolean_doc::cls);

  // The names that making a Boolean uses, made once.
  struct Names {
    py::str series = vk::name("_Series"), init = vk::name("__init__"), setProp = vk::name("_setProp"),
            logTrue = vk::name("_logTrue"), logNull = vk::name("_logNull"), create = vk::name("_create"),
            cls = vk::name(CLS), sqlTable = vk::name("_sqlTable"), sqlName = vk::name("_sqlName"),
            sqlExtra = vk::name("_sqlExtra"), sqlPred = vk::name("_sqlPred"), sqlGrpby = vk::name("_sqlGrpby"),
            sarnow = vk::name("_sarnow");
    py::tuple kwFields = vk::kwnames({"desc", "sqlTable", "sqlValue", "sqlName", "sqlExtra", "sqlPred", "sqlGrpby",
                                      "sqlOrdby", "sarnow"}),
              kwDerive = vk::kwnames({"desc", "sqlTable", "logTrue", "logNull", "sqlName", "sqlExtra", "sqlPred",
                                      "sqlGrpby", "sarnow"});
  };
  const Names N;

  c.def("__init__", [m, N](py::object self) { vk::call_method(m.attr(N.series), N.init, {self}); });

  py::list no_ordby, no_sarnow;  // shared defaults, never stored (_setProp copies)
  c.def_classmethod(
      "_create",
      [N](py::object cls, py::object desc, py::object sqlTable, py::object logTrue, py::object logNull,
         py::object sqlValue, py::object sqlName, py::object sqlExtra, py::object sqlPred, py::object sqlGrpby,
         py::object sqlOrdby, py::object sarnow) {
        if (py::bool_(sqlValue)) {
          vk::check(!py::bool_(logTrue) && !py::bool_(logNull), "logTrue and logNull must be empty");
          py::object v = sqlValue[py::int_(0)];
          logTrue = cat(v, S("=1"));
          logNull = cat(v, S(" is null"));
        } else {
          sqlValue = L1(cat(S("(case when "), logNull, S(" then null when "), logTrue, S(" then 1 else 0 end)")));
        }
        py::object obj = cls();
        vk::call_method(obj, N.setProp, {desc, sqlTable, sqlValue, sqlName, sqlExtra, sqlPred, sqlGrpby, sqlOrdby, sarnow},
                        N.kwFields);
        py::setattr(obj, N.logTrue, logTrue);
        py::setattr(obj, N.logNull, logNull);
        return obj;
      },
      py::arg("cls"), py::arg("desc"), py::arg("sqlTable"), py::arg("logTrue") = "", py::arg("logNull") = "",
      py::arg("sqlValue") = "", py::arg("sqlName") = "", py::arg("sqlExtra") = py::none(),
      py::arg("sqlPred") = "", py::arg("sqlGrpby") = "", py::arg("sqlOrdby") = no_ordby,
      py::arg("sarnow") = no_sarnow);

  c.def("pull", [m](py::object self) {
    py::list out;
    for (auto v : m.attr("_Series").attr("pull")(self)) {
      if (v.is_none())
        out.append(py::none());
      else
        out.append(py::bool_(py::reinterpret_borrow<py::object>(v)));
    }
    return out;
  });

  // A Boolean over the receiver's source from the two condition texts.
  auto derive = [m, N](py::object self, py::object logTrue, py::object logNull) {
    py::dict desc("name"_a = L1(py::none()), "type"_a = L1(S("BOOLEAN")));
    return vk::call_method(m.attr(N.cls), N.create,
                           {desc, self.attr(N.sqlTable), logTrue, logNull, self.attr(N.sqlName), self.attr(N.sqlExtra),
                            self.attr(N.sqlPred), self.attr(N.sqlGrpby), self.attr(N.sarnow)},
                           N.kwDerive);
  };
  // `&` and `|`: NULL on either side makes the result NULL.
  auto combine = [m, derive](py::object self, py::object other, const char* join) {
    if (!vk::isinstance(other, m.attr(CLS)))
      vk::raise(PyExc_TypeError, vk::text(py::type::of(other)) + "is not of VEK Boolean type");
    m.attr("_checkObject")(self, other);
    py::object logTrue = cat(S("("), self.attr("_logTrue"), S(join), other.attr("_logTrue"), S(")"));
    py::object logNull = cat(S("("), self.attr("_logNull"), S(") or ("), other.attr("_logNull"), S(")"));
    return derive(self, logTrue, logNull);
  };
  c.def("__and__", [combine](py::object self, py::object other) { return combine(self, other, ") and ("); },
        py::arg("other"));
  c.def("__or__", [combine](py::object self, py::object other) { return combine(self, other, ") or ("); },
        py::arg("other"));
  c.def("__invert__", [derive](py::object self) {
    return derive(self, cat(S("not ("), self.attr("_logTrue"), S(")")), self.attr("_logNull"));
  });

  // any: at least one row is 1; all: every row is 1 (a row with 0 or NULL makes it false).
  c.def("any", [](py::object self) {
    py::object total = truth_sum(self);
    return py::bool_(total > py::int_(0));
  });
  // (no rows at all: no row that is not 1, so all holds)
  c.def("all", [](py::object self) {
    py::object total = truth_sum(self);
    py::object rows = py::int_(py::len(self));
    if (rows.equal(py::int_(0))) return py::bool_(true);
    return py::bool_(total.equal(rows));
  });

  boolean_doc::set(c.obj());
  m.attr(CLS) = c.obj();
}
