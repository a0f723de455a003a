// The bulk map of the single-node engine module: the chunks of one parallel map on an idle
// task queue, started and collected without a task record per chunk.
#include "local.hpp"

namespace xlocal {

void def_bulk_map(py::module_& m, const std::string& poll_name) {
  // The chunks of one parallel map (lists of work pairs of the generic parallel run) on an
  // idle queue: started on its execution context as `enqueue` would start them and
  // collected as they finish, without a task record, run-queue element or poll per chunk.
  // Returns what `get_all` would give for them, as ([(position of the chunk, its results)],
  // stop time passed), or None when the queue cannot take the map so (busy or stopped, a
  // method, function or factory that is not the engine's own, progress recorded, dispatches
  // logged). The waits are the queue's: a chunk still running kHandOff seconds after its
  // dispatch gets a wait job of the poll pool (tries, give-up, lost workers); the queue's
  // heartbeat is logged at the same rhythm; past the stop time only the chunks finished
  // before it are taken, and the others are freed.
  m.def("_bulk_map", [m, poll_name](py::object self, py::list chunks, py::object stoptime) -> py::object {
    py::object type = py::type::of(self);
    // the thread engine's queue class, map and chunk submitter, once its module has loaded
    py::object thr = m.attr("_thread_engine");
    const bool own_type = type.is(m.attr("DefaultTaskQueue")) ||
                          (!thr.is_none() && type.is(py::tuple(thr)[0]));
    if (!own_type || truth(self.attr("stopped"))) return py::none();
    py::object inst = vk::instance_dict(self);
    if (!inst) return py::none();
    for (const std::string& name : {std::string("enqueue"), std::string("get_all"), std::string("get_next"),
                                    std::string("async_free"), std::string("empty"), std::string("runqueue_len"),
                                    poll_name})
      if (PyDict_Contains(inst.ptr(), py::str(name).ptr()) != 0) return py::none();
    if (runqueue_len(self) + py::len(self.attr("task_queue")) != 0) return py::none();
    py::object exec_fn = self.attr("par_exec_fn");
    const bool threads = !thr.is_none() && exec_fn.is(py::tuple(thr)[1]);
    if (!threads && !exec_fn.is(m.attr("parallel_exec"))) return py::none();
    py::object bodrin = vk::mod("vek.automl.xengine.bodrin");
    py::object factory = self.attr("func_registry").attr("get")(bodrin.attr("XEngineTasks").attr("GENERIC_PARALLEL_RUN"));
    if (!factory.is(bodrin.attr("__generic_parallel_run"))) return py::none();
    py::object log = logger(m);
    if (records_progress(m, self.attr("pipeinfo")) || logs_at(log, m.attr("logging").attr("DEBUG"))) return py::none();

    py::object func = factory(py::none());
    py::object ctx = self.attr("exec_ctx");
    py::object wait_fn = self.attr("async_wait_fn");
    const py::ssize_t n = py::len(chunks);
    struct Chunk {
      py::object ro, job;
      bool settled = false;
    };
    std::vector<Chunk> state(static_cast<size_t>(n));
    auto bulk = std::make_shared<Bulk>();
    auto start_job = [&](py::ssize_t k) {
      py::cpp_function cb([bulk, k, m](py::object) {
        try {
          bulk->add(k, vk::wall_time(m).cast<double>());
        } catch (py::error_already_set&) {
          bulk->add(k, 0.0);
        }
      });
      state[k].job = self.attr("poll_pool").attr("apply_async")(wait_fn, py::make_tuple(state[k].ro),
                                                                "callback"_a = cb, "error_callback"_a = cb);
    };
    py::ssize_t items = 0;
    for (py::handle c : chunks) items += py::len(c);
    const double dispatched = vk::wall_time(m).cast<double>();
    // A watched pool with no more workers than chunks runs each chunk in one round trip to a
    // worker: the chunks go as one map of the pool, each chunk one batch of it, watched under
    // a token of its own (base + chunk) and seen by the waits as a _ChunkOf.
    py::object watch = threads ? py::object(py::none()) : py::getattr(ctx, "_vek_watch", py::none());
    py::object one_map = py::none();   // the pool's map of the chunks sent as one
    py::object base = py::none();
    if (!watch.is_none() && n > 0 &&
        py::getattr(ctx, "_processes", py::int_(1)).cast<py::ssize_t>() <= n) {
      // one head for every work pair of every chunk: each chunk goes as (k, the arguments of
      // its pairs), the head once per batch
      py::object head;
      for (py::handle c : chunks) {
        py::object h = PyList_Check(c.ptr()) ? shared_head(func, py::reinterpret_borrow<py::list>(c)) : py::object();
        if (!h || (head && !h.is(head))) {
          head = py::object();
          break;
        }
        head = h;
      }
      if (head) {
        py::list sent(n);
        for (py::ssize_t k = 0; k < n; ++k) {
          PyObject* c = PyList_GET_ITEM(chunks.ptr(), k);
          const py::ssize_t size = PyList_GET_SIZE(c);
          py::list args(size);
          for (py::ssize_t i = 0; i < size; ++i)
            PyList_SET_ITEM(args.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(PyList_GET_ITEM(c, i), 1)));
          PyList_SET_ITEM(sent.ptr(), k, py::make_tuple(k, args).release().ptr());
        }
        base = watch.attr("next");
        watch.attr("next") = base + py::int_(n);
        py::dict live = watch.attr("live");
        for (py::ssize_t k = 0; k < n; ++k)
          live[py::int_(base + py::int_(k))] = py::make_tuple(func, chunks[k]);
        bulk->finished.assign(static_cast<size_t>(n), 0);
        bulk->values.assign(static_cast<size_t>(n), {false, py::object()});
        try {
          one_map = ctx.attr("_map_async")(py::make_tuple(func, base, false, packed_head(m, base, head), true), sent,
                                           m.attr("_run_batch"), 1);
        } catch (py::error_already_set&) {
          for (py::ssize_t k = 0; k < n; ++k) watch.attr("forget")(base + py::int_(k));
          throw;
        }
        // each batch that comes back finishes its chunk (after the map's own bookkeeping)
        py::object cls_set = py::type::of(one_map).attr("_set");
        PyObject* res = one_map.ptr();  // owns this function: alive whenever it is called
        one_map.attr("_set") = py::cpp_function([bulk, m, cls_set, res](py::object i, py::object sr) {
          try {
            cls_set(py::handle(res), i, sr);
          } catch (py::error_already_set&) {
          }
          try {
            auto [ok, value] = vk::unpack2(sr);
            const py::ssize_t k = i.cast<py::ssize_t>();
            // a batch that ran answers [the chunk's results]; one that failed, its error
            const bool ran = truth(ok);
            if (ran && PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 1)
              value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
            if (k >= 0 && k < static_cast<py::ssize_t>(bulk->finished.size()))
              bulk->finish(k, ran, value, vk::wall_time(m).cast<double>());
          } catch (py::error_already_set&) {
          }
        });
        for (py::ssize_t k = 0; k < n; ++k) {
          auto c = std::make_shared<ChunkOf>();
          c->bulk = bulk;
          c->index = k;
          c->m = m;
          py::object view = wrap_state(m, "_ChunkOf", c);
          view.attr("_vek_watch") = watch;
          view.attr("_vek_token") = base + py::int_(k);
          view.attr("_cache") = py::dict();
          view.attr("_job") = py::none();
          state[k].ro = view;
        }
      }
    }
    if (one_map.is_none()) {
      py::object submit = vk::python_impl(exec_fn);  // called once per chunk: without its wrapper
      struct PassChunks {
        explicit PassChunks(py::ssize_t n) { g_pass_chunks = n; }
        ~PassChunks() { g_pass_chunks = 0; }
      } pass_chunks(n);
      // the thread pool's chunks are submitted in one go, each heard by its note from the
      // start
      py::ssize_t k = 0;
      if (threads) {
        py::list made;
        std::vector<std::shared_ptr<vk::Listener>> notes;
        notes.reserve(static_cast<size_t>(n));
        for (py::ssize_t j = 0; j < n; ++j) {
          auto note = std::make_shared<BulkNote>();
          note->bulk = bulk;
          note->index = j;
          note->m = m;
          notes.push_back(note);
        }
        try {
          py::object(py::tuple(thr)[2])(func, chunks, ctx, made, vk::chunk_listeners_capsule(&notes));
        } catch (py::error_already_set&) {
          for (py::handle ro : made) self.attr("async_free")(ro);
          throw;
        }
        for (py::ssize_t j = 0; j < n; ++j) state[j].ro = made[j];
        k = n;
      }
      try {
        for (; k < n; ++k) {
          py::object ro = submit(func, chunks[k], ctx);
          state[k].ro = ro;
          std::shared_ptr<Ready> ready;
          if (threads) {
            if (PyList_Check(ro.ptr()) && PyList_GET_SIZE(ro.ptr()) > 0)
              ready = vk::chunk_ready(py::getattr(PyList_GET_ITEM(ro.ptr(), 0), "_vek_ready", py::none()));
          } else {
            ready = state_of<Ready>(m, "_Ready", py::getattr(ro, "_vek_ready", py::none()));
          }
          if (!ready) {
            start_job(k);
            continue;
          }
          auto note = std::make_shared<BulkNote>();
          note->bulk = bulk;
          note->index = k;
          note->m = m;
          if (ready->fired)
            note->note();
          else
            ready->listeners.push_back(note);
        }
      } catch (py::error_already_set&) {
        for (py::ssize_t j = 0; j < k; ++j) self.attr("async_free")(state[j].ro);
        throw;
      }
    }
    // a map sent as one leaves the pool's books and the watch once its chunks are settled
    // or given up on (a chunk lost with its worker never comes back)
    struct OneMap {
      py::handle ctx, watch, map, base;
      py::ssize_t n;
      ~OneMap() {
        // (not on the way out of a thread that the interpreter ends while it waits)
        if (map.is_none() || !PyGILState_Check()) return;
        py::error_scope keep;
        try {
          for (py::ssize_t k = 0; k < n; ++k) watch.attr("forget")(py::reinterpret_borrow<py::object>(base) + py::int_(k));
          if (!truth(map.attr("ready")())) ctx.attr("_cache").attr("pop")(map.attr("_job"), py::none());
        } catch (py::error_already_set&) {
        }
      }
    } one_map_done{ctx, watch, one_map, base, n};
    self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) + py::int_(items);

    // the results of a chunk whose signal fired: read straight from a finished chunk, else
    // (a failure, a cancelled call, work stopped) the queue's wait function's answer
    static PyObject* k_success = PyUnicode_InternFromString("_success");
    static PyObject* k_value = PyUnicode_InternFromString("_value");
    auto read = [&](py::ssize_t k, py::handle ro, bool may_work) -> py::object {
      if (!one_map.is_none()) {
        if (!may_work) return py::none();
        auto& [ok, value] = bulk->values[k];
        if (ok) return value;
        return wait_fn(ro);  // raises the chunk's error
      }
      if (may_work && threads && PyList_Check(ro.ptr())) {
        py::list out(PyList_GET_SIZE(ro.ptr()));
        py::ssize_t i = 0;
        for (py::handle f : ro) {
          py::object v = vk::finished_value(f);
          if (!v) return wait_fn(ro);
          PyList_SET_ITEM(out.ptr(), i++, v.release().ptr());
        }
        return std::move(out);
      }
      if (may_work && !threads) {
        py::object fields = vk::instance_dict(ro);
        PyObject* ok = fields ? PyDict_GetItemWithError(fields.ptr(), k_success) : nullptr;
        PyObject* value = ok == Py_True ? PyDict_GetItemWithError(fields.ptr(), k_value) : nullptr;
        if (PyErr_Occurred()) PyErr_Clear();
        if (value && PyList_Check(value)) return py::reinterpret_borrow<py::object>(value);
      }
      return wait_fn(ro);
    };

    const double stop = stoptime.cast<double>();
    const double window = py::object(self.attr("timeout")).cast<double>();
    double window_end = -1.0;
    const double handoff_at = dispatched + kHandOff;
    bool handed_off = false;
    py::object can_work = m.attr("can_work");
    py::object timed_out = m.attr("TaskTimedOut");
    py::list replies;
    py::ssize_t left = n;
    bool late = false;
    while (left > 0) {
      auto got = bulk->take();
      if (!got.empty()) {
        const bool may_work = truth(can_work());
        py::ssize_t answered = 0;
        // the queue's count of tasks in flight follows each batch of answers
        struct Answered {
          py::handle self;
          py::ssize_t& n;
          ~Answered() {
            if (n == 0) return;
            py::error_scope keep;
            try {
              self.attr("ts_tot_tasks") = py::object(self.attr("ts_tot_tasks")) - py::int_(n);
            } catch (py::error_already_set&) {
            }
          }
        } count_answered{self, answered};
        for (const auto& [k, when] : got) {
          Chunk& c = state[k];
          // a chunk finished past the stop time is not taken; one handed over to a wait job
          // answers through it
          if (c.settled || when > stop || (c.job && !truth(c.job.attr("ready")()))) continue;
          py::object value;
          try {
            value = c.job ? py::object(c.job.attr("get")(0)) : read(k, c.ro, may_work);
          } catch (py::error_already_set& e) {
            drop_pool_loop_frames(e);
            if (e.matches(PyExc_Exception)) m.attr("reset_xengine_ctx")();
            throw;
          }
          c.settled = true;
          --left;
          const py::ssize_t size = py::len(chunks[k]);
          answered += size;
          if (c.job) self.attr("async_free")(c.ro);
          if (value.is_none()) continue;  // work was stopped before the chunk answered
          if (py::len(value) == 1 && vk::isinstance(value[py::int_(0)], timed_out)) {
            py::dict upd;
            upd["exception"] = vk::pct("WARNING: %d tasks timedout", size);
            m.attr("get_config")().attr("pipeinfo").attr("push")("exception", upd);
          }
          replies.append(py::make_tuple(k, value));
        }
        continue;
      }
      const double now = vk::wall_time(m).cast<double>();
      if (now > stop) {
        late = true;
        break;
      }
      if (!handed_off && now >= handoff_at) {
        handed_off = true;
        for (py::ssize_t k = 0; k < n; ++k)
          if (!state[k].settled && !state[k].job) start_job(k);
      }
      if (now >= window_end) {
        if (remainder(self.attr("ticks"), self.attr("heart_beat")).equal(py::int_(0)))
          log.attr("info")(vk::pct("[TQ] HB: %d tasks in rq", self.attr("ts_tot_tasks")));
        self.attr("ticks") = py::object(self.attr("ticks")) + py::int_(1);
        window_end = now + window;
      }
      double limit = std::min(window_end, stop) - now;
      if (!handed_off) limit = std::min(limit, std::max(handoff_at - now, 0.01));
      // woken once every chunk waited for has finished; in between, a look every kLook
      // seconds takes what has (a failed chunk raises then)
      if (limit > 0) bulk->wait(std::min(limit, kLook), static_cast<size_t>(left));
    }
    if (late)
      for (auto& c : state)
        if (!c.settled) self.attr("async_free")(c.ro);
    return py::make_tuple(replies, py::bool_(late));
  });
}

}  // namespace xlocal
