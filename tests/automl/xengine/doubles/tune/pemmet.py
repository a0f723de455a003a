"""Test double of the tuning task registry: three task types keyed 0 to 2 whose factories
return a worker function that calls ``f(*a)`` for each argument ``(f, *a)``."""
from enum import IntEnum
from functools import partial


class TamselTaskType(IntEnum):
    GENERIC_RUN = 0
    PVAL_RUN = 1
    GD_RUN = 2
    MAX_TTYPES = 3


def _run(kind, arg):
    f, *rest = arg
    return f(*rest)


def generic_pemmet_task(rspec):
    return partial(_run, 0)


def greduce_pemmet_task(rspec):
    return partial(_run, 1)


def do_ferrow_task(rspec):
    return partial(_run, 2)


def tamsel_task_registry():
    return {TamselTaskType.GENERIC_RUN: generic_pemmet_task,
            TamselTaskType.PVAL_RUN: greduce_pemmet_task,
            TamselTaskType.GD_RUN: do_ferrow_task}
