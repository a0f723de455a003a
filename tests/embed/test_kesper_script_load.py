"""Stored scripts as callables: loaded by name (and owner), readable only with a grant,
pickled as their name, owner and text and rebuilt from the text."""
import pickle

import pytest

from _cloud import cloud, mt  # noqa: F401  (cloud is a fixture)
from vek.script import script


@pytest.fixture
def scripts(cloud):
    return cloud


def store(name, text):
    cur = mt.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate(:1, :2); end;", (name, text))
    cur.close()


def test_load_by_name_and_owner_pickles_by_text(scripts):
    store("S1", "def f(a, b=2):\n    return a * b")
    f = script.load("S1")
    g = script.load(name="S1", owner=scripts["user"])
    assert f(3) == 6 and g(3, b=5) == 15
    again = pickle.loads(pickle.dumps(g))
    assert (again.name, again.owner, again.text) == ("S1", scripts["user"], g.text)
    assert again(4) == 8


@pytest.mark.parametrize("name, owner", [("NOPE", None), ("S1", "SOMEONE_ELSE")])
def test_missing_or_unreadable_script(scripts, name, owner):
    store("S1", "lambda: 1")
    with pytest.raises(ValueError, match="does not exist"):
        script.load(name, owner)


def test_bad_arguments():
    with pytest.raises(TypeError):
        script.load("")
    with pytest.raises(TypeError):
        script.load("S1", owner=3)
