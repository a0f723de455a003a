// References to temporary server objects.
//
// A `_Sarnow` stands for one temporary object (table, view, script, package, function)
// made for this session. Making it registers the object with the server session; the
// proxies and results that need the object share the reference, and when the interpreter
// finalises it in the process that made it (in whichever of its threads: a worker thread of
// a pool holds a registry key of its own, but its objects are the process's), the object
// and its registration are dropped. A worker process hands the references of its result to
// the process that asked for it (`_hand_over`, `_take_over`): the receiver registers them
// for its own session and removes the worker's registration, and the worker never drops
// them. Whatever a skipped or failed drop leaves behind goes with the whole-session clean-up
// of the connection module at disconnect and at exit. No error leaves a finaliser: a drop
// that fails is logged (logger "vek.core.sarnow") and left to that clean-up.
#include <cstring>

#include "vek.hpp"

namespace py = pybind11;

namespace {

const char* const kAddRef = "begin zeq$AddPySessionRefDBObj(:1, :2, :3, :4, :5); commit; end;";

// A module global, or None when it is gone (module dictionaries are emptied at exit).
py::object global(const py::module_& m, const char* name) {
  PyObject* d = PyModule_GetDict(m.ptr());  // borrowed
  if (!d) {
    PyErr_Clear();
    return py::none();
  }
  PyObject* v = PyDict_GetItemString(d, name);  // borrowed
  return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

// An attribute of `o`, or None when `o` is None or lacks it.
py::object attr_or_none(py::handle o, const char* name) {
  if (o.is_none()) return py::none();
  PyObject* v = PyObject_GetAttrString(o.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(v);
}

// The datastore persistence module, imported at each use.
py::object persist() { return vk::mod("vek.ds.persist"); }

// The process of a registry key: a worker thread's key is (process id, thread id).
py::object process_of(py::handle key) {
  if (PyTuple_Check(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) > 0)
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key.ptr(), 0));
  return py::reinterpret_borrow<py::object>(key);
}

// Live references of this process, per object: (pid, schema, name, kind) -> count.
// Unpickling or copying a reference in the process that holds it makes a second owner of
// the same server object; only the last owner to go may drop it.
py::tuple live_key(py::handle self) {
  return py::make_tuple(process_of(py::object(self.attr("_pid"))), self.attr("_sqlschema"), self.attr("_sqlname"),
                        self.attr("_sqltype"));
}

void live_add(const py::module_& m, py::handle self) {
  py::object live = global(m, "_live");
  if (live.is_none()) return;
  py::tuple key = live_key(self);
  py::dict d = live.cast<py::dict>();
  long n = d.contains(key) ? d[key].cast<long>() : 0;
  d[key] = n + 1;
}

// Forgets one owner; true when no other owner of the object is left in this process.
bool live_release(const py::module_& m, py::handle self) {
  py::object live = global(m, "_live");
  if (live.is_none()) return true;
  py::tuple key = live_key(self);
  py::dict d = live.cast<py::dict>();
  if (!d.contains(key)) return true;
  long n = d[key].cast<long>() - 1;
  if (n > 0) {
    d[key] = n;
    return false;
  }
  PyDict_DelItem(d.ptr(), key.ptr());
  return true;
}

// True while the calling thread runs code of the database driver (the cycle collector can
// start inside any allocation).
bool in_driver_call() {
  PyFrameObject* f = PyEval_GetFrame();  // borrowed
  if (!f) return false;
  Py_INCREF(f);
  bool found = false;
  while (f && !found) {
    PyObject* globals = PyFrame_GetGlobals(f);  // new reference
    PyObject* name = globals ? PyDict_GetItemString(globals, "__name__") : nullptr;  // borrowed
    if (name && PyUnicode_Check(name)) {
      const char* text = PyUnicode_AsUTF8(name);
      if (!text) PyErr_Clear();
      else found = std::strncmp(text, "cx_Tarvex", 9) == 0 || std::strncmp(text, "psycopg", 7) == 0;
    }
    Py_XDECREF(globals);
    PyFrameObject* back = PyFrame_GetBack(f);  // new reference
    Py_DECREF(f);
    f = back;
  }
  Py_XDECREF(f);
  return found;
}

// Logs that a drop failed (its object is left to the session's clean-up); never raises.
void log_failed_drop(py::handle sqltype, py::handle sqlschema, py::handle sqlname, py::handle error) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    vk::modattr("logging", "getLogger")("vek.core.sarnow")
        .attr("info")("Could not drop %s %s.%s (%s); the session's clean-up drops it", sqltype, sqlschema,
                         sqlname, error.is_none() ? py::object(py::str("no connection")) : py::repr(error));
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

// `module.method()` of a module already loaded (a new reference), or null with no error set
// when the module is gone or the call fails (as at the interpreter's exit).
PyObject* call_loaded(const char* module, const char* method) {
  PyObject* mod = PyImport_GetModule(py::str(module).ptr());  // new reference or null
  PyObject* r = mod ? PyObject_CallMethod(mod, method, nullptr) : nullptr;
  Py_XDECREF(mod);
  if (!r) PyErr_Clear();
  return r;
}

// True while the interpreter is being torn down: a thread other than the main one that
// waits for the server then would be ended in the middle of the drop.
bool finalizing() {
  PyObject* r = call_loaded("sys", "is_finalizing");
  if (!r) return true;
  const bool yes = r == Py_True;
  Py_DECREF(r);
  return yes;
}

// True in the interpreter's main thread; false when that cannot be told (at exit, with the
// threading module gone).
bool on_main_thread() {
  PyObject* main = call_loaded("threading", "main_thread");
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  Py_XDECREF(main);
  const unsigned long id = ident && PyLong_Check(ident) ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  PyErr_Clear();
  return id != 0 && id == PyThread_get_thread_ident();
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "References that keep temporary server objects alive while they are used.";
  // bound at the top; their attributes are read only when methods run (the connection
  // module imports this one in turn)
  m.attr("ut") = vk::mod("vek.core.util");
  m.attr("mth") = vk::mod("vek.core.methods");
  m.attr("_live") = py::dict();
  // true while `_hand_over` pickles a result for another process
  m.attr("_handing_over") = false;

  // Drops asked for by the cycle collector are made when the collection ends, unless the
  // collector ran while this thread was inside a driver call (on the very connection that
  // the drop needs): then they wait for the next cursor.
  m.attr("_collecting") = false;
  m.attr("_pending") = py::list();
  py::cpp_function on_gc([m](py::str phase, py::object) {
    const bool start = phase.equal(py::str("start"));
    m.attr("_collecting") = py::bool_(start);
    if (start) return;
    py::object pending = global(m, "_pending");
    if (pending.is_none() || py::len(pending) == 0 || in_driver_call()) return;
    try {
      m.attr("_drop_pending")();
    } catch (py::error_already_set& e) {
      // what is not dropped now goes with the session's clean-up
      if (!vk::is(e, PyExc_Exception)) throw;
    }
  }, py::name("_on_gc"));
  m.attr("_on_gc") = on_gc;
  vk::mod("gc").attr("callbacks").attr("append")(on_gc);
  // at exit the module goes away before the last collections
  vk::mod("atexit").attr("register")(vk::mod("gc").attr("callbacks").attr("remove"), on_gc);

  // each drop on its own: one that fails is logged and the others go on
  m.def("_drop_pending", [m]() {
    py::list pending = m.attr("_pending");
    while (py::len(pending) > 0) {
      py::object ref = pending.attr("pop")(0);
      try {
        ref.attr(vk::P("_Sarnow", "__dropSessionRefs"))(ref.attr("_sqlname"), ref.attr("_sqltype"),
                                                        ref.attr("_sqlschema"));
      } catch (py::error_already_set& e) {
        if (!vk::is(e, PyExc_Exception)) throw;
        log_failed_drop(ref.attr("_sqltype"), ref.attr("_sqlschema"), ref.attr("_sqlname"), e.value());
      }
    }
  });

  // ------------------------------------------------------------ _SarnowBase
  vk::Class base(m, "_SarnowBase");
  base.def("__init__", [m](py::object self, py::object sqlname, py::object sqltype,
                           py::object sqlparam, py::object owner) {
        self.attr("_sqlname") = sqlname;
        self.attr("_sqltype") = sqltype;
        self.attr("_sqlparam") = sqlparam;
        self.attr("_sqlschema") = owner.is_none() ? m.attr("ut").attr("_schema")() : owner;
      }, py::arg("sqlname"), py::arg("sqltype"), py::arg("sqlparam"), py::arg("owner") = py::none());
  m.attr("_SarnowBase") = base.obj();

  // ------------------------------------------------------------ _Sarnow
  vk::Class ref(m, "_Sarnow", py::make_tuple(base.obj()));
  py::object cls = ref.obj();
  const py::str add_ref = vk::P("_Sarnow", "__addSessionRef");
  const py::str drop_refs = vk::P("_Sarnow", "__dropSessionRefs");
  const py::str add_ds_ref = vk::P("_Sarnow", "__addDSRef");

  ref.def("__init__", [m, cls, add_ref](py::object self, py::object sqlname, py::object sqltype,
                                        py::object sqlparam, py::object owner) {
       vk::builtin("super")(cls, self).attr("__init__")(sqlname, sqltype, sqlparam, owner);
       self.attr("_pid") = m.attr("ut").attr("_getPID")();
       live_add(m, self);
       self.attr(add_ref)(sqlname, sqltype, sqlparam, self.attr("_sqlschema"));
     }, py::arg("sqlname"), py::arg("sqltype"), py::arg("sqlparam"), py::arg("owner") = py::none());

  ref.def("__del__", [m, drop_refs](py::object self) {
    // a reference whose construction stopped before it was tied to a process never
    // registered anything
    if (!py::cast<py::dict>(self.attr("__dict__")).contains("_pid")) return;
    if (vk::truth(global(m, "_collecting"))) {
      py::object pending = global(m, "_pending");
      if (!pending.is_none()) {
        pending.attr("append")(self);  // kept until the next cursor drops it
        return;
      }
    }
    // a thread other than the main one sends nothing while the interpreter is torn down:
    // the session's clean-up at exit drops the object
    if (finalizing() && !on_main_thread()) return;
    try {
      self.attr(drop_refs)(self.attr("_sqlname"), self.attr("_sqltype"), self.attr("_sqlschema"));
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
      log_failed_drop(self.attr("_sqltype"), self.attr("_sqlschema"), self.attr("_sqlname"), e.value());
    }
  });

  ref.def(ref.priv("__addSessionRef").c_str(), [m](py::object self, py::object sqlname, py::object sqltype,
                                 py::object sqlparam, py::object sqlschema) {
    py::object mth = m.attr("mth");
    py::object cur = mth.attr("cursor")();
    cur.attr("execute")(kAddRef, py::make_tuple(m.attr("ut").attr("_session")(), sqlname, sqltype,
                                                sqlparam, sqlschema));
    mth.attr("commit")();
    cur.attr("close")();
  }, py::arg("sqlname"), py::arg("sqltype"), py::arg("sqlparam"), py::arg("sqlschema"));

  ref.def(ref.priv("__dropSessionRefs").c_str(), [m](py::object self, py::object sqlname, py::object sqltype,
                                   py::object sqlschema) {
    // at interpreter exit the module globals are already gone: nothing can be sent
    py::object mth = global(m, "mth");
    py::object ut = global(m, "ut");
    if (mth.is_none() || attr_or_none(mth, "_alive").is_none() || ut.is_none() ||
        attr_or_none(ut, "_session").is_none() || attr_or_none(ut, "_getPID").is_none())
      return;
    // only the process that made the reference drops the object, from any of its threads
    if (process_of(ut.attr("_getPID")()).not_equal(process_of(py::object(self.attr("_pid"))))) return;
    // a reference handed to another process is that process's to drop
    if (py::cast<py::dict>(self.attr("__dict__")).contains("_handed")) return;
    // another owner of the same object in this process still uses it
    if (!live_release(m, self)) return;

    py::object cur = py::none();
    py::object pool = py::none();
    py::object pooled = py::none();
    std::string status;
    py::object key = ut.attr("_getPID")();
    py::object own = py::none();  // the process's own connection, seen from a worker thread
    if (!process_of(key).equal(key)) own = mth.attr("__con__").attr("get")(process_of(key));
    if (py::bool_(mth.attr("_alive")())) {
      cur = mth.attr("_get_conn")().attr("cursor")();
      status = "connected";
    } else if (!own.is_none()) {
      // a worker thread whose pooled session has gone back: the process's connection
      cur = own.attr("cursor")();
      status = "connected";
    } else if (!(pool = mth.attr("__ssp__")).is_none()) {
      pooled = pool.attr("acquire")();
      try {
        cur = pooled.attr("cursor")();
      } catch (py::error_already_set&) {
        pool.attr("release")(pooled);
        throw;
      }
      status = "re-connected";
    }
    if (cur.is_none()) return;

    // a session taken from the pool goes back to it, whatever the drop does (on each way
    // out, not in a destructor: the release is a call of the driver); an error of the
    // release never masks the drop's own outcome
    auto release = [&pool, &pooled]() {
      if (pooled.is_none()) return;
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyObject* r = PyObject_CallMethod(pool.ptr(), "release", "O", pooled.ptr());
      if (r) Py_DECREF(r);
      else PyErr_Clear();
      PyErr_Restore(t, v, tb);
    };

    try {
      try {
        cur.attr("execute")(vk::kDropObject, py::make_tuple(ut.attr("_session")(), sqlname, sqltype, sqlschema));
        cur.attr("execute")("commit");
        cur.attr("close")();
        if (py::bool_(ut.attr("__VEK_VERBOSE__"))) {
          vk::builtin("print")(py::str("Session ") + py::str(ut.attr("_session")()) + py::str(" ") +
                               py::str(status) + py::str(" and ") + py::str(sqltype) +
                               py::str(" dropped ") + py::str(sqlschema) + py::str(".") +
                               py::str(sqlname));
        }
      } catch (py::error_already_set& e) {
        if (!vk::is(e, PyExc_Exception)) throw;
        log_failed_drop(sqltype, sqlschema, sqlname, e.value());
        try {
          if (py::bool_(ut.attr("__VEK_VERBOSE__"))) {
            vk::builtin("print")(py::str("Session ") + py::str(status) +
                                 py::str(" and failed to drop ") + py::str(sqltype) + py::str(" ") +
                                 py::str(sqlschema) + py::str(".") + py::str(sqlname));
          }
        } catch (py::error_already_set& e2) {
          if (!vk::is(e2, PyExc_Exception)) throw;
        }
      }
    } catch (...) {
      release();
      throw;
    }
    release();
  }, py::arg("sqlname"), py::arg("sqltype"), py::arg("sqlschema"));

  ref.def(ref.priv("__addDSRef").c_str(), [](py::object self) {
    py::object cur = persist().attr("_cursarnow");
    py::tuple key = py::make_tuple(self.attr("_sqlschema"), self.attr("_sqlname"));
    vk::check(!cur.contains(key), py::str(self.attr("_sqltype")) + py::str(" ") +
                                      py::str(self.attr("_sqlschema")) + py::str(".") +
                                      py::str(self.attr("_sqlname")) + py::str(" already exists"));
    cur[key] = py::make_tuple(py::str(py::int_(py::len(cur))), self.attr("_sqltype"),
                              self.attr("_sqlparam"));
    return py::object(cur[key])[py::int_(0)];
  });

  ref.def("__getstate__", [m, add_ds_ref](py::object self) {
    py::dict state = self.attr("__dict__").attr("copy")();
    if (py::bool_(persist().attr("_dssave"))) {
      state["_sqlname"] = self.attr(add_ds_ref)();
      state["_sqlschema"] = py::none();
    }
    state.attr("pop")("_pid", py::none());
    state.attr("pop")("_handed", py::none());
    if (vk::truth(global(m, "_handing_over"))) {
      // the receiver takes the object over from this session; this process lets it be
      state["_from_session"] = m.attr("ut").attr("_session")();
      self.attr("_handed") = true;
    }
    return state;
  });

  ref.def("__setstate__", [m, add_ref](py::object self, py::object state) {
    state = py::dict(state);
    py::object from = state.attr("pop")("_from_session", py::none());
    self.attr("__dict__").attr("update")(state);
    py::object entry = persist().attr("_cursarnow").attr("get")(self.attr("_sqlname"));
    if (py::bool_(entry)) {
      self.attr("_sqlname") = entry[py::int_(0)];
      self.attr("_sqlschema") = entry[py::int_(1)];
      vk::check(py::object(self.attr("_sqltype")).equal(py::object(entry[py::int_(2)])));
      if (py::bool_(self.attr("_sqlparam")))
        vk::check(py::object(self.attr("_sqlparam")).equal(py::object(entry[py::int_(3)])));
      else
        vk::check(!py::bool_(entry[py::int_(3)]));
    }
    self.attr("_pid") = m.attr("ut").attr("_getPID")();
    live_add(m, self);
    self.attr(add_ref)(self.attr("_sqlname"), self.attr("_sqltype"), self.attr("_sqlparam"),
                       self.attr("_sqlschema"));
    // a handed-over object: the giver's registration goes; the object stays, registered
    // for this session
    if (!from.is_none() && from.not_equal(m.attr("ut").attr("_session")())) {
      py::object mth = m.attr("mth");
      vk::drop_object(mth, from, self.attr("_sqlname"), self.attr("_sqltype"), self.attr("_sqlschema"));
      mth.attr("commit")();
    }
  });
  m.attr("_Sarnow") = cls;

  // A result of a worker process as bytes for the process that asked for it: every
  // reference in it is handed over (see `_take_over`).
  m.def("_hand_over", [m](py::object value) -> py::object {
    m.attr("_handing_over") = true;
    py::object data;
    try {
      data = vk::modattr("pickle", "dumps")(value);
    } catch (...) {
      m.attr("_handing_over") = false;
      throw;
    }
    m.attr("_handing_over") = false;
    return data;
  }, py::arg("value"));

  // The value that `_hand_over` made in another process; its references now belong to this
  // process and its session.
  m.def("_take_over", [](py::object data) { return vk::modattr("pickle", "loads")(data); },
        py::arg("data"));
}
