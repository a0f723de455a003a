// Defines the Python methods shared by the unsupervised model classes and reads the details of
// clustering models. def_protocol turns a ClassInfo into the constructor, reset, fit and, on
// request, the attribute list; the smaller functions each add the methods of one kind of model.
// Those methods forward to underscore methods of the Python object with the supervised flag off or
// with None in the place of the target. The query functions choose the server views of a fitted
// model, and sync_cluster_details stores the resulting frames on the object.
#define VEK_MODULE_NAME _toolkit
#include "unsup.hpp"
#include "pure/modelsql.hpp"

namespace vk::unsup {

namespace {

// Setting names are kept here because the constructor and fit must write and test exactly the same
// keys.
const char* const kClusters = "clus_num_clusters";
const char* const kRoutine = "algo_name2";
const char* const kTextPolicy = "kulm_text_policy_name";

// The base constructor, _reset through the object, the number of clusters, the attach.
void construct(py::handle cls, const ClassInfo& info, py::object self, py::object n_clusters,
               py::object model_name, py::object model_owner, py::kwargs params) {
  // The base comes first, since the next step reads the object's settings. A cluster count given
  // in params is therefore already there when n_clusters is applied, and the explicit argument
  // wins.
  model::init_base(cls, self, info.algorithm, py::str(info.function), model_name, model_owner,
                   params);
  if (info.n_clusters && !n_clusters.is_none()) {
    py::object settings = self.attr("settings");
    py::str key(kClusters);
    // Assigning over an existing dict key keeps its old place, so the key is removed first and the
    // new value goes to the end. With clus_num_clusters 5 followed by another setting,
    // n_clusters=3 leaves the other setting first and the 3 last.
    if (settings.contains(key) && PyObject_DelItem(settings.ptr(), key.ptr()) != 0)
      throw py::error_already_set();
    settings[key] = n_clusters;
  }
  // The attach runs last, on an object whose base and cluster count are already in place.
  model::attach(cls, self, model_name, model_owner);
}

// The help text of the constructor of the class `name`.
std::string init_help(const std::string& name, const ClassInfo& info) {
  std::string d = name + "(" + (info.n_clusters ? "n_clusters=None, " : "") +
                  "model_name=None, model_owner=None, **params)\n\n";
  if (info.n_clusters) d += "n_clusters: number of clusters (None leaves it to the settings or the server).\n";
  return d + "model_name, model_owner: an existing model to attach to (owner None: current user).\n"
             "params: server setting names and values for the build.";
}

// The help text of fit.
std::string fit_help(const ClassInfo& info) {
  // The optional pieces follow the flags of ClassInfo: ctx adds the ctx_settings argument and its
  // sentence, text_policy extends that sentence, and case_kind puts a bracketed remark before
  // "identifiers".
  std::string d = std::string("fit(x, model_name=None, case_id=None") + (info.ctx ? ", ctx_settings=None" : "") +
                  ")\n\n"
                  "Builds the model in the server from the frame proxy x and returns the object.\n"
                  "model_name: name of the server model (None: generated). case_id: column of unique case\n" +
                  (info.case_kind.empty() ? "" : "(" + info.case_kind + ") ") + "identifiers.";
  if (info.ctx) {
    d += " ctx_settings: dictionary from text column name to its text transformation";
    d += info.text_policy ? ";\nit needs the setting kulm_text_policy_name." : ".";
  }
  if (!info.fit_note.empty()) d += "\n" + info.fit_note;
  return d;
}

}  // namespace

// extra_reset names attributes to clear beyond info.attrs. def_attrs is false for a class that is
// to get its attribute list in another way.
void def_protocol(Class& c, const ClassInfo& info, std::vector<std::string> extra_reset,
                  bool def_attrs) {
  py::object cls = c.obj();
  const std::string init_text = init_help(text(cls.attr("__name__")), info);
  const std::string fit_text = fit_help(info);
  // These pointers refer into the two local strings, which therefore have to stay unchanged until
  // the last def below is done.
  const char* init_doc = init_text.c_str();
  const char* fit_doc = fit_text.c_str();
  if (info.n_clusters) {
    c.def("__init__",
          [cls, info](py::object self, py::object n_clusters, py::object model_name,
                      py::object model_owner, py::kwargs params) {
            construct(cls, info, self, n_clusters, model_name, model_owner, params);
          },
          py::arg("n_clusters") = py::none(), py::arg("model_name") = py::none(),
          py::arg("model_owner") = py::none(), py::doc(init_doc));
  } else {
    c.def("__init__",
          [cls, info](py::object self, py::object model_name, py::object model_owner,
                      py::kwargs params) {
            // A class without n_clusters passes None in its place, so construct leaves the
            // settings alone. The name n_clusters is no argument of this signature, so a caller
            // who uses it has it collected in params.
            construct(cls, info, self, py::none(), model_name, model_owner, params);
          },
          py::arg("model_name") = py::none(), py::arg("model_owner") = py::none(),
          py::doc(init_doc));
  }

  // The extra names go to the reset but not to the attribute list below, which gets info.attrs
  // alone. With attrs a, b and extra c, the reset covers a, b, c and the list a, b.
  std::vector<std::string> cleared = info.attrs;
  cleared.insert(cleared.end(), extra_reset.begin(), extra_reset.end());
  model::def_reset(c, info.display, cleared);

  // fit: the build routine goes into the settings first and stays there, also when the
  // build fails or is refused.
  auto prepare = [info](py::object self, py::object ctx_settings) {
    py::object settings = self.attr("settings");
    settings[py::str(kRoutine)] = info.routine;
    // Text settings need a policy in the settings, but just for classes that ask for one. Without
    // ctx_settings the test cannot fail; with them and no policy key, the error comes before _fit
    // is called.
    if (info.text_policy && !ctx_settings.is_none() && !settings.contains(py::str(kTextPolicy)))
      raise(PyExc_ValueError, "Text Mining Policy is needed");
    return settings;
  };
  // There are two signatures so that a class without text support does not accept ctx_settings at
  // all: passing it raises TypeError instead of being ignored.
  if (info.ctx) {
    c.def("fit",
          [prepare](py::object self, py::object x, py::object model_name, py::object case_id,
                    py::object ctx_settings) {
            py::object settings = prepare(self, ctx_settings);
            // The None after x stands in the place of the target, which an unsupervised build does
            // not have. The settings object is the one prepare has just completed.
            self.attr("_fit")(x, py::none(), model_name, self.attr("mining_function"), settings,
                              case_id, ctx_settings);
            return self;
          },
          py::arg("x"), py::arg("model_name") = py::none(), py::arg("case_id") = py::none(),
          py::arg("ctx_settings") = py::none(), py::doc(fit_doc));
  } else {
    c.def("fit",
          [prepare](py::object self, py::object x, py::object model_name, py::object case_id) {
            // None for the text settings switches off the policy test, so prepare just records the
            // routine here; _fit is then called without a seventh argument and uses its own
            // default for it.
            py::object settings = prepare(self, py::none());
            self.attr("_fit")(x, py::none(), model_name, self.attr("mining_function"), settings,
                              case_id);
            return self;
          },
          py::arg("x"), py::arg("model_name") = py::none(), py::arg("case_id") = py::none(),
          py::doc(fit_doc));
  }

  if (def_attrs) model::def_attrs(c, info.attrs);
}

// ---------------------------------------------------------------- methods of a kind

void def_predict_class(Class& c, const char* doc) {
  c.def("predict",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN_attrs) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "class",
                                       "supervised"_a = false, "topN_attrs"_a = topN_attrs);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN_attrs") = false,
        py::doc(doc));
}

// Combines the common predict with a predict_proba in raw mode. topN is handed on as given, None
// included, so limiting the result is left to _predict.
void def_cluster_predict(Class& c) {
  def_predict_class(c,
                    "predict(x, supplemental_cols=None, topN_attrs=False)\n\n"
                    "The predicted cluster of each row of x, beside the supplemental_cols columns;\n"
                    "topN_attrs (True: 5, or N) adds the N most likely clusters with their weights.");

  c.def("predict_proba",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "raw",
                                       "supervised"_a = false, "topN"_a = topN);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN") = py::none(),
        py::doc("predict_proba(x, supplemental_cols=None, topN=None)\n\n"
                "Per cluster, the probability that each row of x belongs to it; topN keeps the\n"
                "N most probable clusters."));
}

// Makes the same raw call as the predict_proba of clusters; for a feature model the values are
// feature values and not probabilities, hence the other name and help text.
void def_transform(Class& c) {
  c.def("transform",
        [](py::object self, py::object x, py::object supplemental_cols, py::object topN) {
          return self.attr("_predict")(x, supplemental_cols, "mode"_a = "raw",
                                       "supervised"_a = false, "topN"_a = topN);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN") = py::none(),
        py::doc("transform(x, supplemental_cols=None, topN=None)\n\n"
                "Per feature, the value of each row of x for it; topN keeps the N features with\n"
                "the highest values."));
}

// All three frames or column choices go on unchanged and by position, so their order must match
// that of _feature_compare.
void def_feature_compare(Class& c) {
  c.def("feature_compare",
        [](py::object self, py::object x, py::object compare_cols, py::object supplemental_cols) {
          return self.attr("_feature_compare")(x, compare_cols, supplemental_cols);
        },
        py::arg("x"), py::arg("compare_cols") = py::none(),
        py::arg("supplemental_cols") = py::none(),
        py::doc("feature_compare(x, compare_cols=None, supplemental_cols=None)\n\n"
                "A frame proxy with the column SIMILARITY measuring how related the rows of x\n"
                "are through the model's features; compare_cols: the columns compared (None:\n"
                "all); supplemental_cols: columns shown beside it."));
}

// ---------------------------------------------------------------- cluster detail queries

std::string centroids_query(py::handle self) {
  const bool p = model::partitioned(self);
  return modelsql::cluster_centroids(model::view(self, "DM$VA"), p);
}

std::string cluster_hists_query(py::handle self) {
  const bool p = model::partitioned(self);
  return modelsql::cluster_hists(model::view(self, "DM$VH"), p);
}

std::string rules_query(py::handle self) {
  const bool p = model::partitioned(self);
  // The rules need two views. Both names are plain strings, so swapping them in the call would
  // still compile; DM$VD goes first and DM$VR second.
  const std::string vd = model::view(self, "DM$VD");
  const std::string vr = model::view(self, "DM$VR");
  return modelsql::cluster_rules(vd, vr, p);
}

std::string leaf_counts_query(py::handle self) {
  const bool p = model::partitioned(self);
  return modelsql::cluster_leaf_counts(model::view(self, "DM$VD"), p);
}

// Sets the attributes one after another, so if a later query raises, the earlier ones already hold
// their new frames. For def_protocol to pass these three names to the reset, a class has to list
// them in attrs or extra_reset. The centroids are not set here; centroids_query supplies their
// text separately.
void sync_cluster_details(py::handle self) {
  self.attr("cluster_hists") = model::frame(self, cluster_hists_query(self));
  self.attr("rules") = model::frame(self, rules_query(self));
  self.attr("leaf_cluster_counts") = model::frame(self, leaf_counts_query(self));
}

}  // namespace vk::unsup
