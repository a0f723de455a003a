// vek.automl.dataset.zul: `ZULDataset`, the AutoML training set whose rows stay in the
// database, and `load_into_db`.
//
// A dataset wraps three proxies of one table, view or query: the feature frame, the
// one-column target and an optional one-column case id. Sizes and names are answered from
// the client-side descriptions; splits and folds are lazy sub-queries cut by hashing in
// SQL; class counts, F-ratios and target correlations come from SQL over a temporary view
// of the combined frame, and the per-feature moments from the frame proxy. Every computed
// property is kept in the dataset's `_prop_cache`.
#include "vek.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using vk::cmp;
using vk::G;
using vk::S;
using vk::unpack;
using vk::with;

const char* const CLS = "ZULDataset";

const char* const kClassCounts = "select \"{1}\", count(*) from {0} group by \"{1}\"";
const char* const kClassSizes = "select min(count(*)), max(count(*)) from {0} group by \"{1}\"";
const char* const kAnova = "to_binary_double(STATS_ONE_WAY_ANOVA(\"{0}\", \"{1}\", 'F_RATIO'))";
const char* const kCorr = "CORR(\"{0}\", \"{1}\")";
const char* const kSelect = "SELECT {} FROM {}";

const char* const kClassKeys[] = {"class_counts", "minority_class_size", "majority_class_size",
                                  "class_ratio"};


py::list lst(py::handle x) {
  PyObject* l = PySequence_List(x.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::object type_of(py::handle x) { return py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(x.ptr())); }

bool eq(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}


py::object nan() { return vk::modattr("numpy", "nan"); }

// A new list of n NaN values.
py::list nan_list(py::ssize_t n) {
  py::list l;
  for (py::ssize_t i = 0; i < n; ++i) l.append(nan());
  return l;
}

// The inside of a double-quoted identifier: an embedded double quote is doubled.
py::str ident(py::handle name) { return py::str(py::str(name).attr("replace")("\"", "\"\"")); }

py::dict cache(py::handle self) { return self.attr("_prop_cache"); }

py::object desc_names(py::handle proxy) { return proxy.attr("_desc")[py::str("name")]; }

// A proxy's (rows, columns) as far as it knows them without SQL: reading `shape` counts the
// rows of a proxy that has not counted them yet; its stored shape holds None for them.
py::tuple known_shape(py::handle proxy) { return proxy.attr(vk::P("_Vector", "__shape")); }

// The column count of a proxy, known without SQL.
py::ssize_t n_columns(py::handle proxy) {
  py::object n = known_shape(proxy)[py::int_(1)];
  return n.is_none() ? py::len(desc_names(proxy)) : n.cast<py::ssize_t>();
}

// All rows of `frame` and the column selection `cols`: frame[:, cols].
py::object cols(py::handle frame, py::handle sel) {
  return frame[py::make_tuple(vk::builtin("slice")(py::none()), sel)];
}

py::list range_list(py::ssize_t lo, py::ssize_t hi) {
  py::list l;
  for (py::ssize_t i = lo; i < hi; ++i) l.append(i);
  return l;
}

py::object logger(const py::module_& m) { return G(m, "getLogger")(); }

// ------------------------------------------------------------------ splits and folds

// One try of a split: the (training, test) frames of the combined frame for the given
// hashing columns and strata.
using PartsFn = std::function<std::vector<py::object>(py::object use_hash, py::object hash_cols, py::object strata)>;

// The two tries of a split or fold: the first hashes on the case id and stratifies when
// asked, the second draws seeded random numbers; a part without rows is warned about and
// retried. Two failed tries are an error: a training part that is the whole data, scored on
// the whole data, would pass for a hold-out result. With `materialize` each part is written
// to a temporary table before its rows are counted: the cut is computed once, for the table,
// and the parts read the tables.
py::tuple split_tries(const py::module_& m, py::object self, py::object full_df, bool stratify,
                      const std::string& what, const PartsFn& parts, bool materialize = false) {
  py::object log = logger(m);
  int remain = 2;
  bool use_hash = true;
  const bool has_case = !self.attr("_qen_case_id").is_none();
  while (true) {
    py::object hash_cols = py::none(), strata = py::none();
    if (has_case && use_hash) hash_cols = vk::L1(self.attr("_get_caseid_col_name")());
    if (stratify && use_hash) strata = vk::L1(self.attr("_get_y_col_name")());
    auto two = parts(py::bool_(use_hash), hash_cols, strata);
    if (materialize)
      for (auto& part : two) part = part.attr("materialize")();
    py::tuple train = self.attr("_get_separate_qen_df")(two[0]);
    py::tuple test = self.attr("_get_separate_qen_df")(two[1]);
    remain -= 1;
    py::object n_train = train[0].attr("shape")[py::int_(0)];
    bool failed = eq(n_train, py::int_(0));
    if (!failed) failed = eq(test[0].attr("shape")[py::int_(0)], py::int_(0));
    if (!failed) {
      py::object Z = G(m, CLS);
      py::object a = Z(train[0], train[1], train[2], "sample_size"_a = self.attr("get_sample_size")());
      py::object b = Z(test[0], test[1], test[2], "sample_size"_a = self.attr("get_sample_size")());
      return py::make_tuple(a, b);
    }
    py::str err = py::str(vk::cat(S("Not enough unique samples ("), py::str(full_df.attr("shape")),
                                  py::str(")" + what + " use_hash = " + (use_hash ? "True" : "False") +
                                          "; X_train / X_test shapes: "),
                                  py::str(n_train), S(" / "), py::str(test[0].attr("shape")[py::int_(0)]),
                                  S(" - retry "), py::str(py::int_(remain)), S("/2")));
    log.attr("warning")(err);
    py::dict upd;
    upd["exception"] = S("WARNING: ") + err;
    G(m, "get_config")().attr("pipeinfo").attr("push")("exception", upd);
    if (remain == 1) {
      use_hash = false;
      continue;
    }
    // (a seeded random cut of enough rows gives both parts some)
    vk::raise(PyExc_AssertionError,
              vk::text(vk::cat(S("Invalid split: the table has too few rows ("), py::str(full_df.attr("shape")[py::int_(0)]),
                               S(") for two parts that both hold rows"))));
  }
}

// ------------------------------------------------------------------ parts cut once

// The server objects that a dataset's proxies hold.
std::vector<PyObject*> held_objects(py::handle ds) {
  std::vector<PyObject*> out;
  for (const char* part : {"_qen_X", "_qen_y", "_qen_case_id"}) {
    py::object proxy = ds.attr(part);
    if (proxy.is_none()) continue;
    for (auto ref : proxy.attr("_sarnow")) out.push_back(ref.ptr());
  }
  return out;
}

// The datasets that a dataset cuts from itself the same way again and again (a fold, a
// sample, a fold's samples), kept by how they were cut while the dataset lives: each part
// is cut, and its rows counted, once; every call gets new datasets (with empty caches) over
// the same proxies and sample sizes. Only parts that hold no server object of their own
// are kept (a part written to a table, a retried split's draw goes with its last user), and
// they are kept beside the dataset, not in it, so that a dataset pickled for a worker
// carries none of them.
py::tuple cut_once(const py::module_& m, py::handle owner, py::object key, const std::function<py::tuple()>& cut) {
  py::object memo = G(m, "_cut_parts");
  if (PyObject_Hash(key.ptr()) == -1) {
    PyErr_Clear();  // (a seed that is no plain value): cut every time
    return cut();
  }
  py::object kept = memo.attr("get")(owner);
  if (!kept.is_none() && py::dict(kept).contains(key)) {
    py::list out;
    for (auto part : py::dict(kept)[key]) {
      py::tuple p = py::reinterpret_borrow<py::tuple>(part);
      out.append(G(m, CLS)(p[0], p[1], p[2], "sample_size"_a = p[3]));
    }
    return py::tuple(out);
  }
  py::tuple parts = cut();
  const std::vector<PyObject*> own = held_objects(owner);
  py::list stored;
  for (auto part : parts) {
    for (PyObject* ref : held_objects(part))
      if (std::find(own.begin(), own.end(), ref) == own.end()) return parts;
    stored.append(py::make_tuple(part.attr("_qen_X"), part.attr("_qen_y"), part.attr("_qen_case_id"),
                                 part.attr("get_sample_size")()));
  }
  if (kept.is_none()) {
    kept = py::dict();
    memo[owner] = kept;
  }
  py::dict cuts = kept;
  cuts[key] = py::tuple(stored);
  return parts;
}

// ------------------------------------------------------------------ per-feature statistics

py::object feature_stat(py::object self, const char* key, const char* op) {
  py::dict c = cache(self);
  if (c.contains(key)) return c[key];
  if (vk::truth(self.attr("_fix_nonnum_default")(key))) return c[key];
  py::list values = lst(self.attr("_qen_X").attr(op)().attr("values"));
  py::object widened = self.attr("_insert_missing")(values);
  c[key] = widened;
  return widened;
}

// `SELECT <term per feature> FROM <view>`, each term the template filled by `fill`.
py::str per_feature_select(py::list features, const char* term, py::str view, bool feature_first, py::str y) {
  py::list terms;
  for (auto f : features) {
    py::str fq = ident(f);
    terms.append(feature_first ? S(term).attr("format")(fq, y) : S(term).attr("format")(y, fq));
  }
  return py::str(S(kSelect).attr("format")(py::str(",").attr("join")(terms), view));
}

}  // namespace

VEK_MODULE(m) {
  // 1. libraries
  m.attr("np") = vk::mod("numpy");
  m.attr("pd") = vk::mod("pandas");
  m.attr("numbers") = vk::mod("numbers");
  m.attr("Iterable") = vk::modattr("collections.abc", "Iterable");

  // 2-3. the installation flag: the core package and the driver, each bound when it imports
  m.attr("g_qen_installed") = true;
  try {
    // an import statement's own lookup: a module hidden in sys.modules is an ImportError
    m.attr("qencore") = py::module_::import("vek.core");
    m.attr("cx_Tarvex") = py::module_::import("cx_Tarvex");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("g_qen_installed") = false;
  }

  // 4. the AutoML side
  m.attr("getLogger") = vk::import_from("vek.automl.utils.log", "getLogger");
  m.attr("zulutils") = vk::mod("vek.core.zul");
  m.attr("BaseDataset") = vk::import_from("vek.automl.dataset.base", "BaseDataset");
  m.attr("is_classifier") = vk::import_from("vek.automl.models.core", "is_classifier");
  m.attr("is_regressor") = vk::import_from("vek.automl.models.core", "is_regressor");
  m.attr("is_anomaly_detector") = vk::import_from("vek.automl.models.core", "is_anomaly_detector");
  m.attr("evaluate_fold") = vk::import_from("vek.automl.models.core", "evaluate_fold");
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  // the parts that each dataset has cut (see cut_once)
  m.attr("_cut_parts") = vk::modattr("weakref", "WeakKeyDictionary")();

  // 5. the class
  vk::Class z(m, CLS, py::make_tuple(m.attr("BaseDataset")),
              "The training set of the in-database AutoML back end: its rows stay in the database.\n\n"
              "A dataset wraps a frame proxy of the features, a one-column proxy of the target and,\n"
              "optionally, a one-column proxy of a case id, all over one table, view or query, and\n"
              "gives automatic tuning the dataset abstraction over them: sizes, splits, folds,\n"
              "samples, cross-validation and statistics computed by SQL.");

  // `X` and `y` are the dataset itself, given by the class rather than stored in the
  // instance: a dataset that referred to itself would outlive its last reference until the
  // cycle collector ran, and with it the temporary tables that its splits and folds read (a
  // retried split draws its random buckets into one). A value stored in the instance
  // (a subclass's own `X`) still comes first.
  vk::Class itself(m, "_Itself", py::tuple(), "The instance it is read from.");
  itself.def("__get__", [](py::object self, py::object obj, py::object) -> py::object {
    return obj.is_none() ? self : obj;
  }, py::arg("obj"), py::arg("objtype") = py::none());
  z.attr("X", itself.obj()());
  z.attr("y", itself.obj()());

  z.def_staticmethod("newZULDataset", [m](py::object ds) {
    return G(m, CLS)(ds.attr("_qen_X"), ds.attr("_qen_y"), ds.attr("_qen_case_id"),
                     "sample_size"_a = ds.attr("get_sample_size")());
  }, py::arg("ds"));

  z.def("__init__", [m](py::object self, py::object X, py::object y, py::object case_id, py::object sample_size) {
    vk::check(vk::truth(G(m, "g_qen_installed")), "cx_Tarvex is not installed");
    self.attr("_prop_cache") = py::dict();
    self.attr("_qen_X") = X;
    self.attr("_qen_y") = y;
    self.attr("_qen_case_id") = case_id;
    self.attr("columns") = desc_names(X);
    self.attr("sanity_check")();
    self.attr("shape") = X.attr("shape");
    self.attr("top_limit") = self.attr("n_instances")();
    self.attr("set_sample_size")(sample_size.is_none() ? py::object(py::float_(1.0)) : sample_size);
  }, py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(), py::arg("sample_size") = py::none());

  z.def(z.priv("__get_table_name").c_str(), [m](py::object self, py::object qen_df) {
    return G(m, "qencore").attr("util").attr("_getFullName")(qen_df, "separate"_a = true)[py::int_(1)];
  }, py::arg("qen_df"));

  z.def("sanity_check", [](py::object self) {
    py::object X = self.attr("_qen_X"), y = self.attr("_qen_y"), c = self.attr("_qen_case_id");
    if (vk::asserts_enabled()) {
      vk::check(cmp(X.attr("shape")[py::int_(0)], py::int_(0), Py_GT),
                "Dataset contains 0 rows. Empty dataframes are not allowed");
      vk::check(n_columns(y) == 1, "Only single label datasets are allowed (y.shape[1] = 1)");
    }
    auto same_source = [&](py::object other, const char* msg) {
      try {
        X.attr("concat")(other, "auto_name"_a = true);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::raise_from(PyExc_RuntimeError, msg, e.value());
      }
    };
    same_source(y, "X and y must have same underlying database table");
    if (!c.is_none()) same_source(c, "X and case_id must have same underlying database table");
  });

  z.def("cleanup", [](py::object self) {
    py::delattr(self, "_qen_X");
    py::delattr(self, "_qen_y");
    if (!self.attr("_qen_case_id").is_none()) py::delattr(self, "_qen_case_id");
  });

  z.def("__getitem__", [](py::object, py::object) { return py::none(); }, py::arg("index"));
  z.def("__setitem__", [](py::object, py::object, py::object) { return py::none(); }, py::arg("index"),
        py::arg("value"));
  z.def("__getslice__", [](py::object, py::object, py::object) { return py::none(); }, py::arg("start"),
        py::arg("end"));

  // ---------------------------------------------------------------- sizes and names
  z.def("get_shape", [](py::object self) { return self.attr("shape"); });
  z.def("n_instances", [](py::object self) { return self.attr("shape")[py::int_(0)]; });
  z.def("n_features", [](py::object self) { return self.attr("shape")[py::int_(1)]; });
  z.def("set_top_limit", [](py::object self, py::object top_limit) { self.attr("top_limit") = top_limit; },
        py::arg("top_limit"));

  z.def("_numeric_features", [m](py::object self) {
    py::object Float = G(m, "qencore").attr("Float");
    py::list types = lst(self.attr("_qen_X").attr("dtypes").attr("tolist")());
    py::object names = desc_names(self.attr("_qen_X"));
    py::list out;
    for (py::ssize_t i = 0; i < py::len(types); ++i)
      if (eq(types[i], Float)) out.append(names[py::int_(i)]);
    return out;
  });

  z.def("n_numeric_features", [](py::object self) {
    py::dict c = cache(self);
    if (!c.contains("n_numeric_features")) c["n_numeric_features"] = py::len(self.attr("_numeric_features")());
    return c["n_numeric_features"];
  });
  z.def("n_categorical_features", [](py::object self) {
    return self.attr("n_features")() - self.attr("n_numeric_features")();
  });
  z.def("feature_names", [](py::object self) { return desc_names(self.attr("_qen_X")); });
  z.def("table_name", [](py::object self) {
    return self.attr(vk::P(CLS, "__get_table_name"))(self.attr("_qen_X"));
  });
  z.def("dimensionality", [](py::object self) { return self.attr("n_features")() / self.attr("n_instances")(); });
  z.def("n_classes", [](py::object self) {
    py::dict c = cache(self);
    if (!c.contains("n_classes")) c["n_classes"] = self.attr("_qen_y").attr("nunique")();
    return c["n_classes"];
  });

  // ---------------------------------------------------------------- sample fraction
  z.def("get_sample_size", [](py::object self) { return self.attr("sample_size"); });

  z.def("set_sample_size", [m](py::object self, py::object sample_size) {
    py::object n = self.attr("_qen_X").attr("shape")[py::int_(0)];
    py::object numbers = G(m, "numbers");
    py::object frac;
    if (vk::isinstance(sample_size, numbers.attr("Number")) && cmp(sample_size, py::int_(0), Py_GT) &&
        cmp(sample_size, py::float_(1.0), Py_LE)) {
      frac = vk::to_float(sample_size);
    } else if (vk::isinstance(sample_size, numbers.attr("Integral")) && cmp(sample_size, py::int_(1), Py_GT)) {
      frac = vk::builtin("min")(sample_size, n) / n;
    } else {
      vk::raise(PyExc_ValueError, "Sample size " + vk::text(sample_size) +
                                      " has to be Integer > 1 or fraction between 0 and 1.");
    }
    self.attr("sample_size") = frac;
    self.attr("shape") = py::make_tuple(vk::to_int(frac * n), self.attr("n_features")());
  }, py::arg("sample_size"));

  z.def("_get_y_col_name", [](py::object self) { return desc_names(self.attr("_qen_y"))[py::int_(0)]; });
  z.def("_get_caseid_col_name", [](py::object self) -> py::object {
    py::object c = self.attr("_qen_case_id");
    if (c.is_none()) return py::none();
    return desc_names(c)[py::int_(0)];
  });

  // ---------------------------------------------------------------- per-feature lists
  z.def("_fix_nonnum_default", [](py::object self, py::object metaf) {
    if (!eq(self.attr("n_numeric_features")(), py::int_(0))) return false;
    py::dict c = cache(self);
    if (!c.contains(metaf)) c[metaf] = nan_list(self.attr("n_features")().cast<py::ssize_t>());
    return true;
  }, py::arg("metaf"));

  // Widens a list of one value per numeric feature to one entry per feature, NaN at the
  // other columns. A column is numeric by the same test as `_numeric_features`, so each
  // value lands on its own column.
  z.def("_insert_missing", [m](py::object self, py::object values) {
    if (cmp(self.attr("n_categorical_features")(), py::int_(0), Py_GT) &&
        eq(py::int_(py::len(values)), self.attr("n_numeric_features")())) {
      py::object Float = G(m, "qencore").attr("Float");
      py::list types = lst(self.attr("_qen_X").attr("dtypes").attr("tolist")());
      py::list widened;
      py::ssize_t at = 0;
      for (auto t : types) {
        if (eq(t, Float)) widened.append(values[py::int_(at++)]);
        else widened.append(nan());
      }
      values = widened;
    }
    vk::check(eq(py::int_(py::len(values)), self.attr("n_features")()),
              "Mismatch between number of inserted columns and original columns");
    return values;
  }, py::arg("values"));

  z.def("features_mean", [](py::object self) { return feature_stat(self, "features_mean", "mean"); });
  z.def("features_stddev", [](py::object self) { return feature_stat(self, "features_stddev", "std"); });
  z.def("features_skew", [](py::object self) { return feature_stat(self, "features_skew", "skew"); });
  z.def("features_kurtosis", [](py::object self) { return feature_stat(self, "features_kurtosis", "kurtosis"); });

  // ---------------------------------------------------------------- combined frame
  z.def("_get_combined_qen_df", [](py::object self) {
    py::object full = self.attr("_qen_X").attr("concat")(self.attr("_qen_y"), "auto_name"_a = true);
    py::object c = self.attr("_qen_case_id");
    if (!c.is_none()) full = full.attr("concat")(c, "auto_name"_a = true);
    // the same rows as X: a row count that X knows already is not counted again
    py::object rows = known_shape(self.attr("_qen_X"))[py::int_(0)];
    if (!rows.is_none()) full.attr("shape") = py::make_tuple(rows, known_shape(full)[py::int_(1)]);
    return full;
  });

  // The same rows, in the same order and with the same sample size, read from a temporary
  // table written once: a part that many models fit or score on then costs one pass over its
  // source instead of one per statement. The table goes with the last of the new dataset's
  // frames.
  z.def("_materialized", [m](py::object self) {
    py::object table = self.attr("_get_combined_qen_df")().attr("materialize")();
    py::tuple parts = self.attr("_get_separate_qen_df")(table);
    return G(m, CLS)(parts[0], parts[1], parts[2], "sample_size"_a = self.attr("get_sample_size")());
  });

  // The rows that a build on this dataset reads, written once to a temporary table of their
  // own: for a dataset that records a sample fraction of at most a half, a sample of as many
  // of its rows (the test part of a split of that size, stratified on the target when asked),
  // with no fraction left to apply; otherwise its rows, with its fraction. The builds and
  // scores of the new dataset read those rows alone, rather than draw them again from every
  // row of the source. The table goes with the last of the new dataset's frames.
  z.def("_sample_table", [m](py::object self, py::object stratify, py::object random_state) {
    py::object frac = self.attr("get_sample_size")();
    py::object src = self;
    if (cmp(frac, py::float_(0.5), Py_LE)) {
      py::object whole = G(m, CLS)(self.attr("_qen_X"), self.attr("_qen_y"), self.attr("_qen_case_id"));
      src = whole.attr("train_test_split")("test_size"_a = frac, "random_state"_a = random_state,
                                           "stratify"_a = stratify)[py::int_(1)];
    }
    return src.attr("_materialized")();
  }, py::arg("stratify") = false, py::arg("random_state") = 7);

  // Cuts by position, never by name: the combined frame may have renamed a clashing column.
  z.def("_get_separate_qen_df", [](py::object self, py::object full_df) -> py::object {
    const py::ssize_t k = py::len(desc_names(self.attr("_qen_X")));
    py::object X = cols(full_df, range_list(0, k));
    if (self.attr("_qen_case_id").is_none()) return py::make_tuple(X, cols(full_df, py::int_(-1)), py::none());
    const py::ssize_t c = py::len(desc_names(full_df));
    return py::make_tuple(X, cols(full_df, py::int_(k)), cols(full_df, range_list(k + 1, c)));
  }, py::arg("full_df"));

  z.def("concat", [m](py::object self, py::object other, py::object axis) {
    vk::check(eq(axis, py::int_(0)), "veritcal concationations are not supported yet");
    py::object full = self.attr("_get_combined_qen_df")().attr("append")(other.attr("_get_combined_qen_df")());
    py::tuple parts = self.attr("_get_separate_qen_df")(full);
    return G(m, CLS)(parts[0], parts[1], parts[2], "sample_size"_a = 1.0);
  }, py::arg("other"), py::arg("axis") = 0);

  // ---------------------------------------------------------------- cached properties
  z.def("_get_prop_cache", [](py::object self, py::object metaf) {
    if (!cache(self).contains(metaf)) self.attr("collect_view_based_properties")(metaf);
    return cache(self)[metaf];
  }, py::arg("metaf"));

  z.def("class_counts", [](py::object self, py::object return_dict, py::kwargs) -> py::object {
    py::object d = self.attr("_get_prop_cache")("class_counts");
    if (vk::truth(return_dict)) return d;
    return lst(d.attr("values")());
  }, py::arg("return_dict") = false);

  for (const char* key : {"minority_class_size", "majority_class_size", "class_ratio"}) {
    const std::string k(key);
    z.def(key, [k](py::object self) { return self.attr("_get_prop_cache")(k); });
  }

  z.def("features_f_classif", [](py::object self) {
    self.attr("_fix_nonnum_default")("features_f_classif");
    return self.attr("_get_prop_cache")("features_f_classif");
  });
  z.def("features_mutual_info", [](py::object self, py::object) {
    self.attr("_fix_nonnum_default")("features_mutual_info");
    return self.attr("_get_prop_cache")("features_mutual_info");
  }, py::arg("stoptime") = py::none());
  z.def("features_mutual_info_regression", [](py::object self, py::object) {
    return self.attr("features_mutual_info")();
  }, py::arg("stoptime") = py::none());

  // the content hash names a tuning run's checkpoint file: an in-database dataset has none
  z.def("get_hash", [](py::object) -> py::object {
    vk::raise(PyExc_NotImplementedError,
              "ZULDataset has no content hash: a tuning run on an in-database dataset cannot be "
              "checkpointed or resumed (use checkpoint=False and resume=False)");
  });
  for (const char* name : {"features_f_regression", "features_variance", "to_csv", "cleanse"}) {
    z.def(name, [](py::object) -> py::object {
      PyErr_SetNone(PyExc_NotImplementedError);
      throw py::error_already_set();
    });
  }

  z.def("get_ads_top_limit", [](py::object self, py::object, py::object) -> py::object {
    py::object top = self.attr("top_limit"), n = self.attr("n_instances")();
    return cmp(top, n, Py_LT) ? top : n;
  }, py::arg("cv") = py::none(), py::arg("random_state") = 7);

  // the two candidate lists that calls without their own share; never changed
  py::list no_points, no_valid_points;
  z.def("get_calvet", [](py::object self, py::object model, py::object cv, py::object ds_valid,
                         py::object random_state, py::object scoring, py::object cv_threshold, py::object delay,
                         py::object min_samples_per_class, py::object sample_points_list,
                         py::object sample_valid_points_list, py::object return_extra_info,
                         py::object stoptime) -> py::object {
    py::object run_calvet = vk::import_from("vek.automl.dataset.calvet", "run_calvet");
    vk::check(!cv_threshold.is_none(), "cv_threshold can not be None");
    if (vk::asserts_enabled())
      vk::check(cmp(cv_threshold, py::int_(0), Py_GE) && cmp(cv_threshold, py::int_(1), Py_LE),
                "cv_threshold should be between 0 and 1");
    auto r = unpack(run_calvet("ds_train"_a = self, "model"_a = model, "scoring"_a = scoring, "cv"_a = cv,
                                   "ds_valid"_a = ds_valid, "random_state"_a = random_state,
                                   "min_samples_per_class"_a = min_samples_per_class,
                                   "sample_points_list"_a = sample_points_list,
                                   "sample_valid_points_list"_a = sample_valid_points_list, "delay"_a = delay,
                                   "threshold"_a = cv_threshold, "stoptime"_a = stoptime),
                        4);
    if (vk::truth(return_extra_info)) return py::make_tuple(r[0], r[1], r[2], r[3]);
    return py::make_tuple(r[0], r[1], r[2]);
  }, py::arg("model"), py::arg("cv") = 5, py::arg("ds_valid") = py::none(), py::arg("random_state") = 7,
     py::arg("scoring") = py::none(), py::arg("cv_threshold") = py::none(), py::arg("delay") = 1,
     py::arg("min_samples_per_class") = 1000, py::arg("sample_points_list") = no_points,
     py::arg("sample_valid_points_list") = no_valid_points, py::arg("return_extra_info") = false,
     py::arg("stoptime") = py::none());

  // ---------------------------------------------------------------- the view context
  vk::Class ctx(m, "QENViewCtx", py::tuple(),
                "A temporary view of a dataset's combined frame, made on entry and released on exit.");
  ctx.attr("__qualname__", py::str("ZULDataset.QENViewCtx"));
  ctx.def("__init__", [](py::object self, py::object dataset) {
    self.attr("dataset") = dataset;
    self.attr("view_name") = py::none();
    self.attr("_view") = py::none();
  }, py::arg("dataset"));
  ctx.def("__enter__", [m](py::object self) {
    py::object ds = self.attr("dataset");
    self.attr("_view") = ds.attr("_get_combined_qen_df")().attr("create_view")("use_colname"_a = true);
    self.attr("view_name") =
        G(m, "qencore").attr("util").attr("_getFullName")(self.attr("_view"), "separate"_a = true)[py::int_(1)];
    return py::make_tuple(self.attr("view_name"), ds.attr("feature_names")(), ds.attr("_get_y_col_name")(),
                          ds.attr("_get_caseid_col_name")());
  });
  ctx.def("__exit__", [](py::object self, py::object, py::object, py::object) {
    py::delattr(self, "_view");
  }, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
  z.attr("QENViewCtx", ctx.obj());

  z.def_staticmethod("_exec_query_per_feature", [m](py::object query, py::object feature_names,
                                                    py::object ignore_error) {
    py::list out;
    const py::ssize_t n = py::len(feature_names);
    for (py::ssize_t i = 0; i < n; ++i) {
      try {
        py::object text = query.attr("format")(feature_names[py::int_(i)]);
        py::object rows = G(m, "zulutils").attr("dbExec")(text, ignore_error);
        out.append(vk::truth(rows) ? py::object(rows[py::int_(0)][py::int_(0)]) : py::object(py::none()));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        out.append(py::none());
      }
    }
    return out;
  }, py::arg("query"), py::arg("feature_names"), py::arg("ignore_error") = false);

  z.def("collect_view_based_properties", [m](py::object self, py::object requested) {
    bool known = false, is_class = false;
    for (const char* k : kClassKeys) is_class = is_class || eq(requested, S(k));
    known = is_class || eq(requested, S("features_f_classif")) || eq(requested, S("features_mutual_info"));
    if (!known) vk::raise(PyExc_RuntimeError, vk::text(S("Dataset property {} can not be computed").attr("format")(requested)));
    py::dict c = cache(self);
    py::object ctx = G(m, CLS).attr("QENViewCtx")(self);
    with(ctx, [&](py::object entered) {
      py::tuple t = entered;
      py::str view = py::str(t[0]), y = ident(t[2]);
      py::object numeric = self.attr("_numeric_features")();
      py::object dbExec = G(m, "zulutils").attr("dbExec");
      const py::ssize_t nf = self.attr("n_features")().cast<py::ssize_t>();
      if (is_class) {
        py::object rows = dbExec(S(kClassCounts).attr("format")(view, y));
        py::dict counts;
        for (auto row : rows) {
          auto kv = unpack(row, 2);
          counts[kv[0]] = kv[1];
        }
        c["class_counts"] = counts;
        rows = dbExec(S(kClassSizes).attr("format")(view, y));
        py::object lo = rows[py::int_(0)][py::int_(0)], hi = rows[py::int_(0)][py::int_(1)];
        c["minority_class_size"] = lo;
        c["majority_class_size"] = hi;
        c["class_ratio"] = (lo.is_none() || hi.is_none()) ? py::object(py::none()) : py::object(lo / hi);
      } else if (eq(requested, S("features_f_classif"))) {
        if (vk::truth(self.attr("_fix_nonnum_default")("features_f_classif"))) return;
        py::object rows = dbExec(per_feature_select(numeric, kAnova, view, false, y), "ignoreError"_a = false);
        if (vk::truth(rows)) {
          py::list values = lst(rows[py::int_(0)]);
          py::object inf = py::float_(std::numeric_limits<double>::infinity());
          for (py::ssize_t i = 0; i < py::len(values); ++i)
            if (eq(values[i], inf)) values[i] = py::none();
          c["features_f_classif"] = self.attr("_insert_missing")(values);
        } else {
          c["features_f_classif"] = nan_list(nf);
        }
      } else {
        if (vk::truth(self.attr("_fix_nonnum_default")("features_mutual_info"))) return;
        py::object rows = dbExec(per_feature_select(numeric, kCorr, view, true, y), "ignoreError"_a = true);
        if (vk::truth(rows)) {
          c["features_mutual_info"] = self.attr("_insert_missing")(lst(rows[py::int_(0)]));
        } else {
          // expected for a text target: the caller gets NaN values, nothing went wrong
          G(m, "getLogger")().attr("debug")("Warning: target is categorical, ignoring MI calculation");
          c["features_mutual_info"] = nan_list(nf);
        }
      }
    });
  }, py::arg("requested"));

  // ---------------------------------------------------------------- splits and folds
  z.def("train_test_split", [m](py::object self, py::object test_size, py::object train_size,
                                py::object random_state, py::object shuffle, py::object stratify) {
    logger(m);
    py::object one = py::float_(1.0), zero = py::int_(0);
    if (!train_size.is_none() && test_size.is_none()) {
      if (vk::asserts_enabled())
        vk::check(cmp(train_size, one, Py_LT) && cmp(train_size, zero, Py_GT), "Invalid split");
      test_size = py::int_(1) - train_size;
    }
    if (!test_size.is_none() && train_size.is_none()) {
      if (vk::asserts_enabled())
        vk::check(cmp(test_size, one, Py_LT) && cmp(test_size, zero, Py_GT), "Invalid split");
      train_size = py::int_(1) - test_size;
    }
    if (vk::asserts_enabled()) {
      vk::check(eq(train_size + test_size, one), "Split resulted in more rows than in original dataset");
      vk::check(eq(shuffle, py::bool_(true)), "Shuffle option is required");
    }
    py::object full_df = self.attr("_get_combined_qen_df")();
    return split_tries(m, self, full_df, vk::truth(stratify), " to split, try using case_id.",
                       [&](py::object use_hash, py::object hash_cols, py::object strata) {
                         py::object parts = full_df.attr("split")(
                             "ratio"_a = py::make_tuple(train_size, test_size), "seed"_a = random_state,
                             "use_hash"_a = use_hash, "hash_cols"_a = hash_cols, "strata_cols"_a = strata);
                         return unpack(parts, 2);
                       });
  }, py::arg("test_size") = 0.25, py::arg("train_size") = py::none(), py::arg("random_state") = 7,
     py::arg("shuffle") = true, py::arg("stratify") = false);

  z.def("get_n_splits", [m](py::object self, py::object cv, py::kwargs) -> py::object {
    if (cv.is_none()) return py::int_(1);
    py::object numbers = G(m, "numbers"), Iterable = G(m, "Iterable");
    if (vk::isinstance(cv, numbers.attr("Integral"))) return cv;
    std::string msg = "VEK does not support CV of type " + vk::text(type_of(cv));
    py::object first;
    try {
      first = cv[py::int_(0)];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      vk::raise(PyExc_ValueError, msg);  // neither indexable nor holding a first element
    }
    if (vk::isinstance(cv, Iterable) && vk::isinstance(first, Iterable)) {
      py::object inner;
      bool has_inner = true;
      try {
        inner = first[py::int_(0)];
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        has_inner = false;
      }
      if (has_inner && vk::isinstance(inner, type_of(self))) return py::int_(py::len(cv));
    }
    vk::raise(PyExc_ValueError, msg + "; " + vk::text(type_of(first)));
  }, py::arg("cv") = 5);

  // `materialize`: each part of a fold that it cuts is read from a temporary table written
  // once (see split_tries)
  z.def("get_fold", [m](py::object self, py::object fold_id, py::object cv, py::object shuffle,
                        py::object random_state, py::object stratify, py::object,
                        py::object materialize) -> py::object {
    logger(m);
    vk::check(eq(shuffle, py::bool_(true)), "Shuffle option is required");
    py::object n_splits = self.attr("get_n_splits")("cv"_a = cv);
    if (vk::asserts_enabled())
      vk::check(cmp(fold_id, n_splits, Py_LT),
                "fold_id => n_folds available (" + vk::text(fold_id) + " => " + vk::text(n_splits));
    if (vk::isinstance(cv, G(m, "numbers").attr("Integral"))) {
      py::object key = py::make_tuple("fold", fold_id, cv, random_state, py::bool_(vk::truth(stratify)),
                                      py::bool_(vk::truth(materialize)));
      return cut_once(m, self, key, [&]() -> py::tuple {
        py::object full_df = self.attr("_get_combined_qen_df")();
        const std::string what = " to get " + vk::text(cv) + " folds, try using case_id.";
        return split_tries(m, self, full_df, vk::truth(stratify), what,
                           [&](py::object use_hash, py::object hash_cols, py::object strata) {
                             py::object dfs = full_df.attr("KFold")("n_splits"_a = cv, "seed"_a = random_state,
                                                                    "use_hash"_a = use_hash,
                                                                    "hash_cols"_a = hash_cols, "strata_cols"_a = strata);
                             vk::check(eq(py::int_(py::len(dfs)), cv), "Invalid K-fold split");
                             return unpack(dfs[fold_id], 2);
                           },
                           vk::truth(materialize));
      });
    }
    if (vk::isinstance(cv, G(m, "Iterable"))) {
      auto pair = unpack(cv[fold_id], 2);
      py::object cls = type_of(self);
      vk::check(vk::isinstance(pair[0], cls) && vk::isinstance(pair[1], cls),
                "Fold should be " + vk::text(cls) + " type");
      return py::make_tuple(pair[0], pair[1]);
    }
    vk::raise(PyExc_ValueError, "A fold needs cv: a number of folds or a list of (training, test) dataset pairs");
  }, py::arg("fold_id"), py::arg("cv") = 3, py::arg("shuffle") = true, py::arg("random_state") = 7,
     py::arg("stratify") = false, py::arg("return_indexes") = false, py::arg("materialize") = false);

  z.def("get_sample", [m](py::object self, py::object size, py::object random_state, py::object stratify,
                          py::object per_class_sample, py::object valid_sample) -> py::object {
    if (vk::asserts_enabled())
      vk::check(vk::isinstance(size, G(m, "numbers").attr("Integral")),
                "Only int is accepted for size; size " + vk::text(type_of(size)) + " : " + vk::text(size));
    py::object Z = G(m, CLS);
    if (vk::truth(per_class_sample) && !vk::truth(valid_sample)) {
      py::object ds = Z.attr("newZULDataset")(self);
      ds.attr("set_sample_size")(size);
      return ds;
    }
    py::object frac = vk::to_float(size) / self.attr("n_instances")();
    if (cmp(frac, py::float_(1.0), Py_LT)) {
      py::object key = py::make_tuple("sample", size, random_state, py::bool_(vk::truth(stratify)),
                                      self.attr("get_sample_size")());
      return cut_once(m, self, key, [&]() -> py::tuple {
        return py::make_tuple(self.attr("train_test_split")("test_size"_a = frac, "random_state"_a = random_state,
                                                            "stratify"_a = stratify)[py::int_(1)]);
      })[0];
    }
    return Z.attr("newZULDataset")(self);
  }, py::arg("size") = 5000, py::arg("random_state") = 7, py::arg("stratify") = false,
     py::arg("per_class_sample") = false, py::arg("valid_sample") = false);

  z.def("get_1fold_cv_indices", [](py::object self, py::object ds_valid) {
    return py::make_tuple(self.attr("concat")(ds_valid), vk::L1(py::make_tuple(self, ds_valid)));
  }, py::arg("ds_valid"));

  // `materialize`: both samples are read from temporary tables. The parts of a fold that it
  // cuts are written as it cuts them (see get_fold): a sample that is a part's own rows reads
  // the part's table, a sample cut from a part is written to one of its own; the training
  // sample of a given pair of datasets is written as its sample's rows (see _sample_table).
  z.def("get_sampled_fold", [m](py::object self, py::object fold_id, py::object cv, py::object size,
                                py::object shuffle, py::object random_state, py::object stratify, py::object,
                                py::object materialize) {
    const bool folds = vk::isinstance(cv, G(m, "numbers").attr("Integral"));
    const bool cut = vk::truth(materialize) && folds;
    auto sampled = [&]() -> py::tuple {
      py::tuple parts = self.attr("get_fold")(fold_id, "cv"_a = cv, "shuffle"_a = shuffle,
                                              "random_state"_a = random_state, "stratify"_a = stratify,
                                              "materialize"_a = py::bool_(cut));
      py::object train = parts[0].attr("get_sample")(size, "random_state"_a = random_state, "per_class_sample"_a = true);
      py::object test = parts[1].attr("get_sample")(size, "random_state"_a = random_state,
                                                    "per_class_sample"_a = true, "valid_sample"_a = true);
      if (vk::truth(materialize)) {
        // (a training sample of a given pair, whose rows a table of the fold's part does not
        // hold apart, is written as the sample's rows alone)
        if (!cut)
          train = train.attr("_sample_table")("stratify"_a = stratify, "random_state"_a = random_state);
        else if (!train.attr("_qen_X").is(parts[0].attr("_qen_X")))
          train = train.attr("_materialized")();
        if (!cut || !test.attr("_qen_X").is(parts[1].attr("_qen_X"))) test = test.attr("_materialized")();
      }
      return py::make_tuple(train, test);
    };
    // the samples of a fold of this dataset are cut once (those of a given fold list, by the
    // datasets of the list)
    if (!folds) return sampled();
    return cut_once(m, self, py::make_tuple("sampled fold", fold_id, cv, size, random_state,
                                            py::bool_(vk::truth(stratify)), py::bool_(vk::truth(materialize))),
                    sampled);
  }, py::arg("fold_id"), py::arg("cv") = 3, py::arg("size") = 5000, py::arg("shuffle") = true,
     py::arg("random_state") = 7, py::arg("stratify") = false, py::arg("return_indexes") = false,
     py::arg("materialize") = false);

  // ---------------------------------------------------------------- cross-validation
  z.def("cross_val_score", [](py::object self, py::object estimator, py::object scoring, py::object cv,
                              py::object n_jobs, py::object random_state) {
    py::list res = self.attr("cross_validate")(vk::L1(estimator), "scoring"_a = vk::L1(scoring), "cv"_a = cv,
                                               "n_jobs"_a = n_jobs, "random_state"_a = random_state);
    return res[0][py::str("scores")].attr("flatten")();
  }, py::arg("estimator"), py::arg("scoring") = py::none(), py::arg("cv") = 5, py::arg("n_jobs") = 1,
     py::arg("random_state") = 7);

  z.def("cross_validate", [m](py::object self, py::object estimators, py::object ds_valid, py::object scoring,
                              py::object cv, py::object n_jobs, py::object random_state, py::object return_preds,
                              py::object stoptime) {
    py::object log = logger(m);
    py::object np = G(m, "np");
    if (vk::asserts_enabled()) {
      const py::ssize_t n = py::len(estimators);
      vk::check(n != 0, "Length of estimators " + std::to_string(n) + " cannot be zero");
      vk::check(type_of(estimators).is(py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type)),
                "Esimtaors need to be passed in a list. Received " + vk::text(type_of(estimators)) + ".");
      bool same_task = false;
      for (const char* kind : {"is_classifier", "is_regressor", "is_anomaly_detector"}) {
        py::object test = G(m, kind);
        bool all = true;
        for (auto e : estimators)
          if (!vk::truth(test(e))) {
            all = false;
            break;
          }
        if (all) {
          same_task = true;
          break;
        }
      }
      vk::check(same_task, "All esimators have to be for the same mining task");
      vk::check(eq(return_preds, py::bool_(false)), "return_preds is not yet supported");
    }

    py::list folds;
    py::object n_splits;
    const bool cv_list = py::isinstance<py::list>(cv);
    if (cv.is_none()) {
      vk::check(!ds_valid.is_none(), "Validation set cannot be None");
      n_splits = py::int_(1);
      folds.append(py::make_tuple(self, ds_valid));
    } else if (vk::isinstance(cv, G(m, "numbers").attr("Integral"))) {
      py::object first = estimators[py::int_(0)];
      n_splits = self.attr("get_n_splits")("cv"_a = cv, "stratify"_a = G(m, "is_classifier")(first));
      for (py::ssize_t i = 0; cmp(py::int_(i), n_splits, Py_LT); ++i) {
        auto pair = unpack(self.attr("get_fold")(i, "cv"_a = cv, "shuffle"_a = true,
                                                     "random_state"_a = random_state,
                                                     "stratify"_a = G(m, "is_classifier")(first)),
                               2);
        folds.append(py::make_tuple(pair[0], pair[1]));
      }
    } else if (cv_list) {
      n_splits = py::int_(py::len(cv));
      folds = cv;
    } else {
      vk::raise(PyExc_NotImplementedError, vk::text(S("cv type {} is not supported").attr("format")(type_of(cv))));
    }
    const py::ssize_t k = n_splits.cast<py::ssize_t>();

    py::list jobs;
    for (auto est : estimators) {
      py::object name = type_of(est).attr("__name__");
      for (py::ssize_t i = 0; i < k; ++i) {
        py::object key = S("{}_{}").attr("format")(name, i);
        py::object fold = folds[py::int_(i)];
        py::object train = fold[py::int_(0)], test = fold[py::int_(1)];
        if (i == 0) {
          py::str size = py::str(train.attr("get_sample_size")()), shape = py::str(train.attr("shape"));
          log.attr("debug")(cv_list ? vk::cat(S("cross_validate iterable: sample size: "), size,
                                              S(" train shape pre-sample: "), shape)
                                    : vk::cat(S("cross_validate: sample size: "), size, S(" train shape: "), shape));
        }
        jobs.append(py::make_tuple(est, train, test, scoring, key, return_preds));
      }
    }

    py::object evaluate = G(m, "evaluate_fold");
    py::list results;
    if (eq(n_jobs, py::int_(1))) {
      if (!stoptime.is_none()) log.attr("warning")("Time budget is not supported when n_jobs=1");
      for (auto job : jobs) results.append(evaluate(*py::reinterpret_borrow<py::tuple>(job)));
    } else {
      py::object parallel_sync = vk::import_from("vek.automl.xengine", "parallel_sync");
      results = lst(parallel_sync(evaluate, jobs, "stoptime"_a = stoptime));
    }

    const py::ssize_t n_scorings = scoring.is_none() ? 1 : py::len(scoring);
    py::list out;
    py::ssize_t at = 0;
    for (auto est : estimators) {
      py::object name = type_of(est).attr("__name__");
      py::list scores, times, fit_times, imps;
      std::vector<py::ssize_t> cut;  // folds cut off by the time budget
      for (py::ssize_t i = 0; i < k; ++i, ++at) {
        py::object r = results[py::int_(at)];
        if (r.is_none()) {
          vk::check(!stoptime.is_none(), "should happen only if timebudget is specified");
          r = py::make_tuple(S("{}_{}").attr("format")(name, i), np.attr("full")(n_scorings, nan()), py::none(),
                             nan(), nan(), nan());
          cut.push_back(i);
        }
        scores.append(r[py::int_(1)].attr("reshape")(-1, 1));
        times.append(r[py::int_(3)]);
        fit_times.append(r[py::int_(4)]);
        imps.append(r[py::int_(5)]);
      }
      // A cut-off fold stands for importances like the finished folds': NaN of their shape.
      if (!cut.empty() && static_cast<py::ssize_t>(cut.size()) < k) {
        py::object like = py::none();
        for (py::ssize_t i = 0; i < k && like.is_none(); ++i)
          if (std::find(cut.begin(), cut.end(), i) == cut.end() && !imps[i].is_none() &&
              np.attr("ndim")(imps[i]).cast<int>() > 0)
            like = imps[i];
        if (!like.is_none())
          for (py::ssize_t i : cut) imps[i] = np.attr("full")(np.attr("shape")(like), nan());
      }
      py::dict d;
      d["scores"] = np.attr("hstack")(scores);
      d["times"] = np.attr("array")(times);
      d["fit_times"] = np.attr("array")(fit_times);
      d["feat_importances"] = np.attr("array")(imps);
      out.append(d);
    }
    return out;
  }, py::arg("estimators"), py::arg("ds_valid") = py::none(), py::arg("scoring") = py::none(), py::arg("cv") = 5,
     py::arg("n_jobs") = 1, py::arg("random_state") = 7, py::arg("return_preds") = false,
     py::arg("stoptime") = py::none());

  // ---------------------------------------------------------------- feature subsets
  z.def("get_data_subset", [m](py::object self, py::object selected_features) -> py::object {
    py::list sel = lst(selected_features);
    py::object np = G(m, "np");
    bool all_np_int = py::len(sel) > 0;
    for (auto s : sel)
      all_np_int = all_np_int && vk::isinstance(s, py::make_tuple(np.attr("int64"), np.attr("int32")));
    if (all_np_int)
      for (py::ssize_t i = 0; i < py::len(sel); ++i) sel[i] = vk::to_int(sel[i]);
    // the dataset itself only when the selection names each feature exactly once
    py::object names = desc_names(self.attr("_qen_X"));
    const py::ssize_t nf = py::len(names);
    if (eq(py::int_(py::len(sel)), self.attr("n_features")())) {
      py::set named;
      bool valid = true;
      for (auto s : sel) {
        py::object key = py::reinterpret_borrow<py::object>(s);
        if (vk::isinstance(key, G(m, "numbers").attr("Integral")) && !PyBool_Check(key.ptr())) {
          const long long i = key.cast<long long>();
          if (i < 0 || i >= nf) {
            valid = false;
            break;
          }
          key = names[py::int_(i)];
        }
        named.add(key);
      }
      if (valid && py::len(named) == py::len(sel) && eq(named, py::set(names))) return self;
    }
    py::object X = cols(self.attr("_qen_X"), vk::builtin("sorted")(sel));
    return G(m, CLS)(X, self.attr("_qen_y"), self.attr("_qen_case_id"),
                     "sample_size"_a = self.attr("get_sample_size")());
  }, py::arg("selected_features"));

  m.attr(CLS) = z.obj();

  // ---------------------------------------------------------------- loading local arrays
  // Features keep their own types and the case id is an integer: the columns are pushed one
  // by one rather than as one array of a common type.
  m.def("load_into_db", [m](py::object X, py::object y) {
    py::object log = G(m, "getLogger")("vek.automl.dataset.zul");
    py::object np = G(m, "np"), pd = G(m, "pd");
    X = np.attr("asarray")(X);
    y = np.attr("asarray")(y);
    const py::ssize_t n_features = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    const py::ssize_t n = X.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    py::object y2 = y.attr("reshape")(y.attr("shape")[py::int_(0)], -1);
    if (!eq(y2.attr("shape")[py::int_(0)], py::int_(n)))
      vk::raise(PyExc_ValueError, "y has " + vk::text(y2.attr("shape")[py::int_(0)]) + " rows while X has " +
                                      std::to_string(n));
    if (!eq(y2.attr("shape")[py::int_(1)], py::int_(1)))
      vk::raise(PyExc_ValueError, "y must have one column, it has " + vk::text(y2.attr("shape")[py::int_(1)]));
    py::dict columns;
    py::object all = vk::builtin("slice")(py::none());
    for (py::ssize_t i = 0; i < n_features; ++i)
      columns[vk::pct("COL%d", py::int_(i))] = X[py::make_tuple(all, py::int_(i))];
    columns["TARGET"] = y2[py::make_tuple(all, py::int_(0))];
    columns["CASE0"] = np.attr("arange")(n);
    py::object frame = pd.attr("DataFrame")(columns);
    log.attr("debug")("Pushing Temp table");
    py::object qencore = G(m, "qencore");
    py::object pushed = qencore.attr("push")(frame);
    qencore.attr("methods").attr("commit")();
    log.attr("debug")(S("QEN Core State: ") + py::str(qencore.attr("dir")()));
    return py::make_tuple(cols(pushed, range_list(0, n_features)), cols(pushed, py::int_(n_features)),
                          cols(pushed, py::int_(n_features + 1)));
  }, py::arg("X"), py::arg("y"));

  vk::python_signatures(m);
}
