"""Start-up hook of the interpreters that engine tests start (worker processes made by
forkserver or spawn): installs the doubles of the tuning modules, then runs the
installation's own sitecustomize, which this file shadows."""
import importlib.machinery
import importlib.util
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))

if os.environ.get("VEK_XENGINE_DOUBLES"):
    import xe_doubles
    xe_doubles.install()

_rest = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]
_spec = importlib.machinery.PathFinder.find_spec("sitecustomize", _rest)
if _spec is not None and _spec.origin and os.path.dirname(os.path.abspath(_spec.origin)) != _HERE:
    _mod = importlib.util.module_from_spec(_spec)
    try:
        _spec.loader.exec_module(_mod)
    except Exception:
        pass
