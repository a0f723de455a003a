// vek.core.series: `_Series`, the base class of every single-column data proxy.
//
// A column proxy narrows the multi-column operations of `_Vector` to its one column, and
// adds comparisons (which yield `Boolean` predicates), the null test, counts and extrema,
// a one-query description and the membership test. Forwarding methods always call the
// `_Vector` implementation bound to this proxy, never an override of the proxy's class.
//
// Load order: `vek.core.boolean` takes `_Series` from this module when it loads, and this
// module binds `vek.core.boolean` before `_Series` exists. Load `vek.core.boolean` first:
// it starts this module, which binds the still incomplete boolean module as `bl` and takes
// nothing from it; `Boolean` is reached as `bl.Boolean` only while methods run.
#include "vek.hpp"
#include "series_doc.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::cat, vk::S, vk::L1;

const char* const CLS = "_Series";

// The description of every predicate made here: one unnamed column of type BOOLEAN.
py::dict boolean_desc() { return py::dict("name"_a = L1(py::none()), "type"_a = L1(S("BOOLEAN"))); }

}  // namespace

VEK_MODULE(m) {
  m.attr("mt") = vk::mod("vek.core.methods");
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("fr") = vk::mod("vek.core.frame");
  m.attr("bl") = vk::mod("vek.core.boolean");
  m.attr("_Vector") = vk::import_from("vek.core.vector", "_Vector");

  vk::Class c(m, CLS, py::make_tuple(m.attr("_Vector")));
  // the base class, read when a method runs
  auto base = [m]() { return m.attr("_Vector"); };

  c.def("pull", [base](py::object self) { return base().attr("pull")(self); });

  c.def("dropna", [base](py::object self) {
    return base().attr("dropna")(self, "how"_a = "any", "thresh"_a = py::none(), "subset"_a = py::none());
  });

  c.def("drop_duplicates", [base](py::object self) { return base().attr("drop_duplicates")(self); });

  c.def("isnull", [m](py::object self) {
    py::object v = self.attr("_sqlValue")[py::int_(0)];
    py::list value;
    value.append(cat(S("nvl2("), v, S(", 0, 1)")));
    return self.attr("_new")("dtype"_a = m.attr("bl").attr("Boolean"), "desc"_a = boolean_desc(),
                             "sqlValue"_a = value);
  });

  c.def("nunique", [base](py::object self, py::object dropna) { return base().attr("nunique")(self, dropna); },
        py::arg("dropna") = true);

  c.def("split",
        [base](py::object self, py::object ratio, py::object seed, py::object use_hash, py::object nvl) {
          return base().attr("split")(self, "ratio"_a = ratio, "seed"_a = seed, "strata_cols"_a = py::none(),
                                      "use_hash"_a = use_hash, "hash_cols"_a = py::none(), "nvl"_a = nvl);
        },
        py::arg("ratio") = py::make_tuple(0.7, 0.3), py::arg("seed") = 12345, py::arg("use_hash") = true,
        py::arg("nvl") = py::none());

  c.def("KFold",
        [base](py::object self, py::object n_splits, py::object seed, py::object use_hash, py::object nvl) {
          return base().attr("KFold")(self, "n_splits"_a = n_splits, "seed"_a = seed, "strata_cols"_a = py::none(),
                                      "use_hash"_a = use_hash, "hash_cols"_a = py::none(), "nvl"_a = nvl);
        },
        py::arg("n_splits") = 3, py::arg("seed") = 12345, py::arg("use_hash") = true, py::arg("nvl") = py::none());

  // The SQL text of a comparison's right side: the other column's expression (after
  // checking that it reads the same data), or the literal of a plain value.
  c.def(c.priv("__rhs").c_str(),
        [m](py::object self, py::object other) -> py::object {
          if (vk::isinstance(other, m.attr("_Vector"))) {
            m.attr("ut").attr("_checkObject")(self, other);
            return other.attr("_sqlValue")[py::int_(0)];
          }
          return m.attr("ut").attr("_to_query_string")(other);
        },
        py::arg("other"));

  // The names that a comparison uses, made once.
  struct Names {
    py::str fr = vk::name("fr"), bl = vk::name("bl"), frame = vk::name("DataFrame"), boolean = vk::name("Boolean"),
            vector = vk::name("_Vector"), cls = vk::name(CLS), create = vk::name("_create"),
            excludeLob = vk::name("_exclude_lob"), rhs = vk::name(vk::mangle(CLS, "__rhs").c_str()),
            comp = vk::name(vk::mangle(CLS, "__comp").c_str()), sqlValue = vk::name("_sqlValue"),
            sqlTable = vk::name("_sqlTable"), sqlName = vk::name("_sqlName"), sqlExtra = vk::name("_sqlExtra"),
            sqlPred = vk::name("_sqlPred"), sqlGrpby = vk::name("_sqlGrpby"), sarnow = vk::name("_sarnow"),
            blank{" "}, isNull{" is null"}, orText{" or "};
    py::tuple kwCreate = vk::kwnames({"desc", "sqlTable", "logTrue", "logNull", "sqlName", "sqlExtra", "sqlPred",
                                      "sqlGrpby", "sarnow"});
  };
  const Names N;

  // A comparison `self op other` as a Boolean: NULL where either side is NULL.
  c.def(c.priv("__comp").c_str(),
        [m, N](py::object self, py::object op, py::object other) {
          py::object DataFrame = m.attr(N.fr).attr(N.frame);
          if (vk::isinstance(other, DataFrame)) vk::raise(PyExc_TypeError, "DataFrame not supported");
          if (vk::isinstance(other, m.attr(N.cls))) vk::call_method(other, N.excludeLob);
          vk::call_method(self, N.excludeLob);

          const bool proxy = vk::isinstance(other, m.attr(N.vector));
          if (proxy) {
            py::object String = vk::import_from("vek.core", "String");
            py::object Bytes = vk::import_from("vek.core", "Bytes");
            py::object Number = vk::import_from("vek.core.number", "_Number");
            py::tuple text_kinds = py::make_tuple(String, Bytes);
            if (vk::isinstance(self, Number) && !vk::isinstance(other, Number))
              vk::raise(PyExc_TypeError, "both series should be of same type");
            if (vk::isinstance(self, text_kinds) && !vk::isinstance(other, text_kinds))
              vk::raise(PyExc_TypeError, "both series should be of same type");
          }

          py::object v = self.attr(N.sqlValue)[py::int_(0)];
          py::object r = vk::call_method(self, N.rhs, {other});
          py::object logTrue = cat(v, N.blank, op, N.blank, r);
          py::object logNull = cat(v, N.isNull);
          if (proxy) logNull = cat(logNull, N.orText, other.attr(N.sqlValue)[py::int_(0)], N.isNull);

          return vk::call_method(m.attr(N.bl).attr(N.boolean), N.create,
                                 {boolean_desc(), self.attr(N.sqlTable), logTrue, logNull, self.attr(N.sqlName),
                                  self.attr(N.sqlExtra), self.attr(N.sqlPred), self.attr(N.sqlGrpby),
                                  self.attr(N.sarnow)},
                                 N.kwCreate);
        },
        py::arg("op"), py::arg("other"));

  // The six operators never answer NotImplemented: a plain value on the left reaches the
  // reflected operator of the column (`5 < s` is `s > 5`).
  const std::pair<const char*, const char*> ops[] = {{"__lt__", "<"},  {"__gt__", ">"}, {"__le__", "<="},
                                                     {"__ge__", ">="}, {"__eq__", "="}, {"__ne__", "!="}};
  for (const auto& [name, sql] : ops) {
    py::str op(sql);
    c.def(name, [N, op](py::object self, py::object other) { return vk::call_method(self, N.comp, {op, other}); },
          py::arg("other"));
  }

  c.def("count", [base](py::object self) { return base().attr("_agg")(self, "count"); });
  c.def("max", [base](py::object self, py::object skipna) { return base().attr("_agg")(self, "max", "skipna"_a = skipna); },
        py::arg("skipna") = true);
  c.def("min", [base](py::object self, py::object skipna) { return base().attr("_agg")(self, "min", "skipna"_a = skipna); },
        py::arg("skipna") = true);

  c.def("sort_values",
        [base](py::object self, py::object ascending, py::object na_position) {
          self.attr("_exclude_lob")();
          return base().attr("sort_values")(self, ascending, na_position);
        },
        py::arg("ascending") = true, py::arg("na_position") = "last");

  // count, distinct count, most frequent value (the greatest among ties) and its
  // frequency, in one query over this column's query.
  c.def("describe", [m](py::object self) {
    self.attr("_exclude_lob")();
    py::object ut = m.attr("ut");
    py::object sqlTable = ut.attr("_qryQuery")(self.attr("_dataQry"));
    py::object qryValue = ut.attr("_genAlias")(L1(S("val")), "reverse"_a = true);
    py::object qryTable = ut.attr("_qryTable")(sqlTable);
    py::list parts;
    parts.append(S("select sum(cnt) count, count(\"val\") uni,"));
    parts.append(S("max(\"val\") keep (dense_rank first"));
    parts.append(S("order by cnt desc) top, "));
    parts.append(S("max(cnt) freq from ("));
    parts.append(S("select \"val\", count(\"val\") cnt"));
    parts.append(S("from (select "));
    parts.append(qryValue);
    parts.append(S("from %s)"));
    parts.append(S("group by \"val\")"));
    py::object qry = py::str(" ").attr("join")(parts);

    py::list fraQry = vk::builtin("list")(sqlTable);  // a new list: the chain is shared
    fraQry.append(py::make_tuple(cat(S("OBJ"), ut.attr("_get_obj_num")()), py::make_tuple(qry, qryTable)));

    py::list names, types, values;
    for (const char* n : {"count", "unique", "top", "freq"}) names.append(n);
    types.append("NUMBER");
    types.append("NUMBER");
    types.append(self.attr("_desc")["type"][py::int_(0)]);
    types.append("NUMBER");
    for (const char* n : {"count", "uni", "top", "freq"}) values.append(n);
    py::object frame = m.attr("fr").attr("DataFrame").attr("_create")(
        "desc"_a = py::dict("name"_a = names, "type"_a = types), "sqlTable"_a = fraQry, "sqlValue"_a = values,
        "sarnow"_a = self.attr("_sarnow"));

    py::object res = frame.attr("pull")().attr("squeeze")();
    res.attr("name") = self.attr("_desc")["name"][py::int_(0)];
    py::object count = res.attr("iloc")[py::int_(0)];
    // over no rows at all the sum of the counts is NULL: that count is 0 as well
    if (count.is_none() || vk::truth(vk::modattr("pandas", "isna")(count))) {
      res.attr("iloc")[py::int_(0)] = py::int_(0);
      count = py::int_(0);
    }
    if (count.equal(py::int_(0)))
      return res.attr("iloc")[py::slice(0, 2, 1)].attr("astype")(vk::builtin("int"));
    return res;
  });

  // Whether `item` (a value, a list or tuple of values, None, or a column of this
  // column's class) is contained in this column; the work is done in the database.
  c.def("_contains",
        [m](py::object self, py::object item, py::object pytype, py::object typedesc) -> py::object {
          py::object types = py::tuple(pytype);
          py::object types_and_none = types + py::make_tuple(py::type::of(py::none()));
          auto refuse = [&typedesc]() {
            vk::raise(PyExc_TypeError, vk::text(vk::pct("Left operand must contain only %s values or None", typedesc)));
          };
          py::object x;
          if (vk::isinstance(item, py::type::of(self))) {
            x = item.attr("_new")("dtype"_a = py::type::of(item), "subQry"_a = true);
          } else if (vk::isinstance(item, py::make_tuple(vk::builtin("list"), vk::builtin("tuple")))) {
            for (auto e : item)
              if (!vk::isinstance(e, types_and_none)) refuse();
            x = m.attr("mt").attr("push")(vk::builtin("list")(item));
          } else if (item.is_none()) {
            return self.attr("isnull")().attr("any")();
          } else if (vk::isinstance(item, types)) {
            py::list one;
            one.append(item);
            x = m.attr("mt").attr("push")(one);
          } else {
            refuse();
          }
          py::object DataFrame = m.attr("fr").attr("DataFrame");
          py::object x1 = DataFrame(x);
          py::object f2 = self.attr("drop_duplicates")();
          py::object x2 = py::len(self) == py::len(f2) ? DataFrame(self) : DataFrame(f2);
          py::object res = x1.attr("merge")(x2, "how"_a = "inner", "left_on"_a = x1.attr("columns")[py::int_(0)],
                                            "right_on"_a = x2.attr("columns")[py::int_(0)]);
          const auto nres = py::len(res);
          return py::bool_(nres == py::len(x));
        },
        py::arg("item"), py::arg("pytype"), py::arg("typedesc"));

  series_doc::set(c.obj());
  m.attr(CLS) = c.obj();
}
