// vek.core.number: `_Number`, the base of the numeric column proxies.
//
// Mean, standard deviation and sum are single aggregates on the server; skewness and
// kurtosis are assembled in the client from three aggregates and one power sum computed on
// the server; percentiles rank the column on the server with a window function, fetch only
// the rows at the ranks they need and interpolate linearly in the client.
#include "vek.hpp"
#include "number_doc.hpp"

#include <limits>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::cat, vk::S, vk::L1, vk::power;

// Population skewness (power 3) or excess kurtosis (power 4) of the column.
py::object moment(py::object self, py::object skipna, int k) {
  py::object np = vk::mod("numpy");
  py::object m = vk::to_float(self.attr("mean")("skipna"_a = skipna));
  py::object n = self.attr("count")();
  // no counted value: no moment (the deviation below would divide by zero)
  if (n.equal(py::int_(0))) return py::float_(std::numeric_limits<double>::quiet_NaN());
  py::object s = self.attr("std")("skipna"_a = skipna) * np.attr("sqrt")((n - py::int_(1)) / n);
  if (s.equal(py::int_(0))) return py::int_(0);
  py::object isfinite = vk::modattr("math", "isfinite");
  if (!vk::truth(isfinite(m)) || !vk::truth(isfinite(s))) return py::float_(std::numeric_limits<double>::quiet_NaN());
  // The power sum of the deviations in units of s: the same moment, from powers that stay
  // near 1 whatever the magnitude of the values (the deviations themselves, cubed or raised
  // to the fourth power, leave the range of a double from about 1e77 on). The deviations
  // are divided in NUMBER arithmetic, which neither overflows nor underflows.
  py::object ut = vk::mod("vek.core.util");
  py::object e = self.attr("_nan_to_null")()[py::int_(0)];
  py::object lit = ut.attr("_to_query_string");
  py::str expr = py::str("((") + py::str(e) + py::str(" - ") + py::str(lit(m)) + py::str(") / ") +
                 py::str(lit(vk::to_float(s))) + py::str(")");
  py::object Float = vk::import_from("vek.core.float", "Float");
  py::dict desc("name"_a = self.attr("_desc")["name"], "type"_a = L1(S("NUMBER")));
  py::object z = self.attr("_new")(Float, "desc"_a = desc, "sqlValue"_a = L1(expr));
  py::object total = power(z, k).attr("sum")();
  py::object r = total / n;
  if (k == 4) r = r - py::int_(3);
  return r;
}

}  // namespace

VEK_MODULE(m) {
  m.attr("math") = vk::mod("math");
  m.attr("np") = vk::mod("numpy");
  m.attr("pd") = vk::mod("pandas");
  m.attr("fr") = vk::mod("vek.core.frame");
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("_Series") = vk::import_from("vek.core.series", "_Series");

  vk::Class c(m, "_Number", py::make_tuple(m.attr("_Series")));

  // Percentiles of the column, by labels such as "25%". The median is always among them.
  // On success the caller's list ends up holding 0.5 and sorted; a call that fails leaves
  // it as it was.
  c.def(
      "_percentile_query",
      [m](py::object self, py::object percentiles, py::object count, py::object skipna) -> py::object {
        py::object half = py::float_(0.5);
        py::list work;
        py::object append_to_caller = py::none(), sort_caller = py::none();
        if (!percentiles.is_none()) {
          if (py::len(vk::builtin("set")(percentiles)) != py::len(percentiles))
            vk::raise(PyExc_ValueError, "percentiles cannot contain duplicates");
          const bool has_half = percentiles.contains(half);
          // the caller's list is changed only once the call has succeeded
          if (!has_half) append_to_caller = percentiles.attr("append");
          sort_caller = percentiles.attr("sort");
          work = vk::builtin("list")(percentiles);  // a copy
          if (!has_half) work.append(half);
          work.attr("sort")();
          py::object first = work[0], last = work[py::len(work) - 1];
          if (first < py::int_(0) || last > py::int_(1))
            vk::raise(PyExc_ValueError, "percentiles should all be in the interval [0, 1]");
        } else {
          work.append(py::float_(0.25));
          work.append(half);
          work.append(py::float_(0.75));
        }

        py::list labels;
        for (auto p : work) {
          py::object pct = vk::round(py::int_(1000) * py::reinterpret_borrow<py::object>(p)) / py::int_(10);
          labels.append(vk::pct("%.3g%%", pct));
        }

        py::object pd = m.attr("pd"), np = m.attr("np");
        auto done = [&](py::object result) {
          if (!append_to_caller.is_none()) append_to_caller(half);
          if (!sort_caller.is_none()) sort_caller();
          return result;
        };

        bool nothing = count.equal(py::int_(0));
        if (!nothing && !py::bool_(skipna)) nothing = count < self.attr("shape")[py::int_(0)];
        if (nothing)
          return done(pd.attr("Series")(np.attr("full")(py::len(labels), np.attr("nan")), "index"_a = labels));

        py::object ut = m.attr("ut");
        py::object qryValue = ut.attr("_genAlias")(L1(S("val")), "reverse"_a = true);
        py::object sqlTable = ut.attr("_qryQuery")(self.attr("_dataQry"));
        py::object qryTable = ut.attr("_qryTable")(sqlTable);

        py::object floor = m.attr("math").attr("floor"), ceil = m.attr("math").attr("ceil");
        py::list index, lo, hi;
        for (auto p : work) {
          py::object h = py::int_(1) + (count - py::int_(1)) * py::reinterpret_borrow<py::object>(p);
          index.append(h);
          lo.append(floor(h));
          hi.append(ceil(h));
        }
        py::list lohi = vk::builtin("sorted")(vk::builtin("set")(lo + hi));

        py::list ranks;
        for (auto r : lohi) ranks.append(py::str(r));
        py::list parts;
        parts.append(S("select "));
        parts.append(S("\"val\" percentile from (select \"val\",row_number() over (order by \"val\") rnk from"));
        parts.append(S("(select"));
        parts.append(qryValue);
        parts.append(S("from %s))"));
        parts.append(S("where rnk in ("));
        parts.append(py::str(", ").attr("join")(ranks));
        parts.append(S(")"));
        // the rows are matched to the ranks by position: have them come in rank order
        parts.append(S("order by rnk"));
        py::object qry_percentile = py::str(" ").attr("join")(parts);

        py::list fraQry = vk::builtin("list")(sqlTable);  // a new list: the chain is shared
        fraQry.append(py::make_tuple(cat(S("OBJ"), ut.attr("_get_obj_num")()), py::make_tuple(qry_percentile, qryTable)));
        py::dict colnms("name"_a = self.attr("_desc")["name"], "type"_a = L1(S("NUMBER")));
        py::object qry_frame = m.attr("fr").attr("DataFrame").attr("_create")(
            "desc"_a = colnms, "sqlTable"_a = fraQry, "sqlValue"_a = L1(S("percentile")),
            "sarnow"_a = self.attr("_sarnow"));

        py::object qraw = qry_frame.attr("pull")().attr("squeeze")();
        if (py::len(lohi) == 1) return done(pd.attr("Series")(qraw, "index"_a = labels));

        py::list at_lo, at_hi, weight;
        for (size_t i = 0; i < py::len(work); ++i) {
          at_lo.append(qraw.attr("iloc")[lohi.attr("index")(lo[i])]);
          at_hi.append(qraw.attr("iloc")[lohi.attr("index")(hi[i])]);
          weight.append(index[i] - lo[i]);
        }
        py::object qlo = pd.attr("Series")(at_lo, "index"_a = labels);
        py::object qhi = pd.attr("Series")(at_hi, "index"_a = labels);
        py::object w = pd.attr("Series")(weight, "index"_a = labels);
        return done(qlo * (py::int_(1) - w) + qhi * w);
      },
      py::arg("percentiles"), py::arg("count"), py::arg("skipna") = true);

  c.def("mean", [](py::object self, py::object skipna) { return self.attr("_agg")("mean", "skipna"_a = skipna); },
        py::arg("skipna") = true);

  c.def("median",
        [](py::object self, py::object skipna) -> py::object {
          py::object count = self.attr("count")();
          py::object r = self.attr("_percentile_query")(L1(py::float_(0.5)), count, skipna);
          return r.attr("iloc")[py::int_(0)];
        },
        py::arg("skipna") = true);

  c.def("std", [](py::object self, py::object skipna) { return self.attr("_agg")("std", "skipna"_a = skipna); },
        py::arg("skipna") = true);

  c.def("skew", [](py::object self, py::object skipna) { return moment(self, skipna, 3); }, py::arg("skipna") = true);

  c.def("kurtosis", [](py::object self, py::object skipna) { return moment(self, skipna, 4); },
        py::arg("skipna") = true);

  c.def("sum", [](py::object self, py::object skipna) { return self.attr("_agg")("sum", "skipna"_a = skipna); },
        py::arg("skipna") = true);

  c.def("cumsum",
        [](py::object self, py::object ascending, py::object na_position, py::object skipna) {
          return self.attr("_cumsum")(ascending, na_position, skipna);
        },
        py::arg("ascending") = true, py::arg("na_position") = "last", py::arg("skipna") = true);

  number_doc::set(c.obj());
  m.attr("_Number") = c.obj();
}
