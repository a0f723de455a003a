// Helpers shared by the AutoML engine modules (vek.automl.xengine.*).
#pragma once

#include "vek.hpp"

#include <initializer_list>
#include <memory>
#include <vector>
#include <utility>

namespace vk {

// The text of a task type as messages print it: an enumeration member as
// "EnumName.MEMBER" (the form str() gave integer enumerations before 3.11, which now
// print their value), anything else as str().
inline py::str enum_text(py::handle x) {
  if (vk::isinstance(x, modattr("enum", "Enum")))
    return pct("%s.%s", py::type::of(x).attr("__name__"), x.attr("name"));
  return py::str(x);
}

// An integer enumeration `name` of module `m` (class attribute __module__ is the module, so
// members pickle by reference) whose members print as "Name.MEMBER", as str() of integer
// enumerations did before 3.11.
inline py::object int_enum(const py::module_& m, const char* name,
                           std::initializer_list<std::pair<const char*, int>> members) {
  py::object enum_mod = mod("enum");
  py::object meta = enum_mod.attr("EnumMeta");
  py::tuple bases = py::make_tuple(enum_mod.attr("IntEnum"));
  py::object ns = meta.attr("__prepare__")(name, bases);
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__str__"] = enum_mod.attr("Enum").attr("__str__");
  for (const auto& [member, value] : members) ns[member] = value;
  return meta(name, bases, ns);
}

// time.time() through the module's own `time` global (tests may replace it).
inline py::object wall_time(const py::module_& m) { return m.attr("time").attr("time")(); }

// While a worker pool starts, a Ctrl+C (SIGINT) is held in the calling process instead of
// acted on: from construction its handler only notes that one came (a worker forked
// meanwhile that has not yet set SIGINT to be ignored notes it in its own copy and goes on),
// and the module's `cus_sigint_handler` is the handler once the guard leaves scope, also
// when the start failed. A Ctrl+C that came meanwhile is not lost: the caller asks `held()`
// once what it started is its own, ends that and calls `deliver()` (the AutoML handler: all
// engine work told to stop, KeyboardInterrupt raised). One still held as the guard leaves
// scope (a start that failed) is sent again, for the AutoML handler to take as soon as
// Python code runs (see SigintHeld: main thread only).
class SigintToAutoml {
 public:
  explicit SigintToAutoml(py::module_ m) : m_(std::move(m)), hold_(m_.attr("cus_sigint_handler")) {}

  // Whether a Ctrl+C came since the guard was made (and was not delivered yet).
  bool held() const { return hold_.held(); }

  // The Ctrl+C held, handled now: the AutoML handler is installed and called, and raises.
  [[noreturn]] void deliver() {
    hold_.forget();
    hold_.release();
    m_.attr("cus_sigint_handler")(mod("signal").attr("SIGINT"), py::none());
    // a handler replaced by one that returns: the interrupt as Python's own handler gives it
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  py::module_ m_;
  SigintHeld hold_;
};

// What a chunk's completion signal tells as it fires (called with the interpreter lock held,
// in the thread that finished the chunk).
struct Listener {
  virtual ~Listener() = default;
  virtual void note() = 0;
};

// The note that a chunk's results are there: the time they came in `when`, and the queue's
// waiters woken.
struct Note : Listener {
  py::module_ m;
  py::object cond;
  py::list when;
  bool fired = false;

  void note() override {
    if (fired) return;
    fired = true;
    when.append(vk::wall_time(m));
    cond.attr("acquire")();
    try {
      cond.attr("notify_all")();
    } catch (py::error_already_set&) {
      cond.attr("release")();
      throw;
    }
    cond.attr("release")();
  }
};

// The completion signal of one chunk: counts down once per finished piece (each future of
// a chunk of the thread engine, or the one callback of a pool's map) and, at zero, notes
// it for the queues that listen. It runs in the thread that finished the piece (a pool's
// result handler, a worker thread), so it never raises. It holds nothing of the chunk.
struct Ready {
  py::ssize_t left = 1;
  bool fired = false;
  py::object on_fire = py::none();  // called once as it fires (a watched map forgets its calls)
  std::vector<std::shared_ptr<Listener>> listeners;

  void count() {
    if (fired) return;
    if (--left > 0) return;
    fired = true;
    try {
      if (!on_fire.is_none()) on_fire();
      for (auto& l : listeners) l->note();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    listeners.clear();
  }
};

// The countdown of a chunk of futures that the futures' own calls count down (one count each,
// as the call ends): a capsule holding a std::shared_ptr<Ready>. The chunk's first future
// carries it as `_vek_ready`.
constexpr const char* kChunkReady = "vek.xengine.chunk_ready";

inline py::capsule chunk_ready_capsule(std::shared_ptr<Ready> ready) {
  return py::capsule(new std::shared_ptr<Ready>(std::move(ready)), kChunkReady,
                     [](PyObject* c) {
                       delete static_cast<std::shared_ptr<Ready>*>(PyCapsule_GetPointer(c, kChunkReady));
                     });
}

// The listeners of the chunks of one map, one per chunk in order, handed to the code that
// starts the chunks (a capsule of a std::vector<std::shared_ptr<Listener>>* that lives while
// the call that starts them runs): each listens to its chunk's countdown from the start.
constexpr const char* kChunkListeners = "vek.xengine.chunk_listeners";

inline py::capsule chunk_listeners_capsule(std::vector<std::shared_ptr<Listener>>* listeners) {
  return py::capsule(static_cast<void*>(listeners), kChunkListeners);
}

inline std::vector<std::shared_ptr<Listener>>* chunk_listeners(py::handle cap) {
  if (!PyCapsule_IsValid(cap.ptr(), kChunkListeners)) return nullptr;
  return static_cast<std::vector<std::shared_ptr<Listener>>*>(PyCapsule_GetPointer(cap.ptr(), kChunkListeners));
}

// The countdown in a capsule made by chunk_ready_capsule, else nullptr.
inline std::shared_ptr<Ready> chunk_ready(py::handle cap) {
  if (!PyCapsule_IsValid(cap.ptr(), kChunkReady)) return nullptr;
  return *static_cast<std::shared_ptr<Ready>*>(PyCapsule_GetPointer(cap.ptr(), kChunkReady));
}

// The instance fields of an object, its __dict__, or a null object where it has none; a
// future of the executor is read so without its lock (a finished future no longer changes).
inline py::object instance_dict(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(dict);
}

// What a future's fields say of it: 1 finished (its call returned or raised, not cancelled),
// 0 not finished, -1 no state (not such a future).
inline int future_finished(py::handle fields) {
  static PyObject* k_state = PyUnicode_InternFromString("_state");
  static PyObject* k_finished = PyUnicode_InternFromString("FINISHED");
  PyObject* state = PyDict_GetItemWithError(fields.ptr(), k_state);
  if (!state || !PyUnicode_Check(state)) {
    PyErr_Clear();
    return -1;
  }
  return PyUnicode_Compare(state, k_finished) == 0 ? 1 : 0;
}

// The value of a future of the executor whose call has returned, else a null object (still
// pending or running, cancelled, failed, or not such a future). Read as the future's own
// result() would return it, without taking its lock: a finished future no longer changes.
inline py::object finished_value(py::handle future) {
  static PyObject* k_exc = PyUnicode_InternFromString("_exception");
  static PyObject* k_result = PyUnicode_InternFromString("_result");
  py::object fields = vk::instance_dict(future);
  if (!fields || vk::future_finished(fields) != 1) return py::object();
  PyObject* dict = fields.ptr();
  PyObject* exc = PyDict_GetItemWithError(dict, k_exc);
  PyObject* res = exc ? PyDict_GetItemWithError(dict, k_result) : nullptr;
  if (!exc || exc != Py_None || !res) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_borrow<py::object>(res);
}

// ---------------------------------------------------------------- worker hooks
// The worker side of the generic parallel run (the hooks of vek.automl.xengine.bodrin, and
// the batches of a watched pool that run them without a call per hook).

// `a, b = x`, with Python's errors.
inline std::pair<py::object, py::object> unpack2(py::handle x) {
  PyObject* it = PyObject_GetIter(x.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    vk::raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   py::type::of(x).attr("__name__").cast<std::string>() + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object got[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got[n] = py::reinterpret_steal<py::object>(item);
  }
  if (n < 2)
    vk::raise(PyExc_ValueError,
              "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  if (n > 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {got[0], got[1]};
}

// `f(**cfg)`'s check of its mapping.
inline py::dict as_kwargs(py::handle cfg) {
  // the call gets a dictionary of its own from these keywords: cfg is never changed
  if (PyDict_CheckExact(cfg.ptr())) return py::reinterpret_borrow<py::dict>(cfg);
  if (!py::hasattr(cfg, "keys"))
    vk::raise(PyExc_TypeError, "set() argument after ** must be a mapping, not " +
                                   py::type::of(cfg).attr("__name__").cast<std::string>());
  py::dict kw;
  for (py::handle k : cfg.attr("keys")()) kw[k] = cfg[k];
  return kw;
}

// The configuration dictionary last found to hold every keyword of a map's dictionary, each
// with its version tag then (a dictionary's tag changes with every change of it): while
// neither has changed, the next call of the map needs no comparison. Both are held, so
// that their addresses stay theirs.
struct SameConfig {
  PyObject* have = nullptr;
  PyObject* kw = nullptr;
  uint64_t have_tag = 0, kw_tag = 0;

#if PY_VERSION_HEX < 0x030C0000
  static uint64_t tag(PyObject* d) { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
  bool holds(PyObject* h, PyObject* k) const {
    return h == have && k == kw && tag(h) == have_tag && tag(k) == kw_tag;
  }
  void note(PyObject* h, PyObject* k) {
    Py_INCREF(h);
    Py_INCREF(k);
    Py_XDECREF(have);
    Py_XDECREF(kw);
    have = h;
    kw = k;
    have_tag = tag(h);
    kw_tag = tag(k);
  }
#else
  bool holds(PyObject*, PyObject*) const { return false; }
  void note(PyObject*, PyObject*) {}
#endif
};

// With the error of a failed call set: true, the error cleared, once the engine core has given
// this worker process, or the call of a thread engine's worker, a new server session in place
// of its own that ended; false, the error kept, anywhere else (the master's main thread, a
// session still live).
inline bool worker_session_renewed() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  bool renewed = false;
  PyObject* name = PyUnicode_FromString("vek.automl.xengine.core");
  PyObject* core = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  if (core) {
    PyObject* r = PyObject_CallMethod(core, "_renew_worker_session", nullptr);
    renewed = r == Py_True;
    Py_XDECREF(r);
    Py_DECREF(core);
  }
  PyErr_Clear();
  if (renewed) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  } else {
    PyErr_Restore(t, v, tb);
  }
  return renewed;
}

// The worker side of one call of the generic parallel run with the configuration's keywords
// `kw` and the function `func` of the call's head, on the worker's configuration object
// `config`: install the master's configuration, then call the function with the call's
// arguments.
inline py::object call_hooked_on(py::handle config, const py::dict& kw, py::handle func, py::handle arg2) {
  // the calls of one map share one configuration: it is set again only when the worker's
  // differs from it (the values are the very same objects after a set)
  static SameConfig last;  // (read and written under the interpreter lock)
  bool same = false;
  PyObject* have = PyObject_GenericGetDict(config.ptr(), nullptr);
  if (!have) PyErr_Clear();
  if (have && PyDict_CheckExact(have) && last.holds(have, kw.ptr())) {
    same = true;
  } else if (have && PyDict_Check(have)) {
    same = true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kw.ptr(), &pos, &key, &value))
      if (PyDict_GetItemWithError(have, key) != value) {
        same = false;
        break;
      }
    if (same && !PyErr_Occurred() && PyDict_CheckExact(have)) last.note(have, kw.ptr());
  }
  Py_XDECREF(have);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!same) {
    PyObject* set = PyObject_GetAttrString(config.ptr(), "set");
    if (!set) throw py::error_already_set();
    PyObject* r = PyObject_Call(set, py::tuple().ptr(), kw.ptr());
    Py_DECREF(set);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }
  py::object call_args = PyTuple_Check(arg2.ptr()) ? py::reinterpret_borrow<py::object>(arg2)
                                                    : py::object(vk::builtin("tuple")(arg2));
  PyObject* res = PyObject_Call(func.ptr(), call_args.ptr(), nullptr);
  // a worker process whose own server session ended under the call gets a new session and
  // runs the call once more (what the call made in the ended session went with it; the
  // call makes it again)
  if (!res && worker_session_renewed()) res = PyObject_Call(func.ptr(), call_args.ptr(), nullptr);
  if (!res) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(res);
}

// The worker side of one call of the generic parallel run: its head `arg1`, (configuration,
// function), and its arguments `arg2`.
inline py::object run_hooked(py::handle get_config, py::handle arg1, py::handle arg2) {
  auto [cfg, func] = unpack2(arg1);
  return call_hooked_on(get_config(), as_kwargs(cfg), func, arg2);
}

inline bool worker_may_work() {
  // looked up once: the engine core's module stays loaded
  static PyObject* core = nullptr;
  static PyObject* can_work = nullptr;
  static PyObject* event_type = nullptr;
  static PyObject* k_work = nullptr;
  static PyObject* k_flag = nullptr;
  if (!can_work) {
    py::object c = vk::mod("vek.automl.xengine.core");
    can_work = py::object(c.attr("can_work")).release().ptr();
    event_type = vk::modattr("threading", "Event").release().ptr();
    k_work = PyUnicode_InternFromString("_work");
    k_flag = PyUnicode_InternFromString("_flag");
    core = c.release().ptr();
  }
  // can_work() is the flag of the core's work event: read straight when that is a plain
  // threading event
  PyObject* ev = PyObject_GetAttr(core, k_work);
  if (!ev) throw py::error_already_set();
  PyObject* flag = reinterpret_cast<PyObject*>(Py_TYPE(ev)) == event_type ? PyObject_GetAttr(ev, k_flag) : nullptr;
  Py_DECREF(ev);
  if (flag == Py_True || flag == Py_False) {
    Py_DECREF(flag);
    return flag == Py_True;
  }
  Py_XDECREF(flag);
  PyErr_Clear();
  PyObject* r = PyObject_CallNoArgs(can_work);
  if (!r) throw py::error_already_set();
  return vk::truth(py::reinterpret_steal<py::object>(r));
}

// The engine's worker hook on one work pair (head, arguments): None once work has been
// stopped, else the call under the master's configuration.
inline py::object hook_pair(py::handle get_config, py::handle pair) {
  if (!worker_may_work()) return py::none();
  auto [arg1, arg2] = unpack2(pair);
  return run_hooked(get_config, arg1, arg2);
}

}  // namespace vk
