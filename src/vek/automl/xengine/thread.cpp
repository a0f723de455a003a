// The thread engine of the AutoML side: a DefaultXEngine whose worker pool is a
// ThreadPoolExecutor whose maps go to it as a few runners that take the calls in turn, each
// call with a future of its own, with a wait that runs future by future and a queue that
// cancels the futures it drops.
#include "vek.hpp"
#include "engine.hpp"

#include <algorithm>
#include <cxxabi.h>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

constexpr const char* kModule = "vek.automl.xengine.thread";

namespace {

// A call the wait gave up on keeps its thread until it ends: the executor gets one more
// thread in its place, and the thread does not hold the interpreter's exit meanwhile. When
// the call ends, the thread is the executor's again (unless the executor was shut down).
void retire_worker(py::handle future) {
  py::object cell = py::getattr(future, "_vek_cell", py::none());
  py::object pool = py::getattr(future, "_vek_pool", py::none());
  if (cell.is_none() || pool.is_none() || py::len(cell) == 0 || truth(future.attr("done")())) return;
  py::object threading = vk::mod("threading");
  py::object thr = threading.attr("_active").attr("get")(cell[py::int_(0)]);
  if (thr.is_none()) return;
  py::object lock = pool.attr("_shutdown_lock");
  {
    lock.attr("acquire")();
    if (!truth(pool.attr("_shutdown"))) pool.attr("_max_workers") = py::object(pool.attr("_max_workers")) + py::int_(1);
    lock.attr("release")();
  }
  py::dict queues = vk::modattr("concurrent.futures.thread", "_threads_queues");
  py::object q = queues.attr("pop")(thr, py::none());
  py::object tstate = py::getattr(thr, "_tstate_lock", py::none());
  py::object locks = threading.attr("_shutdown_locks");
  py::object locks_lock = threading.attr("_shutdown_locks_lock");
  locks_lock.attr("acquire")();
  locks.attr("discard")(tstate);
  locks_lock.attr("release")();
  py::cpp_function back([pool, thr, q, tstate, locks, locks_lock, queues](py::object) mutable {
    py::object lock = pool.attr("_shutdown_lock");
    lock.attr("acquire")();
    bool shut = truth(pool.attr("_shutdown"));
    if (!shut) pool.attr("_max_workers") = py::object(pool.attr("_max_workers")) - py::int_(1);
    lock.attr("release")();
    if (shut || q.is_none() || tstate.is_none()) return;
    queues[thr] = q;
    locks_lock.attr("acquire")();
    locks.attr("add")(tstate);
    locks_lock.attr("release")();
  });
  future.attr("add_done_callback")(back);
}

using vk::finished_value;

// One future, in tries of `timeout` seconds while work is allowed: (value, exhausted).
py::tuple get_async_future(const py::module_& m, py::handle future, py::handle timeout, py::handle max_retries) {
  py::object value = py::none();
  int tries = 0;
  py::object waited = py::int_(0);
  py::object timeout_t = m.attr("FuturesTimeoutError");
  while (truth(m.attr("can_work")())) {
    ++tries;
    // a call that has returned: its value, without a wait
    py::object v = finished_value(future);
    if (v) {
      value = v;
      break;
    }
    py::object t0 = vk::wall_time(m);
    try {
      value = future.attr("result")(timeout);
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(timeout_t.ptr())) throw;
      // a call that itself raised TimeoutError is a failed call, not a try that timed out
      // (the futures' time-out is the built-in one since 3.11)
      if (truth(future.attr("done")()) && !truth(future.attr("cancelled")()) &&
          !future.attr("exception")(0).is_none())
        throw;
    }
    waited = waited + (vk::wall_time(m) - t0);
    if (py::int_(tries) <= max_retries) continue;
    py::object log = m.attr("getLogger")(kModule);
    py::object minutes = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(waited.ptr(), py::int_(60).ptr()));
    if (!minutes) throw py::error_already_set();
    log.attr("info")(vk::pct("Max retries reached: %d; total wait time: %s minutes", tries, minutes));
    value = m.attr("TaskTimedOut")("retries"_a = tries, "time_taken"_a = waited);
    if (!truth(future.attr("done")())) {
      log.attr("info")(vk::pct("Task timed out after %s wall-clock secs, cancelling", waited));
      future.attr("cancel")();
      retire_worker(future);
    }
    break;
  }
  return py::make_tuple(value, py::bool_(py::int_(tries) > max_retries));
}

// The calls of one or more chunks, taken in turn by a few runner calls of the thread pool
// (one per worker at most) instead of one work item of the pool per call: each call still
// has its own future, which the runner that takes it starts, completes and counts down as
// the pool's work item would. A runner ends when no call is left.
struct Work {
  struct Item {
    py::object future, func, arg, cell;
    std::shared_ptr<vk::Ready> ready;
  };
  std::vector<Item> items;
  size_t next = 0;
};

constexpr const char* kWork = "vek.xengine.work";

std::shared_ptr<Work> work_of(PyObject* cap) {
  if (!PyCapsule_IsValid(cap, kWork)) return nullptr;
  return *static_cast<std::shared_ptr<Work>*>(PyCapsule_GetPointer(cap, kWork));
}

// The works started on one pool of the engine, while any of them lives: the engine's disposal
// cancels their calls not taken yet (see init_thread_pool), as the pool's own queued work
// items are cancelled, whether a work's runners are running or all still queued; a runner
// skips a cancelled call.
struct Works {
  std::vector<std::weak_ptr<Work>> live;
  // the futures of the works' calls while they live (a future outlives its work in the waits
  // that hold it)
  std::vector<py::weakref> futures;

  void add(const std::shared_ptr<Work>& work) {
    live.erase(std::remove_if(live.begin(), live.end(), [](const std::weak_ptr<Work>& w) { return w.expired(); }),
               live.end());
    live.push_back(work);
    futures.erase(std::remove_if(futures.begin(), futures.end(), [](const py::weakref& f) { return f().is_none(); }),
                  futures.end());
    for (const auto& item : work->items)
      if (item.future) futures.emplace_back(item.future);
  }

  void cancel_untaken() {
    for (const auto& w : live)
      if (auto work = w.lock())
        for (size_t i = work->next; i < work->items.size(); ++i)
          if (work->items[i].future) work->items[i].future.attr("cancel")();
  }

  // The frames of the errors that the calls raised, cleared: an error kept in its future
  // holds the frames it passed through (the call's own, with the run's tables and views in
  // their locals, and those of the waits that raised it again), and the frames hold the
  // futures in turn, also through objects that the cycle collector cannot see into (a work,
  // a chunk's countdown), so that nothing of the call would go before the process ends. A
  // frame still running is left.
  void release_failed() {
    for (const auto& ref : futures) {
      py::object future = ref();
      if (future.is_none() || !truth(future.attr("done")()) || truth(future.attr("cancelled")())) continue;
      py::object error = future.attr("exception")(0);
      if (!error.is_none()) vk::clear_error_frames(error);
    }
  }
};

constexpr const char* kWorks = "vek.xengine.works";

// The server statements that the worker threads of the pool `ex` still run, cancelled: the
// engine gives up their calls, and a statement that waits on the server (a table another
// session locks) would hold its session, and every call waiting for that session, for ever.
// Each statement fails in its own thread, which then ends its call.
// `threads`: the pool's worker threads; returns how many of them are still alive.
int cancel_worker_statements(const py::module_& m, py::handle threads, bool quiet = false) {
  try {
    py::object zul = vk::mod("sys").attr("modules").attr("get")("vek.core.zul");
    py::set idents;
    int alive = 0;
    for (py::handle t : threads) {
      py::object ident = t.attr("ident");
      if (!ident.is_none()) idents.add(ident);
      if (truth(t.attr("is_alive")())) ++alive;
    }
    if (zul.is_none() || py::len(idents) == 0) return alive;
    const int n = zul.attr("cancel_statements")(idents).cast<int>();
    if (n && !quiet)
      m.attr("logger").attr("warning")("Cancelled %d server statement(s) still running on the engine's workers", n);
    return alive;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (!quiet) m.attr("logger").attr("warning")("The engine's workers' statements could not be cancelled: %s", e.value());
    return 0;
  }
}

// After all engine work was told to stop: the statements of the pool's workers cancelled now,
// and again each quarter of a second while any of them lives (for a minute at most, and not
// once work is allowed again), since a call whose statement failed may start another one
// before its thread sees that work has stopped. The watcher that does so is one of the
// module's `_stop_watchers` (thread, its stop event) until it ends: the interpreter's exit
// ends it first (see _end_stop_watchers).
void cancel_until_idle(const py::module_& m, py::handle ex) {
  py::list threads = vk::builtin("list")(py::getattr(ex, "_threads", py::tuple()));
  if (cancel_worker_statements(m, threads) == 0) return;
  py::object threading = vk::mod("threading");
  py::object done = threading.attr("Event")();
  py::cpp_function watch([m, threads, done]() {
    for (int i = 0; i < 240; ++i) {
      if (truth(done.attr("wait")(0.25)) || truth(m.attr("can_work")())) return;
      if (cancel_worker_statements(m, threads, true) == 0) return;
    }
  });
  py::object t = threading.attr("Thread")("target"_a = watch, "name"_a = "vek-engine-stop", "daemon"_a = true);
  py::list watchers = m.attr("_stop_watchers");
  for (py::ssize_t i = py::len(watchers) - 1; i >= 0; --i)
    if (!truth(watchers[i][py::int_(0)].attr("is_alive")())) watchers.attr("pop")(i);
  watchers.append(py::make_tuple(t, done));
  t.attr("start")();
}

// One chunk of calls (`map_params`) of `func`, each with a future of its own, added to `work`:
// the list of their futures. `listener` (if any) hears the chunk's countdown fire.
py::list add_chunk(Work& work, py::handle func, py::handle map_params, py::handle exec_ctx,
                   std::shared_ptr<vk::Listener> listener = nullptr) {
  static PyObject* k_cell = PyUnicode_InternFromString("_vek_cell");
  static PyObject* k_pool = PyUnicode_InternFromString("_vek_pool");
  static PyObject* k_ready = PyUnicode_InternFromString("_vek_ready");
  static PyObject* future_type = vk::modattr("concurrent.futures", "Future").release().ptr();
  py::list futures;
  // the chunk's countdown: one count per call as it ends, and one held until every call is
  // added
  auto ready = std::make_shared<vk::Ready>();
  py::capsule cap = vk::chunk_ready_capsule(ready);
  if (listener) ready->listeners.push_back(std::move(listener));
  for (py::handle e : map_params) {
    py::list cell;
    py::object f = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(future_type));
    if (!f) throw py::error_already_set();
    if (PyObject_SetAttr(f.ptr(), k_cell, cell.ptr()) < 0 || PyObject_SetAttr(f.ptr(), k_pool, exec_ctx.ptr()) < 0)
      throw py::error_already_set();
    if (PyList_GET_SIZE(futures.ptr()) == 0 && PyObject_SetAttr(f.ptr(), k_ready, cap.ptr()) < 0) throw py::error_already_set();
    ++ready->left;
    work.items.push_back({f, py::reinterpret_borrow<py::object>(func), py::reinterpret_borrow<py::object>(e), cell, ready});
    futures.append(f);
  }
  ready->count();
  return futures;
}

// Starts the runners of `work` on the thread pool: one per call, at most one per worker.
void start_work(const py::module_& m, std::shared_ptr<Work> work, py::handle exec_ctx) {
  if (work->items.empty()) return;
  static PyObject* k_works = PyUnicode_InternFromString("_vek_works");
  if (py::object fields = vk::instance_dict(exec_ctx)) {
    PyObject* works = PyDict_GetItemWithError(fields.ptr(), k_works);
    if (!works && PyErr_Occurred()) throw py::error_already_set();
    if (works && PyCapsule_IsValid(works, kWorks))
      static_cast<std::shared_ptr<Works>*>(PyCapsule_GetPointer(works, kWorks))->get()->add(work);
  }
  py::capsule cap(new std::shared_ptr<Work>(std::move(work)), kWork, [](PyObject* c) {
    delete static_cast<std::shared_ptr<Work>*>(PyCapsule_GetPointer(c, kWork));
  });
  const size_t calls = work_of(cap.ptr())->items.size();
  const size_t workers = std::max<py::ssize_t>(1, py::getattr(exec_ctx, "_max_workers", py::int_(1)).cast<py::ssize_t>());
  py::object submit = exec_ctx.attr("submit");
  py::object run = m.attr("__run_work");
  for (size_t k = 0; k < std::min(calls, workers); ++k) submit(run, cap);
}

// The futures of the calls of `func` over `map_params` (one chunk), started on the pool.
py::list exec_chunk(const py::module_& m, py::handle func, py::handle map_params, py::handle exec_ctx) {
  auto work = std::make_shared<Work>();
  py::list futures = add_chunk(*work, func, map_params, exec_ctx);
  start_work(m, work, exec_ctx);
  return futures;
}

// One call of a work item: the engine's own worker hook runs here directly, without a call
// of the hook. A new reference, or null with the error set.
PyObject* call_one(PyObject* func, PyObject* arg) {
  // the hook module stays loaded; a hook that is not the module's own is called
  static PyObject* hooks = nullptr;
  static PyObject* k_hook = nullptr;
  static PyObject* k_get_config = nullptr;
  try {
    if (!hooks) {
      hooks = vk::mod("vek.automl.xengine.bodrin").release().ptr();
      k_hook = PyUnicode_InternFromString("pre_proc_hook");
      k_get_config = PyUnicode_InternFromString("get_config");
    }
    PyObject* hook = PyObject_GetAttr(hooks, k_hook);
    if (!hook) return nullptr;
    const bool own = func == hook;
    Py_DECREF(hook);
    if (!own) return PyObject_CallOneArg(func, arg);
    py::object get_config = py::reinterpret_steal<py::object>(PyObject_GetAttr(hooks, k_get_config));
    if (!get_config) return nullptr;
    return vk::hook_pair(get_config, arg).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// A function of the engine core (looked up at each call: a test may replace it), or null with
// no error set when the module is not loaded.
PyObject* core_function(const char* name) {
  PyObject* mod = PyImport_GetModule(py::str("vek.automl.xengine.core").ptr());  // new reference or null
  PyObject* f = mod ? PyObject_GetAttrString(mod, name) : nullptr;
  Py_XDECREF(mod);
  if (!f) PyErr_Clear();
  return f;
}

// The session of the AutoML pool that one call runs on (see the engine core's call_begins):
// taken before the call and given back after it, whatever the call did. An error of either
// is not the call's: the call then runs on the process's session. A new reference.
PyObject* call_session_begins() {
  PyObject* begins = core_function("call_begins");
  PyObject* pool = begins ? PyObject_CallNoArgs(begins) : nullptr;
  Py_XDECREF(begins);
  if (!pool) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return pool;
}

// Gives the call's session back (`pool`, stolen); an error on its way out stays the one raised.
void call_session_ends(PyObject* pool) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (pool != Py_None) {
    PyObject* ends = core_function("call_ends");
    PyObject* r = ends ? PyObject_CallOneArg(ends, pool) : nullptr;
    Py_XDECREF(ends);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }
  Py_DECREF(pool);
  PyErr_Restore(t, v, tb);
}

// The body of __run_work (see the module's set-up): takes the calls of its work in turn until
// none is left. Each call, as the pool's own work item runs it: a cancelled future is
// skipped; the call's outcome, a value or any exception, goes to its future; then its chunk
// is counted down.
PyObject* run_work(PyObject*, PyObject* cap) {
  std::shared_ptr<Work> work = work_of(cap);
  if (!work) {
    PyErr_SetString(PyExc_TypeError, "__run_work(work)");
    return nullptr;
  }
  static PyObject* k_start = PyUnicode_InternFromString("set_running_or_notify_cancel");
  static PyObject* k_result = PyUnicode_InternFromString("set_result");
  static PyObject* k_exception = PyUnicode_InternFromString("set_exception");
  PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
  if (!ident) return nullptr;
  // The call's objects are let go here, in this frame, never by the item's destructor: the
  // last reference of an argument may be a temporary object's, whose finaliser waits for the
  // server, and a thread that the interpreter ends in that wait (at its exit) unwinds
  // through its frames, which no destructor may be part of.
  auto let_go = [](Work::Item& item) {
    PyObject* held[] = {item.future.release().ptr(), item.func.release().ptr(), item.arg.release().ptr(),
                        item.cell.release().ptr()};
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);  // an error on its way out stays the one raised
    for (PyObject* o : held) Py_XDECREF(o);
    PyErr_Restore(t, v, tb);
  };
  // The call under way. A thread that the interpreter ends at its exit (it finalises, and
  // the thread wakes from a wait to take the interpreter lock) is unwound through this
  // frame; no object of the interpreter may be touched then, so the call's objects are left
  // as they are (the process is ending).
  Work::Item item;
  try {
    while (work->next < work->items.size()) {
      item = std::move(work->items[work->next++]);
      PyObject* f = item.future.ptr();
      PyObject* started = PyObject_CallMethodNoArgs(f, k_start);
      if (!started) {
        let_go(item);
        break;
      }
      const int go = PyObject_IsTrue(started);
      Py_DECREF(started);
      if (go < 0) {
        let_go(item);
        break;
      }
      if (!go) {
        let_go(item);
        continue;
      }
      if (PyList_Append(item.cell.ptr(), ident) < 0) {
        let_go(item);
        break;
      }
      // each call on a session of the pool of its own; a call whose session ended under it
      // (ended from outside, or its link lost) gets a new one and runs once more
      PyObject* session = call_session_begins();
      PyObject* r = call_one(item.func.ptr(), item.arg.ptr());
      if (!r && vk::worker_session_renewed()) r = call_one(item.func.ptr(), item.arg.ptr());
      call_session_ends(session);
      PyObject* done;
      if (r) {
        done = PyObject_CallMethodOneArg(f, k_result, r);
        Py_DECREF(r);
      } else {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        done = PyObject_CallMethodOneArg(f, k_exception, value ? value : Py_None);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
      }
      if (!done) {
        let_go(item);
        break;
      }
      Py_DECREF(done);
      if (item.ready) {
        try {
          item.ready->count();
        } catch (py::error_already_set&) {
        }
      }
      let_go(item);
    }
  } catch (abi::__forced_unwind&) {
    item.future.release();
    item.func.release();
    item.arg.release();
    item.cell.release();
    new std::shared_ptr<vk::Ready>(std::move(item.ready));
    new std::shared_ptr<Work>(std::move(work));
    throw;
  }
  Py_DECREF(ident);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The whole map of `func` over `items` on the thread pool, as the pool's own map gives it:
// the results in order; the first error in order is raised, and the calls not yet started
// are cancelled then.
py::list map_work(const py::module_& m, py::handle func, py::handle items, py::handle exec_ctx) {
  auto work = std::make_shared<Work>();
  py::list futures = add_chunk(*work, func, items, exec_ctx);
  start_work(m, work, exec_ctx);
  const py::ssize_t n = PyList_GET_SIZE(futures.ptr());
  py::list out(n);
  py::ssize_t i = 0;
  try {
    for (; i < n; ++i) {
      PyObject* f = PyList_GET_ITEM(futures.ptr(), i);
      py::object v = vk::finished_value(f);
      if (!v) v = py::reinterpret_borrow<py::object>(f).attr("result")();
      PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
  } catch (...) {
    // (the places not filled are empty, which the list's release allows)
    py::error_scope keep;
    for (py::handle f : futures) f.attr("cancel")();
    throw;
  }
  return out;
}

}  // namespace

VEK_MODULE(m) {
  m.attr("signal") = vk::mod("signal");
  m.attr("time") = vk::mod("time");
  m.attr("warnings") = vk::mod("warnings");
  m.attr("ThreadPoolExecutor") = vk::import_from("concurrent.futures", "ThreadPoolExecutor");
  m.attr("FuturesTimeoutError") = vk::import_from("concurrent.futures", "TimeoutError");
  m.attr("ConvergenceWarning") = vk::import_from("sklearn.exceptions", "ConvergenceWarning");
  m.attr("getLogger") = vk::import_from("vek.automl.utils.log", "getLogger");
  for (const char* n : {"can_work", "fini_master"}) m.attr(n) = vk::import_from("vek.automl.xengine.core", n);
  m.attr("TaskTimedOut") = vk::import_from("vek.automl.xengine.bodrin", "TaskTimedOut");
  for (const char* n : {"DefaultXEngine", "DefaultTaskQueue", "AutoMLWorkerContext", "cus_sigint_handler"})
    m.attr(n) = vk::import_from("vek.automl.xengine.local", n);

  m.attr("MT_MAX_TIMEOUT") = 1200;
  m.attr("logger") = m.attr("getLogger")(kModule);

  // The watchers that cancel the workers' statements after all work was told to stop end
  // before the interpreter's exit goes on: a daemon thread still waiting when the interpreter
  // finalises would be ended as it wakes, with the objects of its wait in hand.
  m.attr("_stop_watchers") = py::list();
  m.def("_end_stop_watchers", [m]() {
    py::list watchers = vk::builtin("list")(m.attr("_stop_watchers"));
    for (py::handle w : watchers) w[py::int_(1)].attr("set")();
    for (py::handle w : watchers) w[py::int_(0)].attr("join")(2.0);
    m.attr("_stop_watchers").attr("clear")();
  });
  vk::mod("atexit").attr("register")(m.attr("_end_stop_watchers"));

  // ------------------------------------------------------------------ pool, submit, waits
  m.def("init_thr_worker", [m](py::object pid) {
    m.attr("AutoMLWorkerContext")().attr("__enter__")();
  }, py::arg("pid") = py::none());

  m.def("init_thread_pool", [m](py::object n_jobs, py::object job_name) {
    m.attr("warnings").attr("simplefilter")("ignore", m.attr("ConvergenceWarning"));
    // a Ctrl+C is held while the executor is made; the AutoML handler is in force
    // afterwards, also when it is refused
    vk::SigintToAutoml sigint(m);
    const char* msg = "Using Single Node XEngine (thread_pool) with n_jobs: %d";
    // without a count the executor picks its own, which the message shows once it is known
    if (!n_jobs.is_none()) m.attr("logger").attr("info")(msg, n_jobs);
    py::object ex = m.attr("ThreadPoolExecutor")(n_jobs, "initializer"_a = m.attr("init_thr_worker"));
    // the works of its maps, and what the engine's disposal calls to cancel their calls not
    // taken yet
    auto works = std::make_shared<Works>();
    ex.attr("_vek_works") = py::capsule(new std::shared_ptr<Works>(works), kWorks, [](PyObject* c) {
      delete static_cast<std::shared_ptr<Works>*>(PyCapsule_GetPointer(c, kWorks));
    });
    // (and, when all engine work is told to stop, as Ctrl+C does, the server statements of
    // its workers: a run given up at its stop time lets its calls end on their own, and drop
    // what they made)
    py::object ex_ref = vk::mod("weakref").attr("ref")(ex);
    ex.attr("_vek_cancel_untaken") = py::cpp_function([m, works, ex_ref]() {
      works->cancel_untaken();
      py::object pool = ex_ref();
      if (!pool.is_none() && !truth(m.attr("can_work")())) cancel_until_idle(m, pool);
    });
    // what the engine's disposal, and the wait for its calls given up on, call to let go of
    // what the failed calls made
    ex.attr("_vek_release_failed") = py::cpp_function([works]() { works->release_failed(); });
    if (n_jobs.is_none()) m.attr("logger").attr("info")(msg, ex.attr("_max_workers"));
    // a Ctrl+C that came meanwhile ends the executor, and interrupts the caller
    if (sigint.held()) {
      ex.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
      sigint.deliver();
    }
    return ex;
  }, py::arg("n_jobs") = py::none(), py::arg("job_name") = py::none());

  m.def("parallel_exec_thr", [m](py::object func, py::object map_params, py::object exec_ctx) {
    return exec_chunk(m, func, map_params, exec_ctx);
  }, py::arg("func"), py::arg("map_params"), py::arg("exec_ctx"));

  // The chunks of one map, each as parallel_exec_thr would submit it: the futures of each
  // chunk go to `made` as they are submitted (a failure leaves there what was submitted);
  // `listeners` (a capsule of one listener per chunk, or None) hear the chunks finish.
  m.def("_exec_chunks_thr", [m](py::object func, py::list chunks, py::object exec_ctx, py::list made,
                                py::object listeners) {
    auto* notes = vk::chunk_listeners(listeners);
    if (notes && notes->size() != static_cast<size_t>(py::len(chunks)))
      vk::raise(PyExc_ValueError, "one listener per chunk");
    // the calls of every chunk are taken in turn by the same runners
    auto work = std::make_shared<Work>();
    size_t k = 0;
    for (py::handle chunk : chunks) {
      made.append(add_chunk(*work, func, chunk, exec_ctx, notes ? (*notes)[k] : nullptr));
      ++k;
    }
    start_work(m, work, exec_ctx);
  }, py::arg("func"), py::arg("chunks"), py::arg("exec_ctx"), py::arg("made"), py::arg("listeners") = py::none());

  // The map of a parallel run without a stop time: `func` over the list `items`, results in
  // order, as the pool's own map gives them (the first error in order is raised).
  m.def("_map_thr", [m](py::object func, py::list items, py::object exec_ctx) {
    return map_work(m, func, items, exec_ctx);
  }, py::arg("func"), py::arg("items"), py::arg("exec_ctx"));

  m.def("__get_async_future", [m](py::object future, py::object timeout, py::object max_retries) {
    return get_async_future(m, future, timeout, max_retries);
  }, py::arg("future"), py::arg("timeout"), py::arg("max_retries"));

  // A list of futures, one after the other; once one has used up its tries, every later
  // one gets two.
  m.def("parallel_wait_thr", [m](py::object result_obj, py::object timeout, py::object max_retries) {
    py::list results;
    py::object retries = max_retries;
    for (py::handle f : result_obj) {
      py::tuple r = get_async_future(m, f, timeout, retries);
      if (truth(r[1])) retries = py::int_(1);
      results.append(r[0]);
    }
    return results;
  }, py::arg("result_obj"), py::arg("timeout"), py::arg("max_retries"));

  vk::python_signatures(m);

  // Runs the calls of a work in turn on a worker thread, as __run_work(work) (see run_work).
  // Before each call it notes the thread's identity in the call's `cell`, so that a wait that
  // gives up on the call knows the thread it holds. A plain C function: no Python wrapper,
  // no argument conversion.
  static PyMethodDef run_work_def = {"__run_work", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_work)),
                                     METH_O, "Runs the calls of a work on a worker thread."};
  PyObject* run_work_fn = PyCFunction_NewEx(&run_work_def, nullptr, py::str(kModule).ptr());
  if (!run_work_fn) throw py::error_already_set();
  m.attr("__run_work") = py::reinterpret_steal<py::object>(run_work_fn);

  // ------------------------------------------------------------------ ThreadingTaskQueue
  vk::Class tq(m, "ThreadingTaskQueue", py::make_tuple(m.attr("DefaultTaskQueue")));
  tq.def("async_free", [](py::object self, py::object async_obj) -> py::object {
    if (vk::isinstance(async_obj, vk::builtin("list"))) {
      // a call that has returned cannot be cancelled: its future is left alone
      for (py::handle f : async_obj)
        if (!finished_value(f)) f.attr("cancel")();
    } else {
      async_obj.attr("cancel")();
    }
    return py::none();
  }, py::arg("async_obj"));
  m.attr("ThreadingTaskQueue") = tq.obj();

  // ------------------------------------------------------------------ ThreadingXEngine
  vk::Class xe(m, "ThreadingXEngine", py::make_tuple(m.attr("DefaultXEngine")));
  py::object xe_cls = xe.obj();
  xe.def("__init__", [m](py::object self, py::kwargs kwargs) {
    py::dict kw;
    kw["init_ctx_f"] = m.attr("init_thread_pool");
    kw["exec_fn"] = m.attr("parallel_exec_thr");
    kw["wait_fn"] = m.attr("parallel_wait_thr");
    kw["max_timeout"] = m.attr("MT_MAX_TIMEOUT");
    for (auto item : kwargs) {
      if (kw.contains(item.first))
        vk::raise(PyExc_TypeError, "__init__() got multiple values for keyword argument '" +
                                       vk::text(item.first) + "'");
      kw[item.first] = item.second;
    }
    py::object init = m.attr("DefaultXEngine").attr("__init__");
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  });
  xe.def("init_taskq", [xe_cls](py::object self, py::object taskq_class) {
    return vk::builtin("super")(xe_cls, self).attr("init_taskq")("taskq_class"_a = taskq_class);
  }, py::arg("taskq_class") = m.attr("ThreadingTaskQueue"));
  xe.def("stop", [m](py::object self) -> py::object {
    py::object log = m.attr("logger");
    if (truth(self.attr("stopped"))) {
      log.attr("warning")("ThreadingXEngine is already stopped");
      return py::none();
    }
    log.attr("warning")("ThreadingXEngine cleanup");
    py::object q = self.attr("taskq");
    // a queue already stopped (after an overrun) is not stopped twice
    if (!q.is_none() && truth(q.attr("is_running")())) q.attr("stop")();
    self.attr("stopped") = true;
    py::object t0 = vk::wall_time(m);
    self.attr("exec_ctx").attr("shutdown")("wait"_a = true);
    self.attr("exec_ctx") = py::none();
    m.attr("fini_master")();
    log.attr("info")(py::str("Shutdown took: ") + py::str(vk::wall_time(m) - t0));
    return py::none();
  });
  m.attr("ThreadingXEngine") = xe.obj();

  // the process engine's module collects this engine's maps in bulk too: it learns the queue
  // class, the map and the chunk submitter from here
  vk::mod("vek.automl.xengine.local").attr("_thread_engine") =
      py::make_tuple(m.attr("ThreadingTaskQueue"), m.attr("parallel_exec_thr"), m.attr("_exec_chunks_thr"));
}
