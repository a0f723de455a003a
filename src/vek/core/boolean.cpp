// vek.core.boolean: `Boolean`, the column proxy of truth values (1, 0 or NULL).
//
// A Boolean made from conditions keeps two SQL condition texts: `_logTrue` (the rows that
// are 1) and `_logNull` (the rows that are NULL, taking precedence). `&`, `|` and `~`
// combine those texts without running SQL; `any` and `all` reduce on the server.
//
// This module must be loaded before the other column modules (see vek.core.series).
#include "vek.hpp"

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

  vk::Class c(m, CLS, py::make_tuple(m.attr("_Series")));

  c.def("__init__", [m](py::object self) { m.attr("_Series").attr("__init__")(self); });

  py::list no_ordby, no_sarnow;  // shared defaults, never stored (_setProp copies)
  c.def_classmethod(
      "_create",
      [](py::object cls, py::object desc, py::object sqlTable, py::object logTrue, py::object logNull,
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
        obj.attr("_setProp")("desc"_a = desc, "sqlTable"_a = sqlTable, "sqlValue"_a = sqlValue,
                             "sqlName"_a = sqlName, "sqlExtra"_a = sqlExtra, "sqlPred"_a = sqlPred,
                             "sqlGrpby"_a = sqlGrpby, "sqlOrdby"_a = sqlOrdby, "sarnow"_a = sarnow);
        obj.attr("_logTrue") = logTrue;
        obj.attr("_logNull") = logNull;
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
  auto derive = [m](py::object self, py::object logTrue, py::object logNull) {
    py::dict desc("name"_a = L1(py::none()), "type"_a = L1(S("BOOLEAN")));
    return m.attr(CLS).attr("_create")("desc"_a = desc, "sqlTable"_a = self.attr("_sqlTable"),
                                       "logTrue"_a = logTrue, "logNull"_a = logNull,
                                       "sqlName"_a = self.attr("_sqlName"), "sqlExtra"_a = self.attr("_sqlExtra"),
                                       "sqlPred"_a = self.attr("_sqlPred"), "sqlGrpby"_a = self.attr("_sqlGrpby"),
                                       "sarnow"_a = self.attr("_sarnow"));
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
  c.def("all", [](py::object self) {
    py::object total = truth_sum(self);
    py::object rows = py::int_(py::len(self));
    return py::bool_(total.equal(rows));
  });

  m.attr(CLS) = c.obj();
}
