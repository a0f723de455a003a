// Gives C++ code Python's own operations: importing, raising, comparing, unpacking, calling, and
// building classes and functions that behave as Python's. A C-API result that signals failure is
// turned into a thrown py::error_already_set, which module_exec hands back to the interpreter when
// it comes from a module body. Functions given to Class or python_signatures pass through
// python_function, which writes and executes a small Python def around them and keeps the C++
// function under IMPL; python_impl follows that attribute back when an overload is added.
// SigintHeld shares a flag with the signal handler it installs, and mod wraps its imports in it.
// The macro has to stand before the include, because vek.hpp stops compilation without it.
#define VEK_MODULE_NAME _toolkit
#include "vek.hpp"

#include <vector>

namespace vk {

int module_exec(PyObject* module, void (*body)(py::module_&)) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    // The body runs when no completed module is cached under this spec name. Caching comes after
    // the body, so a body that throws leaves nothing cached.
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      body(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are put back
    // unchanged here; other Python errors become the cause of an ImportError.
    if (!e.matches(PyExc_Exception)) {
      e.restore();
      return -1;
    }
    // pybind11's raise_from sets the Python error and returns, unlike vk::raise_from, which
    // throws. Control therefore goes on to the final return of -1.
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return -1;
}

py::object mod(const char* name) {
  py::str key(name);
  PyObject* m = PyImport_GetModule(key.ptr());  // new reference, or NULL
  if (m) return py::reinterpret_steal<py::object>(m);
  // Null without an error set means that the module is not in sys.modules, which leads on to the
  // import.
  if (PyErr_Occurred()) throw py::error_already_set();
  // The guard is made on the import path alone, so a lookup of a loaded module leaves the signal
  // handler untouched. If the import throws, the destructor puts the handler back; otherwise
  // release does, and may itself raise.
  SigintHeld hold;
  py::object imported = py::module_::import(name);
  hold.release();
  return imported;
}

void clear_error_frames(py::handle error) {
  py::object clear = modattr("traceback", "clear_frames");
  for_each_chained_error(error, [&](py::object exc) {
    py::object tb = py::getattr(exc, "__traceback__", py::none());
    if (!tb.is_none()) clear(tb);
  });
}

// The flag is held by a shared_ptr because the Python handler made below may live longer than this
// guard. Each early return leaves active_ false, which turns release and the destructor into
// no-ops.
SigintHeld::SigintHeld(py::object then) : then_(std::move(then)), held_(std::make_shared<bool>(false)) {
  try {
    // (only modules loaded already: the guard is made by imports itself)
    auto loaded = [](const char* name) {
      PyObject* m = PyImport_GetModule(py::str(name).ptr());  // new reference, or NULL
      if (!m && PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(m);
    };
    py::object threading = loaded("threading"), sig = loaded("signal");
    if (!threading || !sig) return;
    // Python lets signal.signal be called from the main thread only, so other threads leave before
    // reaching it.
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::object found = sig.attr("getsignal")(sig.attr("SIGINT"));
    // getsignal gives None for a handler that was not installed from Python; such a handler could
    // not be put back through signal.signal.
    if (found.is_none()) return;
    if (then_.is_none()) then_ = found;
    auto held = held_;
    // The lambda captures its own copy of the shared pointer, not `this`, so a late call never
    // touches a destroyed guard.
    sig.attr("signal")(sig.attr("SIGINT"), py::cpp_function([held](py::args) { *held = true; }));
    // Set last: if installing the handler throws, there is nothing to restore.
    active_ = true;
  } catch (py::error_already_set& e) {
    // (an interpreter that finalises): nothing is held
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// active_ is cleared before anything can throw, so a failure here is not followed by a second
// attempt in the destructor. The flag is a bool, so several Ctrl+C presses while held are sent
// again as one.
void SigintHeld::restore() {
  active_ = false;
  py::object sig = mod("signal");
  sig.attr("signal")(sig.attr("SIGINT"), then_);
  if (*held_) {
    *held_ = false;
    py::object os = mod("os");
    // Comes after then_ is installed; sent earlier, the signal would reach the handler that merely
    // notes it.
    os.attr("kill")(os.attr("getpid")(), sig.attr("SIGINT"));
  }
}

void SigintHeld::release() {
  if (!active_) return;
  restore();
  // Runs the handler of a pending signal now, so its KeyboardInterrupt is thrown from here and not
  // at some later point. The guard is already inactive, so unwinding does not restore twice.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Unlike release, this does not check for pending signals, since a destructor must not throw.
// Errors from restore are dropped for the same reason.
SigintHeld::~SigintHeld() {
  if (!active_) return;
  py::error_scope keep;  // an error on its way out stays the one raised
  try {
    restore();
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
}

py::object builtin(const char* name) {
  PyObject* b = PyEval_GetBuiltins();  // borrowed
  if (b) {
    PyObject* v = PyDict_GetItemString(b, name);  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
  }
  // Reached when there is no builtins dictionary or it lacks the name; in the latter case the
  // attribute lookup raises AttributeError.
  return py::module_::import("builtins").attr(name);
}

py::object import_from(const char* module, const char* name) {
  py::object m = mod(module);
  PyObject* v = PyObject_GetAttrString(m.ptr(), name);  // new reference, or NULL
  if (v) return py::reinterpret_steal<py::object>(v);
  // A missing attribute alone leads on to the submodule attempt; an error of another kind, for
  // instance from a module's __getattr__, is passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // as the import statement does: a submodule of that name, imported now
  if (py::hasattr(m, "__path__")) {
    try {
      return mod(std::string(module) + "." + name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
  }
  // _initializing on the spec tells a module still running its body from a finished one. For name
  // "x" and module "a.b" the text becomes "cannot import name 'x' from partially initialized
  // module 'a.b' (most likely due to a circular import)", or without the extra words once it has
  // finished.
  bool initialising = false;
  if (py::hasattr(m, "__spec__") && !m.attr("__spec__").is_none())
    initialising = py::bool_(py::getattr(m.attr("__spec__"), "_initializing", py::bool_(false)));
  std::string msg = std::string("cannot import name '") + name + "' from " +
                    (initialising ? "partially initialized module '" : "'") + module + "'" +
                    (initialising ? " (most likely due to a circular import)" : "");
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      msg, "name"_a = py::str(module), "path"_a = py::getattr(m, "__file__", py::none()));
  raise(exc);
}

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

// An instance is set together with its own type, so its fields and chained errors are kept.
// Anything else is taken as an exception class and set without a value.
void raise(py::handle exc) {
  if (PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } else {
    PyErr_SetNone(exc.ptr());
  }
  throw py::error_already_set();
}

void raise_from(PyObject* type, const std::string& msg, py::handle cause) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals; sets __suppress_context__
  // This setter steals a reference too, so the cause needs a second inc_ref of its own.
  PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  raise(exc);
}

// Catching an error in C++ does not make it the exception Python regards as being handled, so the
// context has to be attached by hand.
void raise_during(py::handle exc, const py::error_already_set& handled) {
  PyException_SetContext(exc.ptr(), handled.value().inc_ref().ptr());  // steals
  raise(exc);
}

void raise_from_none(PyObject* type, const std::string& msg) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
  exc.attr("__suppress_context__") = true;
  raise(exc);
}

// The failure becomes the context only where that place is free. An existing context is kept,
// since overwriting it would lose the earlier error, and the failure is then recorded as a note
// holding its repr.
void chain_cleanup_failure(py::handle error, py::handle failure) {
  PyObject* context = PyException_GetContext(error.ptr());  // new reference, or NULL
  if (!context) {
    PyException_SetContext(error.ptr(), failure.inc_ref().ptr());  // steals
    return;
  }
  // Only the presence of a context matters, so the new reference is given back at once.
  Py_DECREF(context);
  error.attr("add_note")(py::str("The clean-up after this error failed too: ") + py::repr(failure));
}

bool asserts_enabled() {
  return !py::module_::import("sys").attr("flags").attr("optimize").cast<bool>();
}

// The caller evaluates the condition before the call, so its side effects and cost remain under
// -O, unlike those of an assert statement. The interpreter flag is read only once the condition
// has failed.
void check(bool cond) {
  if (!cond && asserts_enabled()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

void check(bool cond, const std::string& msg) {
  if (!cond && asserts_enabled()) raise(PyExc_AssertionError, msg);
}

void check(bool cond, py::handle msg) {
  if (!cond && asserts_enabled()) {
    PyErr_SetObject(PyExc_AssertionError, msg.ptr());
    throw py::error_already_set();
  }
}

// Going through the builtin keeps Python's rounding of halves to even: 2.5 gives 2, where C's
// round gives 3. It also honours a type's own __round__.
py::object round(py::handle x) { return builtin("round")(x); }
py::object round(py::handle x, int ndigits) { return builtin("round")(x, ndigits); }
py::object to_int(py::handle x) { return builtin("int")(x); }
py::object to_float(py::handle x) { return builtin("float")(x); }

bool isinstance(py::handle x, py::handle cls) {
  int r = PyObject_IsInstance(x.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool truth(py::handle x) {
  const int r = PyObject_IsTrue(x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool eq(py::handle a, py::handle b) {
  // PyObject_RichCompareBool would treat an object as equal to itself without asking; this form
  // calls __eq__, so a NaN compared with itself gives false.
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  return truth(py::reinterpret_steal<py::object>(r));
}

// Takes ownership of `r`. The operators below pass their C-API result straight in, so the null
// check and the reference handling sit in one place.
py::object num(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
bool cmp(py::handle a, py::handle b, int op) { return truth(num(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }
py::object add(py::handle a, py::handle b) { return num(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return num(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return num(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object tdiv(py::handle a, py::handle b) { return num(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object richcmp(py::handle a, py::handle b, int op) { return num(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
// For a list or tuple, Python's membership test accepts identity before equality, so a NaN object
// is found in a list that holds that same object, although eq would deny it.
bool contains(py::handle container, py::handle x) {
  const int r = PySequence_Contains(container.ptr(), x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
py::object call_kw(py::handle f, py::tuple args, py::dict kw) { return num(PyObject_Call(f.ptr(), args.ptr(), kw.ptr())); }

// Reads the module's dictionary directly, so a module-level __getattr__ is not consulted.
py::object G(const py::module_& m, const char* name) {
  PyObject* d = PyModule_GetDict(m.ptr());                    // borrowed
  PyObject* v = d ? PyDict_GetItemString(d, name) : nullptr;  // borrowed
  if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
  return py::reinterpret_borrow<py::object>(v);
}

void drop_object(py::handle mth, py::handle session, py::handle name, py::handle kind, py::handle schema) {
  py::object cur = mth.attr("cursor")();
  cur.attr("execute")(kDropObject, py::make_tuple(session, name, kind, schema));
  cur.attr("close")();
}

bool logs_at(py::handle log, py::handle level) { return truth(log.attr("isEnabledFor")(level)); }
bool logs_at(py::handle log, int level) { return logs_at(log, py::int_(level)); }

std::vector<py::object> unpack(py::handle x, std::size_t n) {
  PyObject* it = PyObject_GetIter(x.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               py::type::of(x).attr("__name__").cast<std::string>() + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> got;
  // Takes at most n + 1 items. With n = 2 the third item already proves there are too many, so
  // even an endless iterator stops there.
  while (got.size() <= n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got.push_back(py::reinterpret_steal<py::object>(item));
  }
  const std::string want = std::to_string(n);
  if (got.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + want + ", got " +
                                std::to_string(got.size()) + ")");
  if (got.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + want + ")");
  return got;
}

py::object power(py::handle x, int k) {
  // None as the third argument means that no modulus is applied.
  PyObject* r = PyNumber_Power(x.ptr(), py::int_(k).ptr(), Py_None);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::list L1(py::handle a) { return list_of(a); }

py::list list_copy(py::handle x) {
  PyObject* l = PySequence_List(x.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::str name(const char* s) {
  // Interning makes equal names one object, so dictionary lookups can usually match them by
  // pointer.
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::tuple kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = name(n);
  return t;
}

namespace {

// The arguments of a method call (the object, then the arguments) with the free slot in
// front that the vectorcall protocol allows.
struct VectorArgs {
  // Sixteen places hold the free slot, the object and up to 14 arguments; a longer call uses the
  // vector. The pointers are borrowed, so the arguments must stay alive until the call is over.
  static constexpr size_t N = 16;
  PyObject* small[N];
  std::vector<PyObject*> big;
  PyObject** at;
  VectorArgs(py::handle obj, std::initializer_list<py::handle> args) {
    const size_t n = args.size() + 2;
    // `at` points into this very object when the arguments fit, so a copied VectorArgs would still
    // refer to the original's array.
    at = n <= N ? small : (big.resize(n), big.data());
    at[1] = obj.ptr();
    size_t i = 2;
    for (py::handle a : args) at[i++] = a.ptr();
  }
};

}  // namespace

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args, py::handle kw) {
  const size_t nkw = kw ? static_cast<size_t>(PyTuple_GET_SIZE(kw.ptr())) : 0;
  // Without this check the unsigned subtraction below would wrap round to a huge argument count.
  if (nkw > args.size()) raise(PyExc_SystemError, "more keyword names than values");
  VectorArgs a(obj, args);
  // The count covers the object and the positional values, not the keyword ones: three values with
  // two keyword names give 3 - 2 + 1 = 2. The flag lets the callee overwrite the slot before the
  // first argument for a while, which is why at + 1 is passed and at[0] is left free.
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), a.at + 1, (args.size() - nkw + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kw ? kw.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

double now() { return modattr("time", "time")().cast<double>(); }

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

// ------------------------------------------------------------------------ Class

Class::Class(py::module_ m, const char* name, py::tuple bases, const char* doc, py::dict ns)
    : name_(name) {
  // Pickle finds a class through its __module__ and __qualname__, so both are set explicitly. The
  // entries go into the dictionary that was passed in, not into a copy.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (doc) ns["__doc__"] = py::str(doc);
  if (bases.empty()) bases = py::make_tuple(builtin("object"));
  // type() picks the most derived metaclass of the bases, as a class statement does
  cls_ = builtin("type")(py::str(name), bases, ns);
}

Class::Class(py::handle cls) : cls_(py::reinterpret_borrow<py::object>(cls)) {
  name_ = cls_.attr("__name__").cast<std::string>();
}

// def passes the result to py::sibling, which has to see the C++ function and not its Python
// wrapper, hence the unwrapping with python_impl. None means that the new function starts afresh
// and replaces whatever was stored under the name.
py::object Class::own(const char* name) const {
  py::object d = cls_.attr("__dict__");
  PyObject* v = PyMapping_HasKeyString(d.ptr(), name) ? PyObject_GetItem(d.ptr(), py::str(name).ptr())
                                                      : nullptr;
  if (!v) {
    PyErr_Clear();
    return py::none();
  }
  py::object o = python_impl(py::reinterpret_steal<py::object>(v));
  // only a pybind11 function of our own can take overloads
  if (!PyCFunction_Check(o.ptr()) && !PyInstanceMethod_Check(o.ptr())) return py::none();
  return o;
}

py::object Class::python_method(const char* name, const py::cpp_function& cf, const char* first) const {
  py::object w = python_function(cls_.attr("__module__"), name, cf, first);
  // Once a name has a second overload, python_function declines it and the pybind11 function
  // itself is stored, which then chooses among the overloads.
  if (w.is_none()) return cf;
  // a method's qualified name is its class's (a nested class has its outer class's name in it)
  w.attr("__qualname__") = py::str(py::str(cls_.attr("__qualname__")).cast<std::string>() + "." + name);
  return w;
}

py::object Class::property(const char* name, const py::cpp_function& getter, const py::cpp_function* setter,
                           const char* doc) const {
  py::object s = setter ? python_method(name, *setter, "self") : py::object(py::none());
  // without a text of its own a property takes its getter's, which is none
  return builtin("property")(python_method(name, getter, "self"), s, py::none(),
                             doc ? py::object(py::str(doc)) : py::object(py::none()));
}

void Class::set(const char* name, py::handle value) {
  const std::string n(name);
  py::object d = cls_.attr("__dict__");
  // Looked up in the class's own __dict__ before the assignment: an inherited __hash__ does not
  // count, while one defined earlier on this class is kept. A __hash__ defined after __eq__ simply
  // replaces the None.
  const bool has_hash = PyMapping_HasKeyString(d.ptr(), "__hash__");
  py::setattr(cls_, name, value);
  // A class body that defines __eq__ without __hash__ makes instances unhashable.
  if (n == "__eq__" && !has_hash) py::setattr(cls_, "__hash__", py::none());
}

Class& Class::attr(const char* name, py::handle value) {
  set(name, value);
  return *this;
}


// ------------------------------------------------------------------------ module functions

namespace {

// The pybind11 function record behind `f` (a builtin function, or an instance method
// holding one), or nullptr when `f` is something else.
py::detail::function_record* record_of(py::handle f) {
  PyObject* p = f.ptr();
  if (PyInstanceMethod_Check(p)) p = PyInstanceMethod_GET_FUNCTION(p);
  if (!PyCFunction_Check(p)) return nullptr;
  // pybind11 keeps its record in the self slot of the builtin function. Other builtins may hold
  // nothing there, or an object that is not such a record.
  PyObject* self = PyCFunction_GET_SELF(p);
  return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

}  // namespace

py::object python_function(py::handle module_name, const std::string& name, py::handle f,
                           const char* first) {
  auto* rec = record_of(f);
  // Declines an overloaded function, since one def cannot show several signatures, and a method
  // for which the caller gave no name for the first parameter.
  if (!rec || rec->next || (rec->is_method && !first)) return py::none();
  // rec->args names the positional parameters, then the keyword-only ones; *args and
  // **kwargs have no record. Without py::arg annotations it is empty: arg0, arg1, ...
  // (the first one of a method is `first`).
  const size_t positional = rec->nargs_pos;
  const size_t named = rec->args.size();
  std::string params, call;
  py::list defaults;
  py::dict kwdefaults;
  auto add = [](std::string& s, const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  for (size_t i = 0; i < positional; ++i) {
    std::string p = (i == 0 && first) ? first : "arg" + std::to_string(i);
    if (named) {
      const auto& a = rec->args[i];
      if (!a.name || !*a.name) return py::none();
      p = a.name;
      if (a.value) {
        defaults.append(a.value);
      } else if (py::len(defaults)) {
        return py::none();  // a required parameter after one with a default
      }
    }
    add(params, p);
    add(call, p);
    // positional-only parameters (py::pos_only()) end with "/", as in a def
    if (rec->nargs_pos_only > 0 && i + 1 == rec->nargs_pos_only) add(params, "/");
  }
  if (rec->has_args) {
    add(params, "*args");
    add(call, "*args");
  } else if (named > positional) {
    // A bare star makes the parameters after it keyword-only; after *args they are so already.
    add(params, "*");
  }
  for (size_t i = positional; i < named; ++i) {
    const auto& a = rec->args[i];
    if (!a.name || !*a.name) return py::none();
    if (a.value) kwdefaults[py::str(a.name)] = a.value;
    add(params, a.name);
    // Keyword-only values are handed on by name, as in "n=n", because the C++ function does not
    // take them by position.
    add(call, std::string(a.name) + "=" + a.name);
  }
  if (rec->has_kwargs) {
    add(params, "**kwargs");
    add(call, "**kwargs");
  }
  // A method "head" with x and n = 3 gives "def head(self, x, n):" and "return __impl(self, x,
  // n)". Defaults are not written into the source: they are attached below as objects, so they
  // need no textual form.
  const std::string src = "def " + name + "(" + params + "):\n    return __impl(" + call + ")\n";
  // This dictionary becomes the new function's globals, so __impl is found there at each call and
  // stays out of the module's own namespace.
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  ns["__name__"] = module_name;
  ns["__impl"] = f;
  builtin("exec")(py::str(src), ns);
  py::object w = ns[py::str(name)];
  // Python matches __defaults__ to the last positional parameters: with (self, x, n) and one
  // default, the value belongs to n. This is why a gap in the defaults was refused above.
  if (py::len(defaults)) w.attr("__defaults__") = py::tuple(defaults);
  if (py::len(kwdefaults)) w.attr("__kwdefaults__") = kwdefaults;
  // the help text as written: pybind11's __doc__ starts with a signature in C++ types
  w.attr("__doc__") = rec->doc ? py::object(py::str(rec->doc)) : py::object(py::none());
  w.attr("__module__") = module_name;
  w.attr(IMPL) = f;
  return w;
}

py::object python_impl(py::handle f) {
  if (PyFunction_Check(f.ptr()) && py::hasattr(f, IMPL)) return f.attr(IMPL);
  return py::reinterpret_borrow<py::object>(f);
}

void python_signatures(py::module_ m) {
  py::dict d = m.attr("__dict__");
  // Converting the keys to a list takes a snapshot, so entries can be replaced while the loop
  // runs.
  py::list names = d.attr("keys")();
  for (auto key : names) {
    const std::string name = py::str(key);
    py::object f = d[key];
    // Classes, constants and functions already wrapped are not builtin functions and are passed
    // over, so a second run wraps nothing twice.
    if (!PyCFunction_Check(f.ptr())) continue;
    py::object w = python_function(m.attr("__name__"), name, f);
    if (!w.is_none()) d[key] = w;
  }
}

void set_docs(py::handle owner, std::initializer_list<Doc> docs) {
  py::object d = owner.attr("__dict__");
  for (const Doc& e : docs) {
    py::str key(e.name);
    if (!contains(d, key))
      raise(PyExc_AttributeError, text(owner.attr("__name__")) + " has no attribute '" + e.name + "' to document");
    // Read from the __dict__ and not by getattr, which would bind a classmethod or unwrap a
    // staticmethod and hide the object that carries the text.
    py::object v = d[key];
    py::str doc(e.text);
    if (vk::isinstance(v, builtin("classmethod")) || vk::isinstance(v, builtin("staticmethod"))) {
      // the wrapper keeps a copy of its function's text
      v.attr("__func__").attr("__doc__") = doc;
      v.attr("__doc__") = doc;
    } else if (PyFunction_Check(v.ptr()) || vk::isinstance(v, builtin("property"))) {
      v.attr("__doc__") = doc;
    } else {
      // Entries before the failing one have already been applied at this point; nothing is rolled
      // back.
      raise(PyExc_TypeError, text(owner.attr("__name__")) + "." + e.name + " cannot carry a help text");
    }
  }
}

}  // namespace vk
