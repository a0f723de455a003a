"""Pools of the client runner of embedded execution: a thread pool that starts the heaviest
tasks first, and the set-up of its worker threads and of worker processes."""
import concurrent.futures
import importlib


def _zul():
    return importlib.import_module("vek.core.zul")


def init_thread():
    """Runs in every worker thread as it starts: the thread takes a pooled session of its
    own (when the connection module has a session pool and the run asked for it)."""
    _zul()._init_worker()


def init_process():
    """Runs in every worker process as it starts: the process opens a session of its own;
    it never uses its parent's."""
    ut = importlib.import_module("vek.core.util")
    mth = importlib.import_module("vek.core.methods")
    # what the parent knew of its session is not this process's
    ut.__session__ = None
    ut._set_worker_key(False)
    dbconn = _zul().__dbconn__
    conn = dbconn._open_own() if dbconn is not None else None
    getattr(mth, "__set_conn")(conn)


class ModifiedThreadPoolExecutor(concurrent.futures.ThreadPoolExecutor):
    """A thread pool whose ``map`` takes a weight per task: the heaviest tasks are started
    first, and the results come in the order of the tasks."""

    def __init__(self, max_workers=None, initializer=None, initargs=()):
        super().__init__(max_workers=max_workers, initializer=initializer, initargs=initargs)

    def map(self, fn, args, weights=None):  # noqa: A003 - the executor's own name
        """Submit ``fn(a)`` for every ``a`` of ``args`` at once, in decreasing order of
        ``weights`` (equal weights, or none, in the order of ``args``), and return an
        iterator of the results in the order of ``args``; the error of a call is raised
        when its result is taken."""
        args = list(args)
        order = list(range(len(args)))
        if weights is not None:
            weights = list(weights)
            if len(weights) != len(args):
                raise ValueError("%d weights given for %d tasks" % (len(weights), len(args)))
            order.sort(key=lambda i: weights[i], reverse=True)
        futures = [None] * len(args)
        for i in order:
            futures[i] = self.submit(fn, args[i])

        def results():
            for f in futures:
                yield f.result()
        return results()
