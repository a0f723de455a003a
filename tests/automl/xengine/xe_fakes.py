"""Small stand-ins for the objects the task queue waits on, so polling can be driven poll by
poll without real time passing."""
import multiprocessing
import time


class FakeJob:
    """A wait job: `get` raises multiprocessing's TimeoutError for the first `pending`
    calls, then returns `value` (or raises `exc`)."""

    def __init__(self, value=None, pending=0, exc=None):
        self.value, self.pending, self.exc, self.gets = value, pending, exc, 0

    def get(self, timeout=None):
        self.gets += 1
        if self.pending is True or self.gets <= (self.pending or 0):
            raise multiprocessing.TimeoutError()
        if self.exc is not None:
            raise self.exc
        return self.value


class Freed:
    """An asynchronous result object that remembers being freed."""

    def __init__(self, name):
        self.name, self.cancelled = name, 0

    def cancel(self):
        self.cancelled += 1


def add_element(q, spec, jobs, qid=None):
    """Puts a dispatched element for `spec` with the given wait jobs into the run queue,
    as a dispatch pass would."""
    if qid is None:
        q.qid += 1
        qid = q.qid
    objs = [Freed("%s.%d" % (qid, i)) for i in range(len(jobs))]
    elem = [qid, objs, spec, spec.nr_tasks, [(j, i) for i, j in enumerate(jobs)], 0 - time.time()]
    q.runqueue[spec.ttype].append(elem)
    q.ts_tot_tasks += spec.nr_tasks
    return elem


from vek.automl.xengine.bodrin import Bodrin  # noqa: E402


class ItemSpec(Bodrin):
    """A task record whose chunked arguments count item by item, as the tuning runs of
    one parameter count theirs."""

    def __init__(self, func_type, key, args):
        super().__init__(func_type, key, args)
        if self.args and isinstance(self.args[0], list):
            self.nr_tasks = sum(len(a) for a in self.args)
