"""The public API documents itself: every public function, class and method of the package
has a help text that names its arguments and a Python signature (no C++ types from the
extension modules), and help(vek) lists the package's public functions and classes with
their methods."""
import inspect
import pydoc
import re

import pytest

import vek
import vek.algo
import vek.automl
import vek.core
from vek.core.boolean import Boolean
from vek.embed.object import Object
from vek.embed.vanmor import Vanmor

# the column proxies a frame hands out, the stored results of embedded runs and the AutoML
# stages: public classes reached from the package's names rather than exported by it
REACHED = [vek.core.Float, vek.core.String, vek.core.DateTime, Boolean, vek.Bytes, Object, Vanmor,
           vek.automl.AlgorithmSelection, vek.automl.FeatureSelection, vek.automl.ModelSelection,
           vek.automl.ModelTuning, vek.automl.Pipeline, vek.algo.glm, vek.algo.svm]

# operators and protocols a user calls through Python's syntax: documented like methods
OPERATORS = {"__len__", "__getitem__", "__and__", "__or__", "__invert__", "__eq__", "__ne__",
             "__lt__", "__le__", "__gt__", "__ge__", "__add__", "__radd__", "__sub__", "__pow__"}
# what Python's own protocols mean (construction is documented by the class's text)
PROTOCOL = {"__init__", "__repr__", "__del__", "__getattr__", "__getstate__", "__setstate__"}

# pybind11's generated text: C++ types in a signature line
GENERATED = re.compile(r"\w+\(self: object|: object\b|-> object\b|detail::|accessor<|pybind11")


def exported():
    return [(n, getattr(vek, n)) for n in vek.__all__]


def public_classes():
    classes = [c for _, c in exported() if inspect.isclass(c)]
    return classes + [c for c in REACHED if c not in classes]


def own_members(cls):
    """(name, attribute as stored) of every public attribute of `cls` that the package
    defines, inherited ones included (those of object and other libraries left out)."""
    seen = {}
    for klass in reversed(cls.__mro__):
        if not klass.__module__.startswith("vek"):
            continue
        for name, value in vars(klass).items():
            if name.startswith("_") and name not in OPERATORS | PROTOCOL:
                continue
            if callable(value) or isinstance(value, (property, classmethod, staticmethod)):
                seen[name] = value
    return sorted(seen.items())


def function_of(value):
    if isinstance(value, (classmethod, staticmethod)):
        return value.__func__
    return value


def named_parameters(f):
    skip = {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}
    return [p.name for i, p in enumerate(inspect.signature(f).parameters.values())
            if p.kind not in skip and not (i == 0 and p.name in ("self", "cls"))]


def check_callable(label, f, doc, names=True):
    problems = []
    try:
        sig = inspect.signature(f)
    except (TypeError, ValueError) as e:
        return ["%s: no Python signature (%s)" % (label, e)]
    if any(p.annotation is not inspect.Parameter.empty for p in sig.parameters.values()):
        problems.append("%s: typed signature %s" % (label, sig))
    if not doc or not doc.strip():
        problems.append("%s: no help text" % label)
        return problems
    if GENERATED.search(doc):
        problems.append("%s: generated help text %r" % (label, doc[:80]))
    missing = [p for p in named_parameters(f) if names and not re.search(r"\b%s\b" % re.escape(p), doc)]
    if missing:
        problems.append("%s: help text does not name %s" % (label, missing))
    return problems


def api_problems():
    problems = []
    for name, f in exported():
        if not inspect.isclass(f):
            problems += check_callable("vek." + name, f, f.__doc__)
    for cls in public_classes():
        label = cls.__qualname__
        if not (cls.__doc__ or "").strip():
            problems.append("%s: no class help text" % label)
        for name, value in own_members(cls):
            where = "%s.%s" % (label, name)
            if isinstance(value, property):
                if not (value.__doc__ or "").strip() or GENERATED.search(value.__doc__):
                    problems.append("%s: property without help text" % where)
                continue
            f = function_of(value)
            if name in PROTOCOL:
                # construction: the class's text and the constructor's together name the
                # arguments; the other protocols need a Python signature only
                doc = (cls.__doc__ or "") + (f.__doc__ or "") if name == "__init__" else "-"
                problems += check_callable(where, f, doc, names=name == "__init__")
                continue
            problems += check_callable(where, f, f.__doc__)
    return problems


def test_every_public_name_is_exported_and_documented():
    public = {n for n in dir(vek) if not n.startswith("_") and not inspect.ismodule(getattr(vek, n))}
    assert sorted(public) == sorted(vek.__all__)
    assert api_problems() == []


def test_help_of_the_package_lists_the_public_api():
    text = pydoc.render_doc(vek, renderer=pydoc.plaintext)
    listed_functions = set(re.findall(r"^    (\w+)\(", text, re.M))
    listed_classes = set(re.findall(r"^    class (\w+)\(", text, re.M))
    functions = {n for n, f in exported() if not inspect.isclass(f)}
    classes = {n for n, f in exported() if inspect.isclass(f)}
    assert functions - listed_functions == set() and classes - listed_classes == set()
    # the methods of the exported classes, inherited ones included, with their signatures
    for cls in (vek.DataFrame, vek.dt, vek.km):
        for name, value in own_members(cls):
            if not name.startswith("_") and not isinstance(value, property):
                sig = str(inspect.signature(function_of(value)))
                assert "%s%s" % (name, sig) in text, (cls.__name__, name)
    assert not GENERATED.search(text), GENERATED.search(text).group(0)
    # the module's own text names every public function and class
    words = set(re.findall(r"`([\w.]+)`", vek.__doc__))
    assert set(vek.__all__) - words == set()


@pytest.mark.parametrize("f, sig", [
    (vek.connect, "(user=None, password=None, host=None, port=None, sid=None, service_name=None, "
                  "dsn=None, encoding='UTF-8', nencoding='UTF-8', automl=None, **kwargs)"),
    (vek.push, "(x, qzrnumber=True, dbtypes=None)"),
    (vek.DataFrame.head, "(self, n=5)"),
    (vek.DataFrame.__len__, "(self)"),
    (vek.core.Float.KFold, "(self, n_splits=3, seed=12345, use_hash=True, nvl=None)"),
    (vek.DataFrame.shape.fget, "(self)"),
])
def test_help_shows_python_signatures(f, sig):
    assert str(inspect.signature(f)) == sig
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert not GENERATED.search(text), text[:300]
