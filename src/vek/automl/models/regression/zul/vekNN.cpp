// Default tuning space of the neural network (regression); NNET_NODES and NNET_ALL_ACTIVATIONS are the network adapter's own names.
#include "pspace.hpp"

namespace py = pybind11;
using namespace vk::pspace;

VEK_MODULE(m) {
  py::dict s;
  s["NNET_HIDDEN_LAYERS"] = discrete(I(1), I(2));
  s["NNET_ALL_ACTIVATIONS"] = categorical({"NNET_ACTIVATIONS_LOG_SIG", "NNET_ACTIVATIONS_LINEAR", "NNET_ACTIVATIONS_TANH",
                                           "NNET_ACTIVATIONS_ARCTAN", "NNET_ACTIVATIONS_BIPOLAR_SIG"});
  s["NNET_NODES"] = discrete(I(1), I(50));
  s["NNET_REGULARIZER"] = categorical({"NNET_REGULARIZER_HELDASIDE", "NNET_REGULARIZER_L2", "NNET_REGULARIZER_NONE"});
  m.attr("def_pspace") = s;
}
