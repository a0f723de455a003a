// Defines the Python methods of a supervised model class from one Spec, so that classes differ by
// data and not by code. def_building adds the constructor, reset and fit; def_scoring adds the
// prediction methods and the attribute list. The methods do little themselves: they check and
// reorder arguments, then call underscore methods through the Python object, such as _fit and
// _predict. The object's settings and mining_function carry state from construction to fitting,
// and the lambdas keep their own copy of the Spec because they outlive the defining call.
#define VEK_MODULE_NAME _toolkit
#include "supervised.hpp"

namespace vk::sup {

namespace {

// Assembles the help from the Spec: the mining_function entry appears just for classes whose
// function is not fixed, matching the two constructor signatures in def_init.
std::string init_doc(const Spec& s) {
  std::string d = "Create a " + s.doc_topic + " model object.\n\nParameters\n----------\n";
  if (s.function.empty())
    d += "mining_function : 'CLASSIFICATION' (the default) or 'REGRESSION', in any case.\n";
  d += "model_name : str or None\n"
       "    The name of a model that exists in the server: the object then stands for it,\n"
       "    and the model is never dropped when the object goes away.\n"
       "model_owner : str or None\n"
       "    The schema that owns that model; None is the current user.\n"
       "**params\n"
       "    Server setting names and values: the model's build settings.\n";
  if (s.version_check) d += "\nNeeds release 21 or later of the server.\n";
  return d;
}

// The order of the last two parameters in this text has to follow the same Fit cases as the
// argument names in def_fit; a new case needs a branch in both switches.
std::string fit_doc(const Spec& s) {
  std::string d = "Build the " + s.doc_topic +
                  " model in the server.\n\nParameters\n----------\n"
                  "x : DataFrame\n    The attributes.\n"
                  "y : column proxy or str\n"
                  "    A one-column proxy combinable with x, or the name of x's target column.\n"
                  "model_name : str or None\n"
                  "    The name under which the server keeps the model; None: a generated name,\n"
                  "    and the model is dropped with the object unless kept in a datastore.\n";
  const char* case_doc = "case_id : str or None\n    The column of unique case identifiers.\n";
  switch (s.fit) {
    case Spec::Fit::CostMatrixThenCaseId:
      d += "cost_matrix : None, DataFrame or list\n"
           "    (actual target value, predicted target value, cost) triples.\n";
      d += case_doc;
      break;
    case Spec::Fit::PriorsThenCaseId:
      d += "priors : None, DataFrame, dict or list\n    Target values and prior probabilities.\n";
      d += case_doc;
      break;
    case Spec::Fit::CaseIdThenClassWeight:
      d += case_doc;
      d += "class_weight : None, DataFrame, dict or list\n    Target values and class weights.\n";
      break;
    case Spec::Fit::CaseIdThenCtxSettings:
      d += case_doc;
      d += "ctx_settings : None or dict\n"
           "    Text column name to a text-transformation definition (TEXT, POLICY_NAME,\n"
           "    TOKEN_TYPE, MAX_FEATURES, ...).\n";
      break;
  }
  d += "\nReturns\n-------\nThe model object itself.\n";
  return d;
}

const char* predict_doc =
    "Predict with the model.\n\nParameters\n----------\n"
    "x : DataFrame\n    The attribute values to score.\n"
    "supplemental_cols : None, DataFrame or column proxy\n"
    "    Columns of the same rows returned beside the results.\n"
    "proba : bool\n    True adds the probability of the predicted class.\n"
    "topN_attrs : False, True or a positive int\n"
    "    Adds the N attributes (5 for True) with the most influence on the prediction.\n"
    "\nReturns\n-------\nDataFrame with the supplemental columns and PREDICTION.\n";

const char* proba_doc =
    "Probability of each target class.\n\nParameters\n----------\n"
    "x : DataFrame\n    The attribute values to score.\n"
    "supplemental_cols : None, DataFrame or column proxy\n"
    "    Columns of the same rows returned beside the results.\n"
    "topN : None or a positive int\n    Keeps the N most probable classes only.\n"
    "\nReturns\n-------\nDataFrame with the supplemental columns and one probability column per "
    "class.\n";

const char* score_doc =
    "Score the model on x against the target y.\n\nParameters\n----------\n"
    "x : DataFrame\n    The attributes.\ny : column proxy\n    The true target values.\n"
    "\nReturns\n-------\nfloat: the mean accuracy for classification, R^2 for regression.\n";

}  // namespace

// Picks one of two constructor signatures by whether the Spec fixes the mining function. Both end
// in finish, so the base set-up and the attach run in the same order for either kind.
static void def_init(Class& c, py::module_ m, const Spec& s) {
  py::object cls = c.obj();
  const std::string doc = init_doc(s);
  // the base constructor, the class's own reset (through the object), and the attach of an
  // existing model through the base's own _sync
  auto finish = [cls](py::handle self, const Spec& s, py::object function, py::object model_name,
                      py::object model_owner, py::kwargs params) {
    // The base is initialised before attach, which works on the same object and is given the same
    // model name and owner.
    model::init_base(cls, self, s.algorithm, function, model_name, model_owner, params);
    model::attach(cls, self, model_name, model_owner);
  };
  if (!s.function.empty()) {
    c.def("__init__",
          [s, finish](py::object self, py::object model_name, py::object model_owner,
                      py::kwargs params) {
            finish(self, s, py::str(s.function), model_name, model_owner, params);
          },
          py::arg("model_name") = py::none(), py::arg("model_owner") = py::none(),
          py::doc(doc.c_str()));
    // A class with a fixed function is finished here; the release check and the mining_function
    // argument below belong to the other signature.
    return;
  }
  c.def("__init__",
        [s, finish, m](py::object self, py::object mining_function, py::object model_name,
                       py::object model_owner, py::kwargs params) {
          if (s.version_check) {
            // The connection is looked up at each construction, not when the class is defined.
            // Without a connection the release check is skipped, so an object can still be created
            // offline.
            py::object conn = m.attr("_get_conn")();
            if (!conn.is_none()) {
              // The part before the first dot is compared as a number: "19.20" gives 19 and is
              // refused, "21.3" gives 21 and passes. Compared as text, "9" would rank above "21".
              py::object major = to_int(conn.attr("version").attr("split")(".")[py::int_(0)]);
              if (major < py::int_(21))
                raise(PyExc_ValueError, "xgb is supported in version 21 or later");
            }
          }
          // This starts as a null handle, not as None, and stays null unless one of the two names
          // matches. Any other text, and a value that is not a str, thus ends in the ValueError
          // below.
          py::object function;
          if (vk::isinstance(mining_function, builtin("str"))) {
            py::object low = mining_function.attr("lower")();
            if (low.equal(py::str("classification"))) function = py::str("CLASSIFICATION");
            if (low.equal(py::str("regression"))) function = py::str("REGRESSION");
          }
          if (!function) {
            // The message is already a Python string built by pct, so it is set as an object and
            // then thrown as the pending Python error.
            PyErr_SetObject(PyExc_ValueError,
                            pct("mining_function %s is invalid", mining_function).ptr());
            throw py::error_already_set();
          }
          finish(self, s, function, model_name, model_owner, params);
        },
        py::arg("mining_function") = "CLASSIFICATION", py::arg("model_name") = py::none(),
        py::arg("model_owner") = py::none(), py::doc(doc.c_str()));
}

// Gives fit the same positions for every class but names the last two arguments by the Fit case.
// The defaults a4 and a5 suit CostMatrixThenCaseId; PriorsThenCaseId changes the first name and
// the other two cases change both.
static void def_fit(Class& c, const Spec& s) {
  const char* a4 = "cost_matrix";
  const char* a5 = "case_id";
  switch (s.fit) {
    case Spec::Fit::CostMatrixThenCaseId: break;
    case Spec::Fit::PriorsThenCaseId: a4 = "priors"; break;
    case Spec::Fit::CaseIdThenClassWeight: a4 = "case_id"; a5 = "class_weight"; break;
    case Spec::Fit::CaseIdThenCtxSettings: a4 = "case_id"; a5 = "ctx_settings"; break;
  }
  // The text must live until def has returned, since py::doc is handed a bare pointer into it.
  const std::string doc = fit_doc(s);
  c.def("fit",
        [s](py::object self, py::object x, py::object y, py::object model_name, py::object p4,
            py::object p5) -> py::object {
          py::object settings = self.attr("settings");
          // The build routine is written on every fit, before the settings are handed on, so it
          // replaces whatever value the key held.
          settings[py::str("algo_name2")] = py::str(s.build);
          const bool case_first = s.fit == Spec::Fit::CaseIdThenClassWeight || s.fit == Spec::Fit::CaseIdThenCtxSettings;
          // p4 and p5 are positional slots whose meaning depends on the case. With
          // CaseIdThenClassWeight p4 is the case id and p5 the weights; with PriorsThenCaseId it
          // is the reverse.
          py::object case_id = case_first ? p4 : p5;
          py::object function = self.attr("mining_function");
          if (s.fit == Spec::Fit::CaseIdThenCtxSettings) {
            // Here p5 holds text settings and not weights, so it goes to _fit as an extra last
            // argument and the weight step is left out.
            self.attr("_fit")(x, y, model_name, function, settings, case_id, p5);
            return self;
          }
          py::object weight = case_first ? p5 : p4;
          // This call receives the settings before _fit does, so what it puts there takes part in
          // the build.
          py::object refs = self.attr("_set_prior_cost_weight")(settings, weight);
          self.attr("_fit")(x, y, model_name, function, settings, case_id);
          // refs is held locally during the build and joins the object's list only once _fit has
          // returned; if _fit raises, the list is not extended.
          if (!refs.is_none()) self.attr("_sarnow").attr("extend")(refs);
          return self;
        },
        py::arg("x"), py::arg("y"), py::arg("model_name") = py::none(), py::arg(a4) = py::none(),
        py::arg(a5) = py::none(), py::doc(doc.c_str()));
}

static void def_predict(Class& c, const Spec& s) {
  c.def("predict",
        [s](py::object self, py::object x, py::object supplemental_cols, py::object proba,
            py::object topN_attrs) {
          // Values equal to neither True nor False are refused before the server is asked; a text
          // such as "yes" raises ValueError.
          if (!eq(proba, Py_True) && !eq(proba, Py_False))
            raise(PyExc_ValueError, "proba must be True or False");
          py::object mode = py::str("class");
          if (proba.ptr() == Py_True) {
            // With True the mode becomes the list class, proba, so a single _predict call is asked
            // for both results.
            py::list both;
            both.append("class");
            both.append("proba");
            mode = both;
          }
          py::dict kw("mode"_a = mode, "topN_attrs"_a = topN_attrs);
          // The keyword is left out, not sent as false, when the flag is off, so that _predict's
          // own default applies.
          if (s.explicit_supervised) kw["supervised"] = true;
          return self.attr("_predict")(x, supplemental_cols, **kw);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("proba") = false,
        py::arg("topN_attrs") = false, py::doc(predict_doc));
}

static void def_predict_proba(Class& c, const Spec& s) {
  c.def("predict_proba",
        [s](py::object self, py::object x, py::object supplemental_cols, py::object topN) {
          // The function is read from the object at call time, because one class can hold
          // classification and regression models alike.
          if (s.classification_only_proba &&
              !eq(self.attr("mining_function"), py::str("CLASSIFICATION")))
            raise(PyExc_TypeError, "Only classification algorithm could call predict_proba function");
          py::dict kw("mode"_a = "raw", "topN"_a = topN);
          if (s.proba_supervised) kw["supervised"] = true;
          return self.attr("_predict")(x, supplemental_cols, **kw);
        },
        py::arg("x"), py::arg("supplemental_cols") = py::none(), py::arg("topN") = py::none(),
        py::doc(proba_doc));
}

// The Spec is not needed here: def_scoring has already decided whether the class gets this method.
static void def_score(Class& c, const Spec&) {
  c.def("score", [](py::object self, py::object x, py::object y) { return self.attr("_score")(x, y); },
        py::arg("x"), py::arg("y"), py::doc(score_doc));
}

void def_building(Class& c, py::module_ m, const Spec& s) {
  def_init(c, m, s);
  model::def_reset(c, s.display, s.attrs);
  def_fit(c, s);
}

// The attribute list passed here is the same s.attrs that def_building gives to the reset, so both
// work from one list.
void def_scoring(Class& c, const Spec& s) {
  def_predict(c, s);
  def_predict_proba(c, s);
  if (s.score) def_score(c, s);
  model::def_attrs(c, s.attrs);
}

}  // namespace vk::sup
