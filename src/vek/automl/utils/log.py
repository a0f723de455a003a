"""Logging of the AutoML side (a stand-in of the outside logging module).

``getLogger(name)`` returns the logger of a module, ``getLogger()`` the AutoML logger.
Two extra levels: ``LOGL_VERB`` (verbose traces, below DEBUG) and ``LOGL_UI`` (user-facing
progress, between INFO and WARNING)."""
import logging

LOGL_VERB = 5
LOGL_UI = 25
AUTOML_LOGGER = "vek.automl"

logging.addLevelName(LOGL_VERB, "VERB")
logging.addLevelName(LOGL_UI, "UI")


def getLogger(name=None):
    """The logger named ``name``, or the AutoML logger when no name is given."""
    return logging.getLogger(AUTOML_LOGGER if name is None else name)
