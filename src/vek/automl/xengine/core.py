"""The AutoML engine core (a stand-in of the outside engine-core module).

It holds the execution engine of the process and tells workers whether they may work.

- ``xengine_init()`` returns the current engine, making one when there is none: the
  configuration's ``xengine`` "threading" makes a ``ThreadingXEngine``; "local" a
  process-pool ``DefaultXEngine`` (start method from the option "spawn_type", else the
  pool's default), and "fork", "forkserver" or "spawn" one whose workers start so unless the
  options name a start method; both get the configuration's ``xengine_opts`` as keywords
  (options set to None are left out, so each engine keeps its own default).  No spark or
  dask engine exists here: those kinds are refused, and so is any other name, with a
  ValueError that lists the kinds.  The engine modules are imported at the call.  A new
  engine starts with work allowed.
- ``set_inter_intra_model_parallelism(est, peak, ds)`` makes the engine when there is none.
- ``can_work()`` is true until ``stop_all_work()`` (the process engine's stop, the SIGINT
  handler) says otherwise, and true again once a new engine is made.
- ``run_begins()`` and ``run_ends()`` bracket each fit of the interface: a Ctrl+C that
  stopped the work of a run is noted till the next run (outside runs, till the next engine),
  and ``check_interrupt()`` (at the end of each parallel map, and as a run asks for its
  engine) raises KeyboardInterrupt in the main thread meanwhile, so that the run
  stops even where Python dropped the interrupt (raised inside a finalizer).
- Each worker enters its context through ``init_worker()`` and may leave it through
  ``fini_worker()``.  Each call of the thread engine runs between ``call_begins()`` and
  ``call_ends()`` in its worker thread: it takes a session of the AutoML session pool of its
  own, registered under the thread's own registry key, so that the calls of several threads
  run on the server at once, and gives it back as it ends (a call whose session ended under
  it gets a new one and runs once more).  Without an AutoML pool, or when the pool has no
  session to spare, the call uses the process's session.  A worker process (not a thread of the master) gets a database session
  of its own from the login of the configuration (user, "pswd" or a wallet, dsn): at once
  when it started with it (fork) or was handed it as it started (``set_worker_login``, before
  ``init_worker``: the process pool does so for its forkserver and spawn workers, whose tasks
  may need the session to be loaded), else with the first call's configuration;
  ``fini_worker`` closes it.  A worker process whose session ends under a call gets a new one
  and runs the call once more (``_renew_worker_session``).
- ``_reset_ctx()`` (called by ``vek.automl.core.reset_xengine_ctx``) discards the current
  engine without waiting for its running calls: queued work is dropped, process workers are
  ended, running threads finish on their own.
- ``quiesce(timeout)`` waits, at most ``timeout`` seconds, for the threads of discarded
  engines that still run a call; it runs before a failed stage raises its error, so that
  what such a call makes is still cleaned up with the run.  Once all work is told to stop
  (Ctrl+C, a run past its hard end) their server statements are cancelled meanwhile.
- Before the session's clean-up at disconnect those calls are of no more use: their
  statements are cancelled and they get ``DISCONNECT_TIMEOUT`` seconds to end, so that a
  statement that waits on the server (a table another session locks) holds no disconnect.
- The interpreter's exit does not wait for calls given up on, but for none of its threads
  to be under way when it finalises (a thread it ends then, in the package's code, would
  unwind with objects of the interpreter in hand): at the start of the exit, before its
  exit handlers, the statements of those calls are cancelled and their threads (and the
  engines' polling threads) are waited for while they run, ``EXIT_TIMEOUT`` seconds at
  most; a thread that sits in a long wait of its own (a call that sleeps) is left."""
import logging
import os
import threading

from vek.automl.core import get_config, register_engine_hooks, unwatch_config, watch_config

_lock = threading.RLock()
_ctx = None
_work = threading.Event()
_work.set()
# set when a Ctrl+C stopped the work: its KeyboardInterrupt can be lost (raised while a
# finalizer ran, which Python reports and drops), and the caller waiting for the stopped calls
# is then interrupted as they return, as is the run's next engine. It lasts till the next run
# (see `run_begins`) or, outside runs, till the next engine
_interrupted = threading.Event()
# how many runs (a fit of a stage or of a Pipeline, nested ones counted) are under way
_runs = 0
# the process that made the current engine; any other process running init_worker is a
# pool worker
_master_pid = None
_worker_session = None

_REFUSED = ("spark", "dask")
# the process-pool kinds: "local" and the start methods of its workers
_PROCESS_KINDS = ("local", "fork", "forkserver", "spawn")
ENGINE_KINDS = ("threading",) + _PROCESS_KINDS


def _engine_options():
    opts = get_config().xengine_opts or {}
    return {k: v for k, v in dict(opts).items() if v is not None}


def xengine_init():
    """The current engine of the process; a new one when there is none."""
    global _ctx, _master_pid
    if _runs:
        # a Ctrl+C that stopped this run's work stops the run here, also where its interrupt
        # was lost on its way
        check_interrupt()
    with _lock:
        if _ctx is not None:
            return _ctx
        kind = get_config().xengine
        if kind in _REFUSED or not isinstance(kind, str) or kind not in ENGINE_KINDS:
            raise ValueError("XEngine %r is %s: use one of %s"
                             % (kind, "not available" if kind in _REFUSED else "no engine kind",
                                ", ".join(repr(k) for k in ENGINE_KINDS)))
        opts = _engine_options()
        if kind in _PROCESS_KINDS and kind != "local":
            opts.setdefault("spawn_type", kind)
        if not _runs:
            _interrupted.clear()
        _work.set()
        if kind == "threading":
            from vek.automl.xengine.thread import ThreadingXEngine
            engine = ThreadingXEngine(**opts)
        else:
            from vek.automl.xengine.local import DefaultXEngine
            engine = DefaultXEngine(**opts)
        _ctx = engine
        _master_pid = os.getpid()
        return engine


def set_inter_intra_model_parallelism(est, peak_model_builds, ds_train):
    """Split the parallelism between concurrent model builds and each build's own jobs.
    Here every build runs single-threaded on an engine worker: the split only makes sure an
    engine exists."""
    xengine_init()
    return None


def get_xengine_ctx():
    """The current engine, or None."""
    return _ctx


def get_xengine_n_jobs():
    """The configured worker count; -1 when none is fixed."""
    n = (get_config().xengine_opts or {}).get("n_jobs")
    return -1 if n is None else int(n)


def can_work():
    """True while engine work may go on in this process."""
    return _work.is_set()


def stop_all_work():
    """Tell all engine work of this process to stop."""
    _work.clear()


def _stop_on_interrupt():
    """The Ctrl+C handler's stop: all work stops, and the interrupt is noted."""
    _interrupted.set()
    stop_all_work()


def run_begins():
    """A run (a fit) begins; the outermost one forgets a Ctrl+C of an earlier run and, in
    the main thread, makes sure that a Ctrl+C from now on stops the engine's work and is
    noted (the AutoML handler, which the first engine installs too, replaces Python's own)."""
    global _runs
    with _lock:
        if not _runs:
            _interrupted.clear()
            if threading.current_thread() is threading.main_thread():
                import signal
                from vek.automl.core import cus_sigint_handler
                if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                    signal.signal(signal.SIGINT, cus_sigint_handler)
        _runs += 1


def run_ends():
    """The run that `run_begins` began has ended (returned or raised)."""
    global _runs
    with _lock:
        _runs = max(0, _runs - 1)


def check_interrupt():
    """Raises KeyboardInterrupt in the program's main thread when a Ctrl+C has stopped the
    engine's work (since the run began; outside runs, since the engine was made): the calls
    it stopped returned no result, and the interrupt itself may have been lost on its way
    (see `_interrupted`)."""
    if (_interrupted.is_set() and not _is_worker_process()
            and threading.current_thread() is threading.main_thread()):
        raise KeyboardInterrupt


def _is_worker_process():
    return _master_pid is None or os.getpid() != _master_pid


def _login(opts):
    """(user, password, dsn) of the back-end options, or None without a complete login.  The
    AutoML set-up keeps the password under "pswd"; a wallet login has an empty one."""
    opts = opts or {}
    user, dsn, wallet = opts.get("user"), opts.get("dsn"), bool(opts.get("tarvex_wallet"))
    password = "" if wallet else opts.get("pswd", opts.get("password"))
    if not (user and dsn) or password is None or (password == "" and not wallet):
        return None
    return user, str(password), dsn


def _open_session(opts=None):
    login = _login(getattr(get_config(), "backend_opts", None) if opts is None else opts)
    if login is None:
        return None
    try:
        import cx_Tarvex
        from vek.core import methods
        if methods._get_conn() is not None:
            return None
        user, password, dsn = login
        conn = cx_Tarvex.connect(user=user, password=password, dsn=dsn)
        getattr(methods, "__set_conn")(conn)
        return conn
    except Exception as e:   # a worker without a session still runs work that needs none
        logging.getLogger(__name__).warning("Worker session not opened: %s", type(e).__name__)
        return None


_start_login = None


def set_worker_login(opts):
    """The back-end login (the configuration's ``backend_opts``) a worker process that did not
    start as a copy of the master opens its session with."""
    global _start_login
    _start_login = dict(opts) if opts else None


def init_worker():
    """Prepare a new worker (process or thread) for AutoML work."""
    global _worker_session
    if threading.current_thread() is threading.main_thread() and _is_worker_process():
        _worker_session = _open_session(_start_login)
        if _worker_session is None:
            watch_config(_session_on_login)


# sessions of the AutoML pool that worker threads leave to the process's other work: its
# main thread and the statements of vek.core.zul.dbExec
_POOL_RESERVE = 2


def call_begins():
    """Before a call of the thread engine, in its worker thread of the master: a session of
    the AutoML pool of the call's own, registered under the thread's own registry key, unless
    the pool has none to spare (the call then shares the process's session).  Returns the
    pool the session came from, or None."""
    if threading.current_thread() is threading.main_thread() or _is_worker_process():
        return None
    from vek.core import util, zul
    pool = zul.__dbconn__
    if pool is None:
        return None
    sessions = pool._TDBConn__session_pool()
    if sessions.busy + _POOL_RESERVE >= sessions.max:
        logging.getLogger(__name__).warning(
            "The AutoML session pool has no session to spare: an engine call uses the "
            "process's session")
        return None
    key = util._set_worker_key(True)
    try:
        pool.acquire_conn(key)
    except Exception as e:   # noqa: BLE001 - the call runs on the process's session
        util._set_worker_key(False)
        logging.getLogger(__name__).warning(
            "No session of the AutoML pool for an engine call (%s): it uses the process's "
            "session", type(e).__name__)
        return None
    _keep_a_spare(sessions)
    return pool


def _keep_a_spare(sessions):
    """While the engine's calls hold their sessions, the pool keeps one idle for the
    program's own statements (``vek.core.zul.dbExec``), which then need not wait for a
    session to open."""
    try:
        if sessions.opened - sessions.busy == 0 and sessions.opened + _POOL_RESERVE < sessions.max:
            sessions.release(sessions.acquire())
    except Exception:   # noqa: BLE001 - a spare that cannot open is opened when it is needed
        pass


def call_ends(pool):
    """After a call that ``call_begins`` gave the session of ``pool`` (None: none): the
    session goes back to the pool, and the thread uses the process's session again."""
    if pool is None:
        return
    from vek.core import util
    key = util._getPID()
    try:
        pool.release_key(key)
    finally:
        util._set_worker_key(False)


def _session_on_login(keys):
    """Configuration watcher of a worker process that started without the login (forkserver,
    spawn): its session opens with the first configuration that brings one."""
    global _worker_session
    if _worker_session is not None or _login(keys.get("backend_opts")) is None:
        return
    _worker_session = _open_session(keys["backend_opts"])
    if _worker_session is not None:
        unwatch_config(_session_on_login)


def _renew_worker_session():
    """In a worker process whose own session has ended (from outside, or its link lost): a
    new session in its place, and True, so that the failed call may run once more; the
    ended session's temporaries are gone with it.  The same for a call of a worker thread
    whose session of the AutoML pool ended (what the call made is registered for the
    program's session, and stays).  False anywhere else (the master's main thread, a session
    still live) and when no new session opens."""
    global _worker_session
    if threading.current_thread() is not threading.main_thread() and not _is_worker_process():
        return _renew_thread_session()
    conn = _worker_session
    if conn is None or threading.current_thread() is not threading.main_thread() \
            or not _is_worker_process():
        return False
    from vek.core import methods, util, zul
    if methods._get_conn() is not conn or zul._live(conn):
        return False
    logging.getLogger(__name__).warning(
        "Worker session %s ended; the task runs again in a new session",
        getattr(conn, "session_id", None))
    try:
        conn.close()
    except Exception:   # noqa: BLE001 - an ended session
        pass
    getattr(methods, "__set_conn")(None)
    util.__session__ = None
    _worker_session = None
    _worker_session = _open_session()
    return _worker_session is not None


def _renew_thread_session():
    from vek.core import methods, util, zul
    pool, key = zul.__dbconn__, util._getPID()
    conn = methods._get_conn()
    if pool is None or not isinstance(key, tuple) or conn is None or zul._live(conn):
        return False
    logging.getLogger(__name__).warning(
        "Engine call session %s ended; the call runs again in a new session",
        getattr(conn, "session_id", None))
    pool.release_key(key)
    try:
        pool.acquire_conn(key)
    except Exception:   # noqa: BLE001 - no new session: the call's error stands
        return False
    return True


def fini_worker():
    """Tear a worker's state down: close its own session."""
    global _worker_session
    unwatch_config(_session_on_login)
    conn, _worker_session = _worker_session, None
    if conn is None:
        return
    try:
        from vek.core import methods
        if methods._get_conn() is conn:
            getattr(methods, "__set_conn")(None)
        conn.close()
    except Exception:
        pass


def fini_master():
    """Tear the master's engine state down: a stopped current engine is forgotten."""
    global _ctx
    with _lock:
        if _ctx is not None and getattr(_ctx, "stopped", False):
            _ctx = None


# threads of discarded engines that may still run a call
_abandoned = []
# the longest wait for them after a failed stage, in seconds
QUIESCE_TIMEOUT = 30.0
# the longest wait for them, their statements cancelled, at disconnect and at the exit
DISCONNECT_TIMEOUT = 5.0
EXIT_TIMEOUT = 10.0
# the polling threads of discarded engines' task queues, looked at by the exit
_pollers = []
# of discarded engines whose calls may still end: what lets go of their failed calls
_releases = []


def _release_failed(release=None):
    """The failed calls of discarded engines let go of what they made (their errors no longer
    hold their frames): those ended now, and (with `release`, a discarded engine's) those
    that end later, at the next call, once no call given up on and no polling thread that
    passes on their errors runs."""
    with _lock:
        if release is not None and release not in _releases:
            _releases.append(release)
        todo = list(_releases)
        if not any(t.is_alive() for t in _abandoned + _pollers):
            _releases.clear()
    for f in todo:
        try:
            f()
        except Exception:
            pass


def _abandon_threads(executor):
    """The worker threads of a discarded executor that still run a call are left to finish
    on their own: the interpreter no longer waits for them at its exit (as for daemon
    threads), so abandoned work never holds the process; ``quiesce`` waits for them."""
    from concurrent.futures import thread as cft
    for t in list(getattr(executor, "_threads", ())):
        if not t.is_alive():
            continue
        cft._threads_queues.pop(t, None)
        lock = getattr(t, "_tstate_lock", None)
        with threading._shutdown_locks_lock:
            threading._shutdown_locks.discard(lock)
        with _lock:
            _abandoned.append(t)
        _wait_before_session_clean_up()


def _wait_before_session_clean_up():
    """The session's clean-up at disconnect first ends the calls given up on, so that what
    they make goes with it instead of outliving the session."""
    from vek.core import methods
    hooks = methods._before_clean_up
    if _end_abandoned not in hooks:
        hooks.append(_end_abandoned)


def _end_abandoned():
    """At disconnect: the calls given up on have their statements cancelled and are waited
    for, ``DISCONNECT_TIMEOUT`` seconds at most."""
    return quiesce(DISCONNECT_TIMEOUT, cancel=True)


def quiesce(timeout=None, cancel=False):
    """Wait until the threads of discarded engines have ended their calls, at most `timeout`
    seconds (``QUIESCE_TIMEOUT`` when None); no new call starts meanwhile (their engines are
    stopped).  With `cancel`, or once all work is told to stop, their server statements are
    cancelled as they run.  Returns the number of threads still running."""
    import time
    from vek.core import zul
    limit = QUIESCE_TIMEOUT if timeout is None else float(timeout)
    deadline = time.monotonic() + max(0.0, limit)
    me = threading.current_thread()
    with _lock:
        _abandoned[:] = [t for t in _abandoned if t.is_alive() and t is not me]
        waiting = list(_abandoned)
    if not waiting:
        _end_pollers(deadline, me)
        return 0
    log = logging.getLogger(__name__)
    log.info("Waiting up to %.0f s for %d engine call(s) given up on", limit, len(waiting))
    cancelled = 0
    for t in waiting:
        while t.is_alive():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            # once all work is told to stop (Ctrl+C), a call waiting on the server (a table
            # another session locks) would hold the wait to its end: its statement, and any
            # it starts after, is cancelled
            if cancel or not can_work():
                cancelled += zul.cancel_statements({w.ident for w in waiting})
            t.join(min(0.25, left))
    if cancelled:
        log.warning("Cancelled %d server statement(s) of engine calls given up on", cancelled)
    with _lock:
        _abandoned[:] = [t for t in _abandoned if t.is_alive()]
        left = len(_abandoned)
    _end_pollers(deadline, me)
    if left:
        log.warning("%d engine call(s) given up on still run after %.0f s", left, limit)
    return left


def _end_pollers(deadline, me):
    """The polling threads of discarded engines, which pass on the errors of the calls they
    wait for, waited for until `deadline` (they end once those calls have); then the failed
    calls let go of what they made."""
    import time
    with _lock:
        pollers = [t for t in _pollers if t.is_alive() and t is not me]
    for t in pollers:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        t.join(left)
    _release_failed()


def _dispose(engine):
    if engine is None or getattr(engine, "stopped", True):
        return
    tq = getattr(engine, "taskq", None)
    executor = getattr(engine, "exec_ctx", None)
    pollers = getattr(getattr(tq, "poll_pool", None), "_pool", None) or ()
    with _lock:
        _pollers[:] = [t for t in _pollers if t.is_alive()] + [t for t in pollers if t.is_alive()]
    if hasattr(executor, "shutdown"):
        # a thread engine: drop its queue and pending calls, do not wait for running ones
        if tq is not None and not tq.stopped:
            tq.stop()
        engine.stopped = True
        # the calls of its maps that no runner has taken yet are cancelled first, whether
        # their runners run or are still queued (those queued are cancelled with the pool's
        # other pending work)
        cancel_untaken = getattr(executor, "_vek_cancel_untaken", None)
        if cancel_untaken is not None:
            cancel_untaken()
        executor.shutdown(wait=False, cancel_futures=True)
        _abandon_threads(executor)
        _release_failed(getattr(executor, "_vek_release_failed", None))
        engine.exec_ctx = None
    else:
        engine.stop()


def _reset_ctx():
    """Discard the current engine; the next ``xengine_init`` makes a new one."""
    global _ctx
    with _lock:
        engine, _ctx = _ctx, None
    _dispose(engine)


def _running_threads(threads, rounds):
    """The threads among `threads` that are under way: each is looked at `rounds` times a
    twentieth of a second apart, its statements cancelled each time; a thread that runs a
    statement, or whose innermost frame moved between two looks, is under way."""
    import sys
    import time
    from vek.core import zul
    idents = {t.ident for t in threads}
    busy = set()
    last = None
    for _ in range(rounds):
        if zul.cancel_statements(idents):
            busy.update(conn_thread for _, conn_thread in zul.running_sessions()
                        if conn_thread in idents)
        frames = sys._current_frames()
        now = {i: (id(frames[i]), frames[i].f_lasti) for i in idents if i in frames}
        del frames
        if last is not None:
            busy.update(i for i in now if now[i] != last.get(i))
        last = now
        time.sleep(0.05)
    return [t for t in threads if t.is_alive() and (t.ident in busy)]


def _end_threads_at_exit():
    """At the start of the interpreter's exit (before its exit handlers): the threads of
    discarded engines that are under way (a call given up on, a polling thread that passes
    on its result) have their statements cancelled and are waited for, ``EXIT_TIMEOUT``
    seconds at most, so that none of them wakes while the interpreter finalises."""
    import time
    me = threading.current_thread()
    with _lock:
        threads = [t for t in _abandoned + _pollers if t is not me]
    deadline = time.monotonic() + EXIT_TIMEOUT
    busy = []
    while time.monotonic() < deadline:
        threads = [t for t in threads if t.is_alive()]
        busy = _running_threads(threads, 3) if threads else []
        if not busy:
            return
        for t in busy:
            t.join(max(0.0, min(0.1, deadline - time.monotonic())))
    logging.getLogger(__name__).warning(
        "%d engine thread(s) still ran after %.0f s at the exit", len(busy), EXIT_TIMEOUT)


try:
    threading._register_atexit(_end_threads_at_exit)
except RuntimeError:     # loaded while the interpreter exits: no thread of it is under way
    pass

# looked up at each call, so a replaced function is the one called
register_engine_hooks(lambda: _reset_ctx(), lambda: _stop_on_interrupt())
