"""Lists the import circles among the modules of the vek package.

Every module of src/vek is read as text for the imports it makes while it loads: a Python
module's import statements outside functions, an extension module's module globals bound to
another module or to a name imported from one (`m.attr("x") = vk::mod("vek...")` and the
like). Lookups made when a function runs (the extension modules' way to reach each other)
are no imports of the module; `--all` counts them too. A circle is a set of modules each of
which reaches the others by imports; two modules that import each other are the shortest.
Parent packages that an import loads on the way are not counted, nor a package's own
`__init__`.

    python scripts/import_cycles.py [--all] [src/vek]

Prints one circle a line and exits 1 when there is any.
"""
import ast
import os
import re
import sys

_QUOTED = re.compile(r'"(vek(?:\.\w+)+)"(?:\s*,\s*"(\w+)")?')


def _name_of(pkg_root, path):
    rel = os.path.relpath(path, pkg_root)
    name = re.sub(r"\.(py|cpp)$", "", rel).replace(os.sep, ".")
    return name[: -len(".__init__")] if name.endswith(".__init__") else name


def _extension_units(src_root):
    """The translation units of every extension module: {path of a .cpp: module name}."""
    units = {}
    cmake = os.path.join(src_root, "modules.cmake")
    text = open(cmake).read() if os.path.exists(cmake) else ""
    sets = dict(re.findall(r"set\((\w+)((?:\s+[^\s)]+)+)\)", text))
    for dotted, sources in re.findall(r"vek_module(?:_if_present)?\(([\w.${}]+)((?:\s+[^\s)]+)+)\)", text):
        if "$" in dotted:
            continue
        for src in sources.split():
            m = re.fullmatch(r"\$\{(\w+)\}", src)
            for s in (sets.get(m.group(1), "").split() if m else [src]):
                units[os.path.normpath(os.path.join(os.path.dirname(src_root), s))] = dotted
    return units


def modules(root):
    """{module name: [paths of its sources]} for the package below `root` (src/vek)."""
    pkg_root = os.path.dirname(root)
    units = _extension_units(os.path.dirname(root))
    out = {}
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if x not in ("_cpp", "__pycache__")]
        for f in files:
            path = os.path.join(d, f)
            if f.endswith(".py"):
                out.setdefault(_name_of(pkg_root, path), []).append(path)
            elif f.endswith(".cpp"):
                name = units.get(os.path.normpath(path), _name_of(pkg_root, path))
                out.setdefault(name, []).append(path)
    return out


def _resolve(mods, name, sub=None):
    if sub and f"{name}.{sub}" in mods:
        return f"{name}.{sub}"
    while name and name not in mods:
        name = name.rpartition(".")[0]
    return name or None


_AT_LOAD = re.compile(r'^\s*(?:for \(.*\)\s*)?m\.attr\([^()]*\)\s*=\s*'
                      r'(?:vk::mod|vk::modattr|vk::import_from|py::module_::import)\(', re.M)


def _top_level(tree):
    """The nodes of a module outside its functions (classes and compound statements included)."""
    todo = list(tree.body)
    while todo:
        node = todo.pop()
        yield node
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            todo.extend(ast.iter_child_nodes(node))


def imports(mods, name, paths, at_load=True):
    found = set()
    for path in paths:
        text = open(path, encoding="utf-8").read()
        if path.endswith(".cpp"):
            lines = [ln for ln in text.splitlines() if _AT_LOAD.match(ln)] if at_load else [text]
            for line in lines:
                for dotted, sub in _QUOTED.findall(line):
                    found.add(_resolve(mods, dotted, sub))
            continue
        is_pkg = path.endswith("__init__.py")
        tree = ast.parse(text, path)
        for node in (_top_level(tree) if at_load else ast.walk(tree)):
            if isinstance(node, ast.Import):
                for a in node.names:
                    found.add(_resolve(mods, a.name))
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    parts = name.split(".")
                    keep = len(parts) - node.level + (1 if is_pkg else 0)
                    base = ".".join(parts[:keep] + ([base] if base else []))
                for a in node.names:
                    found.add(_resolve(mods, base, a.name))
    found.discard(None)
    found.discard(name)
    return {m for m in found if m.startswith("vek")}


def circles(graph):
    """The strongly connected sets of more than one module (Tarjan's algorithm)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(out)


def mutual(graph):
    return sorted({tuple(sorted((a, b))) for a in graph for b in graph[a] if a in graph.get(b, ())})


def main(argv):
    at_load = "--all" not in argv
    args = [a for a in argv[1:] if a != "--all"]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src", "vek")
    mods = modules(os.path.normpath(root))
    graph = {name: imports(mods, name, paths, at_load) for name, paths in mods.items()}
    pkgs = {n for n, ps in mods.items() if any(p.endswith("__init__.py") for p in ps)}
    # a package's __init__ that re-exports its modules is no circle of theirs
    plain = {a: {b for b in bs if b not in pkgs} for a, bs in graph.items() if a not in pkgs}
    pairs = mutual(plain)
    for a, b in pairs:
        print(f"mutual: {a} <-> {b}")
    for comp in circles(plain):
        if len(comp) > 2 or tuple(comp) not in pairs:
            print("circle: " + " -> ".join(comp))
    return 1 if pairs or circles(plain) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
