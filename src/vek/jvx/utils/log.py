"""Logging of the model-explanation package (a stand-in of the outside logging module)."""
import logging

JVX_LOGGER = "vek.jvx"


def getLogger(name=None):
    """The logger named ``name``, or the package's logger when no name is given."""
    return logging.getLogger(JVX_LOGGER if name is None else name)
