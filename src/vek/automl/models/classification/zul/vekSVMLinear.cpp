// Default tuning space of the linear-kernel support vector machine (classification).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["SVMS_COMPLEXITY_FACTOR"] = continuous(F(0.1), I(100));
  s["SVMS_SOLVER"] = categorical({"SVMS_SOLVER_SGD", "SVMS_SOLVER_IPM"});
  s["CLAS_WEIGHTS_BALANCED"] = balanced();
  m.attr("def_pspace") = s;
}
