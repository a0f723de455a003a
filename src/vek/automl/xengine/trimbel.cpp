// The synchronous parallel map of the AutoML side: one function over a list of argument
// sets on the process's execution engine, results in argument order; with a stop time the
// sets go to the engine's task queue in chunks and whatever did not come back is None.
#include "vek.hpp"
#include "engine.hpp"
#include "budget.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

constexpr const char* kModule = "vek.automl.xengine.trimbel";

VEK_MODULE(m) {
  m.attr("time") = vk::mod("time");
  m.attr("product") = vk::import_from("itertools", "product");
  for (const char* n : {"Bodrin", "TaskTimedOut", "XEngineTasks", "pre_proc_hook", "pre_proc_hook_starmap"})
    m.attr(n) = vk::import_from("vek.automl.xengine.bodrin", n);
  m.attr("getLogger") = vk::import_from("vek.automl.utils.log", "getLogger");
  for (const char* n : {"get_config", "reset_xengine_ctx"}) m.attr(n) = vk::import_from("vek.automl.core", n);
  for (const char* n : {"xengine_init", "get_xengine_n_jobs"})
    m.attr(n) = vk::import_from("vek.automl.xengine.core", n);
  m.attr("BaseDataset") = vk::import_from("vek.automl.dataset.base", "BaseDataset");

  m.def("__starmap_args", [m](py::object func, py::object args, py::object atml_cfg) {
    return m.attr("product")(vk::L1(py::make_tuple(atml_cfg, func)), args);
  }, py::arg("func"), py::arg("args"), py::arg("atml_cfg"));

  // Plain numbers and texts are neither sequences nor datasets.
  static auto plain = [](PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
           t == &PyBytes_Type || o == Py_None;
  };
  // The summed size of the datasets among the arguments, nested lists and tuples included.
  m.def("__get_ds_sizes", [m](py::object args) {
    py::object total = py::int_(0);
    py::object seq = py::make_tuple(vk::builtin("list"), vk::builtin("tuple"));
    py::object base = m.attr("BaseDataset");
    std::vector<py::object> todo{args};
    while (!todo.empty()) {
      py::object cur = todo.back();
      todo.pop_back();
      for (py::handle a : cur) {
        if (plain(a.ptr())) continue;
        // a tuple or list of plain values holds no dataset
        if (PyTuple_CheckExact(a.ptr()) || PyList_CheckExact(a.ptr())) {
          PyObject** items = PySequence_Fast_ITEMS(a.ptr());
          const py::ssize_t k = PySequence_Fast_GET_SIZE(a.ptr());
          py::ssize_t i = 0;
          while (i < k && plain(items[i])) ++i;
          if (i == k) continue;
        }
        if (vk::isinstance(a, seq)) {
          todo.push_back(py::reinterpret_borrow<py::object>(a));
        } else if (vk::isinstance(a, base)) {
          total = total + a.attr("__sizeof__")();
        }
      }
    }
    return total;
  }, py::arg("args"));

  m.def("__parallel_loop", [m](py::object ctx, py::object func, py::object args, py::object atml_cfg,
                               py::object stoptime, py::object chunksize) {
    py::object log = m.attr("getLogger")(kModule);
    py::list pairs = vk::builtin("list")(m.attr("__starmap_args")(func, args, atml_cfg));
    const py::ssize_t n = py::len(pairs);
    py::list results(n);
    for (py::ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(results.ptr(), i, Py_NewRef(Py_None));
    if (vk::wall_time(m) > stoptime) {
      if (vk::run_overrun(m.attr("get_config")(), stoptime, vk::wall_time(m)).is_none())
        log.attr("info")("Stop time of this step passed, not queing tasks");
      else
        log.attr("info")("Timebudget Exceeded not queing tasks");
      return results;
    }
    py::ssize_t size;
    if (chunksize.is_none()) {
      if (n > 100) {
        py::ssize_t jobs = m.attr("get_xengine_n_jobs")().cast<py::ssize_t>();
        size = jobs > 0 ? n / m.attr("get_xengine_n_jobs")().cast<py::ssize_t>() : n / 4;
      } else {
        size = 1;
      }
    } else {
      size = chunksize.cast<py::ssize_t>();
    }
    if (size < 1) size = 1;  // more workers than argument sets, or a size below 1 given
    py::ssize_t count = n / size;
    if (count * size < n) ++count;
    py::list chunks(count);
    for (py::ssize_t c = 0; c < count; ++c) {
      PyObject* part = PyList_GetSlice(pairs.ptr(), c * size, std::min(c * size + size, n));
      if (!part) throw py::error_already_set();
      PyList_SET_ITEM(chunks.ptr(), c, part);
    }
    log.attr("debug")(vk::pct("Trimbel %d %d %d %d", n, count, size, py::len(chunks)));
    py::ssize_t allocated = 0;
    for (py::handle c : chunks) allocated += py::len(c);
    if (truth(log.attr("isEnabledFor")(vk::modattr("logging", "DEBUG")))) {
      py::list sizes;
      for (py::handle c : chunks) sizes.append(py::len(c));
      log.attr("debug")(py::str("Trimbel: Chunk allocation ") + py::str(sizes));
    }
    vk::check(allocated == n, "Tasks created dont match input args");

    // a queue that was stopped (after an overrun of another caller) is replaced
    py::object tq = ctx.attr("get_taskq")();
    if (tq.is_none()) tq = ctx.attr("init_taskq")();
    // the engine's own idle queue runs the chunks straight; any other gets one task record
    // per chunk and answers through get_all
    py::list replies;  // (position of the chunk, its results)
    py::object tb_exceeded;
    py::object straight = vk::import_from("vek.automl.xengine.local", "_bulk_map")(tq, chunks, stoptime);
    if (!straight.is_none()) {
      replies = straight[py::int_(0)];
      tb_exceeded = straight[py::int_(1)];
    } else {
      py::list tasks;
      py::object ttype = m.attr("XEngineTasks").attr("GENERIC_PARALLEL_RUN");
      for (py::ssize_t c = 0; c < count; ++c) tasks.append(m.attr("Bodrin")(ttype, c, chunks[c]));
      tq.attr("enqueue")(tasks);
      py::tuple got = tq.attr("get_all")("stoptime"_a = stoptime);
      for (py::handle reply : got[0]) replies.append(py::make_tuple(reply[py::int_(1)].attr("paramkey"), reply[py::int_(0)]));
      tb_exceeded = got[1];
    }
    // a step's own stop time reached while the run has time left is no overrun of the run
    bool step_stop = false;
    if (truth(tb_exceeded)) {
      py::object cfg = m.attr("get_config")(), t = vk::wall_time(m);
      py::object over = vk::run_overrun(cfg, stoptime, t);
      step_stop = over.is_none();
      if (step_stop)
        log.attr("info")(vk::pct("Stop time of this step reached, %.2fs of the run's time budget left; reseting XEngine",
                                 vk::run_time_left(cfg, t)));
      else
        log.attr("warning")(vk::pct("Time budget exceeded by %.2fs, reseting XEngine", over));
      tq.attr("stop")();
      m.attr("reset_xengine_ctx")();
      m.attr("xengine_init")();
    } else {
      vk::check(truth(tq.attr("empty")()), "Task queue should be empty");
    }
    log.attr("debug")(vk::pct("# tasks returned %d", py::len(replies)));
    std::vector<char> placed(static_cast<size_t>(count), 0);
    for (py::handle reply : replies) {
      py::object key, ret;
      if (PyTuple_CheckExact(reply.ptr()) && PyTuple_GET_SIZE(reply.ptr()) == 2) {
        key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(reply.ptr(), 0));
        ret = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(reply.ptr(), 1));
      } else {
        key = reply[py::int_(0)];
        ret = reply[py::int_(1)];
      }
      const py::ssize_t chunk = key.cast<py::ssize_t>();
      vk::check(chunk >= 0 && chunk < count, "Result of an unknown chunk returned");
      vk::check(!placed[static_cast<size_t>(chunk)], "Duplicate result returned");
      placed[static_cast<size_t>(chunk)] = 1;
      const py::ssize_t start = chunk * size;
      if (PyList_CheckExact(ret.ptr()) && start >= 0 && start + PyList_GET_SIZE(ret.ptr()) <= n) {
        // a chunk's results go straight to their places
        for (py::ssize_t k = 0; k < PyList_GET_SIZE(ret.ptr()); ++k) {
          PyObject* r = PyList_GET_ITEM(ret.ptr(), k);
          Py_INCREF(r);
          PyObject* old = PyList_GET_ITEM(results.ptr(), start + k);
          PyList_SET_ITEM(results.ptr(), start + k, r);
          Py_DECREF(old);
        }
        continue;
      }
      py::ssize_t k = 0;
      for (py::handle r : ret) results[start + k++] = r;
    }
    py::ssize_t completed = 0, timed_out = 0;
    py::object marker = m.attr("TaskTimedOut");
    py::list out(n);
    for (py::ssize_t i = 0; i < n; ++i) {
      PyObject* r = PyList_GET_ITEM(results.ptr(), i);
      bool is_marker = !plain(r) && vk::isinstance(r, marker);
      if (r != Py_None) ++completed;
      if (is_marker) ++timed_out;
      PyList_SET_ITEM(out.ptr(), i, Py_NewRef(is_marker ? Py_None : r));
    }
    if (step_stop && timed_out == 0)
      log.attr("info")(vk::pct("Stop time of this step reached: completed %d/%d", completed, n));
    else if (completed != n || timed_out != 0)
      log.attr("warning")(vk::pct("Timebudget Exceeded or Timedout completed %d/%d, %d tasks timedout", completed,
                                  n, timed_out));
    return out;
  }, py::arg("ctx"), py::arg("func"), py::arg("args"), py::arg("atml_cfg"), py::arg("stoptime"),
     py::arg("chunksize"));

  m.def("parallel_sync", [m](py::object func, py::object args, py::object chunksize, py::object stoptime) {
    auto run = [&]() -> py::object {
      py::object ctx = m.attr("xengine_init")();
      py::object config = m.attr("get_config")();
      py::dict atml_cfg;
      for (auto item : py::dict(vk::builtin("vars")(config)))
        if (!py::str(item.first).equal(py::str("xengine_opts"))) atml_cfg[item.first] = item.second;
      py::object size = m.attr("__get_ds_sizes")(args);
      if (size >= py::float_(1.5e9)) {
        py::object opts = config.attr("xengine_opts");
        if (!opts.contains("shared_dir") || opts["shared_dir"].is_none()) opts["shared_dir"] = "__tmpdir__";
      }
      if (!stoptime.is_none())
        return m.attr("__parallel_loop")(ctx, func, args, atml_cfg, stoptime, chunksize);
      py::object kind = atml_cfg.contains("xengine") ? py::object(atml_cfg["xengine"]) : py::object(py::none());
      py::object pool = ctx.attr("exec_ctx");
      if (kind.equal(py::str("threading"))) {
        py::list pairs = vk::builtin("list")(m.attr("__starmap_args")(func, args, atml_cfg));
        // the engine's own executor takes the calls in turn on a few runners; any other pool
        // maps them itself
        py::object executor = vk::modattr("concurrent.futures", "ThreadPoolExecutor");
        if (py::type::of(pool).is(executor))
          return vk::import_from("vek.automl.xengine.thread", "_map_thr")(m.attr("pre_proc_hook"), pairs, pool);
        return py::object(vk::builtin("list")(pool.attr("map")(m.attr("pre_proc_hook"), pairs, "chunksize"_a = chunksize)));
      }
      if (kind.equal(py::str("spark")))
        return vk::import_from("vek.automl.xengine.spark", "spark_parallel_sync")(
            ctx, vk::builtin("list")(m.attr("__starmap_args")(func, args, atml_cfg)), chunksize);
      if (kind.equal(py::str("dask")))
        return vk::import_from("vek.automl.xengine.dask", "dask_parallel_sync")(
            ctx, vk::builtin("list")(m.attr("__starmap_args")(func, args, atml_cfg)));
      // a worker that ends under a call makes the map fail at once, naming the call
      return vk::import_from("vek.automl.xengine.local", "starmap_watched")(
          pool, m.attr("pre_proc_hook_starmap"), m.attr("__starmap_args")(func, args, atml_cfg), chunksize);
    };
    py::object out = run();
    // calls that a Ctrl+C stopped gave no result: the caller is interrupted, also where the
    // interrupt itself was lost on its way
    vk::modattr("vek.automl.xengine.core", "check_interrupt")();
    return out;
  }, py::arg("func"), py::arg("args"), py::arg("chunksize") = py::none(), py::arg("stoptime") = py::none());

  vk::python_signatures(m);
}
