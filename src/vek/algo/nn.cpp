// vek.algo.nn: the in-database neural network model, for classification or regression.
#include "supervised.hpp"
#include "pure/modelsql.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

static const char* kDoc =
    "In-database Neural Network model.\n\n"
    "A neural network is a network of interconnected nodes, inspired by biological neural\n"
    "networks, for classification and regression. It learns from examples by tuning the\n"
    "weights of the connections between its nodes.\n\n"
    "Attributes\n----------\n"
    "weights : DataFrame\n"
    "    One row per weight between nodes of different layers: partition_name (partitioned\n"
    "    models only), layer (0 is the input layer), idx_from (for the input layer, the\n"
    "    attribute's identifier), idx_to, attribute_name (input layer only),\n"
    "    attribute_subname, attribute_value, target_value, weight.\n"
    "topology : DataFrame\n"
    "    One row per hidden layer: PARTITION_NAME (partitioned models only),\n"
    "    HIDDEN_LAYER_ID, NUM_NODE (nodes in the layer), ACTIVATION_FUNCTION (the layer's\n"
    "    activation function as a setting value: NNET_ACTIVATIONS_LOG_SIG,\n"
    "    NNET_ACTIVATIONS_LINEAR, NNET_ACTIVATIONS_TANH, NNET_ACTIVATIONS_ARCTAN or\n"
    "    NNET_ACTIVATIONS_BIPOLAR_SIG).\n";

static const char* kGetParamsDoc =
    "Settings of the model.\n\n"
    "Parameters\n----------\n"
    "params : None, str or list of str\n"
    "    A setting name, a list of names, or None for all settings.\n"
    "deep : bool\n    Also the computed and default settings.\n\n"
    "When params is given or deep is true, NNET_HIDDEN_LAYERS, NNET_NODES_PER_LAYER and\n"
    "NNET_ACTIVATIONS are added from the model's topology where the settings lack them.\n\n"
    "Returns\n-------\nThe value of one setting, or a dict of setting names to values.\n";

namespace {
namespace ms = vk::modelsql;

// Shared by _sync_details and _sync, so both read the hidden layers from the same view with the
// same query.
py::object topology(py::handle self) {
  return vk::model::frame(self, ms::nn_topology(vk::model::view(self, "DM$PS"), vk::model::partitioned(self)));
}
// The counterpart of topology for the connection weights, read from DM$VA and used by the same two
// callers.
py::object weights(py::handle self) {
  return vk::model::frame(self, ms::nn_weights(vk::model::view(self, "DM$VA"), vk::model::partitioned(self)));
}
using vk::truth;
// the value of the first row of a pulled column
py::object first_row(py::object pulled) {
  // A pandas object is read by position through iloc, because a plain [0] on a Series looks up the
  // label 0, which need not be the first row. Other sequences are indexed directly.
  if (py::hasattr(pulled, "iloc")) return pulled.attr("iloc")[py::int_(0)];
  return pulled[py::int_(0)];
}
}  // namespace

VEK_MODULE(m) {
  m.attr("ut") = vk::mod("vek.core.util");
  vk::Class c = vk::model::model_class(m, "nn", kDoc);
  py::object cls = c.obj();

  // The function field is left unset here, since a neural network can be built for classification
  // or for regression.
  vk::sup::Spec s;
  s.algorithm = "NEURAL_NETWORK";
  s.build = "dbms_data_mining.algo_neural_network";
  s.display = "Neural Network";
  s.attrs = {"topology", "weights"};
  s.fit = vk::sup::Spec::Fit::CaseIdThenClassWeight;
  s.explicit_supervised = true;
  s.classification_only_proba = true;
  s.doc_topic = "neural network";

  vk::sup::def_building(c, m, s);
  // The module is captured so that _warn is looked up through m.ut when the method runs. An empty
  // topology gives a warning and no error: the weights are still read afterwards.
  c.def("_sync_details", [m](py::object self) {
    self.attr("topology") = topology(self);
    if (py::len(self.attr("topology")) == 0)
      m.attr("ut").attr("_warn")("The tolopogy of the model is empty");
    self.attr("weights") = weights(self);
  });
  using vk::model::Partition;
  using vk::model::WhenEmpty;
  vk::model::def_sections_repr(c, {{"topology", "Topology", 2, Partition::SortsToo, WhenEmpty::Left},
                                   {"weights", "Weights", 5, Partition::SortsToo, WhenEmpty::Left}});
  // The base call comes first because the detail queries need the attached model's name and owner.
  // Both attributes are then read here when KULM_DETAILS is KULM_ENABLE. The get_params call
  // reaches the override below, which may look at self.topology when the base has no string to
  // give, so that attribute must already exist.
  c.def("_sync",
        [cls](py::object self, py::object modname, py::object owner) {
          vk::model::super(cls, self).attr("_sync")(modname, owner);
          if (vk::eq(self.attr("get_params")("params"_a = "KULM_DETAILS"), py::str("KULM_ENABLE"))) {
            self.attr("topology") = topology(self);
            self.attr("weights") = weights(self);
          }
        },
        py::arg("modname"), py::arg("owner") = py::none(),
        py::doc("Attach the object to the existing model `modname` of `owner` (None: the "
                "current user) and read its details."));
  // Extends the base lookup with three settings derived from the topology. For example,
  // "nnet_hidden_layers" that the base answers with None starts from an empty dict, gets "2" from
  // a topology of two rows, and is returned through its upper-case key.
  c.def("get_params",
        [cls](py::object self, py::object params, py::object deep) -> py::object {
          py::object res =
              vk::model::super(cls, self).attr("get_params")("params"_a = params, "deep"_a = deep);
          // A string is the finished answer for one name, so the topology isn't touched.
          if (vk::isinstance(res, vk::builtin("str"))) return res;
          // the base answers a single name that the model lacks with None: look it up among
          // the derived settings, and give None again when it is none of them
          const bool single_missing = res.is_none() && vk::isinstance(params, vk::builtin("str"));
          // The loop below needs a dict to fill, and None has no get.
          if (single_missing) res = py::dict();
          // With no params and deep false, the result stays as the base gave it. An empty list is
          // false too and adds nothing.
          if (truth(params) || truth(deep)) {
            py::object topo = self.attr("topology");
            // The None test has to come first, since len of None raises.
            const bool has_topology = !topo.is_none() && py::len(topo) > 0;
            for (const char* key : {"NNET_HIDDEN_LAYERS", "NNET_NODES_PER_LAYER", "NNET_ACTIVATIONS"}) {
              // A value that the settings already hold wins over the derived one.
              if (!res.attr("get")(key).is_none()) continue;
              py::object value = py::none();
              if (has_topology) {
                const std::string k(key);
                // The topology has one row per hidden layer, so its length is the layer count. It
                // is turned into text to match the other setting values.
                if (k == "NNET_HIDDEN_LAYERS")
                  value = py::str(py::int_(py::len(topo[py::str("HIDDEN_LAYER_ID")])));
                else if (k == "NNET_NODES_PER_LAYER")
                  value = py::str(first_row(topo[py::str("NUM_NODE")].attr("pull")()));
                else
                  value = topo[py::str("ACTIVATION_FUNCTION")];
              }
              // The key is stored even when its value is None, so that asking for it in a list
              // finds an entry.
              res[py::str(key)] = value;
            }
          }
          if (params.is_none()) return res;
          if (vk::isinstance(params, vk::builtin("str"))) {
            py::object key = params.attr("upper")();
            // A name that neither the base nor the derived settings know gives None through get.
            return single_missing ? res.attr("get")(key) : py::object(res[key]);
          }
          if (vk::isinstance(params, vk::builtin("list"))) {
            py::dict out;
            // The result keeps the caller's spelling as its keys, while the lookup uses upper
            // case: ["nnet_activations"] is looked up as NNET_ACTIVATIONS and returned under
            // nnet_activations. A name with no entry raises from the lookup.
            for (py::handle name : params) out[name] = res[name.attr("upper")()];
            return out;
          }
          // Reached by types such as a tuple, provided that the base call accepted them.
          vk::raise(PyExc_TypeError, "Wrong parameter type");
        },
        py::arg("params") = py::none(), py::arg("deep") = false, py::doc(kGetParamsDoc));
  vk::sup::def_scoring(c, s);
  m.attr("nn") = cls;
}
