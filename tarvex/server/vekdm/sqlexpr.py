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
  ["isnull", a], ["not", a], ["neg", a], ["exp", a], ["greatest", a, b, ...]

Every value equals what scoring the rows through the model object gives (the tree: bit for
bit, as it compares each value with the same double thresholds and reads its leaves'
probabilities; sums of products within the last bits of the order of summation).  A model
whose scoring is not such an expression (forests, networks, kernels, naive Bayes,
clustering and feature extraction as yet, text attributes, partitions) has none: `compile_model` gives None."""
import json

import numpy as np

# the version of the forms: stored with each expression, a store of an older version is
# compiled again
VERSION = 1
# linear models as expressions: off until a binary class that differs from the object's in
# one row (a decision value near 0) is understood
LINEAR = False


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
    if not hasattr(est, "leaf_proba") or not hasattr(est, "thresholds") or \
            getattr(est, "weighted", True) or getattr(est, "bin_edges", None):
        # (class-weighted and binned trees: per-class probabilities were seen to differ
        # from the object's in a row; they score through the object until understood)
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


# -- linear models ---------------------------------------------------------------------------------

def _sum(terms):
    out = terms[0]
    for t in terms[1:]:
        out = ["add", out, t]
    return out


def _linear_terms(prep, coef):
    """The terms of sum_j coef[j] * X[:, j] over the prepared (standardised) matrix: a
    number's value (missing: its mean, 0 once standardised), a category's coefficient (a
    missing category: the mode's, an unknown one: none)."""
    terms, j = [], 0
    for a in prep.attrs:
        if a.kind == "num":
            v = ["num", a.name]
            x = ["div", ["sub", v, _f(a.mean)], _f(a.std)] if a.std > 0 else \
                ["sub", v, _f(a.mean)]
            terms.append(["mul", ["case", [[["isnull", v], _f(0.0)]], x], _f(coef[j])])
            j += 1
        elif a.kind == "cat":
            cat = ["cat", a.name]
            if a.mode is not None:
                cat = ["case", [[["isnull", cat], ["s", a.mode]]], cat]
            whens = [[["eq", cat, ["s", c]], _f(coef[j + i])] for i, c in enumerate(a.cats)]
            j += len(a.cats)
            if whens:
                terms.append(["case", whens, _f(0.0)])
        else:
            raise ValueError("a text attribute")
    return terms


def _decision(prep, coef, intercept):
    terms = _linear_terms(prep, coef)
    return ["add", _sum(terms), _f(intercept)] if terms else _f(intercept)


def _exp(x):
    # (exp of a number below -745 is 0 for numpy; the server refuses to underflow)
    return ["case", [[["le", x, _f(-745.0)], _f(0.0)]], ["exp", x]]


def _compile_linear(model, est):
    if getattr(est, "map", None) is not None or est.scale != "zscore":
        return None
    e = est.est
    coef = np.atleast_2d(np.asarray(e.coef_, dtype=float))
    icpt = np.atleast_1d(np.asarray(e.intercept_, dtype=float))
    if est.classes is None:
        z = _decision(est.prep, coef[0], icpt[0])
        return {"PREDICTION": ["add", ["mul", z, _f(est.y_scale)], _f(est.y_center)]}
    if type(e).__name__ not in ("LogisticRegression", "LinearSVC") and \
            not (type(e).__name__ == "SGDClassifier" and e.loss == "hinge"):
        return None
    present = [int(c) for c in e.classes_]
    k = len(est.classes)
    d = [_decision(est.prep, coef[i], icpt[i]) for i in range(coef.shape[0])]
    if len(d) == 1:
        # p = 1 / (1 + exp(-d)): (exp beyond 709 is infinity, p then 0)
        nd = ["neg", d[0]]
        p1 = ["case", [[["le", _f(709.0), nd], _f(0.0)]],
              ["div", _f(1.0), ["add", _f(1.0), ["exp", nd]]]]
        q = [["sub", _f(1.0), p1], p1]
    else:
        m = ["greatest"] + d
        ex = [_exp(["sub", di, m]) for di in d]
        tot = _sum(ex)
        q = [["div", ei, tot] for ei in ex]
    P = [_f(0.0)] * k
    for i, c in enumerate(present):
        P[c] = q[i]
    classes = list(est.classes)
    out = {"CLASS": {c: P[i] for i, c in enumerate(classes)}}
    if est.cost is not None:
        return None
    # the first most probable class
    whens = []
    for i in range(k - 1):
        conds = [["le", P[j], P[i]] for j in range(i + 1, k)] + \
            [["not", ["le", P[i], P[j]]] for j in range(i)]
        c = conds[0]
        for more in conds[1:]:
            c = _and(c, more)
        whens.append([c, i])
    out["PREDICTION"] = ["case", [[c, ["s", classes[i]]] for c, i in whens],
                         ["s", classes[k - 1]]]
    out["PROBABILITY"] = ["greatest"] + P
    return out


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
    if LINEAR and model.function in ("CLASSIFICATION", "REGRESSION") and \
            name in ("GeneralizedLinear", "SupportVectorMachine"):
        return _compile_linear(model, est)
    return None


def dumps(model):
    """The stored text of a model's expressions ("kinds" null: it has none)."""
    try:
        ir = compile_model(model)
    except Exception:       # a model that does not compile scores through its object
        ir = None
    return json.dumps({"version": VERSION, "function": model.function,
                       "attributes": list(model.attributes), "kinds": ir},
                      separators=(",", ":"))
