"""Doubles of the tuning modules that the engines import (``vek.automl.tune.gatrel``,
``vek.automl.tune.pemmet``), served only while the real ones are not installed: the finder
sits at the end of the import path."""
import importlib.abc
import importlib.util
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))


class _TuneDoubles(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        if fullname != "vek.automl.tune":
            return None
        d = os.path.join(_HERE, "tune")
        return importlib.util.spec_from_file_location(
            fullname, os.path.join(d, "__init__.py"), submodule_search_locations=[d])


def install():
    if not any(type(f).__name__ == "_TuneDoubles" for f in sys.meta_path):
        sys.meta_path.append(_TuneDoubles())
