// vek.core.bytes: `Bytes`, the column proxy of binary values (RAW and BLOB columns).
//
// A Bytes column converts between RAW and BLOB, measures the byte length of each value as
// a numeric column, and pulls its values as `bytes` (BLOB handles are read).
#include "vek.hpp"
#include "bytes_doc.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::L1;

const char* const CLS = "Bytes";

}  // namespace

VEK_MODULE(m) {
  m.attr("mt") = vk::mod("vek.core.methods");
  m.attr("_genQry") = vk::import_from("vek.core.util", "_genQry");
  m.attr("Float") = vk::import_from("vek.core.float", "Float");
  m.attr("_Series") = vk::import_from("vek.core.series", "_Series");

  vk::Class c(m, CLS, py::make_tuple(m.attr("_Series")), bytes_doc::cls);

  // An empty proxy, or a copy of the Bytes column `other` converted to RAW or BLOB.
  c.def("__init__",
        [m](py::object self, py::object other, py::object dbtype) {
          m.attr("_Series").attr("__init__")(self);
          if (other.is_none()) return;
          if (!vk::isinstance(other, m.attr(CLS)))
            vk::raise(PyExc_TypeError, vk::text(vk::pct("'%s' must be a Bytes object", "other")));
          py::dict conversion_dict;
          conversion_dict["blob"] = py::make_tuple("to_blob(%s)", "BLOB");
          conversion_dict["raw"] = py::make_tuple("dbms_lob.substr(%s)", "RAW");
          py::object target = py::str(dbtype).attr("lower")();
          if (!conversion_dict.contains(target))
            vk::raise(PyExc_ValueError, "'dbtype' should be either 'blob' or 'raw'");
          py::tuple conv = conversion_dict[target];
          py::object newtype = conv[1];
          py::object desc_other = other.attr("_desc");
          py::dict desc("name"_a = desc_other["name"], "type"_a = L1(newtype));
          py::object value;
          if (newtype.equal(py::object(desc_other["type"][py::int_(0)])))
            value = other.attr("_sqlValue");
          else
            value = L1(conv[0].attr("__mod__")(other.attr("_sqlValue")[py::int_(0)]));
          self.attr("_setProp")("desc"_a = desc, "sqlTable"_a = other.attr("_sqlTable"),
                                "sqlName"_a = other.attr("_sqlName"), "sqlValue"_a = value,
                                "sqlExtra"_a = other.attr("_sqlExtra"), "sqlPred"_a = other.attr("_sqlPred"),
                                "sqlGrpby"_a = other.attr("_sqlGrpby"), "sqlOrdby"_a = other.attr("_sqlOrdby"),
                                "sarnow"_a = other.attr("_sarnow"));
        },
        py::arg("other") = py::none(), py::arg("dbtype") = py::none());

  py::list no_ordby, no_sarnow;  // shared defaults, never stored (_setProp copies)
  c.def_classmethod(
      "_create",
      [](py::object cls, py::object desc, py::object sqlTable, py::object sqlValue, py::object sqlName,
         py::object sqlExtra, py::object sqlPred, py::object sqlGrpby, py::object sqlOrdby, py::object sarnow) {
        py::object obj = cls(py::none(), py::none());
        obj.attr("_setProp")("desc"_a = desc, "sqlTable"_a = sqlTable, "sqlValue"_a = sqlValue,
                             "sqlName"_a = sqlName, "sqlExtra"_a = sqlExtra, "sqlPred"_a = sqlPred,
                             "sqlGrpby"_a = sqlGrpby, "sqlOrdby"_a = sqlOrdby, "sarnow"_a = sarnow);
        return obj;
      },
      py::arg("cls"), py::arg("desc"), py::arg("sqlTable"), py::arg("sqlValue"), py::arg("sqlName") = "",
      py::arg("sqlExtra") = py::none(), py::arg("sqlPred") = "", py::arg("sqlGrpby") = "",
      py::arg("sqlOrdby") = no_ordby, py::arg("sarnow") = no_sarnow);

  // The byte length of each value, as a numeric column named like this one.
  c.def("len", [m](py::object self) {
    py::object desc = self.attr("_desc");
    const char* fn = py::str("RAW").equal(desc["type"][py::int_(0)]) ? "utl_raw.length" : "dbms_lob.getlength";
    py::object expr = py::str(fn) + py::str("(") + py::str(self.attr("_sqlValue")[py::int_(0)]) + py::str(")");
    py::dict newdesc("name"_a = desc["name"], "type"_a = L1(py::str("NUMBER")));
    return self.attr("_new")("dtype"_a = m.attr("Float"), "desc"_a = newdesc, "sqlValue"_a = L1(expr));
  });

  c.def("pull", [m](py::object self) -> py::object {
    py::object values = m.attr("_Series").attr("pull")(self);
    if (!py::str("BLOB").equal(self.attr("_desc")["type"][py::int_(0)])) return values;
    py::list out;
    for (auto v : values) {
      // a value that arrives as bytes already is the content itself
      if (v.is_none() || PyBytes_Check(v.ptr()))
        out.append(v);
      else
        out.append(v.attr("read")());
    }
    return out;
  });

  bytes_doc::set(c.obj());
  m.attr(CLS) = c.obj();
}
