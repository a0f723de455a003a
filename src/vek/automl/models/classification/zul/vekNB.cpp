// Default tuning space of naive Bayes (classification).
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["NABS_SINGLETON_THRESHOLD"] = continuous(I(0), F(0.1));
  s["NABS_PAIRWISE_THRESHOLD"] = continuous(I(0), F(0.1));
  s["CLAS_WEIGHTS_BALANCED"] = balanced();
  m.attr("def_pspace") = s;
}
