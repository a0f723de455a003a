"""vek.script.script: the text of a function for the server (``_deparseFun``) and the rule
that turns a script text back into its callable (``_script_callable``), which the server's
engine applies too."""
import textwrap

import pytest

import vek.script
from vek.script.script import _deparseFun, _script_callable


def test_package_keeps_the_listing():
    assert vek.script.dir is vek.script.script.dir


def test_text_is_unchanged():
    text = "def f(x):\n    return 'it''s' + \"q\"\n"
    assert _deparseFun(text) == text


def test_nested_function_is_dedented_source():
    def scaled(df, k=2):
        # a comment stays
        return df * k

    text = _deparseFun(scaled)
    assert text.startswith("def scaled(df, k=2):\n")
    assert "    # a comment stays\n" in text
    assert _script_callable(text)(3) == 6


def pick(*fns):
    return fns


# several lambdas on one line, inside a call: each gets its own expression
TWO = pick(lambda x: x + 1, lambda x, y=2: (x, y))
NESTED = pick(lambda d: {"k": [d, (1, 2)]}, 5)[0]
SPANNING = pick(
    lambda a:
        a * 3,
)[0]


@pytest.mark.parametrize("fn, text, arg, value", [
    (TWO[0], "lambda x: x + 1", 1, 2),
    (TWO[1], "lambda x, y=2: (x, y)", 1, (1, 2)),
    (NESTED, 'lambda d: {"k": [d, (1, 2)]}', 0, {"k": [0, (1, 2)]}),
])
def test_lambda_is_its_expression_alone(fn, text, arg, value):
    assert _deparseFun(fn) == text
    assert _script_callable(_deparseFun(fn))(arg) == value


def test_lambda_over_lines_round_trips():
    assert _script_callable(_deparseFun(SPANNING))(2) == 6


def test_function_without_source_is_named():
    ns = {}
    exec("def made_here(x):\n    return x\n", ns)
    with pytest.raises(ValueError, match="made_here"):
        _deparseFun(ns["made_here"])
    with pytest.raises(ValueError, match="len"):
        _deparseFun(len)


@pytest.mark.parametrize("text, arg, value", [
    ("lambda x: x * 10", 2, 20),
    ("  lambda x: x * 10\n", 2, 20),
    # the last function the text defines, after its helpers
    ("import math\ndef helper(x):\n    return x + 1\ndef main(x):\n    return helper(x) * 2\n",
     1, 4),
    ("f = lambda x: -x\n", 3, -3),
    (textwrap.dedent("""
        class Box:
            def __init__(self, v):
                self.v = v
        def unbox(x):
            return Box(x).v
        """), 7, 7),
])
def test_script_callable(text, arg, value):
    assert _script_callable(text)(arg) == value


@pytest.mark.parametrize("text, error", [
    ("x = 1\n", ValueError),
    ("42", TypeError),
    ("def broken(:\n", SyntaxError),
])
def test_script_callable_refuses(text, error):
    with pytest.raises(error):
        _script_callable(text, "S1")
