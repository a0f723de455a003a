// The single-node execution engine of the AutoML side: a worker pool made with
// multiprocessing, the task queue that dispatches task specifications onto it and collects
// their results under per-task time-outs and the caller's stop time, and the per-worker
// context.
#include "local.hpp"

using namespace xlocal;

VEK_MODULE(m) {
  // ------------------------------------------------------------------ imports
  m.attr("os") = vk::mod("os");
  m.attr("warnings") = vk::mod("warnings");
  m.attr("signal") = vk::mod("signal");
  m.attr("time") = vk::mod("time");
  m.attr("logging") = vk::mod("logging");
  vk::mod("multiprocessing.pool");
  m.attr("multiprocessing") = vk::mod("multiprocessing");
  m.attr("threading") = vk::mod("threading");
  m.attr("Finalize") = vk::import_from("multiprocessing.util", "Finalize");
  m.attr("partial") = vk::import_from("functools", "partial");
  m.attr("ConvergenceWarning") = vk::import_from("sklearn.exceptions", "ConvergenceWarning");
  m.attr("SharedDataset") = vk::import_from("vek.automl.dataset", "SharedDataset");
  for (const char* n : {"cus_sigint_handler", "reset_xengine_ctx", "get_config"})
    m.attr(n) = vk::import_from("vek.automl.core", n);
  m.attr("BaseDataset") = vk::import_from("vek.automl.dataset", "BaseDataset");
  for (const char* n : {"LOGL_VERB", "getLogger"}) m.attr(n) = vk::import_from("vek.automl.utils.log", n);
  for (const char* n : {"init_worker", "fini_worker", "fini_master", "can_work", "stop_all_work"})
    m.attr(n) = vk::import_from("vek.automl.xengine.core", n);
  for (const char* n : {"BaseTaskQueue", "XEngine"}) m.attr(n) = vk::import_from("vek.automl.xengine.base", n);
  for (const char* n : {"get_all_task_types", "TaskTimedOut"})
    m.attr(n) = vk::import_from("vek.automl.xengine.bodrin", n);
  m.attr("Gatrel") = vk::import_from("vek.automl.tune.gatrel", "Gatrel");
  m.attr("PipelineInfoBase") = vk::import_from("vek.automl.utils.rondix", "PipelineInfoBase");

  m.attr("MP_MAX_TIMEOUT") = 1500;

  vk::Class ready_cls(m, "_Ready");
  ready_cls
      .def("__call__", [m](py::object self, py::args) {
        if (auto r = state_of<Ready>(m, "_Ready", self)) r->count();
      })
      .def_property("fired", [m](py::object self) {
        auto r = state_of<Ready>(m, "_Ready", self);
        return r && r->fired;
      });
  m.attr("_Ready") = ready_cls.obj();
  vk::Class wait_cls(m, "_ChunkWait");
  wait_cls
      .def("get", [m](py::object self, py::object timeout) -> py::object {
        auto w = state_of<ChunkWait>(m, "_ChunkWait", self);
        if (!w) vk::raise(PyExc_RuntimeError, "no chunk to wait for");
        return w->get(timeout);
      }, py::arg("timeout") = py::none())
      .def("ready", [m](py::object self) {
        auto w = state_of<ChunkWait>(m, "_ChunkWait", self);
        return w && w->done->fired;
      });
  m.attr("_ChunkWait") = wait_cls.obj();
  vk::Class chunk_of_cls(m, "_ChunkOf");
  chunk_of_cls
      .def("get", [m](py::object self, py::object timeout) -> py::object {
        auto c = state_of<ChunkOf>(m, "_ChunkOf", self);
        if (!c) vk::raise(PyExc_RuntimeError, "no chunk to wait for");
        return c->get(timeout);
      }, py::arg("timeout") = py::none())
      .def("wait", [m](py::object self, py::object timeout) {
        auto c = state_of<ChunkOf>(m, "_ChunkOf", self);
        if (c) c->wait(timeout);
      }, py::arg("timeout") = py::none())
      .def("ready", [m](py::object self) {
        auto c = state_of<ChunkOf>(m, "_ChunkOf", self);
        return c && c->bulk->is_finished(c->index);
      });
  m.attr("_ChunkOf") = chunk_of_cls.obj();
  chunk_wait_type = reinterpret_cast<PyTypeObject*>(wait_cls.obj().ptr());

  // The callback of a finishing wait job: notes the time in `when` and wakes the waiters
  // of the condition `c`.
  m.def("_note_finish", [m](py::object c, py::list when, py::object) {
    c.attr("acquire")();
    try {
      when.append(vk::wall_time(m));
      c.attr("notify_all")();
    } catch (py::error_already_set&) {
    }
    c.attr("release")();
  });

  // ------------------------------------------------------------------ AutoMLWorkerContext
  vk::Class wctx(m, "AutoMLWorkerContext");
  const std::string wname = wctx.priv("__wname");
  wctx.def("__init__", [m, wname](py::object self) {
    py::object pid = m.attr("os").attr("getpid")();
    py::object thr = m.attr("threading").attr("current_thread")().attr("name");
    self.attr(wname.c_str()) = py::str(pid) + py::str("_") + py::str(thr);
  });
  wctx.def("__enter__", [m, wname](py::object self) {
    m.attr("init_worker")();
    logger(m).attr("debug")(py::str("Creating new worker: {}").format(self.attr(wname.c_str())));
    return self;
  });
  wctx.def("__exit__", [m, wname](py::object self) {
    logger(m).attr("debug")(py::str("Cleanup worker: {}").format(self.attr(wname.c_str())));
    m.attr("fini_worker")();
  });
  m.attr("AutoMLWorkerContext") = wctx.obj();

  // ------------------------------------------------------------------ pool and waits
  // A worker's loading of what its task queue brings: a task that cannot be loaded ends the
  // worker (the pool's loop lets the error through), so its cause goes to the worker's line
  // of the cause board first, for the master to name.
  m.def("_load_task", [m](py::object buf) -> py::object {
    static PyObject* loads =
        py::object(vk::modattr("multiprocessing.reduction", "ForkingPickler").attr("loads")).release().ptr();
    PyObject* r = PyObject_CallOneArg(loads, buf.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    py::error_already_set e;
    if (g_board && g_causes && e.matches(PyExc_Exception)) {
      std::string text;
      try {
        text = vk::text(py::str(py::type::of(e.value()).attr("__name__"))) + ": " + vk::text(py::str(e.value()));
      } catch (py::error_already_set&) {
        text = "an error";
      }
      if (text.size() >= static_cast<size_t>(kCause)) text = text.substr(0, kCause - 4) + "...";
      char* line = g_causes + kCause * g_slot;
      std::memset(line, 0, kCause);
      std::memcpy(line, text.data(), text.size());
      store(&g_board[kFields * g_slot + 3], kNoTask);
    }
    throw e;
  }, py::arg("buf"));

  // The normal end of a worker, noted on its slot (a worker whose task could not be loaded
  // keeps that state).
  m.def("_slot_ended", []() {
    if (!g_board) return;
    int64_t running = kRunning;
    __atomic_compare_exchange_n(&g_board[kFields * g_slot + 3], &running, kEnded, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  });

  m.def("init_proc_worker", [m](py::object pid, py::object board, py::object counter, py::object causes,
                                 py::object login) {
    m.attr("signal").attr("signal")(m.attr("signal").attr("SIGINT"), m.attr("signal").attr("SIG_IGN"));
    // a worker that is no copy of the master gets the login with its start
    if (!login.is_none()) vk::import_from("vek.automl.xengine.core", "set_worker_login")(login);
    if (!board.is_none()) {
      py::object lock = counter.attr("get_lock")();
      lock.attr("acquire")();
      int64_t n = counter.attr("value").cast<int64_t>();
      counter.attr("value") = n + 1;
      lock.attr("release")();
      m.attr("_board") = board;  // keeps the shared memory mapped
      g_board = board_of(board);
      g_slot = static_cast<py::ssize_t>(n % kSlots);
      if (!causes.is_none()) {
        m.attr("_causes") = causes;
        g_causes = reinterpret_cast<char*>(board_of(causes));
        std::memset(g_causes + kCause * g_slot, 0, kCause);
        // the pool's task queue loads its tasks through _load_task in this process
        py::object queues = vk::mod("multiprocessing.queues");
        py::object pickler = queues.attr("_ForkingPickler");
        queues.attr("_ForkingPickler") = vk::modattr("types", "SimpleNamespace")(
            "loads"_a = m.attr("_load_task"), "dumps"_a = pickler.attr("dumps"));
      }
      store(&g_board[kFields * g_slot + 1], 0);
      store(&g_board[kFields * g_slot + 3], kRunning);
      store(&g_board[kFields * g_slot], m.attr("os").attr("getpid")().cast<int64_t>());
      m.attr("Finalize")(py::none(), m.attr("_slot_ended"), "exitpriority"_a = 0);
    }
    py::object ctx = m.attr("AutoMLWorkerContext")().attr("__enter__")();
    // the finalizer holds the context; a worker's normal end runs it once
    m.attr("Finalize")(ctx, ctx.attr("__exit__"), "exitpriority"_a = 0);
  }, py::arg("pid") = py::none(), py::arg("board") = py::none(), py::arg("counter") = py::none(),
     py::arg("causes") = py::none(), py::arg("login") = py::none());

  // The head of a map's batches (see packed_head): a pair whose pickle is made once per map.
  vk::Class head_cls(m, "_Head", py::make_tuple(vk::builtin("tuple")));
  head_cls.def("__reduce__", [m](py::object self) {
    return py::make_tuple(m.attr("_head_of"), py::make_tuple(self.attr("_vek_token"), self.attr("_vek_packed")));
  });
  m.attr("_Head") = head_cls.obj();

  // A map's head in a worker, from the map's token and the head's pickle: unpickled once for
  // the batches of the map that the worker runs one after the other, so that they share one
  // head as the calls of one batch do.
  m.def("_head_of", [](py::object token, py::bytes packed) -> py::object {
    static PyObject* loads = vk::modattr("pickle", "loads").release().ptr();
    static PyObject* last_token = nullptr;
    static PyObject* last_packed = nullptr;
    static PyObject* last_head = nullptr;
    if (last_head) {
      const int same_token = PyObject_RichCompareBool(last_token, token.ptr(), Py_EQ);
      if (same_token < 0) throw py::error_already_set();
      if (same_token && PyBytes_GET_SIZE(last_packed) == PyBytes_GET_SIZE(packed.ptr()) &&
          std::memcmp(PyBytes_AS_STRING(last_packed), PyBytes_AS_STRING(packed.ptr()), PyBytes_GET_SIZE(last_packed)) == 0)
        return py::reinterpret_borrow<py::object>(last_head);
    }
    PyObject* head = PyObject_CallOneArg(loads, packed.ptr());
    if (!head) throw py::error_already_set();
    Py_XDECREF(last_token);
    Py_XDECREF(last_packed);
    Py_XDECREF(last_head);
    last_token = token.inc_ref().ptr();
    last_packed = packed.inc_ref().ptr();
    last_head = head;
    return py::reinterpret_borrow<py::object>(head);
  }, py::arg("token"), py::arg("packed"));

  // One batch of a watched map in a worker, as the pool's mapper: `task` is ((func, token,
  // star), items) with items (position, argument); each call notes (token, position) in the
  // worker's slot while `func` runs on the argument (unpacked when `star`). The engine's own
  // worker hooks run here directly, without a call of the hook per item. With a fourth
  // field, the head of every work pair of the batch, the items are (position, arguments of
  // the pair). With a fifth, the map is the chunks of a bulk map: each item is (k, the
  // arguments of chunk k's pairs), answered by the list of the chunk's results, and a call
  // notes token + k and its position within the chunk.
  m.def("_run_batch", [m](py::tuple task) -> py::object {
    py::tuple header = task[0];
    py::object func = header[0];
    const int64_t token = header[1].cast<int64_t>();
    const bool star = truth(header[2]);
    const bool shared = py::len(header) > 3;
    const bool chunked = py::len(header) > 4;
    py::object bodrin = vk::mod("vek.automl.xengine.bodrin");
    const bool hook_star = func.is(bodrin.attr("pre_proc_hook_starmap"));
    const bool hook = func.is(bodrin.attr("pre_proc_hook"));
    py::object get_config = m.attr("get_config");
    struct Busy {
      explicit Busy(int64_t token, int64_t pos) {
        if (!g_board) return;
        store(&g_board[kFields * g_slot + 2], pos);
        store(&g_board[kFields * g_slot + 1], token);
      }
      ~Busy() {
        if (g_board) store(&g_board[kFields * g_slot + 1], 0);
      }
    };
    if (shared) {
      // every call is under the batch's one head: the head is read and the configuration
      // object found once per batch
      auto [cfg, f] = vk::unpack2(header[3]);
      py::dict kw = vk::as_kwargs(cfg);
      py::object config = get_config();
      auto fast = [](py::handle x) {
        PyObject* seq = PySequence_Fast(x.ptr(), "a batch's items are a sequence");
        if (!seq) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(seq);
      };
      // the calls of `args`, watched as `tok`: with `indexed` each item is (position,
      // arguments), else the arguments at their place in `args`
      auto run = [&](py::handle args, int64_t tok, bool indexed) {
        py::object seq = fast(args);
        const py::ssize_t count = PySequence_Fast_GET_SIZE(seq.ptr());
        py::list out(count);
        for (py::ssize_t i = 0; i < count; ++i) {
          PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
          py::object held;  // the arguments of an item that is no plain pair
          int64_t pos = i;
          if (indexed) {
            if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
              pos = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 0));
              if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
              item = PyTuple_GET_ITEM(item, 1);
            } else {
              auto [p, x] = vk::unpack2(item);
              pos = p.cast<int64_t>();
              held = x;
              item = held.ptr();
            }
          }
          Busy busy(tok, pos);
          py::object r = vk::worker_may_work() ? vk::call_hooked_on(config, kw, f, item) : py::none();
          PyList_SET_ITEM(out.ptr(), i, r.release().ptr());
        }
        return out;
      };
      if (!chunked) return run(task[1], token, true);
      py::object chunks = fast(task[1]);
      const py::ssize_t n = PySequence_Fast_GET_SIZE(chunks.ptr());
      py::list out(n);
      for (py::ssize_t j = 0; j < n; ++j) {
        auto [k, args] = vk::unpack2(PySequence_Fast_GET_ITEM(chunks.ptr(), j));
        PyList_SET_ITEM(out.ptr(), j, run(args, token + k.cast<int64_t>(), false).release().ptr());
      }
      return std::move(out);
    }
    py::list out;
    for (py::handle entry : task[1]) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
      py::object item = pair[1];
      const int64_t pos = pair[0].cast<int64_t>();
      Busy busy(token, pos);
      // the starmap hook takes the two items of a work pair; anything else gets its own call
      if (hook || (hook_star && PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)) {
        out.append(vk::hook_pair(get_config, item));
        continue;
      }
      if (!star) {
        out.append(func(item));
        continue;
      }
      py::object args = PyTuple_Check(item.ptr()) ? item : py::object(vk::builtin("tuple")(item));
      PyObject* r = PyObject_Call(func.ptr(), args.ptr(), nullptr);
      if (!r) throw py::error_already_set();
      out.append(py::reinterpret_steal<py::object>(r));
    }
    return out;
  }, py::arg("task"));

  // ------------------------------------------------------------------ watch of a worker pool
  // The master's side of the board: a token per map, and a thread that notes every worker
  // that ended while it ran a call of a registered map (`lost`: token -> (pid, position,
  // exit code)). The pool replaces ended workers itself. A worker that ended abnormally
  // outside a call (killed while it waited for work or sent its results, or unable to load
  // its task) may have taken the pool's queues with it: the pool is then `broken` (the text
  // naming the worker and the cause), and every map on it fails at once. `ending` is set
  // once the engine ends the pool itself.
  vk::Class watch(m, "_PoolWatch");
  watch.def("__init__", [m](py::object self, py::object pool, py::object board, py::object causes) {
    self.attr("board") = board;
    self.attr("causes") = causes;
    self.attr("broken") = py::none();
    self.attr("ending") = false;
    // pid -> process object of every worker the watch has seen, from the pool's first ones
    // on (a worker's exit code is read from it)
    py::dict seen;
    for (py::handle p : py::list(pool.attr("_pool"))) {
      py::object pid = p.attr("pid");
      if (!pid.is_none()) seen[pid] = p;
    }
    self.attr("seen") = seen;
    self.attr("next") = 1;
    self.attr("live") = py::dict();
    self.attr("lost") = py::dict();
    self.attr("pool_ref") = vk::modattr("weakref", "ref")(pool);
  }, py::arg("pool"), py::arg("board"), py::arg("causes") = py::none());
  watch.def("register", [](py::object self, py::object func, py::object items) {
    py::object token = self.attr("next");
    self.attr("next") = token + py::int_(1);
    py::dict(self.attr("live"))[token] = py::make_tuple(func, items);
    return token;
  });
  watch.def("forget", [](py::object self, py::object token) {
    self.attr("live").attr("pop")(token, py::none());
    self.attr("lost").attr("pop")(token, py::none());
  });
  // The text of a lost call of `token`, or None.
  watch.def("lost_text", [](py::object self, py::object token) -> py::object {
    py::object lost = self.attr("lost").attr("get")(token);
    if (lost.is_none()) return py::none();
    py::object entry = self.attr("live").attr("get")(token);
    std::string what = "a call";
    if (!entry.is_none()) {
      py::object items = entry[py::int_(1)];
      py::ssize_t pos = lost[py::int_(1)].cast<py::ssize_t>();
      if (pos >= 0 && pos < py::len(items)) what = call_text(entry[py::int_(0)], items[py::int_(pos)]);
    }
    return vk::pct("Worker process %d ended (exit code %s) while running %s", lost[py::int_(0)], lost[py::int_(2)],
                   py::str(what));
  });
  // Ends the workers that run calls of `token` (the pool starts others in their place).
  watch.def("end_workers", [m](py::object self, py::object token) {
    int64_t* b = board_of(self.attr("board"));
    int64_t tok = token.cast<int64_t>();
    py::object kill = m.attr("os").attr("kill");
    py::object sigkill = m.attr("signal").attr("SIGKILL");
    for (py::ssize_t k = 0; k < kSlots; ++k) {
      if (load(&b[kFields * k + 1]) != tok) continue;
      int64_t pid = load(&b[kFields * k]);
      if (pid <= 0) continue;
      try {
        kill(pid, sigkill);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
  });
  // One look at the board: every busy slot whose worker has ended becomes a loss; a worker
  // that ended abnormally outside a call breaks the pool.
  watch.def("scan", [m](py::object self, py::object seen) {
    int64_t* b = board_of(self.attr("board"));
    py::dict live = self.attr("live"), lost = self.attr("lost");
    py::dict procs = seen;
    py::object kill = m.attr("os").attr("kill");
    py::object causes = self.attr("causes");
    const char* cause_lines = causes.is_none() ? nullptr : reinterpret_cast<char*>(board_of(causes));
    for (py::ssize_t k = 0; k < kSlots; ++k) {
      int64_t tok = load(&b[kFields * k + 1]);
      int64_t state = load(&b[kFields * k + 3]);
      if (tok == 0 && state != kRunning && state != kNoTask) continue;
      int64_t pid = load(&b[kFields * k]);
      if (pid <= 0) continue;
      py::object code = py::none();
      bool dead = false;
      py::object proc = procs.attr("get")(pid);
      if (!proc.is_none()) code = proc.attr("exitcode");
      if (!code.is_none()) {
        dead = true;
      } else {
        try {
          kill(pid, 0);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ProcessLookupError)) throw;
          dead = true;
        }
      }
      if (!dead) continue;
      // the pool's own thread may be reaping the worker at the same moment (its exit code is
      // then on the process object a moment later)
      for (int i = 0; i < 50 && code.is_none() && !proc.is_none(); ++i) {
        m.attr("time").attr("sleep")(0.01);
        code = proc.attr("exitcode");
      }
      int64_t pos = load(&b[kFields * k + 2]);
      tok = load(&b[kFields * k + 1]);
      state = load(&b[kFields * k + 3]);
      store(&b[kFields * k + 1], 0);
      store(&b[kFields * k], 0);
      procs.attr("pop")(pid, py::none());
      if (tok != 0) {
        py::object t = py::int_(tok);
        if (live.contains(t) && !lost.contains(t)) lost[t] = py::make_tuple(pid, pos, code);
        continue;
      }
      if (state == kEnded || (state == kRunning && !code.is_none() && code.equal(py::int_(0)))) continue;
      if (truth(self.attr("ending")) || !self.attr("broken").is_none()) continue;
      std::string text = vk::text(vk::pct("Worker process %d ended (exit code %s) outside a call", pid,
                                          code.is_none() ? py::object(py::str("unknown")) : code));
      if (state == kNoTask) {
        std::string cause = cause_lines ? std::string(cause_lines + kCause * k, strnlen(cause_lines + kCause * k, kCause))
                                        : std::string();
        text += ": it could not load its task" + (cause.empty() ? std::string() : " (" + cause + ")");
      }
      text += "; the worker pool cannot run more work";
      self.attr("broken") = py::str(text);
      logger(m).attr("warning")(py::str(text));
    }
  });
  m.attr("_PoolWatch") = watch.obj();

  // The watcher thread of a pool: a look at the board every 50 ms while the pool runs, until
  // the interpreter begins its exit.
  m.def("_watch_loop", [m](py::object self) {
    py::dict seen = self.attr("seen");
    py::object sleep = m.attr("time").attr("sleep");
    while (!g_exiting.load()) {
      {
        py::object pool = self.attr("pool_ref")();
        if (pool.is_none() || !py::str(pool.attr("_state")).equal(py::str("RUN"))) break;
        for (py::handle p : py::list(pool.attr("_pool"))) {
          py::object pid = p.attr("pid");
          if (!pid.is_none() && !seen.contains(pid)) seen[pid] = p;
        }
      }
      self.attr("scan")(seen);
      sleep(0.05);
    }
  });

  m.def("init_process_pool", [m](py::object n_jobs, py::object job_name, py::object spawn_type) {
    m.attr("warnings").attr("simplefilter")("ignore", m.attr("ConvergenceWarning"));
    // a Ctrl+C is held while the pool starts; the AutoML handler is in force afterwards,
    // also when the start fails
    vk::SigintToAutoml sigint(m);
    const char* msg = "Using Single Node XEngine with n_jobs: %d";
    // without a count the pool picks its own, which the message shows once it is known
    if (!n_jobs.is_none()) logger(m).attr("info")(msg, n_jobs);
    if (!truth(spawn_type)) vk::raise(PyExc_ValueError, "invalid spawn type");
    bool known = false;
    for (const char* s : {"fork", "forkserver", "spawn"}) known = known || spawn_type.equal(py::str(s));
    vk::check(known, "invalid spawn type");
    py::object ctx = m.attr("multiprocessing").attr("get_context")(spawn_type);
    py::object board = ctx.attr("RawArray")("q", kFields * kSlots);
    py::object causes = ctx.attr("RawArray")("c", kCause * kSlots);
    py::object counter = ctx.attr("Value")("q", 0);
    // workers that do not start as copies of this process get the back-end login, so that
    // their session is open before their first task is loaded
    py::object login = py::none();
    if (!spawn_type.equal(py::str("fork"))) {
      py::object opts = py::getattr(m.attr("get_config")(), "backend_opts", py::none());
      if (!opts.is_none() && truth(opts)) login = vk::builtin("dict")(opts);
    }
    // a forkserver's workers are copies of the server process: what it loaded (this module,
    // and with it the package and scikit-learn: seconds of CPU) no worker loads again. (The
    // server starts with the program's first such pool; the program's main module stays
    // loaded as by default.)
    if (spawn_type.equal(py::str("forkserver"))) {
      py::list preload;
      preload.append("__main__");
      preload.append(m.attr("__name__"));
      ctx.attr("set_forkserver_preload")(preload);
    }
    py::object pool = ctx.attr("Pool")(n_jobs, m.attr("init_proc_worker"),
                                       py::make_tuple(py::none(), board, counter, causes, login));
    if (n_jobs.is_none()) logger(m).attr("info")(msg, pool.attr("_processes"));
    py::object w = m.attr("_PoolWatch")(pool, board, causes);
    pool.attr("_vek_watch") = w;
    py::list pools = m.attr("_watched_pools");
    for (py::ssize_t i = py::len(pools) - 1; i >= 0; --i)
      if (py::object(pools[i]).attr("__call__")().is_none()) pools.attr("pop")(i);
    pools.append(vk::modattr("weakref", "ref")(pool));
    py::object t = m.attr("threading").attr("Thread")("target"_a = m.attr("_watch_loop"), "args"_a = py::make_tuple(w),
                                                       "name"_a = "vek-pool-watch", "daemon"_a = true);
    t.attr("start")();
    py::list threads = m.attr("_watch_threads");
    for (py::ssize_t i = py::len(threads) - 1; i >= 0; --i)
      if (!truth(threads[i].attr("is_alive")())) threads.attr("pop")(i);
    threads.append(t);
    // a Ctrl+C that came while the pool started ends it, and interrupts the caller
    if (sigint.held()) {
      end_pool(pool);
      sigint.deliver();
    }
    return pool;
  }, py::arg("n_jobs") = -1, py::arg("job_name") = py::none(), py::arg("spawn_type") = "forkserver");

  // The watcher threads end before the interpreter's exit: a daemon thread still in a look
  // when the interpreter finalizes would be ended inside it, with the look's objects in hand.
  // The pools still running at the exit are ended here, before multiprocessing's own exit
  // terminates them: their workers are killed first, so that no lock a lost worker held and
  // no stopped worker holds the exit.
  m.attr("_watch_threads") = py::list();
  m.attr("_watched_pools") = py::list();
  m.def("_end_watches", [m]() {
    g_exiting.store(true);
    for (py::handle t : py::list(m.attr("_watch_threads"))) t.attr("join")(1.0);
    // the waits on watched maps see the exit within a slice of theirs
    py::object sleep = m.attr("time").attr("sleep");
    for (int i = 0; i < 100 && g_waiting.load() > 0; ++i) sleep(0.01);
    for (py::handle ref : py::list(m.attr("_watched_pools"))) {
      py::object pool = ref();
      if (pool.is_none()) continue;
      try {
        if (py::str(pool.attr("_state")).equal(py::str("RUN"))) end_pool(pool);
      } catch (py::error_already_set&) {
      }
    }
  });
  vk::mod("atexit").attr("register")(m.attr("_end_watches"));

  // On a watched pool each call notes its map's token and position, so that a worker that
  // ends while it runs one is known (the wait then stops waiting for it).
  m.def("parallel_exec", [m](py::object func, py::object map_params, py::object exec_ctx) -> py::object {
    py::object w = py::getattr(exec_ctx, "_vek_watch", py::none());
    if (w.is_none()) return exec_ctx.attr("map_async")(func, map_params);
    if (!w.attr("broken").is_none()) vk::raise(PyExc_RuntimeError, vk::text(w.attr("broken")));
    py::list items = vk::builtin("list")(map_params);
    py::object token = w.attr("register")(func, items);
    // each piece is a round trip to a worker: about one piece per worker, the workers shared
    // out between the chunks of the dispatch pass (4 chunks on 4 workers: one piece each)
    py::ssize_t procs = std::max<py::ssize_t>(1, py::getattr(exec_ctx, "_processes", py::int_(1)).cast<py::ssize_t>());
    py::ssize_t piece;
    if (g_pass_chunks > 0) {
      const py::ssize_t pieces = std::max<py::ssize_t>(1, (procs + g_pass_chunks - 1) / g_pass_chunks);
      piece = std::max<py::ssize_t>(1, (py::len(items) + pieces - 1) / pieces);
    } else {
      piece = std::max<py::ssize_t>(1, py::len(items) / procs);
    }
    // the map's calls leave the watch as soon as its results are there
    auto ready = std::make_shared<Ready>();
    ready->on_fire = m.attr("partial")(w.attr("forget"), token);
    py::object signal = wrap_state(m, "_Ready", ready);
    auto [sent, header] = batch_items(m, func, token, false, items);
    py::object res = exec_ctx.attr("_map_async")(header, sent, m.attr("_run_batch"), piece, signal, signal);
    res.attr("_vek_watch") = w;
    res.attr("_vek_token") = token;
    res.attr("_vek_ready") = signal;
    return res;
  }, py::arg("func"), py::arg("map_params"), py::arg("exec_ctx"));

  // The whole map of `func` over the argument pairs `iterable` on `pool`, as the pool's
  // starmap; on a watched pool a worker that ends while it runs a call raises RuntimeError
  // naming the call at once, instead of a wait without end.
  m.def("starmap_watched", [m](py::object pool, py::object func, py::object iterable, py::object chunksize) -> py::object {
    py::object w = py::getattr(pool, "_vek_watch", py::none());
    if (w.is_none()) return pool.attr("starmap")(func, iterable, chunksize);
    if (!w.attr("broken").is_none()) vk::raise(PyExc_RuntimeError, vk::text(w.attr("broken")));
    py::list items = vk::builtin("list")(iterable);
    py::object token = w.attr("register")(func, items);
    try {
      auto [sent, header] = batch_items(m, func, token, true, items);
      py::object res = pool.attr("_map_async")(header, sent, m.attr("_run_batch"), chunksize);
      // under a run's budget, a map still unanswered kGiveUpAfter seconds past the run's stop
      // time is given up with the workers that run its calls
      py::object give_up_at = give_up_time(m);
      while (!truth(res.attr("ready")())) {
        res.attr("wait")(0.05);
        if (!give_up_at.is_none() && vk::wall_time(m) > give_up_at) {
          w.attr("end_workers")(token);
          pool.attr("_cache").attr("pop")(res.attr("_job"), py::none());
          vk::raise(PyExc_TimeoutError, vk::text(py::str("Time budget exceeded by {}").format(
              vk::wall_time(m) - (give_up_at - py::float_(kGiveUpAfter)))));
        }
        py::object text = w.attr("lost_text")(token);
        if (text.is_none()) text = w.attr("broken");
        if (!text.is_none()) {
          pool.attr("_cache").attr("pop")(res.attr("_job"), py::none());
          vk::raise(PyExc_RuntimeError, vk::text(text));
        }
      }
      py::object out = res.attr("get")();
      w.attr("forget")(token);
      return out;
    } catch (...) {
      w.attr("forget")(token);
      throw;
    }
  }, py::arg("pool"), py::arg("func"), py::arg("iterable"), py::arg("chunksize") = py::none());

  m.def("parallel_exec_wait", [m](py::object result_obj, py::object timeout, py::object max_retries) -> py::object {
    int retries = 0;
    py::object time_taken = py::int_(0);
    py::object w = py::getattr(result_obj, "_vek_watch", py::none());
    py::object token = py::getattr(result_obj, "_vek_token", py::none());
    py::object mp_timeout = m.attr("multiprocessing").attr("TimeoutError");
    // a map whose wait ends leaves the watch; one given up on ends the workers that still
    // run its calls, so they are free for other work
    auto done = [&](bool gave_up) {
      if (w.is_none()) return;
      if (gave_up) w.attr("end_workers")(token);
      w.attr("forget")(token);
    };
    // counted while it waits, so that the interpreter's exit lets it end first
    struct Waiting {
      Waiting() { ++g_waiting; }
      ~Waiting() { --g_waiting; }
    } waiting;
    // a call that has not answered kGiveUpAfter seconds past the stop time of the run under
    // way (when the wait began before it) is given up, and the workers that run its calls
    // ended: a hung worker does not hold the run past its budget
    py::object give_up_at = w.is_none() ? py::none() : give_up_time(m);
    try {
      while (true) {
        if (!truth(m.attr("can_work")())) {
          done(false);
          return py::none();
        }
        ++retries;
        py::object start = vk::wall_time(m);
        if (w.is_none()) {
          try {
            return result_obj.attr("get")(timeout);
          } catch (py::error_already_set& e) {
            if (!e.matches(mp_timeout.ptr())) throw;
          }
        } else {
          // in slices, so that a worker that ended under a call is noticed at once (and the
          // interpreter's exit, which ends the wait without an answer)
          py::object deadline = start + timeout;
          while (true) {
            if (g_exiting.load()) {
              done(false);
              return py::none();
            }
            py::object left = deadline - vk::wall_time(m);
            if (left > py::float_(0.1)) left = py::float_(0.1);
            if (left < py::int_(0)) left = py::int_(0);
            try {
              py::object out = result_obj.attr("get")(left);
              done(false);
              return out;
            } catch (py::error_already_set& e) {
              if (!e.matches(mp_timeout.ptr())) throw;
            }
            py::object broken = w.attr("broken");
            if (!broken.is_none()) {
              py::dict cache = py::getattr(result_obj, "_cache", py::dict());
              cache.attr("pop")(py::getattr(result_obj, "_job", py::none()), py::none());
              done(false);
              vk::raise(PyExc_RuntimeError, vk::text(broken));
            }
            // a pool the engine ends answers nothing more
            if (truth(w.attr("ending"))) {
              done(false);
              return py::none();
            }
            if (!give_up_at.is_none() && vk::wall_time(m) > give_up_at) {
              time_taken = time_taken + (vk::wall_time(m) - start);
              m.attr("getLogger")().attr("warning")(vk::pct(
                  "A task gave no answer by the run's stop time (%.1f s of waiting): given up, its worker ended",
                  time_taken));
              done(true);
              py::object marker = m.attr("TaskTimedOut")("retries"_a = retries, "time_taken"_a = time_taken);
              marker.attr("at_stop_time") = true;
              return vk::L1(marker);
            }
            py::object text = w.attr("lost_text")(token);
            if (!text.is_none()) {
              m.attr("getLogger")().attr("warning")(text);
              result_obj.attr("_cache").attr("pop")(result_obj.attr("_job"), py::none());
              time_taken = time_taken + (vk::wall_time(m) - start);
              done(false);
              // the marker names the lost worker, for a caller that cannot do without the call
              py::object marker = m.attr("TaskTimedOut")("retries"_a = retries, "time_taken"_a = time_taken);
              marker.attr("lost") = text;
              return vk::L1(marker);
            }
            if (!(vk::wall_time(m) < deadline)) break;
          }
        }
        time_taken = time_taken + (vk::wall_time(m) - start);
        if (py::int_(retries) > max_retries) {
          py::object minutes = floordiv(time_taken, py::int_(60));
          m.attr("getLogger")().attr("warning")(vk::pct("Max retries reached: %d; total wait time: %s minutes",
                                                         retries, minutes));
          done(true);
          return vk::L1(m.attr("TaskTimedOut")("retries"_a = retries, "time_taken"_a = time_taken));
        }
      }
    } catch (py::error_already_set&) {
      done(false);
      throw;
    }
  }, py::arg("result_obj"), py::arg("timeout"), py::arg("max_retries"));

  // module functions get Python signatures before the classes take them as defaults
  vk::python_signatures(m);

  // ------------------------------------------------------------------ DefaultTaskQueue
  vk::Class tq(m, "DefaultTaskQueue", py::make_tuple(m.attr("BaseTaskQueue")),
               "Implements the task queue for any given backend.");
  const std::string dispatch_name = tq.priv("__dispatch");
  const std::string poll_name = tq.priv("__poll_rq");
  // wait job -> list that receives the time the job finished (empty while it runs), and the
  // condition the finishing jobs notify; polling waits on all of them together
  const std::string done_name = tq.priv("__done_at");
  const std::string cond_name = tq.priv("__finished");
  // when the next chunk still running is due for a wait job of the poll pool (None: none is)
  const std::string handoff_name = tq.priv("__handoff_at");
  Waits waits{done_name, cond_name, handoff_name};

  tq.def("__init__", [m, done_name, cond_name, handoff_name](py::object self, py::object func_registry, py::object exec_ctx,
                                               py::object exec_fn, py::object wait_fn) {
    self.attr("task_queue") = py::list();
    self.attr("func_registry") = vk::builtin("dict")(func_registry);
    self.attr("exec_ctx") = exec_ctx;
    self.attr("qid") = 0;
    py::dict rq;
    for (py::handle k : func_registry) rq[k] = py::list();
    self.attr("runqueue") = rq;
    self.attr("poll_pool") = m.attr("multiprocessing").attr("pool").attr("ThreadPool")();
    self.attr("timeout") = 5;
    self.attr("ts_tot_tasks") = 0;
    self.attr("heart_beat") = py::float_(30.0) / self.attr("timeout");
    self.attr("ticks") = 0;
    self.attr("stopped") = false;
    self.attr("par_exec_fn") = exec_fn;
    self.attr("async_wait_fn") = wait_fn;
    self.attr("pipeinfo") = m.attr("get_config")().attr("pipeinfo");
    self.attr(done_name.c_str()) = py::dict();
    self.attr(cond_name.c_str()) = m.attr("threading").attr("Condition")();
    self.attr(handoff_name.c_str()) = py::none();
  }, py::arg("func_registry"), py::arg("exec_ctx"), py::arg("exec_fn") = m.attr("parallel_exec"),
     py::arg("wait_fn") = m.attr("parallel_exec_wait"));

  tq.def("runqueue_len", [](py::object self) { return runqueue_len(self); });

  tq.def("empty", [](py::object self) {
    return self.attr("runqueue_len")().cast<py::ssize_t>() + py::len(self.attr("task_queue")) == 0;
  });

  tq.def("register_new_task", [m](py::object self, py::object ttype, py::object func) {
    py::object root = m.attr("logging").attr("getLogger")();
    py::object reg = self.attr("func_registry");
    if (reg.contains(ttype)) {
      root.attr("debug")(py::str("Task type ") + vk::enum_text(ttype) + py::str(" already exists, ignoring"));
      vk::check(py::object(reg[ttype]).equal(func), "Mismatch in registered task type");
      return false;
    }
    root.attr("debug")(vk::pct("Registering task %s: %s", vk::enum_text(ttype), func));
    if (!truth(self.attr("empty")()) && vk::asserts_enabled())
      vk::raise(PyExc_AssertionError, "Runqueue not empty " + vk::text(self.attr("runqueue_len")()));
    reg[ttype] = func;
    self.attr("runqueue")[ttype] = py::list();
    vk::check(py::len(self.attr("runqueue")) == py::len(reg), "Mismatch between registry and runqueue");
    return true;
  }, py::arg("ttype"), py::arg("func"));

  // One pass over the pending batch: every task record's chunks start on the execution
  // context, each with a wait job on the poll pool. A pass that fails leaves the
  // specifications it dispatched in the run queue (counted in flight), frees what the
  // failing one had started and empties the batch, so nothing is dispatched twice.
  tq.def(dispatch_name.c_str(), [m, waits](py::object self) {
    const py::ssize_t before = self.attr("runqueue_len")().cast<py::ssize_t>();
    py::object total = py::int_(0);
    py::list pending = self.attr("task_queue");
    py::object registry = self.attr("func_registry");
    py::object list_t = vk::builtin("list");
    py::list started;
    py::object log = logger(m);
    py::object exec_fn = self.attr("par_exec_fn");
    py::object ctx = self.attr("exec_ctx");
    py::object pipeinfo = self.attr("pipeinfo");
    const bool progress = py::len(pending) > 0 && records_progress(m, pipeinfo);
    const bool verbose = py::len(pending) > 0 && logs_at(log, m.attr("LOGL_VERB"));
    struct PassChunks {
      explicit PassChunks(py::handle pending) {
        py::ssize_t n = 0;
        for (py::handle entry : pending) {
          if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) continue;
          py::object args = py::getattr(PyTuple_GET_ITEM(entry.ptr(), 1), "args", py::none());
          n += PyList_Check(args.ptr()) && PyList_GET_SIZE(args.ptr()) > 0 &&
                       PyList_Check(PyList_GET_ITEM(args.ptr(), 0))
                   ? PyList_GET_SIZE(args.ptr())
                   : 1;
        }
        g_pass_chunks = n;
      }
      ~PassChunks() { g_pass_chunks = 0; }
    } pass_chunks(pending);
    try {
      for (py::handle entry : pending) {
        py::tuple qs = vk::builtin("tuple")(entry);
        if (py::len(qs) != 2)
          vk::raise(PyExc_ValueError, py::len(qs) < 2 ? "not enough values to unpack (expected 2, got " +
                                                            std::to_string(py::len(qs)) + ")"
                                                      : std::string("too many values to unpack (expected 2)"));
        py::object qid = qs[0], rspec = qs[1];
        py::object ttype = rspec.attr("ttype");
        if (!registry.contains(ttype))
          vk::raise(PyExc_ValueError, vk::text(py::str("Invalid function type ") + vk::enum_text(ttype) +
                                               py::str(" not in ") + py::str(registry.attr("keys")())));
        py::object func = registry[ttype](rspec);
        if (verbose)
          log.attr("log")(m.attr("LOGL_VERB"), vk::pct("[TQ] Dipatch %d -- %r", qid, rspec));
        py::list jobs, results;
        started = results;
        py::object nr_tasks = rspec.attr("nr_tasks");
        py::object args = rspec.attr("args");
        py::object now = vk::wall_time(m);
        if (vk::isinstance(args[py::int_(0)], list_t)) {
          py::ssize_t ind = 0;
          for (py::handle chunk : args) {
            py::object ro = exec_fn(func, chunk, ctx);
            py::object job = waits.start(m, self, ro, now);
            results.append(ro);
            jobs.append(py::make_tuple(job, ind++));
            if (progress)
              for (py::handle item : chunk)
                pipeinfo.attr("push")("Unknown", progress_event("models_queued", py::repr(item)));
          }
        } else {
          py::object ro = exec_fn(func, args, ctx);
          py::object job = waits.start(m, self, ro, now);
          jobs.append(py::make_tuple(job, 0));
          results.append(ro);
          if (progress) pipeinfo.attr("push")("Unknown", progress_event("models_queued", py::repr(args)));
        }
        py::list elem;
        for (py::handle v : {qid, py::object(results), rspec, nr_tasks, py::object(jobs),
                             py::object(py::int_(0) - vk::wall_time(m))})
          elem.append(v);
        self.attr("runqueue")[ttype].attr("append")(elem);
        started = py::list();
        total = total + nr_tasks;
      }
    } catch (py::error_already_set&) {
      self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) + total;
      pending.attr("clear")();
      for (py::handle ro : started) self.attr("async_free")(ro);
      throw;
    }
    const py::ssize_t after = self.attr("runqueue_len")().cast<py::ssize_t>();
    self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) + total;
    vk::check(after - before == py::len(pending));
    pending.attr("clear")();
  });

  tq.def("enqueue", [m, dispatch_name](py::object self, py::object tasks) -> py::object {
    if (tasks.is_none() || py::len(tasks) == 0) return py::none();
    vk::check(!truth(self.attr("stopped")), "Taskqueue is already terminated");
    py::object log = logger(m);
    const bool verbose = logs_at(log, m.attr("LOGL_VERB"));
    for (py::handle t : tasks) {
      self.attr("qid") = py::object(self.attr("qid")) + py::int_(1);
      self.attr("task_queue").attr("append")(py::make_tuple(self.attr("qid"), t));
      if (verbose)
        log.attr("log")(m.attr("LOGL_VERB"), vk::pct("[TQ] Enqueue %d -- %r", self.attr("qid"), t));
    }
    self.attr(dispatch_name.c_str())();
    return py::none();
  }, py::arg("tasks"));

  tq.def("async_free", [](py::object self, py::object async_obj) { return py::none(); }, py::arg("async_obj"));

  tq.def("get_all_pending_rspecs", [](py::object self) {
    py::list partial;
    for (py::handle lst : self.attr("runqueue").attr("values")())
      for (py::handle elem : lst) {
        py::object rspec = elem[py::int_(2)];
        if (py::object(elem[py::int_(3)]) - py::object(rspec.attr("tot_returned")) > py::int_(0)) partial.append(rspec);
      }
    return partial;
  });

  // Looks through the run queue of one type for the first finished wait job and turns it
  // into a reply (results, task record, position of the element when it is complete).
  // Replies come oldest first: the oldest running job of the type is waited on for up to
  // the poll time-out; after that the first job that has finished, in dispatch order,
  // delivers, and when none has, the call waits on all running jobs of the queue together
  // once more for up to the poll time-out. Waits never go past the stop time. Past it the
  // call still takes each job that finished before it, and raises TimeoutError once none is
  // left. A job from elsewhere is asked without waiting.
  auto poll = [m, waits](py::object self, py::object ttype, py::object stoptime) -> py::object {
    py::object result = py::none();
    vk::check(!truth(self.attr("stopped")), "Taskqueue is already terminated");
    auto log = [&m]() { return logger(m); };
    py::list rq = self.attr("runqueue")[ttype];
    py::dict done_at = self.attr(waits.done.c_str());
    py::object mp_timeout = m.attr("multiprocessing").attr("TimeoutError");
    py::object elem, runtime;
    py::ssize_t i = 0, remove_thr_ind = -1;

    // one pass over the type's elements without waiting; true when a job delivered. With
    // `oldest_only` only the oldest job may deliver (it is noted in `oldest`), as replies
    // come oldest first while that job has its poll time-out.
    py::object oldest, oldest_ro;
    py::object wait_fn = self.attr("async_wait_fn");
    auto sweep = [&](bool late, bool oldest_only) {
      oldest = py::object();
      oldest_ro = py::object();
      for (i = 0; i < py::len(rq); ++i) {
        elem = rq[i];
        py::list async_objs = elem[py::int_(1)];
        py::object rspec = elem[py::int_(2)];
        py::list thrs = elem[py::int_(4)];
        py::ssize_t t = 0;
        while (t < py::len(thrs)) {
          py::object job = py::tuple(vk::builtin("tuple")(thrs[t]))[0];
          py::object when = done_at.attr("get")(job);
          bool skip = when.is_none() ? late
                                     : py::len(when) == 0 || (late && py::object(when[py::int_(0)]) > stoptime);
          // a chunk whose results are there is answered at once, without waiting for its
          // wait job to report (which then finds them too, and is ignored)
          // (a chunk that counts itself down is noted as its results come: no look needed)
          bool inline_wait = skip && !late && !when.is_none() && Py_TYPE(job.ptr()) != chunk_wait_type &&
                             settled(async_objs[t]);
          if (inline_wait) skip = false;
          if (oldest_only && !when.is_none()) {
            oldest = job;
            oldest_ro = async_objs[t];
            if (skip) return false;
          }
          if (skip) {
            ++t;
            continue;
          }
          py::object value;
          try {
            if (inline_wait)
              value = wait_fn(async_objs[t]);
            else if (Py_TYPE(job.ptr()) == chunk_wait_type && own_method(m, job, "_ChunkWait", "get"))
              value = state_of<ChunkWait>(m, "_ChunkWait", job)->get(py::int_(0));
            else
              value = job.attr("get")(0);
          } catch (py::error_already_set& e) {
            if (e.matches(mp_timeout.ptr())) {
              ++t;
              continue;
            }
            drop_pool_loop_frames(e);
            if (e.matches(PyExc_Exception)) m.attr("reset_xengine_ctx")();
            throw;
          }
          done_at.attr("pop")(job, py::none());
          if (value.is_none()) {
            // work was stopped before this chunk answered: it never will, so it leaves the
            // element and counts as answered without a reply
            py::object chunk_ind = py::tuple(vk::builtin("tuple")(thrs.attr("pop")(t)))[1];
            self.attr("async_free")(async_objs.attr("pop")(t));
            py::object n = chunk_tasks(rspec, chunk_ind);
            rspec.attr("tot_returned") = py::object(rspec.attr("tot_returned")) + n;
            self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) - n;
            continue;
          }
          result = value;
          runtime = py::object(elem[py::int_(5)]) + vk::wall_time(m);
          remove_thr_ind = t;
          return true;
        }
        if (py::len(thrs) == 0) rq.attr("pop")(i--);  // nothing of it can answer any more
      }
      return false;
    };

    // The oldest job has the poll time-out first; then whichever job finishes first, in
    // dispatch order, delivers. Past the stop time every job that finished before it
    // delivers, without waiting.
    bool got = false;
    bool waited_any = false;
    py::object window_end = vk::wall_time(m) + self.attr("timeout");
    // the end of the poll under way: a wait cut short to hand running chunks over goes on
    // as the same poll
    py::object poll_end = py::none();
    while (!got) {
      py::object now = vk::wall_time(m);
      waits.hand_off(m, self, now.cast<double>());
      const bool late = !stoptime.is_none() && now > stoptime;
      const bool oldest_only = !late && now < window_end;
      got = sweep(late, oldest_only);
      if (got) break;
      if (py::len(rq) == 0) break;  // nothing of the type is running
      if (late)
        vk::raise(PyExc_TimeoutError, vk::text(py::str("Time budget exceeded by {}").format(vk::wall_time(m) - stoptime)));
      if (oldest_only && !oldest) {
        window_end = now;  // the oldest job is not one of this queue's: no waiting on it
        poll_end = py::none();
        continue;
      }
      if (poll_end.is_none() || !(now < poll_end)) {
        if (!oldest_only) {
          if (waited_any) break;
          waited_any = true;
        }
        if (remainder(self.attr("ticks"), self.attr("heart_beat")).equal(py::int_(0)))
          log().attr("info")(vk::pct("[TQ] HB: %d tasks in rq", self.attr("ts_tot_tasks")));
        self.attr("ticks") = py::object(self.attr("ticks")) + py::int_(1);
        py::object limit = oldest_only ? window_end - now : py::object(self.attr("timeout"));
        if (!stoptime.is_none() && stoptime - now < limit) limit = stoptime - now;
        poll_end = now + limit;
      }
      py::object limit = poll_end - now;
      py::object due = self.attr(waits.handoff.c_str());
      if (!due.is_none() && due - now < limit) limit = vk::builtin("max")(due - now, py::float_(0.01));
      if (oldest_only)
        // a chunk of futures that counts itself down is noted as its results come: the
        // queue's condition is woken then (a pool's map is waited for on its own event)
        (Py_TYPE(oldest.ptr()) == chunk_wait_type && PyList_Check(oldest_ro.ptr())
             ? waits.wait_any(m, self, limit, oldest)
             : waits.wait_oldest(m, self, limit, oldest, oldest_ro));
      else
        waits.wait_any(m, self, limit);
    }
    if (result.is_none()) return py::make_tuple(py::none(), py::none(), -1);

    py::object qid = elem[py::int_(0)];
    py::list async_objs = elem[py::int_(1)];
    py::object rspec = elem[py::int_(2)];
    py::object tot_tasks = elem[py::int_(3)];
    py::list thrs = elem[py::int_(4)];
    py::tuple pair = vk::builtin("tuple")(thrs.attr("pop")(remove_thr_ind));
    py::object argind = pair[1];
    self.attr("async_free")(async_objs.attr("pop")(remove_thr_ind));
    py::object num_returned = py::int_(py::len(result));
    if (py::len(result) == 1 && vk::isinstance(result[py::int_(0)], m.attr("TaskTimedOut"))) {
      num_returned = chunk_tasks(rspec, argind);
      log().attr("debug")(vk::pct("%d Task(s) timed out: %r; TID: %d/%d", num_returned, rspec, remove_thr_ind,
                                py::len(thrs)));
      py::dict upd;
      upd["exception"] = vk::pct("WARNING: %d tasks timedout", num_returned);
      m.attr("get_config")().attr("pipeinfo").attr("push")("exception", upd);
    }
    rspec.attr("tot_returned") = py::object(rspec.attr("tot_returned")) + num_returned;
    py::object left = tot_tasks - rspec.attr("tot_returned");
    if (left > py::int_(0)) return py::make_tuple(result, rspec, -1);
    if (left.equal(py::int_(0))) {
      vk::check(py::len(thrs) == 0);
      if (logs_at(log(), m.attr("logging").attr("DEBUG")))
        log().attr("debug")(vk::pct("[TQ] %d task -- %r took %.6f sec %d", qid, rspec.attr("args"), runtime, tot_tasks));
      return py::make_tuple(result, rspec, i);
    }
    py::str exp_str = vk::pct("Got more results than expectedtid:%d -- %r", qid, elem);
    m.attr("reset_xengine_ctx")();
    vk::raise(PyExc_Exception, exp_str);
  };
  tq.def(poll_name.c_str(), poll, py::arg("ttype"), py::arg("stoptime") = py::none());



  // `direct`: the queue's own emptiness, length and poll are in force, and are called here
  // without a method call each
  auto get_next = [m, poll_name, poll](py::object self, py::object stoptime, bool direct) -> py::object {
    vk::check(!truth(self.attr("stopped")), "Taskqueue is already terminated");
    py::object result = py::none(), rspec = py::none(), remove_ind = py::int_(-1), ttype = py::none();
    while (true) {
      const py::ssize_t queued = direct ? runqueue_len(self) : self.attr("runqueue_len")().cast<py::ssize_t>();
      if (direct ? queued + py::len(self.attr("task_queue")) == 0 : truth(self.attr("empty")()))
        return py::make_tuple(py::none(), py::none());
      // pending entries without run-queue elements can never answer
      if ((direct ? queued : self.attr("runqueue_len")().cast<py::ssize_t>()) == 0)
        return py::make_tuple(py::none(), py::none());
      bool got = false;
      py::object rqs = self.attr("runqueue");
      for (py::handle tt : vk::builtin("list")(self.attr("func_registry"))) {
        // a type without elements has nothing to answer
        py::object lst = rqs.attr("get")(tt);
        if (!lst.is_none() && py::len(lst) == 0) continue;
        py::tuple r = vk::builtin("tuple")(direct ? poll(self, py::reinterpret_borrow<py::object>(tt), stoptime)
                                                  : self.attr(poll_name.c_str())(tt, "stoptime"_a = stoptime));
        if (!r[0].is_none()) {
          result = r[0];
          rspec = r[1];
          remove_ind = r[2];
          ttype = py::reinterpret_borrow<py::object>(tt);
          got = true;
          break;
        }
      }
      if (got) break;
    }
    self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) - py::int_(py::len(result));
    vk::check(!rspec.is_none());
    if (!remove_ind.equal(py::int_(-1))) {
      py::list lst = self.attr("runqueue")[ttype];
      vk::check(py::int_(0) <= remove_ind && remove_ind < py::int_(py::len(lst)));
      lst.attr("pop")(remove_ind);
    }
    py::object pipeinfo = self.attr("pipeinfo");
    if (records_progress(m, pipeinfo)) {
      pipeinfo.attr("push")("Unknown", progress_event("models_completed", py::repr(rspec.attr("args"))));
      if (vk::isinstance(rspec, m.attr("Gatrel"))) {
        py::dict scored;
        scored["models_scored"] = result;
        pipeinfo.attr("push")("Unknown", scored);
      }
    }
    return py::make_tuple(result, rspec);
  };
  tq.def("get_next", [get_next](py::object self, py::object stoptime) { return get_next(self, stoptime, false); },
         py::arg("stoptime") = py::none());

  tq.def("get_all", [m, get_next, poll_name](py::object self, py::object stoptime) {
    py::list all_results;
    bool tb_exceeded = false;
    // the queue's own methods are called without a method call each
    const bool direct = own_method(m, self, "DefaultTaskQueue", "get_next") &&
                        own_method(m, self, "DefaultTaskQueue", "empty") &&
                        own_method(m, self, "DefaultTaskQueue", "runqueue_len") &&
                        own_method(m, self, "DefaultTaskQueue", poll_name);
    while (direct ? runqueue_len(self) + py::len(self.attr("task_queue")) != 0 : !truth(self.attr("empty")())) {
      try {
        py::tuple reply = vk::builtin("tuple")(direct ? get_next(self, stoptime, true)
                                                      : self.attr("get_next")("stoptime"_a = stoptime));
        if (reply[0].is_none() && reply[1].is_none()) break;
        reply[1].attr("_tq_buffer") = py::list();
        all_results.append(py::make_tuple(reply[0], reply[1]));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        tb_exceeded = true;
        break;
      }
    }
    for (py::handle p : all_results) p[py::int_(1)].attr("_tq_buffer").attr("extend")(p[py::int_(0)]);
    py::list combined;
    for (py::handle p : all_results) {
      py::object task = p[py::int_(1)];
      py::object buf = task.attr("_tq_buffer");
      bool has = py::len(buf) > 0;
      task.attr("_tq_buffer") = py::list();
      if (has) combined.append(py::make_tuple(buf, task));
    }
    py::cpp_function key([](py::object p) {
      py::object task = p[py::int_(1)];
      return py::make_tuple(vk::to_int(task.attr("ttype")), task.attr("paramkey"));
    });
    return py::make_tuple(vk::builtin("sorted")(combined, "key"_a = key), tb_exceeded);
  }, py::arg("stoptime") = 0);

  tq.def("is_running", [](py::object self) { return !truth(self.attr("stopped")); });

  tq.def("stop", [m, done_name](py::object self) -> py::object {
    self.attr("cleanup")();
    py::object log = logger(m);
    log.attr("debug")("XEngine TQ STOPPED");
    if (truth(self.attr("stopped"))) {
      log.attr("warning")("XEngine TaskQueue is already stopped");
      return py::none();
    }
    self.attr("poll_pool").attr("close")();
    self.attr("poll_pool").attr("terminate")();
    self.attr("runqueue") = py::dict();
    self.attr("func_registry") = py::dict();
    self.attr(done_name.c_str()) = py::dict();
    self.attr("stopped") = true;
    return py::none();
  });

  tq.def("cleanup", [m](py::object self) -> py::object {
    logger(m).attr("debug")("XEngine Cleanup called");
    py::object rq = self.attr("runqueue");
    for (py::handle tt : vk::builtin("list")(self.attr("func_registry")))
      for (py::handle elem : rq[tt])
        for (py::handle obj : vk::builtin("list")(elem[py::int_(1)])) self.attr("async_free")(obj);
    return py::none();
  });
  m.attr("DefaultTaskQueue") = tq.obj();

  // set by the thread engine's module as it loads: (its queue class, its map, its submitter of
  // a map's chunks), so that a bulk map knows that engine without this module importing it
  m.attr("_thread_engine") = py::none();
  def_bulk_map(m, poll_name);


  // ------------------------------------------------------------------ DefaultXEngine
  vk::Class xe(m, "DefaultXEngine", py::make_tuple(m.attr("XEngine")));
  const std::string ctr = xe.priv("__sharedds_ctr");
  xe.attr("TEMP_DIR", py::str("__tmpdir__"));

  xe.def("__init__", [m, ctr](py::object self, py::object shared_dir, py::object init_ctx_f, py::object exec_fn,
                              py::object wait_fn, py::object max_timeout, py::kwargs kwargs) {
    self.attr("shared_dir") = shared_dir;
    self.attr("n_jobs") = -1;
    if (kwargs.contains("n_jobs")) self.attr("n_jobs") = kwargs["n_jobs"];
    self.attr("stopped") = false;
    self.attr("shared_ds_vars") = py::list();
    self.attr("exec_ctx") = py::none();
    self.attr("taskq") = py::none();
    self.attr("max_timeout") = max_timeout;
    self.attr("exec_ctx") = call_kw(init_ctx_f, py::tuple(), py::dict(kwargs.attr("copy")()));
    if (self.attr("exec_ctx").is_none()) vk::raise(PyExc_Exception, "Execution Context missing");
    py::object callable = vk::builtin("callable");
    if (!(truth(callable(exec_fn)) && truth(callable(wait_fn))) && vk::asserts_enabled()) {
      // the context started above is not kept: end it before failing
      py::object ctx = self.attr("exec_ctx");
      self.attr("exec_ctx") = py::none();
      release_ctx(ctx);
      vk::check(false);
    }
    self.attr("exec_fn") = exec_fn;
    self.attr("wait_fn") = m.attr("partial")(wait_fn, "timeout"_a = floordiv(max_timeout, py::int_(5)),
                                             "max_retries"_a = 5);
    logger(m).attr("info")(py::str("Max timeout per task is set to ") + py::str(max_timeout));
    self.attr(ctr.c_str()) = 0;
    self.attr("init_taskq")();
  }, py::arg("shared_dir") = py::none(), py::arg("init_ctx_f") = m.attr("init_process_pool"),
     py::arg("exec_fn") = m.attr("parallel_exec"), py::arg("wait_fn") = m.attr("parallel_exec_wait"),
     py::arg("max_timeout") = m.attr("MP_MAX_TIMEOUT"));

  xe.def("get_max_timeout", [](py::object self) { return self.attr("max_timeout"); });

  xe.def("share_dataset", [m, ctr](py::object self, py::object dataset, py::object mode, py::object parent) {
    vk::check(py::object(self.attr("stopped")).equal(py::bool_(false)));
    if (!mode.equal(py::str("shared_fs")))
      vk::raise(PyExc_Exception, vk::text(vk::pct("Unknown dataset share mode: %s", mode)));
    py::object path = m.attr("os").attr("path");
    if (self.attr("shared_dir").is_none())
      self.attr("shared_dir") =
          path.attr("normpath")(path.attr("join")(m.attr("os").attr("getcwd")(), self.attr("TEMP_DIR")));
    m.attr("os").attr("makedirs")(self.attr("shared_dir"), "exist_ok"_a = true);
    py::object shared = py::none();
    if (!dataset.is_none()) {
      self.attr(ctr.c_str()) = py::object(self.attr(ctr.c_str())) + py::int_(1);
      shared = m.attr("SharedDataset")(dataset, self.attr("shared_dir"));
    }
    self.attr("shared_ds_vars").attr("append")(py::make_tuple(shared, parent));
    return shared;
  }, py::arg("dataset"), py::arg("mode") = "shared_fs", py::arg("parent") = py::none());

  xe.def("clean_reminder", [](py::object self, py::object ds) {
    self.attr("shared_ds_vars").attr("append")(py::make_tuple(py::none(), ds));
  }, py::arg("ds"));

  xe.def("register_new_tasks", [](py::object self, py::object func_reg, py::object ign_fails) {
    vk::check(vk::isinstance(func_reg, vk::builtin("dict")), "task_registry is not dict");
    py::object q = self.attr("taskq");
    vk::check(!q.is_none() && truth(q.attr("is_running")()), "taskq is not running");
    for (py::handle item : func_reg.attr("items")()) {
      py::object tt = item[py::int_(0)], f = item[py::int_(1)];
      bool ok = truth(q.attr("register_new_task")(tt, f));
      if (!truth(ign_fails) && !ok)
        vk::check(false, vk::pct("Registering %s -- %s failed", vk::enum_text(tt), f));
    }
    return q;
  }, py::arg("func_reg"), py::arg("ign_fails") = true);

  xe.def("init_taskq", [m](py::object self, py::object taskq_class) {
    py::object registry = m.attr("get_all_task_types")();
    py::object q = self.attr("taskq");
    if (!q.is_none() && truth(q.attr("is_running")())) q.attr("stop")();
    q = self.attr("taskq");
    if (q.is_none() || !truth(q.attr("is_running")()))
      self.attr("taskq") = taskq_class(registry, self.attr("exec_ctx"), "exec_fn"_a = self.attr("exec_fn"),
                                       "wait_fn"_a = self.attr("wait_fn"));
    logger(m).attr("debug")(py::str("TQ initialized ") + py::str(registry));
    return self.attr("taskq");
  }, py::arg("taskq_class") = m.attr("DefaultTaskQueue"));

  xe.def("get_taskq", [](py::object self) -> py::object {
    py::object q = self.attr("taskq");
    if (q.is_none() || truth(q.attr("stopped"))) return py::none();
    return q;
  });

  // Cleans the queue up and releases the shared datasets. Each shared dataset leaves the
  // records as soon as it is destroyed, so a clean-up cut short by an error never destroys
  // it twice.
  xe.def("cleanup", [m, ctr](py::object self) {
    py::object q = self.attr("taskq");
    if (!q.is_none()) q.attr("cleanup")();
    if (py::object(self.attr(ctr.c_str())) > py::int_(0))
      logger(m).attr("debug")(py::str("Total broadcasted datasets: {}").format(self.attr(ctr.c_str())));
    py::list recs = self.attr("shared_ds_vars");
    py::object shared_t = m.attr("SharedDataset"), base_t = m.attr("BaseDataset");
    py::ssize_t i = 0;
    while (i < py::len(recs)) {
      py::tuple rec = vk::builtin("tuple")(recs[i]);
      py::object shared = rec[0], parent = rec[1];
      if (!parent.is_none() && exact_subclass(parent, base_t)) parent.attr("cleanup")();
      if (!shared.is_none() && vk::isinstance(shared, shared_t)) {
        shared.attr("destroy")();
        recs.attr("pop")(i);
        self.attr(ctr.c_str()) = py::object(self.attr(ctr.c_str())) - py::int_(1);
        continue;
      }
      ++i;
    }
    self.attr(ctr.c_str()) = 0;
  });

  xe.def("is_running", [](py::object self) -> py::object {
    if (truth(self.attr("stopped"))) return py::bool_(false);
    py::object q = self.attr("taskq");
    if (q.is_none()) return py::bool_(false);
    return q.attr("is_running")();
  });

  xe.def("stop", [m](py::object self) -> py::object {
    py::object log = logger(m);
    if (truth(self.attr("stopped"))) {
      log.attr("warning")("XEngine is already stopped");
      return py::none();
    }
    m.attr("stop_all_work")();
    py::object q = self.attr("taskq");
    // a queue already stopped (after an overrun) is not stopped twice
    if (!q.is_none() && truth(q.attr("is_running")())) q.attr("stop")();
    py::object ctx = self.attr("exec_ctx");
    bool terminated = true;
    try {
      // a pool of multiprocessing ends with its workers killed first (see end_pool)
      if (py::hasattr(ctx, "_worker_handler")) {
        terminated = false;
        end_pool(ctx);
      } else {
        ctx.attr("terminate")();
      }
    } catch (py::error_already_set& e) {
      if (!terminated && e.matches(PyExc_RuntimeError)) {
        log.attr("warning")(py::str("RuntimeError when stopping xengine: ") + py::str(e.value()));
        goto ended;
      }
      if (!e.matches(PyExc_FileNotFoundError)) throw;
      terminated = false;
      log.attr("warning")(py::str("Encountered error during cleanup when terminating ") + py::str(e.value()) +
                          py::str(";"));
    }
    if (terminated) {
      try {
        ctx.attr("join")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        log.attr("warning")(py::str("RuntimeError when stopping xengine: ") + py::str(e.value()));
      }
    }
  ended:
    self.attr("exec_ctx") = py::none();
    log.attr("debug")("Termination compelte");
    self.attr("stopped") = true;
    m.attr("fini_master")();
    return py::none();
  });
  m.attr("DefaultXEngine") = xe.obj();
}
