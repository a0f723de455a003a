#define VEK_MODULE_NAME _toolkit
#include "unsup.hpp"

namespace vk::unsup {

namespace {

const char* const kClusters = "clus_num_clusters";
const char* const kRoutine = "algo_name2";
const char* const kTextPolicy = "kulm_text_policy_name";

// The base constructor, _reset through the object, the number of clusters, the attach.
void construct(py::handle cls, const ClassInfo& info, py::object self, py::object n_clusters,
               py::object model_name, py::object model_owner, py::kwargs params) {
  py::dict settings_given = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
  parent(cls, self).attr("__init__")(info.algorithm, info.function, model_name, model_owner,
                                     **settings_given);
  self.attr("_reset")();
  if (info.n_clusters && !n_clusters.is_none()) {
    py::object settings = self.attr("settings");
    py::str key(kClusters);
    if (settings.contains(key) && PyObject_DelItem(settings.ptr(), key.ptr()) != 0)
      throw py::error_already_set();
    settings[key] = n_clusters;
  }
  if (py::bool_(model_name))
    parent(cls, self).attr("_sync")("modname"_a = model_name, "owner"_a = model_owner);
}

}  // namespace

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

py::object parent(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

bool partitioned(py::handle self) { return py::bool_(self.attr("partition")); }

py::ssize_t partition_int(py::handle self) {
  return to_int(self.attr("partition")).cast<py::ssize_t>();
}

std::string view(py::handle self, const char* prefix) {
  return text(self.attr("_addrefIdx")(prefix));
}

py::object frame(py::handle self, const std::string& query) {
  return self.attr("_create_frame")(query);
}

bool no_model(py::handle self) {
  py::object name = self.attr("_model_name");
  return name.equal(py::str(""));
}

py::list first_columns(py::handle frame, py::ssize_t n) {
  py::list cols = py::list(frame.attr("columns"));
  if (n < 0) n = 0;
  if (py::len(cols) <= static_cast<std::size_t>(n)) return cols;
  py::list out;
  for (py::ssize_t i = 0; i < n; ++i) out.append(cols[i]);
  return out;
}

py::object append_section(py::handle self, const char* label, py::handle frame, py::list cols) {
  return self.attr("_repr__append")(label, frame, cols, "pull"_a = true);
}

py::object cluster_section(const char* label, py::handle frame, py::ssize_t n) {
  py::object df = frame.attr("pull")();
  df = df.attr("sort_values")("by"_a = first_columns(frame, n));
  py::object shown = df.attr("reset_index")("drop"_a = true);
  return py::str(label) + py::str("\n\n") + py::str(shown) + py::str("\n\n");
}

void def_protocol(Class& c, const ClassInfo& info, const char* init_doc, const char* fit_doc,
                  std::vector<std::string> extra_reset, bool def_attrs) {
  py::object cls = c.obj();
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
            construct(cls, info, self, py::none(), model_name, model_owner, params);
          },
          py::arg("model_name") = py::none(), py::arg("model_owner") = py::none(),
          py::doc(init_doc));
  }

  std::vector<std::string> cleared = info.attrs;
  cleared.insert(cleared.end(), extra_reset.begin(), extra_reset.end());
  c.def("_reset", [info, cleared](py::object self) {
    self.attr("_algorithm_name") = info.display;
    for (const auto& a : cleared) py::setattr(self, a.c_str(), py::none());
    self.attr("case_id") = py::none();
    self.attr("_sarnow") = py::list();
  });

  // fit: the build routine goes into the settings first and stays there, also when the
  // build fails or is refused.
  auto prepare = [info](py::object self, py::object ctx_settings) {
    py::object settings = self.attr("settings");
    settings[py::str(kRoutine)] = info.routine;
    if (info.text_policy && !ctx_settings.is_none() && !settings.contains(py::str(kTextPolicy)))
      raise(PyExc_ValueError, "Text Mining Policy is needed");
    return settings;
  };
  if (info.ctx) {
    c.def("fit",
          [prepare](py::object self, py::object x, py::object model_name, py::object case_id,
                    py::object ctx_settings) {
            py::object settings = prepare(self, ctx_settings);
            self.attr("_fit")(x, py::none(), model_name, self.attr("mining_function"), settings,
                              case_id, ctx_settings);
            return self;
          },
          py::arg("x"), py::arg("model_name") = py::none(), py::arg("case_id") = py::none(),
          py::arg("ctx_settings") = py::none(), py::doc(fit_doc));
  } else {
    c.def("fit",
          [prepare](py::object self, py::object x, py::object model_name, py::object case_id) {
            py::object settings = prepare(self, py::none());
            self.attr("_fit")(x, py::none(), model_name, self.attr("mining_function"), settings,
                              case_id);
            return self;
          },
          py::arg("x"), py::arg("model_name") = py::none(), py::arg("case_id") = py::none(),
          py::doc(fit_doc));
  }

  if (def_attrs) {
    std::vector<std::string> names = info.attrs;
    c.def("_attrs", [names](py::object) {
      py::list out;
      for (const auto& n : names) out.append(n);
      return out;
    });
  }
}

// ---------------------------------------------------------------- cluster detail queries

std::string centroids_query(py::handle self) {
  const bool p = partitioned(self);
  return join({"SELECT * FROM (SELECT ",
               p ? "PARTITION_NAME, " : "",
               " CLUSTER_ID, ",
               "nvl2(attribute_subname, ",
               "attribute_name || '.' || attribute_subname,",
               "attribute_name) ATTRIBUTE_NAME, ",
               "MEAN, ",
               "MODE_VALUE, ",
               "VARIANCE ",
               " FROM " + view(self, "DM$VA"),
               " ORDER BY 1,2,3,4,5",
               partitioned(self) ? ",6)" : ")"});
}

std::string cluster_hists_query(py::handle self) {
  const bool p = partitioned(self);
  return join({"SELECT * FROM (SELECT ",
               p ? " PARTITION_NAME, " : "",
               "CLUSTER_ID \"cluster.id\", ",
               "nvl2(attribute_subname, ",
               "attribute_name || '.' || attribute_subname,",
               "attribute_name) || ",
               "nvl2(ATTRIBUTE_VALUE, ':' || ATTRIBUTE_VALUE, NULL) \"variable\", ",
               "BIN_ID \"bin.id\", ",
               "LOWER_BIN_BOUNDARY \"lower.bound\", ",
               "UPPER_BIN_BOUNDARY \"upper.bound\", ",
               "round(LOWER_BIN_BOUNDARY, 6) || ':'||",
               "round(UPPER_BIN_BOUNDARY, 6) \"label\", ",
               "COUNT \"count\" ",
               "FROM  ",
               view(self, "DM$VH"),
               partitioned(self) ? " ORDER BY 1,2,3,4)" : " ORDER BY 1,2,3)"});
}

std::string rules_query(py::handle self) {
  const bool p = partitioned(self);
  std::vector<std::string> f = {
      "SELECT * FROM (SELECT ",
      p ? "a.partition_name ," : "",
      "a.cluster_id \"cluster.id\" , ",
      "a.record_count \"rhs.support\",",
      "a.record_count/max(a.record_count) over() \"rhs.conf\",",
      "b.support \"lhr.support\",",
      "b.rule_confidence \"lhs.conf\",",
      "nvl2(b.attribute_subname, ",
      "b.attribute_name || '.' || b.attribute_subname,",
      "b.attribute_name) \"lhs.var\", ",
      "b.rule_support \"lhs.var.support\",",
      "round(b.confidence,7) \"lhs.var.conf\",",
      "nvl2(b.attribute_subname, ",
      "b.attribute_name || '.' || b.attribute_subname,",
      "b.attribute_name) || ' ' || b.operator || ' ' || ",
      "nvl(b.attribute_value, round(b.numeric_value,4)) \"predicate\" ",
      " from "};
  f.push_back(view(self, "DM$VD"));
  f.push_back(" a, ");
  f.push_back(view(self, "DM$VR"));
  f.push_back(" b where a.cluster_id=b.cluster_id ");
  f.push_back(" and nvl(a.partition_name, 'DM$$_PNVL')= nvl(b.partition_name, 'DM$$_PNVL') ");
  f.push_back(partitioned(self) ? " ORDER BY 1,2,7,9,10)" : " ORDER BY 1,6,8,9)");
  return join(f);
}

std::string leaf_counts_query(py::handle self) {
  const bool p = partitioned(self);
  return join({"SELECT * FROM (SELECT ",
               p ? " PARTITION_NAME, " : "",
               " CLUSTER_ID, RECORD_COUNT CNT ",
               " FROM ",
               view(self, "DM$VD"),
               " WHERE LEFT_CHILD_ID IS NULL AND RIGHT_CHILD_ID IS NULL ",
               partitioned(self) ? " ORDER BY 1,2)" : " ORDER BY 1)"});
}

}  // namespace vk::unsup
