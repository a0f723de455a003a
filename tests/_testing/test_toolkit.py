"""The C++ toolkit gives extension modules Python's own semantics."""
import concurrent.futures
import copy
import functools
import json
import pickle
import subprocess
import sys
import threading
import time

import pytest

from vek._testing import tka, tkb


class Sub(tka.Point):
    def norm2(self):
        return -super().norm2()


def test_class_fields_live_in_instance_dict_with_mangled_private_names():
    p = tka.Point(3, 4)
    assert p.__dict__ == {"x": 3, "y": 4, "_Point__secret": (3, 4)}
    assert (p.norm2(), p.total, repr(p)) == (25, 7, "Point(3, 4)")
    p.total = 10
    assert (p.x, p.y) == (6, 4)
    assert tka.Point.origin() == tka.Point(0, 0)
    assert tka.Point.add(1, 2) == 3
    assert tka.Point.__module__ == "vek._testing.tka" and tka.Point.__qualname__ == "Point"
    assert tka.Point.__doc__ == "A point."


def test_eq_without_hash_makes_instances_unhashable():
    assert tka.Point.__hash__ is None
    with pytest.raises(TypeError):
        hash(tka.Point(1, 2))
    assert (tka.Point(1, 2) == "x") is False


@pytest.mark.parametrize("roundtrip", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy, copy.copy])
def test_pickle_and_copy_keep_fields_and_class(roundtrip):
    for obj in (tka.Point(1, 2), Sub(1, 2)):
        got = roundtrip(obj)
        assert type(got) is type(obj) and got.__dict__ == obj.__dict__ and got is not obj


def test_python_subclass_overrides_and_calls_super():
    s = Sub(1, 2)
    assert s.norm2() == -5 and isinstance(s, tka.Point) and Sub.origin() == Sub(0, 0)
    assert type(Sub.origin()) is Sub


def test_class_with_python_base():
    assert json.dumps({3, 1}, cls=tka.Encoder) == "[1, 3]"
    with pytest.raises(TypeError):
        json.dumps(object(), cls=tka.Encoder)


def test_import_cycle_between_two_modules():
    assert tka.Ref is tkb.Ref and tkb.ta is tka
    assert tka.who() == tkb.who() == "tka"
    # Imported first, the side that only binds an alias asks the other for a name that
    # it has not defined yet: the same failure as between two Python modules.
    run = subprocess.run([sys.executable, "-c", "import vek._testing.tkb"], capture_output=True, text=True)
    assert run.returncode != 0 and "partially initialized module 'vek._testing.tkb'" in run.stderr


def test_module_globals_are_read_at_each_use(monkeypatch):
    assert tka.counter() == 1
    monkeypatch.setattr(tka, "COUNTER", 42)
    assert tka.counter() == 42


def test_shared_mutable_default_is_one_object():
    assert tka.default_list() is tka.default_list() and tka.default_list() == []


def test_assertions_follow_optimize_flag():
    with pytest.raises(AssertionError, match="x must be positive"):
        tka.checked(-1)
    code = "import vek._testing.tka as a; print(a.checked(-1))"
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "-1"


def test_exceptions_with_and_without_cause():
    with pytest.raises(ValueError, match="^bad value$"):
        tka.fail("value")
    with pytest.raises(TypeError, match="^bad type$"):
        tka.fail("type")
    with pytest.raises(ValueError) as chained:
        tka.fail("chain")
    assert isinstance(chained.value.__cause__, KeyError)
    with pytest.raises(ValueError) as bare:
        tka.fail("none")
    assert bare.value.__cause__ is None and bare.value.__suppress_context__


def test_catching_exception_lets_keyboard_interrupt_through():
    def boom():
        raise RuntimeError("x")

    def stop():
        raise KeyboardInterrupt

    assert tka.guarded(boom) == "caught"
    with pytest.raises(KeyboardInterrupt):
        tka.guarded(stop)


def test_python_formatting_and_rounding():
    assert tka.fmt("x", 3.14159) == "x-003.1"
    assert tka.rnd(2.5) == 2 and tka.rnd(3.5) == 4  # banker's rounding, as Python's round


def test_module_function_pickles_by_reference_for_process_pools():
    job = functools.partial(tka.square, 7)
    assert pickle.loads(pickle.dumps(job))() == 49
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        assert list(pool.map(tka.square, [1, 2, 3])) == [1, 4, 9]


def test_waiting_releases_the_interpreter_lock():
    start = time.perf_counter()
    threads = [threading.Thread(target=tka.nap, args=(0.3,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.perf_counter() - start < 0.9


def test_module_functions_have_python_signatures_and_defaults():
    import inspect

    assert str(inspect.signature(tka.described)) == "(a, b=[], **kwargs)"
    assert str(inspect.signature(tka.starred)) == "(a, *args, c=3)"
    assert str(inspect.signature(tka.fmt)) == "(arg0, arg1)"
    # the shared default is the one object the module made, visible like any default
    assert tka.described.__defaults__[0] is tka.default_list.__defaults__[0] is tka.default_list()
    assert tka.starred.__kwdefaults__ == {"c": 3}
    assert tka.described(1, 2, z=3) == (1, 2, {"z": 3})
    assert tka.starred(1, 2, 3, c=5) == (1, (2, 3), 5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'a'"):
        tka.described()
    assert (tka.square.__module__, tka.square.__qualname__) == ("vek._testing.tka", "square")


def test_methods_have_python_signatures_and_check_their_arguments_first():
    import inspect

    P = tka.Point
    assert str(inspect.signature(P.__init__)) == "(self, x, y=0)"
    assert str(inspect.signature(P.norm2)) == "(self)"
    assert (P.norm2.__qualname__, P.norm2.__module__) == ("Point.norm2", "vek._testing.tka")
    assert str(inspect.signature(P.origin)) == "()"        # bound to the class
    assert str(inspect.signature(P.add)) == "(arg0, arg1)"
    p = P(3, y=4)
    assert (p.norm2(), P.origin(), P.add(1, 2)) == (25, P(0, 0), 3)
    cases = [
        (lambda: P(1, z=2), r"^Point\.__init__\(\) got an unexpected keyword argument 'z'$"),
        (lambda: p.norm2(1), r"^Point\.norm2\(\) takes 1 positional argument but 2 were given$"),
        (lambda: P.origin(1), r"^Point\.origin\(\) takes 1 positional argument but 2 were given$"),
        (lambda: P.add(1), r"^Point\.add\(\) missing 1 required positional argument: 'arg1'$"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=message):
            call()
    # a subclass in Python extends the methods as it would a Python class's
    class Q(P):
        def norm2(self, scale=1):
            return scale * super().norm2()
    assert Q(1, 1).norm2(scale=2) == 4


class _Ctx:
    def __init__(self, suppress):
        self.suppress, self.seen = suppress, []

    def __enter__(self):
        return "in"

    def __exit__(self, *exc):
        self.seen.append(exc)
        return self.suppress


@pytest.mark.parametrize("suppress", [False, True])
def test_with_gives_exit_the_exception_and_its_answer_may_suppress_it(suppress):
    ctx = _Ctx(suppress)
    assert tka.within(ctx, lambda v: v * 2) == "inin"
    assert ctx.seen == [(None, None, None)]

    def boom(v):
        raise KeyError(v)
    if suppress:
        assert tka.within(ctx, boom) is None
    else:
        with pytest.raises(KeyError, match="in"):
            tka.within(ctx, boom)
    kind, value, tb = ctx.seen[1]
    assert kind is KeyError and isinstance(value, KeyError) and tb is not None


def test_help_texts_are_the_ones_written_with_python_signatures():
    """help() shows what was written for a function, a method, a classmethod and a property
    (given with the definition or set apart), with Python signatures: never pybind11's
    generated line with C++ types (`self: object`, `detail::accessor<...>`)."""
    import inspect
    import pydoc

    P = tka.Point
    docs = [(P.norm2, "The squared distance from the origin."), (P.secret, "The coordinates as made."),
            (P.origin, "(0, 0)."), (P.total, "x + y."), (tka.square, "x * x."), (tka.fmt, "a-bbb.b"),
            (P.add, None), (P.__len__, None), (tka.counter, None)]
    assert [(f, f.__doc__) for f, _ in docs] == docs
    assert isinstance(inspect.getattr_static(P, "total"), property) and P(1, 2).total == 3
    assert str(inspect.signature(P.__len__)) == "(self)" and len(P(3, 4)) == 3
    text = "".join(pydoc.render_doc(x, renderer=pydoc.plaintext) for x in (P, tka.square, tka.fmt))
    for made in ("norm2(self)", "__len__(self)", "square(arg0)", "The squared distance from the origin."):
        assert made in text
    for generated in (": object", "-> object", "accessor", "pybind11"):
        assert generated not in text
    # a stale or impossible entry fails the module's load instead of passing unnoticed
    assert tka.DOC_REFUSED == (AttributeError, TypeError)
