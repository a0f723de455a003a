// The neural-network adapter: the server's per-layer settings (NNET_HIDDEN_LAYERS,
// NNET_NODES_PER_LAYER, NNET_ACTIVATIONS) translated to and from one node count and one
// activation for every hidden layer (NNET_NODES, NNET_ALL_ACTIVATIONS).
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* CLS = "vekNNBase";
const char* HL = "NNET_HIDDEN_LAYERS";
const char* NPL = "NNET_NODES_PER_LAYER";
const char* ACTS = "NNET_ACTIVATIONS";
const char* NODES = "NNET_NODES";
const char* ALL_ACTS = "NNET_ALL_ACTIVATIONS";

py::object get(py::handle params, const char* key) { return params.attr("get")(key); }

// The test runs on the type of the object, so an instance of a subclass of _Vector counts too.
// Only a result of exactly 1 means yes.
bool is_proxy(py::handle x) {
  py::object vector = vk::modattr("vek.core.vector", "_Vector");
  return PyObject_IsSubclass((PyObject*)Py_TYPE(x.ptr()), vector.ptr()) == 1;
}

// Works out how many hidden layers a set of parameters describes. An explicit NNET_HIDDEN_LAYERS
// wins; otherwise NNET_NODES_PER_LAYER is counted, where a plain int is one layer and "50,30" is
// two. Missing, zero or empty values count as unset, and None comes back when neither key gives an
// answer.
py::object nlayers_of(py::handle params) {
  py::object hl = get(params, HL);
  if (vk::truth(hl)) return vk::builtin("int")(hl);
  py::object npl = get(params, NPL);
  if (vk::truth(npl)) {
    if (vk::isinstance(npl, vk::builtin("int"))) return py::int_(1);
    return py::int_(py::len(npl.attr("split")(",")));
  }
  return py::none();
}

// Finds the one activation shared by all layers, without quotes. "'A','A'" gives A, while
// "'A','B'" gives None, as does a missing or empty setting. The parts are compared as written,
// quotes and spaces included.
py::object activation_of(py::handle params) {
  py::object acts = get(params, ACTS);
  if (!vk::truth(acts)) return py::none();
  py::list parts = acts.attr("strip")("\"").attr("split")(",");
  for (py::handle p : parts)
    if (!vk::eq(p, parts[0])) return py::none();
  return parts[0].attr("strip")("'");
}

py::object base(py::module_ m) { return m.attr("QENBaseModel"); }

}  // namespace

VEK_MODULE(m) {
  m.attr("g_qen_installed") = true;
  try {
    m.attr("QENBaseModel") = vk::import_from("vek.automl.models.qen_base", "QENBaseModel");
    m.attr("proxyVEKNN") = vk::import_from("vek.algo.nn", "nn");
    m.attr("qencore") = vk::mod("vek.core");
  } catch (py::error_already_set& e) {
    // Only an ImportError becomes a false g_qen_installed; other Python errors go on to the
    // importer.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("g_qen_installed") = false;
  }
  m.attr("copy") = vk::mod("copy");
  m.attr("string_types") = py::make_tuple(vk::builtin("str"));

  vk::Class c(m, CLS, py::make_tuple(m.attr("QENBaseModel")),
              "The AutoML adapter of the in-database neural network: one node count and one "
              "activation\nfor every hidden layer under NNET_NODES and NNET_ALL_ACTIVATIONS.");
  c.attr("NNET_NODES", py::str(NODES));
  c.attr("NNET_ACTIVATION", py::str(ALL_ACTS));

  // The base class is set up with the defaults first, and the caller's settings follow through
  // set_params. That order matters because set_params reads the earlier settings back from the
  // base to compare layer counts.
  c.def("__init__", [m](py::object self, py::object task, py::object model, py::kwargs kwargs) {
    py::dict fixed;
    if (model.is_none())
      model = m.attr("proxyVEKNN")("mining_function"_a = task);
    else
      vk::check(vk::isinstance(model, m.attr("proxyVEKNN")));
    // The defaults describe one network in both vocabularies: one layer of 50 nodes is also "50",
    // and the activation stands with inner quotes in the per-layer list and without them under the
    // adapter's name. Keep the pairs in step when changing one.
    py::dict d;
    d[HL] = 1;
    d[NODES] = 50;
    d[ACTS] = "'NNET_ACTIVATIONS_LOG_SIG'";
    d[ALL_ACTS] = "NNET_ACTIVATIONS_LOG_SIG";
    d[NPL] = "50";
    d["NNET_REGULARIZER"] = "NNET_REGULARIZER_HELDASIDE";
    d["NNET_ITERATIONS"] = 100;
    self.attr("defaults") = d;
    base(m).attr("__init__")(self, task, model, fixed, **d);
    self.attr("set_params")(**kwargs);
  }, py::arg("task") = "CLASSIFICATION", py::arg("model") = py::none());

  // Brings a per-layer node setting into list form: "50,30" becomes [50, 30], the int 50 becomes
  // [50], and a proxy vector is pulled from the server. Other types raise a TypeError.
  c.def_staticmethod("conv_vek_type2py", [m](py::object var) -> py::object {
    if (is_proxy(var)) return var.attr("pull")();
    if (vk::isinstance(var, m.attr("string_types"))) {
      py::list out;
      for (py::handle p : var.attr("split")(",")) out.append(vk::builtin("int")(p));
      return out;
    }
    if (vk::isinstance(var, vk::builtin("int"))) return vk::L1(var);
    vk::raise(PyExc_TypeError, "Unknown " + vk::text(var) + " of type " + vk::text(vk::builtin("type")(var)) +
                                   " for NN param type");
  }, py::arg("var"));
  c.def_staticmethod(c.priv("__get_nlayers").c_str(), [](py::object params) { return nlayers_of(params); },
                     py::arg("params"));
  c.def_staticmethod(c.priv("__get_activation").c_str(), [](py::object params) { return activation_of(params); },
                     py::arg("params"));

  // Translates the adapter's two names into per-layer settings before the base sees them: two
  // layers with NNET_NODES 30 become NNET_NODES_PER_LAYER "30,30". The layer count is settled
  // first, since both expansions repeat their value that many times.
  c.def("set_params", [m](py::object self, py::kwargs kwargs) {
    py::dict params = vk::builtin("dict")(kwargs);
    py::object prev = base(m).attr("get_params")(self, "deep"_a = true);
    py::object reg = get(params, "NNET_REGULARIZER");
    // A regularizer other than held-aside drops the parameters of this call whose names contain
    // HELDASIDE. The loop walks a list copy of the keys, because deleting from a dict while
    // iterating over it fails.
    if (params.contains("NNET_REGULARIZER") && !vk::eq(reg, py::str("NNET_REGULARIZER_HELDASIDE")))
      for (py::handle k : vk::builtin("list")(params))
        if (py::str(k).attr("__contains__")("HELDASIDE").cast<bool>()) PyDict_DelItem(params.ptr(), k.ptr());
    py::object nlayers = nlayers_of(params);
    py::object old_nlayers = nlayers_of(prev);
    // A changed layer count needs an activation list of the new length. If the call names no
    // common activation, the previous one is carried over and expanded below, so going from one
    // layer to two turns "'X'" into "'X','X'". Mixed earlier activations give None and carry
    // nothing over.
    if (!vk::eq(old_nlayers, nlayers) && !nlayers.is_none() && !params.contains(ALL_ACTS)) {
      py::object act = activation_of(prev);
      if (!act.is_none()) params[ALL_ACTS] = act;
    }
    if (params.contains(NODES)) {
      py::object v = params[NODES];
      py::list nodes;
      if (nlayers.is_none()) {
        nodes.append(v);
      } else {
        py::object n = vk::builtin("int")(v);
        for (long i = 0, k = nlayers.cast<long>(); i < k; ++i) nodes.append(n);
      }
      // When both forms are given they must agree: with two layers and NNET_NODES 30, "30,30"
      // passes and "30,20" fails the check.
      if (params.contains(NPL)) {
        vk::check(vk::eq(self.attr("conv_vek_type2py")(params[NPL]), nodes));
      } else {
        py::list texts;
        for (py::handle n : nodes) texts.append(py::str(n));
        params[NPL] = py::str(",").attr("join")(texts);
      }
      // The adapter's own name is removed once translated, so that the base receives the per-layer
      // setting alone.
      PyDict_DelItemString(params.ptr(), NODES);
    }
    if (params.contains(ALL_ACTS)) {
      // One activation can be repeated only for a known number of layers, and that number must
      // come from this same call.
      if (nlayers.is_none())
        vk::raise(PyExc_AttributeError,
                  py::str("Number of layers is undefined when setting {}")
                      .format(self.attr("NNET_ACTIVATION"))
                      .cast<std::string>());
      // Each entry carries its own single quotes inside the joined string; activation_of strips
      // them again on the way back.
      py::object one = vk::cat(py::str("'"), py::str(params[ALL_ACTS]), py::str("'"));
      py::list acts;
      for (long i = 0, k = nlayers.cast<long>(); i < k; ++i) acts.append(one);
      params[ACTS] = py::str(",").attr("join")(acts);
      PyDict_DelItemString(params.ptr(), ALL_ACTS);
    }
    base(m).attr("set_params")(self, **params);
  });

  // The reverse of set_params: the per-layer settings stay in the result, and the common names are
  // added only where all layers agree. "50,50" adds NNET_NODES 50, while "50,30" adds no
  // NNET_NODES.
  c.def("get_params", [m](py::object self, py::object deep) {
    py::object params = base(m).attr("get_params")(self, "deep"_a = deep);
    if (params.contains(NPL) && !params[py::str(NPL)].is_none()) {
      py::list nodes = self.attr("conv_vek_type2py")(params[py::str(NPL)]);
      if (params.contains(HL)) vk::check(vk::eq(py::int_(py::len(nodes)), params[py::str(HL)]));
      // An empty list must start as false, because nodes[0] is read below when the flag holds.
      bool same = py::len(nodes) > 0;
      for (py::handle n : nodes)
        if (!vk::eq(n, nodes[0])) same = false;
      if (same) params[py::str(NODES)] = vk::builtin("int")(nodes[0]);
    }
    py::object act = activation_of(params);
    if (!act.is_none()) params[py::str(ALL_ACTS)] = act;
    return params;
  }, py::arg("deep") = true);

  // Deep-copies the adapter, then proves the copy by comparing the parameters of both; a
  // difference raises a RuntimeError instead of returning a copy that would train differently.
  c.def("clone", [m](py::object self) {
    py::object prev = self.attr("get_params")("deep"_a = true);
    py::object copy = m.attr("copy").attr("deepcopy")(self);
    py::object now = copy.attr("get_params")("deep"_a = true);
    // The keys are compared pairwise in iteration order, so the copy must also keep the order. The
    // pairing ends at the shorter dict; the next loop looks up each original key by name, and a
    // key absent from the copy reads as None there.
    for (py::handle kv : vk::builtin("zip")(prev, now)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      if (!vk::eq(t[0], t[1])) vk::raise(PyExc_RuntimeError, "Clone failed some parameters mismatch");
    }
    for (py::handle k : prev)
      if (!vk::eq(prev[k], now.attr("get")(k)))
        vk::raise(PyExc_RuntimeError, "Clone failed some parameters' values mismatch");
    return copy;
  });

  m.attr(CLS) = c.obj();
  vk::python_signatures(m);
}
