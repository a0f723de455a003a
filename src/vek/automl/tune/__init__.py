"""AutoML hyper-parameter tuning.

``Tamsel`` (the tuning driver) is loaded on first use, so that importing the tuning
support does not load the driver and the search."""


def __getattr__(name):
    if name == "Tamsel":
        from .tamsel import Tamsel
        return Tamsel
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
