// Default tuning space of the Gaussian-kernel support vector machine (classification).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["SVMS_COMPLEXITY_FACTOR"] = continuous(F(0.1), I(100));
  s["SVMS_NUM_PIVOTS"] = discrete(I(1), I(600));
  s["SVMS_STD_DEV"] = continuous(F(0.1), I(16));
  s["CLAS_WEIGHTS_BALANCED"] = balanced();
  m.attr("def_pspace") = s;
}
