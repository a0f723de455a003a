// Default tuning space of the decision tree (classification).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

// Importing the module fills one dict, keyed by setting name, with a numeric range or a set of
// choices for each, and publishes it as def_pspace.
VEK_MODULE(m) {
  py::dict s;
  s["TREE_TERM_MINPCT_NODE"] = continuous(F(0.01), F(10.0));
  s["CLAS_MAX_SUP_BINS"] = discrete(I(2), I(250));
  s["TREE_TERM_MINPCT_SPLIT"] = continuous(F(0.01), F(20.0));
  s["TREE_IMPURITY_METRIC"] = categorical({"TREE_IMPURITY_ENTROPY", "TREE_IMPURITY_GINI"});
  s["TREE_TERM_MAX_DEPTH"] = discrete(I(2), I(20));
  s["CLAS_WEIGHTS_BALANCED"] = balanced();
  m.attr("def_pspace") = s;
}
