"""The AutoML connection module: the pooled connection object ``__dbconn__`` through which a
thread other than the main one re-acquires a session of the process.

``__dbconn__`` is None until the AutoML set-up installs a ``_PooledConnection`` over its
session pool."""
import importlib

__dbconn__ = None


class _PooledConnection:
    """Sessions of a driver session pool, registered as the connection of a process."""

    def __init__(self, pool):
        self.pool = pool

    def acquire_conn(self, key):
        """Acquire a session from the pool and register it for the calling process, whose
        registry key is ``key``."""
        mth = importlib.import_module("vek.core.methods")
        conn = self.pool.acquire()
        getattr(mth, "__set_conn")(conn)
        return conn

    def release_conn(self, key):
        """Give the session registered for the calling process back to the pool and forget
        it; a process without a session is no error."""
        mth = importlib.import_module("vek.core.methods")
        conn = mth._get_conn()
        if conn is None:
            return
        getattr(mth, "__set_conn")(None)
        try:
            self.pool.release(conn)
        except Exception:
            pass   # a session that is not the pool's, or no longer alive


def dbExec(sql, ignoreError=False):
    """Run one statement on a session of the AutoML pool (the process's own connection
    while no AutoML pool is set up) and return its rows as a list of tuples (an empty list
    for a statement without rows).

    With ``ignoreError`` a failing statement returns None instead of raising."""
    mth = importlib.import_module("vek.core.methods")
    pool = getattr(__dbconn__, "pool", None)
    conn = pool.acquire() if pool is not None else None
    try:
        cur = conn.cursor() if conn is not None else mth.cursor()
        try:
            cur.execute(sql)
            return cur.fetchall() if cur.description is not None else []
        finally:
            cur.close()
    except Exception:
        if ignoreError:
            return None
        raise
    finally:
        if conn is not None:
            try:
                pool.release(conn)
            except Exception:
                pass   # a session the pool no longer knows
