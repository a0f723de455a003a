"""The connection module of the pooled sessions: ``__dbconn__``, the connection object
through which a thread other than the main one acquires a session of the user's session
pool, and the set-up and wind-down hooks of the client runner's worker threads.

``__dbconn__`` is None until a session pool is installed (the AutoML set-up, or
``_start_pool`` in the managed cloud mode), then a ``TDBConn`` over that pool.

Worker threads of a thread pool run (``init_all_workers`` before the pool exists,
``vek.embed.utils.init_thread`` in every worker, ``fini_all_workers`` after the pool has
shut down) each take a pooled session of their own, registered under the thread's own
registry key (``vek.core.util._getPID``); ``fini_all_workers`` gives all of them back."""
import importlib
import threading

__dbconn__ = None


def _methods():
    return importlib.import_module("vek.core.methods")


def _util():
    return importlib.import_module("vek.core.util")


def _live(conn):
    """False when the session shows that it has ended (the server ended it, or its link is
    gone), told without a round trip."""
    healthy = getattr(conn, "is_healthy", None)
    try:
        return healthy is None or bool(healthy())
    except Exception:  # noqa: BLE001 - a session that cannot tell is no live one
        return False


def _acquire_live(pool, **kw):
    """A session of the pool that has not ended: an idle session that the server ended
    meanwhile (from outside, say) is dropped from the pool and another one taken."""
    for _ in range(64):
        conn = pool.acquire(**kw)
        if _live(conn):
            return conn
        try:
            pool.drop(conn)
        except Exception:  # noqa: BLE001 - already gone from the pool
            pass
    return pool.acquire(**kw)


class TDBConn:
    """Sessions of a driver session pool, registered as the connection of a process or of
    a pool worker thread.

    ``wallet_proxy_thru``: None, or the user under which pooled sessions are taken (with an
    empty password).  ``connect_args``: the keywords of the driver's ``connect`` with which
    a worker process opens a session of its own (a forked process cannot use the pool)."""

    def __init__(self, pool, wallet_proxy_thru=None, connect_args=None):
        self.__pool = pool
        self.__wallet_proxy_thru = wallet_proxy_thru
        self.__connect_args = dict(connect_args) if connect_args else None
        self.__held = {}                 # registry key -> session taken for it
        self.__lock = threading.Lock()

    def __session_pool(self):
        return self.__pool

    def __acquire(self):
        if self.__wallet_proxy_thru is None:
            return _acquire_live(self.__pool)
        return _acquire_live(self.__pool, user=self.__wallet_proxy_thru, password="")

    def acquire_conn(self, key):
        """Acquire a session from the pool and register it for the caller, whose registry
        key is ``key``."""
        conn = self.__acquire()
        try:
            getattr(_methods(), "__set_conn")(conn)
        except BaseException:
            self.__pool.release(conn)
            raise
        with self.__lock:
            self.__held[key] = conn
        return conn

    def release_conn(self, key):
        """Give the session registered for the caller (registry key ``key``) back to the
        pool and forget it; a caller without a session is no error."""
        mth = _methods()
        with self.__lock:
            conn = self.__held.pop(key, None)
        if conn is None:
            conn = mth._get_conn()
        if conn is None:
            return
        getattr(mth, "__set_conn")(None)
        self.__give_back(conn)

    def __give_back(self, conn):
        try:
            self.__pool.release(conn)
        except Exception:  # noqa: BLE001 - a session that is not the pool's, or no longer alive
            pass

    def _release_all(self):
        """Give back every session taken for a registry key other than the process's own,
        and forget their registrations (the workers that held them have ended)."""
        with self.__lock:
            held, self.__held = self.__held, {}
        for key, conn in held.items():
            self.__forget(key, conn)

    def release_key(self, key):
        """Give back the session taken for the registry key ``key`` of another thread (a
        worker that has ended) and forget its registration; a key without a session is no
        error."""
        with self.__lock:
            conn = self.__held.pop(key, None)
        if conn is not None:
            self.__forget(key, conn)

    def __forget(self, key, conn):
        con = getattr(_methods(), "__con__")
        if con.get(key) is conn:
            con.pop(key, None)
        self.__give_back(conn)

    def _open_own(self):
        """A new session of the user outside the pool, for a worker process."""
        if self.__connect_args is None:
            return None
        return importlib.import_module("cx_Tarvex").connect(**self.__connect_args)


# --- worker threads of the client runner ----------------------------------------------------

_workers_on = False


def init_all_workers():
    """Before a thread pool starts: its workers will take pooled sessions of their own."""
    global _workers_on
    _workers_on = __dbconn__ is not None
    return None


def _init_worker():
    """In a worker thread as it starts: a pooled session of its own, under its own key."""
    if not _workers_on or __dbconn__ is None:
        return
    key = _util()._set_worker_key(True)
    try:
        __dbconn__.acquire_conn(key)
    except BaseException:
        _util()._set_worker_key(False)
        raise


def fini_all_workers():
    """After the thread pool has shut down: every worker session goes back to the pool."""
    global _workers_on
    _workers_on = False
    if __dbconn__ is not None:
        __dbconn__._release_all()
    return None


# --- the managed cloud mode's session pool -------------------------------------------------

def _start_pool(user, password, dsn, max=8, wallet_proxy_thru=None):  # noqa: A002
    """Install a session pool of the user as ``__dbconn__`` (sessions opened on demand, at
    most ``max`` at a time); returns the ``TDBConn``."""
    global __dbconn__
    cx = importlib.import_module("cx_Tarvex")
    pool = cx.SessionPool(user=user, password=password, dsn=dsn, min=0, max=max, increment=1)
    __dbconn__ = TDBConn(pool, wallet_proxy_thru=wallet_proxy_thru,
                         connect_args=dict(user=user, password=password, dsn=dsn))
    return __dbconn__


def _stop_pool():
    """Close the session pool of ``__dbconn__`` and remove it."""
    global __dbconn__
    conn, __dbconn__ = __dbconn__, None
    if conn is not None:
        conn._release_all()
        try:
            conn._TDBConn__session_pool().close()
        except Exception:  # noqa: BLE001 - a pool already closed
            pass


def dbExec(sql, ignoreError=False):
    """Run one statement on a session of the AutoML pool (the process's own connection
    while no AutoML pool is set up) and return its rows as a list of tuples (an empty list
    for a statement without rows).

    With ``ignoreError`` a failing statement returns None instead of raising."""
    mth = importlib.import_module("vek.core.methods")
    pool = __dbconn__._TDBConn__session_pool() if __dbconn__ is not None else None
    # a pooled session that ends under the statement (ended from outside, say) is replaced
    # and the statement run once more on the new one
    for attempt in (1, 2):
        conn = _acquire_live(pool) if pool is not None else None
        try:
            cur = conn.cursor() if conn is not None else mth.cursor()
            try:
                cur.execute(sql)
                return cur.fetchall() if cur.description is not None else []
            finally:
                try:
                    cur.close()
                except Exception:  # noqa: BLE001 - the cursor of an ended session
                    pass
        except Exception:
            if attempt == 1 and conn is not None and not _live(conn):
                continue
            if ignoreError:
                return None
            raise
        finally:
            if conn is not None:
                try:
                    if _live(conn):
                        pool.release(conn)
                    else:
                        pool.drop(conn)
                except Exception:
                    pass   # a session the pool no longer knows


def running_sessions():
    """[(session, thread identity)] of this process's sessions that run a statement now: the
    registered connections (the process's own, pool workers') and the sessions of the
    session pool in use, each once, with the thread whose statement it runs."""
    mth = importlib.import_module("vek.core.methods")
    sessions = list(getattr(mth, "__con__", {}).values())
    if __dbconn__ is not None:
        pool = __dbconn__._TDBConn__session_pool()
        with pool._cond:
            sessions.extend(pool._busy)
    out, seen = [], set()
    for conn in sessions:
        thread = getattr(conn, "_statement_thread", None)
        if thread is not None and id(conn) not in seen:
            seen.add(id(conn))
            out.append((conn, thread))
    return out


def cancel_statements(threads=None):
    """Cancels the server statements that this process's sessions run now: those run by the
    threads of identities ``threads``, or (None) by any thread but the caller's.  Each
    statement fails in its own thread.  Returns how many were cancelled."""
    me, n = threading.get_ident(), 0
    for conn, thread in running_sessions():
        if (thread == me) if threads is None else (thread not in threads):
            continue
        try:
            # (only if that thread still runs it: the session may have gone to another since)
            if conn._cancel_for(thread):
                n += 1
        except Exception:  # noqa: BLE001 - a session that ended meanwhile runs nothing
            pass
    return n


# the earlier name of the connection class
_PooledConnection = TDBConn
