// Helpers of the single-node engine module, shared by its sources: local.cpp (pool, task
// queue, engine) and local_bulk.cpp (maps collected in bulk on an idle queue).
#pragma once
#include "vek.hpp"
#include "engine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace py = pybind11;
using namespace pybind11::literals;

namespace xlocal {

using vk::truth;


inline constexpr const char* kModule = "vek.automl.xengine.local";

// The module's logger, through the module's `getLogger`; the logger it gave last is kept
// while `getLogger` stays the same function (a logger of a name is always the same object).
inline py::object logger(const py::module_& m) {
  static PyObject* from = nullptr;  // strong references, kept for the life of the process
  static PyObject* kept = nullptr;
  py::object get = m.attr("getLogger");
  if (kept && get.ptr() == from) return py::reinterpret_borrow<py::object>(kept);
  py::object log = get(kModule);
  Py_XDECREF(from);
  Py_XDECREF(kept);
  from = get.inc_ref().ptr();
  kept = log.inc_ref().ptr();
  return log;
}

using vk::call_kw;
using vk::logs_at;
using vk::num;

inline py::object floordiv(py::handle a, py::handle b) { return num(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline py::object remainder(py::handle a, py::handle b) { return num(PyNumber_Remainder(a.ptr(), b.ptr())); }

inline bool exact_subclass(py::handle obj, py::handle cls) {
  int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline py::dict progress_event(const char* what, py::handle text) {
  py::dict inner;
  inner[what] = vk::L1(text);
  py::dict ev;
  ev["progress"] = inner;
  return ev;
}

// An error of a wait job of the poll pool, about to be raised again in the caller, loses the
// lines of the pool's thread from its traceback and from those of its causes: the pool's loop
// (multiprocessing.pool.worker) and the wait under it. A frame of that thread holds the loop's
// frame as its caller, and the loop's frame holds the pool's queues, where the answers of the
// pool's other wait jobs stay once the pool is ended: an error kept by the caller would keep
// those answers alive, their errors, and the frames of the calls that raised them with all
// that those calls held (a fold's tables). The lines of the caller and of the failed call stay.
inline void drop_pool_loop_frames(const py::error_already_set& e) {
  try {
    static PyObject* loop = py::object(vk::modattr("multiprocessing.pool", "worker").attr("__code__")).release().ptr();
    auto in_pool_thread = [](py::handle frame) {
      for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = f.attr("f_back"))
        if (f.attr("f_code").ptr() == loop) return true;
      return false;
    };
    // a chain without those lines: its new head (the same unless the head was one)
    auto cut = [&](py::object tb) {
      py::object head = tb, prev = py::none();
      while (!tb.is_none()) {
        py::object next = tb.attr("tb_next");
        if (!in_pool_thread(tb.attr("tb_frame")))
          prev = tb;
        else if (prev.is_none())
          head = next;
        else
          prev.attr("tb_next") = next;
        tb = next;
      }
      return head;
    };
    // the traceback the error is raised with, and those its chain of errors carries
    if (e.trace()) cut(py::reinterpret_borrow<py::object>(e.trace()));
    vk::for_each_chained_error(e.value(), [&](py::object exc) {
      py::object tb = py::getattr(exc, "__traceback__", py::none());
      py::object head = cut(tb);
      if (!head.is(tb)) exc.attr("__traceback__") = head;
    });
  } catch (py::error_already_set&) {
    // the error itself is what the caller must see
  }
}

// True when the results of a chunk are all there: a pool's asynchronous result that is
// ready, or a list of futures that are all done (not cancelled). Anything else: false.
inline bool settled(py::handle ro) {
  if (PyList_Check(ro.ptr())) {
    for (py::handle f : ro) {
      // a future of the executor: its state, read without its lock
      py::object fields = vk::instance_dict(f);
      const int finished = fields ? vk::future_finished(fields) : -1;
      if (finished == 0) return false;
      if (finished == 1) continue;
      if (!py::hasattr(f, "done") || !vk::truth(f.attr("done")()) || vk::truth(f.attr("cancelled")())) return false;
    }
    return true;
  }
  if (!py::hasattr(ro, "ready") || !py::hasattr(ro, "_event")) return false;
  return vk::truth(ro.attr("ready")());
}

// Progress texts are made only for a pipeline-info object that records them (not for the
// no-op base that stands in outside a tracked run).
inline bool records_progress(const py::module_& m, py::handle pipeinfo) {
  py::object base = m.attr("PipelineInfoBase");
  if (!vk::isinstance(pipeinfo, base)) return true;
  return !py::type::of(pipeinfo).attr("push").is(base.attr("push"));
}

// The number of tasks of one chunk of a task record: the chunk's length when the
// arguments are chunked, the whole count otherwise.
inline py::object chunk_tasks(py::handle rspec, py::handle chunk_ind) {
  py::object args = rspec.attr("args");
  if (vk::isinstance(args[py::int_(0)], vk::builtin("list")))
    return py::int_(py::len(args[chunk_ind]));
  return rspec.attr("nr_tasks");
}

// Kills every worker process of a multiprocessing pool before the pool is terminated, so
// that its terminate cannot wait for ever: a worker that ended (or was stopped) while it held
// the lock of the pool's task queue or of its result queue would keep the pool's own
// shut-down waiting on that lock, and a stopped worker ignores the terminate signal. The
// pool starts no new worker from here on; a queue lock left held by a worker that is gone
// is released on its behalf. A pool already terminated, or no pool of multiprocessing, is
// left alone.
inline void kill_pool_workers(py::handle pool) {
  if (!py::hasattr(pool, "_worker_handler") || !py::hasattr(pool, "_pool")) return;
  py::object watch = py::getattr(pool, "_vek_watch", py::none());
  if (!watch.is_none()) watch.attr("ending") = true;
  py::object terminate = vk::modattr("multiprocessing.pool", "TERMINATE");
  if (py::str(pool.attr("_state")).equal(terminate)) return;
  py::object handler = pool.attr("_worker_handler");
  handler.attr("_state") = terminate;
  py::object notifier = py::getattr(pool, "_change_notifier", py::none());
  if (!notifier.is_none()) notifier.attr("put")(py::none());
  if (truth(handler.attr("is_alive")())) handler.attr("join")(2.0);
  py::object kill = vk::modattr("os", "kill");
  py::object sigkill = vk::modattr("signal", "SIGKILL");
  for (int round = 0; round < 20; ++round) {
    py::list procs = vk::builtin("list")(pool.attr("_pool"));
    bool alive = false;
    for (py::handle p : procs) {
      if (!py::object(p.attr("exitcode")).is_none()) continue;
      alive = true;
      try {
        kill(p.attr("pid"), sigkill);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
    if (!alive) break;
    for (py::handle p : procs) p.attr("join")(0.5);
  }
  for (py::object lock : {py::getattr(pool.attr("_inqueue"), "_rlock", py::none()),
                          py::getattr(pool.attr("_outqueue"), "_wlock", py::none())}) {
    if (lock.is_none()) continue;
    try {
      // taken here, or held by a worker that is gone: released either way
      lock.attr("acquire")(false);
      lock.attr("release")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
}

// Terminates and joins a multiprocessing pool after killing its workers. The pool's own
// terminate runs on a helper thread and is waited for a bounded time: a result queue left
// mid-message by a killed worker cannot hold the caller. An error of the terminate is raised
// here.
inline void end_pool(py::handle pool) {
  kill_pool_workers(pool);
  py::dict box;
  py::object target = py::cpp_function([box](py::object p) {
    try {
      p.attr("terminate")();
      p.attr("join")();
    } catch (py::error_already_set& e) {
      box["error"] = e.value();
    }
  });
  py::object t = vk::modattr("threading", "Thread")("target"_a = target, "args"_a = py::make_tuple(pool),
                                                    "name"_a = "vek-pool-end", "daemon"_a = true);
  t.attr("start")();
  t.attr("join")(15.0);
  if (truth(t.attr("is_alive")()))
    vk::modattr("logging", "getLogger")(kModule).attr("warning")("The worker pool did not end within 15 s; left behind");
  if (box.contains("error")) {
    py::object err = box["error"];
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
  }
}

// Ends a worker pool or executor that the engine will not keep.
inline void release_ctx(py::handle ctx) {
  if (ctx.is_none()) return;
  if (py::hasattr(ctx, "_worker_handler")) {
    end_pool(ctx);
  } else if (py::hasattr(ctx, "terminate")) {
    ctx.attr("terminate")();
    ctx.attr("join")();
  } else if (py::hasattr(ctx, "shutdown")) {
    ctx.attr("shutdown")("wait"_a = false);
  }
}

using vk::Note;
using vk::Ready;

// The wait of one chunk whose results the queue sees arrive (Ready): no thread waits on it
// while it runs. Once its results are there its `get` runs the queue's wait function on the
// chunk in the polling thread, which then answers at once. A chunk still running after
// kHandOff seconds gets a wait job on the poll pool in its place (the wait function's tries,
// give-up and loss checks run there).
struct ChunkWait {
  std::shared_ptr<Note> done;
  py::object ro, wait_fn;

  // As a wait job's `get`: the chunk's replies, or multiprocessing's TimeoutError when they
  // are not there within `timeout` seconds (None: the wait function waits as it does).
  py::object get(py::object timeout) {
    if (!done->fired && !timeout.is_none()) {
      double t = timeout.cast<double>();
      if (t > 0) {
        if (PyList_Check(ro.ptr()))
          vk::modattr("concurrent.futures", "wait")(ro, t);
        else
          ro.attr("wait")(t);
      }
      if (!done->fired && !settled(ro)) {
        PyErr_SetNone(done->m.attr("multiprocessing").attr("TimeoutError").ptr());
        throw py::error_already_set();
      }
    }
    return wait_fn(ro);
  }
};

inline constexpr double kHandOff = 0.5;
// seconds past the run's stop time after which a call still unanswered is given up
inline constexpr double kGiveUpAfter = 2.0;

// When a wait that begins now gives its call up: kGiveUpAfter past the stop time of the run
// under way, or None outside a run or once its stop time has passed.
inline py::object give_up_time(const py::module_& m) {
  py::object run = py::getattr(m.attr("get_config")(), "run_stoptime", py::none());
  if (run.is_none() || !(vk::wall_time(m) < run)) return py::none();
  return run + py::float_(kGiveUpAfter);
}
inline constexpr double kLook = 0.05;

// The module's class _ChunkWait (the module stays loaded).
inline PyTypeObject* chunk_wait_type = nullptr;

// The Python objects of a Ready and a ChunkWait: instances of the module's classes _Ready and
// _ChunkWait, each holding its C++ state in a capsule.
template <typename T>
inline py::object wrap_state(const py::module_& m, const char* cls, std::shared_ptr<T> state) {
  py::object o = m.attr(cls)();
  o.attr("_state") = py::capsule(new std::shared_ptr<T>(std::move(state)),
                                 [](void* p) { delete static_cast<std::shared_ptr<T>*>(p); });
  return o;
}

// The state of `o` when it is an instance of the module's class `cls`, else nullptr.
template <typename T>
std::shared_ptr<T> state_of(const py::module_& m, const char* cls, py::handle o) {
  if (!py::isinstance(o, m.attr(cls)) || !py::hasattr(o, "_state")) return nullptr;
  return *static_cast<std::shared_ptr<T>*>(py::capsule(o.attr("_state")).get_pointer());
}

// The wait jobs of a task queue, each with a note of the time it finished; `done` and
// `cond` are the queue's attribute names of the records and of the condition the finishing
// jobs notify.
struct Waits {
  std::string done, cond, handoff;

  // A wait job on the poll pool for the chunk's result object.
  py::object start_job(const py::module_& m, py::handle self, py::handle ro) const {
    py::list when;
    py::object note = m.attr("partial")(m.attr("_note_finish"), self.attr(cond.c_str()), when);
    py::object job = self.attr("poll_pool").attr("apply_async")(self.attr("async_wait_fn"), py::make_tuple(ro),
                                                                 "callback"_a = note, "error_callback"_a = note);
    py::dict(self.attr(done.c_str()))[job] = when;
    return job;
  }

  // The wait of a dispatched chunk: a ChunkWait when the chunk's completion can be seen (a
  // list of futures, a watched pool's map), else a wait job.
  py::object start(const py::module_& m, py::handle self, py::handle ro, py::handle dispatched) const {
    std::shared_ptr<Ready> ready;
    if (PyList_Check(ro.ptr()) && py::len(ro) > 0 &&
        (ready = vk::chunk_ready(py::getattr(PyList_GET_ITEM(ro.ptr(), 0), "_vek_ready", py::none())))) {
      // the futures' calls count the chunk down themselves
    } else if (PyList_Check(ro.ptr()) && py::len(ro) > 0) {
      for (py::handle f : ro)
        if (!py::hasattr(f, "add_done_callback") || !py::hasattr(f, "done")) return start_job(m, self, ro);
      ready = std::make_shared<Ready>();
      ready->left = py::len(ro);
      py::object r = wrap_state(m, "_Ready", ready);
      for (py::handle f : ro) f.attr("add_done_callback")(r);
    } else {
      ready = state_of<Ready>(m, "_Ready", py::getattr(ro, "_vek_ready", py::none()));
      if (!ready) return start_job(m, self, ro);
    }
    auto cw = std::make_shared<ChunkWait>();
    cw->done = std::make_shared<Note>();
    cw->done->m = m;
    cw->done->cond = self.attr(cond.c_str());
    cw->ro = py::reinterpret_borrow<py::object>(ro);
    cw->wait_fn = self.attr("async_wait_fn");
    py::object job = wrap_state(m, "_ChunkWait", cw);
    py::dict(self.attr(done.c_str()))[job] = cw->done->when;
    if (ready->fired)
      cw->done->note();
    else
      ready->listeners.push_back(cw->done);
    py::object due = py::float_(dispatched.cast<double>() + kHandOff);
    py::object at = self.attr(handoff.c_str());
    if (at.is_none() || due < at) self.attr(handoff.c_str()) = due;
    return job;
  }

  // Gives every chunk still running kHandOff seconds after its dispatch a wait job of the
  // poll pool in place of its ChunkWait; keeps the time the next one is due.
  void hand_off(const py::module_& m, py::handle self, double now) const {
    py::object at = self.attr(handoff.c_str());
    if (at.is_none() || at.cast<double>() > now) return;
    py::dict records = self.attr(done.c_str());
    py::object next = py::none();
    for (py::handle rq : self.attr("runqueue").attr("values")())
    for (py::handle elem : rq) {
      double dispatched = -py::object(elem[py::int_(5)]).cast<double>();
      py::list thrs = elem[py::int_(4)];
      py::list objs = elem[py::int_(1)];
      for (py::ssize_t t = 0; t < py::len(thrs); ++t) {
        py::tuple pair = vk::builtin("tuple")(thrs[t]);
        py::object job = pair[0];
        auto cw = state_of<ChunkWait>(m, "_ChunkWait", job);
        if (!cw || cw->done->fired) continue;
        if (dispatched + kHandOff > now) {
          if (next.is_none() || py::float_(dispatched + kHandOff) < next) next = py::float_(dispatched + kHandOff);
          continue;
        }
        records.attr("pop")(job, py::none());
        thrs[t] = py::make_tuple(start_job(m, self, objs[t]), pair[1]);
      }
    }
    self.attr(handoff.c_str()) = next;
  }

  // Blocks until a job of the queue (or, when `job` is given, that job) has finished or
  // `limit` seconds have passed; returns at once when one has finished already or none runs.
  void wait_any(const py::module_& m, py::handle self, py::object limit, py::handle job = py::handle()) const {
    py::object c = self.attr(cond.c_str());
    py::dict records = self.attr(done.c_str());
    py::object deadline = vk::wall_time(m) + limit;
    c.attr("acquire")();
    try {
      while (true) {
        bool running = false, finished = false;
        if (job) {
          py::object when = records.attr("get")(job);
          if (when.is_none()) break;
          (py::len(when) == 0 ? running : finished) = true;
        } else {
          for (auto kv : records) (py::len(kv.second) == 0 ? running : finished) = true;
        }
        if (finished || !running) break;
        py::object left = deadline - vk::wall_time(m);
        if (left <= py::int_(0)) break;
        c.attr("wait")(left);
      }
    } catch (...) {
      c.attr("release")();
      throw;
    }
    c.attr("release")();
  }

  // Waits for the oldest job `job` up to `limit` seconds: on its chunk's own results when
  // they can be waited on (a wait that gives up is noticed within 0.1 s), else as wait_any.
  void wait_oldest(const py::module_& m, py::handle self, py::object limit, py::handle job, py::handle ro) const {
    bool futures = PyList_Check(ro.ptr());
    if (!futures && !(py::hasattr(ro, "wait") && py::hasattr(ro, "_event"))) return wait_any(m, self, limit, job);
    py::dict records = self.attr(done.c_str());
    py::object deadline = vk::wall_time(m) + limit;
    py::object fwait = futures ? vk::modattr("concurrent.futures", "wait") : py::object();
    while (true) {
      py::object left = deadline - vk::wall_time(m);
      if (left <= py::int_(0)) return;
      if (left > py::float_(0.1)) left = py::float_(0.1);
      if (futures)
        fwait(ro, left);
      else
        ro.attr("wait")(left);
      if (settled(ro)) return;
      py::object when = records.attr("get")(job);
      if (when.is_none() || py::len(when) > 0) return;
    }
  }
};

// The chunks of one map started straight on a queue's execution context (see _bulk_map):
// each chunk's completion signal puts the chunk's position in `done`, with the time it
// finished, and wakes the caller, which waits without the interpreter lock and takes every
// finished chunk at once.
struct Bulk {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<py::ssize_t, double>> done;
  // chunks sent as one map of the pool: whether each chunk's batch came back (under `mu`),
  // and its (success, value) (under the interpreter lock)
  std::vector<char> finished;
  std::vector<std::pair<bool, py::object>> values;

  // how many finished chunks wake the caller (the chunks it still waits for: it needs them
  // all, and looks in between only at its own times)
  size_t want = 1;

  void add(py::ssize_t index, double when) {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu);
      done.emplace_back(index, when);
      wake = done.size() >= want;
    }
    if (wake) cv.notify_all();
  }

  // The batch of chunk `index` of a map sent as one came back (interpreter lock held).
  void finish(py::ssize_t index, bool ok, py::object value, double when) {
    values[index] = {ok, std::move(value)};
    {
      std::lock_guard<std::mutex> lk(mu);
      finished[index] = 1;
      done.emplace_back(index, when);
    }
    cv.notify_all();
  }

  bool is_finished(py::ssize_t index) {
    std::lock_guard<std::mutex> lk(mu);
    return finished[index] != 0;
  }

  std::vector<std::pair<py::ssize_t, double>> take() {
    std::vector<std::pair<py::ssize_t, double>> out;
    std::lock_guard<std::mutex> lk(mu);
    out.swap(done);
    return out;
  }

  // Up to `seconds` for `n` more finished chunks (called with the interpreter lock, which it
  // lets go while it waits).
  void wait(double seconds, size_t n) {
    PyThreadState* ts = PyEval_SaveThread();
    {
      std::unique_lock<std::mutex> lk(mu);
      want = std::max<size_t>(1, n);
      cv.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return done.size() >= want; });
      want = 1;
    }
    // taken back outside any destructor: a thread that the interpreter ends on its way out
    // (a daemon thread) unwinds from here
    PyEval_RestoreThread(ts);
  }

  // Up to `seconds` (below 0: without end) for chunk `index` of a map sent as one; true when
  // it came back.
  bool wait_chunk(py::ssize_t index, double seconds) {
    PyThreadState* ts = PyEval_SaveThread();
    bool back;
    {
      std::unique_lock<std::mutex> lk(mu);
      auto came = [this, index] { return finished[index] != 0; };
      if (seconds < 0) {
        cv.wait(lk, came);
        back = true;
      } else {
        back = cv.wait_for(lk, std::chrono::duration<double>(seconds), came);
      }
    }
    PyEval_RestoreThread(ts);  // as in wait
    return back;
  }
};

// One chunk of a bulk map sent to the pool as part of one map: the wait functions see it as
// a map of its own (get, wait, ready; watched under a token of its own).
struct ChunkOf {
  std::shared_ptr<Bulk> bulk;
  py::ssize_t index = 0;
  py::module_ m;

  bool wait(py::object timeout) {
    if (bulk->is_finished(index)) return true;
    return bulk->wait_chunk(index, timeout.is_none() ? -1.0 : std::max(0.0, timeout.cast<double>()));
  }

  py::object get(py::object timeout) {
    if (!wait(timeout)) {
      PyErr_SetNone(m.attr("multiprocessing").attr("TimeoutError").ptr());
      throw py::error_already_set();
    }
    auto& [ok, value] = bulk->values[index];
    if (ok) return value;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    throw py::error_already_set();
  }
};

// The listener of one chunk of a Bulk: adds the chunk as its signal fires.
struct BulkNote : vk::Listener {
  std::shared_ptr<Bulk> bulk;
  py::ssize_t index = 0;
  py::module_ m;
  bool fired = false;

  void note() override {
    if (fired) return;
    fired = true;
    bulk->add(index, vk::wall_time(m).cast<double>());
  }
};

// The number of elements in the run queue of a task queue.
inline py::ssize_t runqueue_len(py::handle self) {
  py::ssize_t n = 0;
  for (py::handle v : self.attr("runqueue").attr("values")()) n += py::len(v);
  return n;
}

// True when `self`'s method `name` is the one of the module's class `cls` (neither a
// subclass's nor one set on the instance).
inline bool own_method(const py::module_& m, py::handle self, const char* cls, const std::string& name) {
  py::object bound = py::getattr(self, name.c_str(), py::none());
  py::object func = py::getattr(bound, "__func__", py::none());
  return !func.is_none() && func.is(m.attr(cls).attr(name.c_str())) && py::getattr(bound, "__self__", py::none()).is(self);
}

// Which call each worker process of a watched pool runs: slot k holds the worker's pid,
// the token of the map it works for (0 when idle), the position of the call in that map and
// the worker's state (kRunning, kEnded at its normal end, kNoTask when a task it took could
// not be loaded, its cause then in the slot's line of the cause board). The board is shared
// memory made with the pool; a worker takes its slot as it starts. Only the worker writes
// its slot's pid, token, position and state; the master's watcher clears a token once it has
// reported the loss, and the pid once it has seen the worker end.
inline constexpr py::ssize_t kSlots = 256;
inline constexpr int64_t kRunning = 1, kEnded = 2, kNoTask = 3;
inline constexpr py::ssize_t kCause = 240;  // bytes of a slot's cause line
// The number of chunks the queue's dispatch pass under way starts (0 outside a pass): the
// process pool's workers are shared out between them rather than each chunk split over all.
inline py::ssize_t g_pass_chunks = 0;
inline constexpr py::ssize_t kFields = 4;  // pid, token, position, state
inline int64_t* g_board = nullptr;  // in a worker: the board of its pool
inline char* g_causes = nullptr;    // in a worker: the cause board of its pool
inline std::atomic<bool> g_exiting{false};  // the interpreter is on its way out
inline std::atomic<int> g_waiting{0};       // waits on watched maps under way
inline py::ssize_t g_slot = 0;

inline int64_t load(const int64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store(int64_t* p, int64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

inline int64_t* board_of(py::handle board) {
  return reinterpret_cast<int64_t*>(vk::modattr("ctypes", "addressof")(board).cast<uintptr_t>());
}

// The head, (configuration, function), that every work pair of a map of the engine's worker
// hooks shares (the very same object), or a null object. Such a map goes to the workers as
// (position, arguments) items, its head once per batch.
inline py::object shared_head(py::handle func, const py::list& items) {
  // the hooks' module stays loaded: its functions are looked up at each map
  static PyObject* hooks = vk::mod("vek.automl.xengine.bodrin").release().ptr();
  py::object hook = py::reinterpret_steal<py::object>(PyObject_GetAttrString(hooks, "pre_proc_hook"));
  py::object hook_star = py::reinterpret_steal<py::object>(PyObject_GetAttrString(hooks, "pre_proc_hook_starmap"));
  if (!hook || !hook_star) throw py::error_already_set();
  if (!func.is(hook) && !func.is(hook_star)) return py::object();
  PyObject* head = nullptr;
  for (py::handle pair : items) {
    if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) return py::object();
    PyObject* h = PyTuple_GET_ITEM(pair.ptr(), 0);
    if (!head)
      head = h;
    else if (h != head)
      return py::object();
  }
  if (!head) return py::object();
  return py::reinterpret_borrow<py::object>(head);
}

// The head of a map as its batches carry it: the same pair, as the module's _Head, which
// goes to a worker as the map's token and the pair's pickle, made once here for every batch
// (a worker unpickles it once per map: see _head_of). A pair that cannot be pickled here
// goes as it is (its batches then fail as they did).
inline py::object packed_head(const py::module_& m, py::handle token, py::handle head) {
  static PyObject* dumps = py::object(vk::modattr("multiprocessing.reduction", "ForkingPickler").attr("dumps")).release().ptr();
  py::object pair = py::reinterpret_borrow<py::object>(head);
  if (!PyTuple_CheckExact(head.ptr())) return pair;
  PyObject* buf = PyObject_CallOneArg(dumps, head.ptr());
  PyObject* packed = buf ? PyBytes_FromObject(buf) : nullptr;
  Py_XDECREF(buf);
  if (!packed) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return pair;
  }
  py::object bytes = py::reinterpret_steal<py::object>(packed);
  py::object wrapped = m.attr("_Head")(head);
  wrapped.attr("_vek_token") = token;
  wrapped.attr("_vek_packed") = bytes;
  return wrapped;
}

// The batch items of a map's `items` and the header its batches carry: (position, item) and
// (func, token, star), or with a shared head (position, arguments of the pair) and (func,
// token, star, head).
inline std::pair<py::list, py::tuple> batch_items(const py::module_& m, py::handle func, py::handle token, bool star,
                                                  const py::list& items) {
  py::object head = shared_head(func, items);
  py::list sent(py::len(items));
  py::ssize_t i = 0;
  for (py::handle e : items) {
    PyObject* x = head ? PyTuple_GET_ITEM(e.ptr(), 1) : e.ptr();
    PyObject* pos = PyLong_FromSsize_t(i);
    if (!pos) throw py::error_already_set();
    PyObject* item = PyTuple_Pack(2, pos, x);
    Py_DECREF(pos);
    if (!item) throw py::error_already_set();
    PyList_SET_ITEM(sent.ptr(), i++, item);
  }
  if (!head) return {std::move(sent), py::make_tuple(func, token, star)};
  return {std::move(sent), py::make_tuple(func, token, star, packed_head(m, token, head))};
}

// A short text of one call of a map: the function's name and the call's arguments.
inline std::string call_text(py::handle func, py::handle item) {
  py::object f = py::reinterpret_borrow<py::object>(func), args = py::reinterpret_borrow<py::object>(item);
  // a work pair of the parallel map: ((configuration, function), arguments)
  if (PyTuple_Check(item.ptr()) && py::len(item) == 2 && PyTuple_Check(item[py::int_(0)].ptr()) &&
      py::len(item[py::int_(0)]) == 2) {
    f = item[py::int_(0)][py::int_(1)];
    args = item[py::int_(1)];
  }
  std::string name = vk::text(py::getattr(f, "__qualname__", py::repr(f)));
  std::string text = vk::text(py::repr(args));
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return name + text;
}


// Defines the module's `_bulk_map` (local_bulk.cpp).
void def_bulk_map(py::module_& m, const std::string& poll_name);

}  // namespace xlocal
