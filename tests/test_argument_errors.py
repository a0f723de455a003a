"""A wrong argument to a method of any class written in C++ is Python's own TypeError, raised
before the method runs: no statement reaches the server and the message holds no data
(neither repr() of the object, which for a proxy or a model runs its query, nor of the
arguments)."""
import enum
import importlib
import inspect
import pkgutil
import re

import numpy as np
import pandas as pd
import pytest

import vek


def _extension_modules():
    found = []
    for info in pkgutil.walk_packages(vek.__path__, "vek."):
        if info.name.rsplit(".", 1)[-1].startswith("lib"):
            continue   # a plain shared library shipped beside the modules (the XML writer)
        mod = importlib.import_module(info.name)
        if (getattr(mod, "__file__", "") or "").endswith((".so", ".pyd")):
            found.append(mod)
    return found


def _cpp_classes():
    classes = []
    for mod in _extension_modules():
        for value in vars(mod).values():
            if (isinstance(value, type) and value.__module__ == mod.__name__
                    and not issubclass(value, enum.Enum)):   # members only, no methods
                classes.append(value)
    return classes


def _methods(cls):
    """(name, kind, function) of every method in the class's own namespace."""
    for name, value in vars(cls).items():
        if isinstance(value, (classmethod, staticmethod)):
            yield name, type(value).__name__, value.__func__
        elif callable(value) and not isinstance(value, type):
            yield name, "method", value


CLASSES = _cpp_classes()


def test_the_package_has_classes_written_in_cpp():
    names = {c.__name__ for c in CLASSES}
    assert {"_Vector", "_Series", "_Number", "Boolean", "Bytes", "_Sarnow", "km", "dt"} <= names


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: "%s.%s" % (c.__module__, c.__name__))
def test_every_method_checks_its_arguments_like_python(cls):
    """Each method has a Python signature; a wrong keyword and one positional argument too
    many fail in Python's words, without running the method or repr() of the object."""
    reprs = []

    def no_repr(self):
        reprs.append(1)
        raise AssertionError("repr() called")

    probe_cls = type("Probe", (cls,), {"__repr__": no_repr, "__del__": lambda self: None})
    # an exception or tuple class is made by its own base (object.__new__ refuses it)
    make = next((b.__new__ for b in probe_cls.__mro__ if b in (BaseException, tuple)), object.__new__)
    probe = make(probe_cls)
    checked = 0
    for name, kind, fn in _methods(cls):
        sig = inspect.signature(fn)  # every method is introspectable
        params = list(sig.parameters.values())
        # the class's own function, bound as Python binds it
        target = {"method": lambda: fn.__get__(probe, probe_cls),
                  "classmethod": lambda: fn.__get__(cls, type(cls)),
                  "staticmethod": lambda: fn}[kind]()
        if not any(p.kind is p.VAR_KEYWORD for p in params):
            with pytest.raises(TypeError) as err:
                target(no_such_argument_=1)
            assert re.fullmatch(r"(\w+\.)?%s\(\) got an unexpected keyword argument "
                                r"'no_such_argument_'" % re.escape(name), str(err.value))
            checked += 1
        if not any(p.kind is p.VAR_POSITIONAL for p in params):
            npos = sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)
            bound = kind != "staticmethod"
            extra = [None] * (npos + 1 - bound)
            with pytest.raises(TypeError, match=r"%s\(\) takes .* positional argument"
                               % re.escape(name)):
                target(*extra)
            checked += 1
    assert not reprs


def test_a_wrong_keyword_on_a_proxy_sends_nothing(tarvex_user, sent):
    from vek.core import methods as mt
    u = tarvex_user
    mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
               service_name=u["service_name"])
    try:
        frame = mt.push(pd.DataFrame({"A": np.arange(50.0), "B": ["x"] * 50}))
        column = frame["A"]
        del sent[:]
        cases = [
            (lambda: column.dropna(how="all"), r"dropna\(\) got an unexpected keyword argument 'how'"),
            (lambda: frame.head(1, 2, 3), r"head\(\) takes from 1 to 2 positional arguments but 4 were given"),
            (lambda: column.sort_values(True, "last", 1, 2), r"sort_values\(\) takes"),
            (lambda: frame.materialize(tabel="X"), r"materialize\(\) got an unexpected keyword"),
        ]
        for call, message in cases:
            with pytest.raises(TypeError, match=message) as err:
                call()
            assert len(str(err.value)) < 120
        assert sent == []
    finally:
        mt.disconnect()


def test_a_wrong_keyword_on_a_fitted_model_sends_nothing(tarvex_user, sent):
    from vek.algo.km import km
    from vek.core import methods as mt
    u = tarvex_user
    mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
               service_name=u["service_name"])
    try:
        data = mt.push(pd.DataFrame({"ID": range(12), "X": [0.0, 0.1, 0.2, 5.0, 5.1, 5.2] * 2}))
        model = km(2).fit(data, case_id="ID")
        del sent[:]
        with pytest.raises(TypeError, match=r"transform\(\) got an unexpected keyword "
                                            r"argument 'topn'") as err:
            model.transform(data, topn=1)
        assert "Invoked with" not in str(err.value) and sent == []
        mt.disconnect()
        with pytest.raises(TypeError, match=r"score\(\) got an unexpected keyword") as err:
            model.score(data, wrong=1)
        assert "repr" not in str(err.value)
    finally:
        mt.disconnect()
