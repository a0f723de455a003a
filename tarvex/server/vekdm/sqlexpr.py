"""Scoring as SQL expressions: for the models whose scoring is an expression of the row's
values, the expression the driver writes into a statement in place of a call that sends
the rows to the server's Python.

An expression is kept as a small tree of JSON lists (no SQL text): the driver turns it into
SQL, with the model's column names as quoted identifiers and every value a literal.  The
forms:

  ["num", name]       the attribute's number: tarvex.dm_num(<row>.<name>), NULL where the
                      value is missing (NULL, NaN, the empty text)
  ["cat", name]       the attribute's category: tarvex.dm_cat(<row>.<name>), NULL if missing
  ["f", x]            a double (its shortest exact text, or "NaN", "Infinity", "-Infinity")
  ["s", text]         a text
  ["b", true|false]   a truth value
  ["null"]            NULL
  ["case", [[cond, value], ...], else]
  ["le" | "eq" | "add" | "sub" | "mul" | "div", a, b]
  ["isnull", a], ["not", a], ["neg", a], ["exp", a]

Every value equals what scoring the rows through the model object gives (the tree: bit for
bit, as it compares each value with the same double thresholds and reads its leaves'
probabilities; sums of products within the last bits of the order of summation).  A model
whose scoring is not such an expression (forests, networks, kernels, text attributes,
partitions, cost matrices) has none: `compile_model` gives None."""
import json

import numpy as np

# the version of the forms: stored with each expression, a store of an older version is
# compiled again
VERSION = 1


def _f(x):
    x = float(x)
    if x != x:
        return ["f", "NaN"]
    if x in (float("inf"), float("-inf")):
        return ["f", "Infinity" if x > 0 else "-Infinity"]
    return ["f", repr(x)]


TRUE, FALSE = ["b", True], ["b", False]


def _and(a, b):
    if a == FALSE or b == FALSE:
        return FALSE
    if a == TRUE:
        return b
    if b == TRUE:
        return a
    return ["case", [[a, b]], FALSE]


def _not(a):
    if a == TRUE:
        return FALSE
    if a == FALSE:
        return TRUE
    return ["not", a]


class _Columns:
    """The columns of a model's prepared matrix as expressions of the row (unscaled, for
    the tree; the tree's binning of numbers applied through its thresholds)."""

    def __init__(self, prep):
        self.prep = prep
        self.cols = prep.columns()
        self.attr = {a.name: a for a in prep.attrs}

    def value(self, j):
        """["num", a] for a number, ["cat", a] for the attribute of a one-hot column."""
        name, sub, val = self.cols[j]
        return ["num", name] if val is None else ["cat", name]

    def present(self, j):
        return _not(["isnull", self.value(j)])


def _tree_leq(cols, est, j, thr):
    """X[:, j] <= thr for a row whose attribute of column j is present."""
    name, sub, val = cols.cols[j]
    edges = (getattr(est, "bin_edges", None) or {}).get(j)

    def binned(x):
        if edges is None:
            return x
        return float(edges[min(int(np.searchsorted(edges, x)), len(edges) - 1)])

    if val is None:
        if edges is None:
            return ["le", ["num", name], _f(thr)]
        # a value moves up to the next edge (the last edge at most): it is at or below thr
        # where the edge it moves to is
        k = int(np.searchsorted(edges, thr, side="right")) - 1
        if k >= len(edges) - 1:
            return TRUE
        if k < 0:
            return FALSE
        return ["le", ["num", name], _f(edges[k])]
    # a one-hot column: 1.0 where the category is val, else 0.0
    one, zero = binned(1.0) <= thr, binned(0.0) <= thr
    if one and zero:
        return TRUE
    if not one and not zero:
        return FALSE
    eq = ["eq", ["cat", name], ["s", val]]
    return eq if one else _not(eq)


def _tree(model, est):
    """The tree's leaf per row as a nested CASE, each leaf given by leaf(node)."""
    t = est.est.tree_
    cols = _Columns(est.prep)

    def goes_left(p):
        f = int(t.feature[p])
        whens = [[cols.present(f), _tree_leq(cols, est, f, est.thresholds[p])]]
        sub = est.surrogates.get(p)
        if sub is not None:
            g, thr, same = sub
            c = _tree_leq(cols, est, int(g), thr)
            whens.append([cols.present(int(g)), c if same else _not(c)])
        return ["case", whens, TRUE if est.missing_left[p] else FALSE]

    def build(leaf):
        def node(p):
            lc, rc = int(t.children_left[p]), int(t.children_right[p])
            if lc < 0:
                return leaf(p)
            return ["case", [[goes_left(p), node(lc)]], node(rc)]
        return node(0)
    return build


def _classes(model, est, P_of, pick):
    """The kinds of a classification model whose class probabilities per row are given
    by a function of the rows' leaf: {kind: expression}."""
    classes = list(est.classes)
    out = {}
    out["PREDICTION"] = P_of(lambda P: ["s", classes[pick(P)]])
    out["PROBABILITY"] = P_of(lambda P: _f(P[pick(P)]))
    out["CLASS"] = {c: P_of(lambda P, i=i: _f(P[i])) for i, c in enumerate(classes)}
    return out


def _compile_tree(model, est):
    if not hasattr(est, "leaf_proba") or not hasattr(est, "thresholds"):
        return None
    build = _tree(model, est)
    cost = est.cost

    def pick(P):
        P = np.asarray(P, dtype=float).reshape(1, -1)
        return int((np.argmin(P @ cost, axis=1) if cost is not None else
                    np.argmax(P, axis=1))[0])

    def P_of(value):
        return build(lambda p: value(est.leaf_proba[p]))
    return _classes(model, est, P_of, pick)


def compile_model(model):
    """{kind: expression} of a model whose scoring is an expression, else None.  Kinds:
    PREDICTION (the class, cluster or feature: a text; a regression's number), PROBABILITY
    (of the predicted one), CLASS ({class: its probability}), and for clustering
    DISTANCE."""
    if model.partition_columns or None not in model.parts or len(model.parts) != 1:
        return None
    if any(k not in ("num", "cat") for k in model.kinds.values()):
        return None
    est = model.parts[None]
    name = type(est).__name__
    if model.function == "CLASSIFICATION" and name == "DecisionTree":
        return _compile_tree(model, est)
    return None


def dumps(model):
    """The stored text of a model's expressions (None: it has none)."""
    try:
        ir = compile_model(model)
    except Exception:       # a model that does not compile scores through its object
        ir = None
    if ir is None:
        return None
    return json.dumps({"version": VERSION, "function": model.function,
                       "attributes": list(model.attributes), "kinds": ir},
                      separators=(",", ":"))
