"""Loggers of embedded execution: ``getLogger(name)`` gives the logger of that name."""
import logging


def getLogger(name):  # noqa: N802 - the name the runner calls
    """The logger named ``name`` (created on first use, as the logging module does)."""
    return logging.getLogger(name)
