"""Test double of the tuning task specification: a ``Bodrin`` whose parameter-value runs
count every argument of their chunks."""
from vek.automl.xengine.bodrin import Bodrin

from .pemmet import TamselTaskType


class Gatrel(Bodrin):
    def __init__(self, func_type, key, args, constants=None, def_params=None, pstate=None):
        super().__init__(func_type, key, args)
        if self.ttype == TamselTaskType.PVAL_RUN:
            self.nr_tasks = sum(len(a) for a in self.args)
        self.def_params = dict(def_params or {})
        self.globals = constants
