// Default tuning space of the generalized linear model (regression).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["GLMS_NUM_ITERATIONS"] = discrete(I(10), I(500));
  s["GLMS_SOLVER"] = categorical({"GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL"});
  m.attr("def_pspace") = s;
}
