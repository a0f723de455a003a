"""The package's shape: no source file over 1,500 lines, no pair of modules that import
each other outside the known proxy family of vek.core, and no editor's temporary file among
the committed ones."""
import importlib.util
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src" / "vek"

# the proxy classes of vek.core make each other's objects: their modules reach each other by
# design, both at load and when a function runs
CORE_FAMILY = "vek.core."
# reached only when a function runs: the engine core picks its implementation by name, and each
# implementation reads the core's shared state
KNOWN = {("vek.automl.xengine.core", "vek.automl.xengine.local"),
         ("vek.automl.xengine.core", "vek.automl.xengine.thread"),
         ("vek._testing.tka", "vek._testing.tkb")}


def _cycles():
    spec = importlib.util.spec_from_file_location("import_cycles", ROOT / "scripts" / "import_cycles.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_no_source_file_is_over_1500_lines():
    long = {str(p.relative_to(SRC)): n for p in SRC.rglob("*") if p.suffix in (".py", ".cpp", ".hpp")
            for n in [len(p.read_text(encoding="utf-8").splitlines())] if n > 1500}
    assert long == {}


@pytest.mark.parametrize("at_load", [True, False], ids=["at-load", "any-time"])
def test_no_two_modules_import_each_other(at_load):
    ic = _cycles()
    mods = ic.modules(str(SRC))
    pkgs = {n for n, ps in mods.items() if any(p.endswith("__init__.py") for p in ps)}
    graph = {n: {m for m in ic.imports(mods, n, ps, at_load) if m not in pkgs}
             for n, ps in mods.items() if n not in pkgs}
    pairs = {p for p in ic.mutual(graph) if not all(m.startswith(CORE_FAMILY) for m in p)}
    assert pairs - KNOWN == set()
    # the check sees imports at all: the proxy family is found
    assert ("vek.core.frame", "vek.core.vector") in ic.mutual(graph)


def test_no_editors_temporary_file_is_committed():
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git work tree")
    # an editor's copy while it saves (".name.<hash>.tmp"), its swap and backup files
    stray = [p for p in listed.stdout.split("\0")
             if re.search(r"(^|/)(\.[^/]+\.tmp|\.[^/]+\.sw[a-p]|[^/]+~)$", p)]
    assert stray == []
