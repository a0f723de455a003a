"""Support of the AutoML interface tests, importable by a fresh interpreter too.

The default components (tuning driver, model selection, feature selection) are bound by
the interface module at load.  While one of them is not part of the package yet, a
placeholder that refuses to run is bound in its place so that the module loads; the tests
that run a stage for real skip themselves then."""
import importlib
import os
import subprocess
import sys
import textwrap
import types


class _NotBuilt:
    """Stands for a component that this package does not hold yet."""
    placeholder = True

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("%s is not part of the package yet" % type(self).__name__)


class TamselException(Exception):
    placeholder = True


def _provide(module, name, value):
    try:
        mod = importlib.import_module(module)
    except ImportError:
        mod = types.ModuleType(module)
        sys.modules[module] = mod
        parent, _, child = module.rpartition(".")
        setattr(importlib.import_module(parent), child, mod)
    if not hasattr(mod, name):
        setattr(mod, name, value)


_provide("vek.automl.tune", "Tamsel", type("Tamsel", (_NotBuilt,), {}))
_provide("vek.automl.tune.tamsel", "TamselException", TamselException)
_provide("vek.automl.model_selection", "ModelSelection", type("ModelSelection", (_NotBuilt,), {}))
_provide("vek.automl.feature_selection", "FeatureSelection",
         type("FeatureSelection", (_NotBuilt,), {}))


def built(component):
    """True when the interface's default component is the package's own."""
    return not getattr(component, "placeholder", False)



def run_python(code, optimize=False, env_extra=None):
    """Runs `code` in a new interpreter (with -O when `optimize`) that sees this one's import
    path, after this module has bound the missing components."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in sys.path if p])
    env.update(env_extra or {})
    args = [sys.executable] + (["-O"] if optimize else []) + \
        ["-c", "import _iface_support\n" + textwrap.dedent(code)]
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)
