// The toolkit of vek's extension modules: Python semantics, one call each.
//
//   VEK_MODULE(m) { ... }                 the module body (multi-phase initialisation)
//   vk::Class c(m, "_Vector", bases);     a real Python class, made with type()
//   c.def / def_classmethod / def_staticmethod / def_property / attr
//   vk::mangle("_Vector", "__shape")      private names in their stored form
//   vk::mod("vek.core.util")              another module, looked up when called
//   vk::raise(PyExc_ValueError, "...")    built-in exceptions with fixed texts
//   vk::check(cond, "msg")                Python's assert (skipped under -O)
//   vk::pct("%s and %d", a, b)            Python's %-formatting; vk::round, py::str, py::repr
//   vk::sleep(s), py::gil_scoped_release  waiting without the interpreter lock
#pragma once

#include "vek_pch.hpp"
#include "pure/names.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#ifndef VEK_MODULE_NAME
#error "VEK_MODULE_NAME is set by vek_module() in CMake"
#endif

// The body of an extension module. The module object is in sys.modules while the body
// runs, so import cycles between modules behave as between Python modules. An error of the
// body fails the import as pybind11's own modules do (ImportError "initialization failed",
// caused by the error), but for an interrupt or an exit (Ctrl+C while the body imports
// what it needs): that is raised as it came, so that the caller that catches it sees it.
#define VEK_MODULE(m)                                                                  \
  PYBIND11_MODULE_PYINIT(VEK_MODULE_NAME)                                              \
  static void vek_module_body(::pybind11::module_&);                                   \
  int VEK_MODULE_EXEC(VEK_MODULE_NAME)(PyObject * pm) {                                \
    return ::vk::module_exec(pm, &vek_module_body);                                    \
  }                                                                                    \
  static void vek_module_body(::pybind11::module_& m)  // NOLINT(bugprone-macro-parentheses)
// (the name of the module's execution slot, its module name expanded first)
#define VEK_MODULE_EXEC(name) VEK_MODULE_EXEC_(name)
#define VEK_MODULE_EXEC_(name) PYBIND11_CONCAT(pybind11_exec_, name)

namespace vk {

namespace py = pybind11;
using namespace pybind11::literals;

// The execution of a module's body (see VEK_MODULE): 0, or -1 with the error set.
int module_exec(PyObject* module, void (*body)(py::module_&));

// ---------------------------------------------------------------- modules and builtins

// The module `name`: from sys.modules when loaded (possibly still initialising, as in
// an import cycle), imported otherwise. Never cache the result in a static. A Ctrl+C that
// comes while the main thread imports is held till the import is over (see SigintHeld): an
// import broken off half-way can leave a package that no later import completes.
py::object mod(const char* name);
inline py::object mod(const std::string& name) { return mod(name.c_str()); }

// An attribute of a module, looked up now.
inline py::object modattr(const char* module, const char* name) {
  return mod(module).attr(name);
}

// A builtin (`len`, `round`, `isinstance`, `property` ...).
py::object builtin(const char* name);

// `from module import name`: the attribute, else (for a package) its submodule `name`;
// ImportError, as Python raises it, when the module (possibly still initialising in an
// import cycle) has neither.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------- Ctrl+C held

// From construction a Ctrl+C (SIGINT) that comes to the main thread is only noted, and acted
// on once the guard lets go: `release()` installs `then` (None: the handler found at
// construction) and, where one came meanwhile, has that handler take it at once (the AutoML
// handler, as Python's own, raises KeyboardInterrupt). A guard left by an error installs the
// handler and sends the Ctrl+C again, for it to be taken as soon as Python code runs. Off the
// main thread, or where the handler is not one of Python's (None), the guard does nothing.
class SigintHeld {
 public:
  explicit SigintHeld(py::object then = py::none());
  ~SigintHeld();
  SigintHeld(const SigintHeld&) = delete;
  SigintHeld& operator=(const SigintHeld&) = delete;

  // Whether a Ctrl+C came since the guard was made (and was not let go yet).
  bool held() const { return *held_; }
  // A Ctrl+C held is taken care of by the caller: it is not sent again.
  void forget() { *held_ = false; }
  // The handler installed, and a Ctrl+C held taken by it now (which may raise).
  void release();

 private:
  void restore();

  py::object then_;
  std::shared_ptr<bool> held_;
  bool active_ = false;
};

// ---------------------------------------------------------------- exceptions

// Raise `type(msg)`. Never returns.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// Raise an existing exception instance or class.
[[noreturn]] void raise(py::handle exc);
// `raise type(msg) from cause`.
[[noreturn]] void raise_from(PyObject* type, const std::string& msg, py::handle cause);
// `raise exc` inside the handler of `handled`: the caught error becomes the new one's
// __context__, no __cause__ is set (as a bare raise in an except block does).
[[noreturn]] void raise_during(py::handle exc, const py::error_already_set& handled);
// `raise type(msg) from None`.
[[noreturn]] void raise_from_none(PyObject* type, const std::string& msg);

void chain_cleanup_failure(py::handle error, py::handle failure);
// Runs `cleanup` while the error `e` is handled, before `e` is raised again: an Exception
// of the clean-up (a lost connection, say) does not replace the real error; it is chained to
// it as its __context__, or noted on it when it has a context already.
template <typename F>
void cleanup_after(const py::error_already_set& e, F&& cleanup) {
  try {
    cleanup();
  } catch (py::error_already_set& c) {
    if (!c.matches(PyExc_Exception)) throw;
    chain_cleanup_failure(e.value(), c.value());
  }
}

// True when a caught error is an instance of `type` (Exception catches all but
// KeyboardInterrupt, SystemExit and GeneratorExit, as `except Exception` does).
inline bool is(const py::error_already_set& e, PyObject* type) { return e.matches(type); }

// Python's `assert cond, msg`: nothing when sys.flags.optimize is set.
void check(bool cond);
void check(bool cond, const std::string& msg);
void check(bool cond, py::handle msg);
bool asserts_enabled();

// ---------------------------------------------------------------- Python's own meaning

// `fmt % (args...)`: the arguments always go in a tuple, so a single argument that is a
// tuple itself is formatted as a whole (`vk::pct("%s", t)` is `"%s" % (t,)`).
template <typename... Args>
py::str pct(const char* fmt, Args&&... args) {
  return py::str(py::str(fmt).attr("__mod__")(py::make_tuple(std::forward<Args>(args)...)));
}
// `round(x)` and `round(x, n)`.
py::object round(py::handle x);
py::object round(py::handle x, int ndigits);
// `int(x)`, `float(x)`, `len(x)`.
py::object to_int(py::handle x);
py::object to_float(py::handle x);
inline py::ssize_t len(py::handle x) { return py::len(x); }
// `isinstance(x, cls)` with a class or a tuple of classes.
bool isinstance(py::handle x, py::handle cls);
// std::string of str(x).
inline std::string text(py::handle x) { return py::str(x).cast<std::string>(); }
// The truth of x, as Python's `if x:` tests it (an error in __bool__ or __len__ is raised).
bool truth(py::handle x);
// Python's `a == b`, tested for truth (an error of __eq__ or __bool__ is raised).
bool eq(py::handle a, py::handle b);
// Python's `x ** k`.
py::object power(py::handle x, int k);
// The new reference a C-API call returned, or its Python error raised (a null result).
py::object num(PyObject* r);
// Python's `a <op> b` for op Py_LT .. Py_GE, tested for truth (no identity shortcut: a NaN
// is unequal to itself).
bool cmp(py::handle a, py::handle b, int op);
// Python's `a + b`, `a - b`, `a * b`, `a / b` on any values that support them.
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object tdiv(py::handle a, py::handle b);
// Python's `a <op> b` as the object it gives (a proxy comparison yields a condition proxy,
// not a truth value).
py::object richcmp(py::handle a, py::handle b, int op);
// Python's `x in container`.
bool contains(py::handle container, py::handle x);
// `f(*args, **kw)` with a dictionary of keywords.
py::object call_kw(py::handle f, py::tuple args, py::dict kw);
// Whether `log` (a logging.Logger) writes records of `level`, so that a message is built
// only when it will be written.
bool logs_at(py::handle log, py::handle level);
bool logs_at(py::handle log, int level);
// A new list of the given items, in order; L1(a) is list_of(a).
template <typename... T>
py::list list_of(T&&... items) {
  py::list l;
  (l.append(std::forward<T>(items)), ...);
  return l;
}
py::list L1(py::handle a);
// The n items of `x`, as `a, b, ... = x` unpacks them, with the same errors.
std::vector<py::object> unpack(py::handle x, std::size_t n);
// A new list of the items of x, as list(x) (py::list(x) would share a list x).
py::list list_copy(py::handle x);
// Python's `a + b + ...` over texts (or any objects that add).
inline py::object cat(py::object a) { return a; }
template <typename... T>
py::object cat(py::object a, py::object b, T&&... rest) {
  return cat(a + b, py::object(std::forward<T>(rest))...);
}
// A Python text of a C or C++ string.
inline py::object S(const char* s) { return py::str(s); }
inline py::object S(const std::string& s) { return py::str(s); }

// A global of module `m`, read now from its dictionary (never cached: tests and other
// modules rebind globals); NameError, as Python reports it, when the name is not bound.
py::object G(const py::module_& m, const char* name);

// `with ctx as v: body(v)`: __enter__ and __exit__ are looked up on the type, as the
// statement does; the exit runs whether the body returns or raises, gets the exception's
// type, value and traceback, and a true value from it suppresses the exception.
template <typename F>
void with(py::object ctx, F&& body) {
  py::object type = py::type::of(ctx);
  py::object exit = type.attr("__exit__");
  py::object value = type.attr("__enter__")(ctx);
  try {
    body(value);
  } catch (py::error_already_set& e) {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    if (!truth(exit(ctx, e.type(), e.value(), tb))) throw;
    return;
  }
  exit(ctx, py::none(), py::none(), py::none());
}

// A module of the embedded-execution side with the globals its functions share, read at
// each use.
struct Mod {
  py::module_ m;
  py::object g(const char* name) const { return m.attr(name); }
  py::object ut() const { return g("ut"); }
  py::object mth() const { return g("mth"); }
};

// The server call that drops a session's temporary object with its registration; binds
// (session, name, kind, schema).
inline constexpr const char* kDropObject = "begin zeq$DeleteULKRefDBObject(:1, :2, :3, :4); commit; end;";
// Runs it on a new cursor of the connection module `mth`.
void drop_object(py::handle mth, py::handle session, py::handle name, py::handle kind, py::handle schema);

// ---------------------------------------------------------------- fast calls
//
// Calls made many times per user operation (deriving a proxy) go through the vectorcall
// protocol with names made once when the module loads, not through pybind11's keyword
// collector, which builds a dictionary and new name objects at every call:
//
//   Fields{...}: const py::str new_ = vk::name("_new"); const py::tuple kw = vk::kwnames({"desc", "sqlValue"});
//   vk::call_method(self, new_, {cls, desc, values}, kw);   // self._new(cls, desc=desc, sqlValue=values)

// An interned text, for attribute and keyword names made once.
py::str name(const char* s);
// A tuple of interned keyword names.
py::tuple kwnames(std::initializer_list<const char*> names);
// obj.<name>(*positional, **keywords), the attribute looked up as `obj.name` looks it up:
// `args` holds the positional values, then one value for each name of `kw` (none: no
// keywords).
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {},
                       py::handle kw = py::handle());

// ---------------------------------------------------------------- waiting

// time.sleep: the interpreter lock is released while it waits.
void sleep(double seconds);
// time.time(), in seconds.
double now();

// ---------------------------------------------------------------- module functions

// Gives every function made with m.def in module `m` a Python signature: each is replaced
// by a plain Python function of the same name, parameters and defaults (`__defaults__`,
// `__kwdefaults__`, `inspect.signature`) that calls the C++ function. Call it last in the
// module body. Functions with overloads or unnamed parameters are left as they are.
void python_signatures(py::module_ m);

// The attribute under which such a Python function keeps the C++ function it calls.
inline constexpr const char* IMPL = "__vek_impl__";

// The Python function `name` (in module `module_name`) with the parameters and defaults of
// the pybind11 function `f`, calling `f`: wrong arguments raise Python's own TypeError
// before any C++ code runs (pybind11's own message would show repr() of every argument,
// and repr of a proxy runs its query). `first` names an unnamed first parameter (`self`,
// `cls`) and is required for a method. None when `f` cannot be described so (overloads,
// unnamed parameters among named ones).
py::object python_function(py::handle module_name, const std::string& name, py::handle f,
                           const char* first = nullptr);
// The C++ function behind a function made by python_function, or `f` itself.
py::object python_impl(py::handle f);

// ---------------------------------------------------------------- help texts
//
// A function made by python_function carries the help text given to m.def or Class::def
// (pybind11's generated signature line is not part of it: the signature is the Python
// function's own). Help texts too long to sit beside their definitions are kept in a header
// of their own and set afterwards:
//
//   vk::set_docs(v.obj(), {{"head", doc::head}, {"tail", doc::tail}});

struct Doc {
  const char* name;
  const char* text;
};
// Sets the help text of each named function, method, classmethod, staticmethod or property
// of `owner` (a class or a module), found in its own __dict__: call it after the names are
// defined (in a module, after python_signatures). A name that is not there, or names what
// cannot carry a help text (a pybind11 function), raises AttributeError or TypeError, so
// that a stale entry fails the import.
void set_docs(py::handle owner, std::initializer_list<Doc> docs);

// ---------------------------------------------------------------- classes

// A real Python class made with type(name, bases, namespace): its instances keep their
// fields in __dict__, Python subclasses and bases work, pickle and copy see the fields.
// Methods are C++ functions bound as methods.
class Class {
 public:
  Class(py::module_ m, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr,
        py::dict ns = py::dict());
  // Adds to a class that exists already (made here or elsewhere).
  explicit Class(py::handle cls);

  // Methods: the first C++ parameter is `self` (py::object). `__init__` and
  // `__setstate__` are supported. Adding a name twice makes an overload.
  template <typename F, typename... Extra>
  Class& def(const char* name, F&& f, const Extra&... extra) {
    const std::string n(name);
    // pybind11 would take a function named __init__ or __setstate__ for its own
    // constructor protocol: give the C++ function another name, store it under `name`.
    const bool reserved = n == "__init__" || n == "__setstate__";
    const std::string fname = reserved ? "_" + n.substr(2, n.size() - 4) : n;
    py::cpp_function cf(std::forward<F>(f), py::name(fname.c_str()), py::is_method(cls_),
                        py::sibling(own(name)), extra...);
    set(name, python_method(name, cf, "self"));
    return *this;
  }

  // classmethod: the first C++ parameter is the class.
  template <typename F, typename... Extra>
  Class& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    set(name, builtin("classmethod")(python_method(name, cf, "cls")));
    return *this;
  }

  template <typename F, typename... Extra>
  Class& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    set(name, builtin("staticmethod")(python_method(name, cf, nullptr)));
    return *this;
  }

  // property(fget) and property(fget, fset): getter (self) -> value, setter (self, value).
  // The accessors are Python functions like the methods; the property's help text is `doc`.
  template <typename G>
  Class& def_property(const char* name, G&& getter, const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::is_method(cls_));
    set(name, property(name, g, nullptr, doc));
    return *this;
  }
  template <typename G, typename S>
  Class& def_property(const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::name(name), py::is_method(cls_));
    py::cpp_function s(std::forward<S>(setter), py::name(name), py::is_method(cls_));
    set(name, property(name, g, &s, doc));
    return *this;
  }

  // A plain class attribute.
  Class& attr(const char* name, py::handle value);

  // The private name `name` of this class in its stored form.
  std::string priv(const char* name) const { return mangle(name_, name); }

  const py::object& obj() const { return cls_; }
  operator py::object() const { return cls_; }
  py::handle ptr() const { return cls_; }

 private:
  // the C++ function stored as `name` in the class's own __dict__ (never an inherited
  // one), or None
  py::object own(const char* name) const;
  // Every method is a Python function with the C++ function's parameters that calls it
  // (see python_function): a wrong argument never reaches pybind11, whose message would
  // hold repr(self). `cf` itself when it cannot be described so.
  py::object python_method(const char* name, const py::cpp_function& cf, const char* first) const;
  // property(getter, setter or None, None, doc), the accessors made Python functions
  py::object property(const char* name, const py::cpp_function& getter, const py::cpp_function* setter,
                      const char* doc) const;
  void set(const char* name, py::handle value);

  py::object cls_;
  std::string name_;
};

// The stored name of `__field` on instances of `cls_name`: vk::P("_Vector", "__shape").
inline py::str P(const char* cls_name, const char* name) { return py::str(mangle(cls_name, name)); }

// Calls `f` once on each error of the chain that starts at `first`: the error, its cause and
// its context, theirs, and so on (None and errors met before are passed over).
template <class F>
void for_each_chained_error(py::handle first, F&& f) {
  py::set seen;
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(first)};
  while (!todo.empty()) {
    py::object exc = todo.back();
    todo.pop_back();
    if (exc.is_none() || seen.contains(exc)) continue;
    seen.add(exc);
    f(exc);
    todo.push_back(py::getattr(exc, "__cause__", py::none()));
    todo.push_back(py::getattr(exc, "__context__", py::none()));
  }
}

// Lets go of the local variables of the finished frames in the tracebacks of `error` and of
// the errors chained to it (traceback.clear_frames: a frame still running is left), so that
// an error kept (in a future, by a notebook) no longer holds what those frames held.
void clear_error_frames(py::handle error);

}  // namespace vk
