// Default tuning space of the ridge generalized linear model (classification).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["GLMS_RIDGE_VALUE"] = continuous(F(0.01), I(500));
  s["GLMS_NUM_ITERATIONS"] = discrete(I(10), I(500));
  s["GLMS_SOLVER"] = categorical({"GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL"});
  s["CLAS_WEIGHTS_BALANCED"] = balanced();
  m.attr("def_pspace") = s;
}
