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
  ["isnull", a], ["not", a], ["neg", a], ["exp", a], ["sqrt", a], ["greatest", a, b, ...]
  ["i", n]            an integer
  ["binpos", x, [e0, e1, ...]]   1 + the number of the ascending e below x (NULL: x is)
  ["pick", n, [v1, v2, ...]]     vn (n from 1)
  ["least", a, b, ...] the smallest
  ["coalesce", a, b]  a, b where a is NULL
  ["let", n, [v0, v1, ...], body]   body, in which ["var", n, i] is vi: each vi computed
                      once per row; a let within a body (not within a let's values) is
                      computed only for the rows whose value reaches it
  ["point", [x0, x1, ...]]       the point of the coordinates xi (at most 100)
  ["coord", n, [x1, x2, ...]]    xn (n from 1) of the point of the doubles xi (at most 100)
  ["dist", p, [c0, c1, ...]]     the Euclidean distance of the point p from the point of the
                      doubles ci: the squares of the coordinates' differences summed in
                      order (from 0.0), its square root; a NaN coordinate counts as 0

Every value equals what scoring the rows through the model object gives, bit for bit: the
tree compares each value with the same double thresholds and reads its leaves'
probabilities; the other models' objects compute their sums in the fixed order that the
expressions repeat, operation by operation (see links.py).  A model whose scoring is not
such an expression (forests, networks, kernels, expectation maximization, non-negative
NMF scoring, text attributes, partitions) has none:
`compile_model` gives None."""
import json

import numpy as np

from .links import EXP_FLOOR, LOGIT_HIGH

# the version of the forms: stored with each expression, a store of an older version is
# compiled again
VERSION = 12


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

    def pick(P):
        # the class the model's object decides for a row of the leaf
        return int(est.decide(np.asarray(P, dtype=float).reshape(1, -1))[0])

    def P_of(value):
        return build(lambda p: value(est.leaf_proba[p]))
    return _classes(model, est, P_of, pick)


# -- linear models ---------------------------------------------------------------------------------

def _sum(terms):
    out = terms[0]
    for t in terms[1:]:
        out = ["add", out, t]
    return out


def _linear_value(a):
    """The value of the attribute a as the linear terms read it: a number standardised
    (missing: its mean, 0 once standardised), a category (missing: the mode)."""
    if a.kind == "num":
        v = ["num", a.name]
        x = ["div", ["sub", v, _f(a.mean)], _f(a.std)] if a.std > 0 else \
            ["sub", v, _f(a.mean)]
        return ["coalesce", x, _f(0.0)]
    if a.kind == "cat":
        cat = ["cat", a.name]
        if a.mode is not None:
            cat = ["case", [[["isnull", cat], ["s", a.mode]]], cat]
        return cat
    raise ValueError("a text attribute")


def _linear_terms(prep, coef, values=None):
    """The terms of sum_j coef[j] * X[:, j] over the prepared (standardised) matrix: a
    number's value, a category's coefficient (an unknown category: none); ``values``: the
    attributes' values (_linear_value, or variables that hold them), by default written
    into the terms."""
    if values is None:
        values = [_linear_value(a) for a in prep.attrs]
    terms, j = [], 0
    for a, x in zip(prep.attrs, values):
        if a.kind == "num":
            terms.append(["mul", x, _f(coef[j])])
            j += 1
        else:
            whens = [[["eq", x, ["s", c]], _f(coef[j + i])] for i, c in enumerate(a.cats)]
            j += len(a.cats)
            if whens:
                terms.append(["case", whens, _f(0.0)])
    return terms


def _decision(prep, coef, intercept, values=None):
    terms = _linear_terms(prep, coef, values)
    return ["add", _sum(terms), _f(intercept)] if terms else _f(intercept)


def _exp(x):
    # (the server's SQL refuses an exp that underflows: below the floor it is 0, as the
    # model's link takes it)
    return ["case", [[["le", _f(EXP_FLOOR), x], ["exp", x]]], _f(0.0)]


def _compile_linear(model, est):
    if not est._ordered() or any(a.kind not in ("num", "cat") for a in est.prep.attrs):
        return None
    e = est.est
    coef = np.atleast_2d(np.asarray(e.coef_, dtype=float))
    icpt = np.broadcast_to(np.atleast_1d(np.asarray(e.intercept_, dtype=float)),
                           (coef.shape[0],))
    if est.classes is None:
        z = _decision(est.prep, coef[0], icpt[0])
        return {"PREDICTION": ["add", ["mul", z, _f(est.y_scale)], _f(est.y_center)]}
    if coef.shape[0] == 1 or not est.prep.attrs:
        d = [_decision(est.prep, coef[i], icpt[i]) for i in range(coef.shape[0])]
        return _class_kinds(est, d, _link)
    # the classes' decision values read the same attribute values: each computed once per
    # row, in a let level of its own (the values that the terms would hold)
    values = [_linear_value(a) for a in est.prep.attrs]
    xv = _var(1, len(values))
    d = [_decision(est.prep, coef[i], icpt[i], xv) for i in range(coef.shape[0])]
    return _class_kinds(est, d, _link, [values])


def _var(level, n):
    return [["var", level, i] for i in range(n)]


def _link(d, level):
    """The class probabilities of the decision values d (see links.link), in stages: (the
    values of the let levels after ``level``, each given by the one before; the
    probabilities as expressions of the last)."""
    if len(d) == 1:
        # p = 1 / (1 + exp(-d)), 0 and 1 beyond the link's bounds
        nd = ["neg", d[0]]
        p1 = ["case", [[["le", _f(LOGIT_HIGH), nd], _f(0.0)],
                       [["le", nd, _f(-LOGIT_HIGH)], _f(1.0)]],
              ["div", _f(1.0), ["add", _f(1.0), ["exp", nd]]]]
        return [], [["sub", _f(1.0), p1], p1]
    return _softmax(d, level)


def _softmax(d, level):
    """exp(d - max) / sum (see links.softmax), in stages as _link."""
    m = ["greatest"] + d
    ex = [_exp(["sub", di, m]) for di in d]
    ev = _var(level + 1, len(d))
    tot = _sum(ev)
    return [ex], [["div", e, tot] for e in ev]


def _nest(levels, body):
    """body under the let levels (level 1 the first)."""
    for n in range(len(levels), 0, -1):
        body = ["let", n, levels[n - 1] or [_f(0.0)], body]
    return body


def _first_max(P, classes):
    """The class of the first largest of P (expressions of values computed once)."""
    return _first_max_of(P, [["s", c] for c in classes])


def _first_max_of(P, values):
    """The value of the first largest of P (expressions of values computed once)."""
    k = len(P)
    whens = []
    for i in range(k - 1):
        conds = [["le", P[j], P[i]] for j in range(i + 1, k)] + \
            [["not", ["le", P[i], P[j]]] for j in range(i)]
        c = conds[0]
        for more in conds[1:]:
            c = _and(c, more)
        whens.append([c, values[i]])
    return ["case", whens, values[k - 1]] if whens else values[0]


def _class_kinds(est, D, probs, before=()):
    """The kinds of a classification model whose class probabilities are probs(D's
    variables) of the values D of the row (one per class the estimator knows,
    est.est.classes_), each stage computed once per row; ``before``: let levels that D
    reads."""
    classes = list(est.classes)
    present = [int(c) for c in est.est.classes_]
    level = len(before) + 1
    stages, q = probs(_var(level, len(D)), level)
    levels = list(before) + [D] + stages
    P = [_f(0.0)] * len(classes)
    for i, c in enumerate(present):
        P[c] = q[i]
    if est.cost is not None:
        return _cost_kinds(est.cost, classes, levels, P)
    prediction = _nest(levels, _first_max(P, classes))
    if probs is _softmax or probs is _link and len(D) > 1:
        prediction = _softmax_decision(est, list(before) + [D], classes, present)
    return {
        "CLASS": {c: _nest(levels, P[i]) for i, c in enumerate(classes)},
        "PREDICTION": prediction,
        "PROBABILITY": _nest(levels, ["greatest"] + P),
    }


# the largest double
_DOUBLE_MAX = 1.7976931348623157e308
# a class whose value is below the largest by more than this has a smaller softmax
# probability than the largest's, whatever the rounding of exp and of the quotients
_CLEAR = 1e-9


def _lt(a, b):
    return ["not", ["le", b, a]]


def _or(a, b):
    return ["case", [[a, TRUE]], b]


def _softmax_decision(est, levels, classes, present):
    """The class of the first largest softmax probability of the values of the last of the
    let levels ``levels`` (one per class the estimator knows): where the largest value G
    is finite and each other value is either G or below G by more than _CLEAR, that
    class is the first at G (its probability 1 / sum, every other one's e / sum with
    e = exp(value - G) < 1 - _CLEAR / 2, or the same 1 / sum); any other row decides
    through the probabilities themselves, computed in a let level of its own only for
    that row."""
    lv = len(levels)
    dv = _var(lv, len(levels[-1]))
    k = len(dv)
    g = ["greatest"] + dv
    finite = _and(["le", g, _f(_DOUBLE_MAX)], ["le", _f(-_DOUBLE_MAX), g])
    gm = ["case", [[finite, ["sub", g, _f(_CLEAR)]]], ["null"]]
    G, Gm = ["var", lv + 1, 0], ["var", lv + 1, 1]
    order = sorted(range(k), key=lambda i: present[i])
    whens = []
    for n, i in enumerate(order):
        conds = [_not(["isnull", Gm])] if n == 0 else []
        conds.append(["eq", dv[i], G])
        conds += [_lt(dv[j], Gm) for j in order[:n]]
        conds += [_or(_lt(dv[j], Gm), ["eq", dv[j], G]) for j in order[n + 1:]]
        c = conds[0]
        for more in conds[1:]:
            c = _and(c, more)
        whens.append([c, ["s", classes[present[i]]]])
    # the probabilities as the other kinds have them (the exps a let level after G's)
    stages, q = _softmax(dv, lv + 1)
    P = [_f(0.0)] * len(classes)
    for i, c in enumerate(present):
        P[c] = q[i]
    (ex,) = stages
    exact = ["let", lv + 2, ex, _first_max(P, classes)]
    return _nest(list(levels) + [[g, gm]], ["case", whens, exact])


def _cost_kinds(cost, classes, levels, P):
    """The kinds of a classification model with a cost matrix, its class probabilities P
    (expressions of the let levels ``levels``): the class of the least expected cost (the
    probabilities times the costs of predicting it, summed over the actual classes in
    order; see links.expected_costs) and its probability."""
    k = len(classes)
    # (the probabilities written into each sum: one let level less costs more than the
    # few operations they repeat)
    ec = [_sum([["mul", P[j], _f(cost[j, i])] for j in range(k)]) for i in range(k)]
    # the first least: the first largest of the negated costs
    neg = [["neg", e] for e in _var(len(levels) + 1, k)]
    both = list(levels) + [ec]
    return {
        "CLASS": {c: _nest(levels, P[i]) for i, c in enumerate(classes)},
        "PREDICTION": _nest(both, _first_max(neg, classes)),
        "PROBABILITY": _nest(both, _first_max_of(neg, P)),
    }


# -- naive Bayes -----------------------------------------------------------------------------------

def _compile_naive_bayes(model, est):
    """Per class, the attributes' log-probabilities of the row's values (a number by its
    bin: at or below an edge; missing as the mean; a category by its value, missing as
    the mode, unknown as the mode's) summed with the class's log prior; then the
    softmax."""
    e = est.est
    flp = e.feature_log_prob_
    # each attribute's position (from 1) among its bins or values, once per row
    pos = []
    for a in est.prep.attrs:
        if a.kind == "num":
            edges = est.edges[a.name]
            v = ["num", a.name]
            at_mean = int(np.searchsorted(edges, a.mean, side="left"))
            pos.append(["coalesce", ["binpos", v, [_f(x) for x in edges]], ["i", at_mean + 1]]
                       if len(edges) else ["i", 1])
        else:
            idx = {c: k for k, c in enumerate(a.cats)}
            default = ["i", idx.get(a.mode, 0) + 1]
            cat = ["cat", a.name]
            pos.append(["case", [[["isnull", cat], default]] +
                        [[["eq", cat, ["s", c]], ["i", k + 1]] for k, c in enumerate(a.cats)],
                        default])
    D = []
    for i in range(len(e.classes_)):
        # (a coordinate of a point is read in one call, an array's element in more)
        terms = [[("coord" if 0 < len(flp[j][i]) <= _POINT_MAX_DIM else "pick"),
                  ["var", 1, j], [_f(x) for x in flp[j][i]]] for j in range(len(pos))]
        prior = _f(e.class_log_prior_[i])
        D.append(["add", _sum(terms), prior] if terms else prior)
    return _class_kinds(est, D, _softmax, [pos])


# -- clustering and feature extraction ------------------------------------------------------------

def _scaled(a, scale):
    """The prepared value of the number attribute a (missing: its mean), scaled as the
    model scales it: (expression, the function of a double that gives the same)."""
    if scale == "minmax":
        rng = a.hi - a.lo
        if rng > 0:
            return (lambda x: ["div", ["sub", x, _f(a.lo)], _f(rng)]), \
                (lambda x: (x - a.lo) / rng)
        return (lambda x: ["mul", x, _f(0.0)]), (lambda x: x * 0.0)
    if scale == "zscore":
        if a.std > 0:
            return (lambda x: ["div", ["sub", x, _f(a.mean)], _f(a.std)]), \
                (lambda x: (x - a.mean) / a.std)
        return (lambda x: ["sub", x, _f(a.mean)]), (lambda x: x - a.mean)
    return (lambda x: x), (lambda x: x)


def _prepared(prep, scale, level, floor=None):
    """The numbers of the prepared matrix as values of the let level ``level`` (scaled as
    the model scales them, missing: the mean's value; ``floor``: max(x, floor) then), and
    each column of the matrix: ["var", level, i] for a number, (category, value) for a
    one-hot column."""
    values, cols = [], []
    for a in prep.attrs:
        if a.kind == "num":
            fe, fv = _scaled(a, scale)
            v = ["num", a.name]
            x, x_mean = fe(v), float(fv(np.float64(a.mean)))
            if floor is not None:
                x, x_mean = ["greatest", x, _f(floor)], float(np.maximum(x_mean, floor))
            cols.append(["var", level, len(values)])
            # (the greatest of NULL and a number is the number: the floor's case tests NULL)
            values.append(["coalesce", x, _f(x_mean)] if floor is None else
                          ["case", [[["isnull", v], _f(x_mean)]], x])
        elif a.kind == "cat":
            cat = ["cat", a.name]
            if a.mode is not None:
                cat = ["case", [[["isnull", cat], ["s", a.mode]]], cat]
            cols.extend((cat, c) for c in a.cats)
        else:
            raise ValueError("a text attribute")
    return values, cols


def _column_terms(cols, term):
    """For each column of the prepared matrix (see _prepared), in order: term(x, j) of its
    value x, given as term_expr(x_expr, j) and term_value(x, j), a function of a double made
    of the operations the expression repeats (a one-hot column's 1.0 and 0.0 computed
    here)."""
    texpr, tval = term
    out = []
    for j, col in enumerate(cols):
        if isinstance(col, tuple):
            cat, val = col
            out.append(["case", [[["eq", cat, ["s", val]], _f(tval(1.0, j))]],
                        _f(tval(0.0, j))])
        else:
            out.append(texpr(col, j))
    return out


# the most coordinates of a point (tarvex."DM_POINT")
_POINT_MAX_DIM = 100

# 1 / x is infinite for a positive double x at or below this (2 ** -1024)
_INV_OVERFLOW = 2.0 ** -1024


def _compile_kmeans(model, est):
    """The nearest leaf centre (Euclidean distances of the prepared rows, the squares of
    the column differences summed column by column); the probabilities of the leaves
    proportional to 1 / distance ** 2 (a leaf at distance 0: those at distance 0
    share 1)."""
    if getattr(est, "cosine", False) or type(est).__name__ != "KMeans":
        return None
    C = np.asarray(est.leaf_centres, dtype=float)
    labels = [str(c) for c in est.leaf_ids]
    X, cols = _prepared(est.prep, est.scale, 1)
    if 0 < len(cols) <= _POINT_MAX_DIM:
        # each distance in one call (tarvex."DM_DIST": the squares of the coordinate
        # differences summed in column order, as the terms below) between the row as a
        # point (its prepared columns, computed once) and the centre.  A coordinate that
        # is NaN (an infinite value of a number whose scaling makes it NaN) leaves the
        # distances NaN, as the sums are.
        nums = [a for a in est.prep.attrs if a.kind == "num"]
        point, nan = [], []
        for col in cols:
            if isinstance(col, tuple):
                cat, val = col
                point.append(["case", [[["eq", cat, ["s", val]], _f(1.0)]], _f(0.0)])
                continue
            x, a = X[col[2]], nums[col[2]]
            point.append(x)
            fv = _scaled(a, est.scale)[1]
            with np.errstate(all="ignore"):
                if any(np.isnan(fv(np.float64(v))) for v in (np.inf, -np.inf, 0.0, a.mean)):
                    nan.append(["eq", x, _f(float("nan"))])
        X = [["point", point]]
        if nan:
            any_nan = nan[0]
            for c in nan[1:]:
                any_nan = ["case", [[any_nan, TRUE]], c]
            X.append(any_nan)
        D = [["dist", ["var", 1, 0], [_f(c) for c in centre]] for centre in C]
        if nan:
            D = [["case", [[["var", 1, 1], _f(float("nan"))]], d] for d in D]
    else:
        D = []
        for centre in C:
            def sq_e(x, j, c=centre):
                d = ["sub", x, _f(c[j])]
                return ["mul", d, d]

            def sq_v(x, j, c=centre):
                d = np.float64(x) - c[j]
                return float(d * d)
            terms = _column_terms(cols, (sq_e, sq_v))
            D.append(["sqrt", _sum(terms)] if terms else _f(0.0))
    return _cluster_kinds([X], D, labels)


def _cluster_kinds(before, D, labels):
    """The kinds of a clustering model whose distances to the leaf centres are D (of the
    let levels ``before``): the nearest leaf, the probabilities proportional to
    1 / distance ** 2 (a leaf at distance 0: those at distance 0 share 1)."""
    k = len(D)
    lv = len(before) + 1
    dv = _var(lv, k)
    sq = [["mul", d, d] for d in dv]
    zero = [["le", q, _f(_INV_OVERFLOW)] for q in sq]
    any_zero = zero[0]
    for z in zero[1:]:
        any_zero = ["case", [[any_zero, TRUE]], z]
    W = [["case", [[any_zero, ["case", [[z, _f(1.0)]], _f(0.0)]]],
          ["div", _f(1.0), q]] for z, q in zip(zero, sq)]
    wv = _var(lv + 1, k)
    tot = _sum(wv)
    P = [["div", w, tot] for w in wv]
    # the nearest: the first at the least distance (m: the variable of the least)
    least = ["least"] + dv

    def nearest(m, value):
        return ["case", [[["eq", dv[i], m], value(i)] for i in range(k - 1)], value(k - 1)]
    lvs = list(before) + [D]
    return {
        "PREDICTION": _nest(lvs, _first_least(dv, [["s", c] for c in labels])),
        "DISTANCE": _nest(lvs + [[least]], nearest(["var", lv + 1, 0], lambda i: dv[i])),
        "PROBABILITY": _nest(lvs + [W + [least]], nearest(["var", lv + 1, k],
                                                          lambda i: P[i])),
        "CLASS": {c: _nest(lvs + [W], P[i]) for i, c in enumerate(labels)},
    }


def _first_least(dv, values):
    """values[i] of the first i at the least of the doubles dv (none NULL; in the server's
    order, where NaN is above every number and equal to NaN): the first half's where its
    least is at or below the second half's, else the second half's, each half decided the
    same way (fewer comparisons than the least of all, then each value against it)."""
    if len(dv) == 1:
        return values[0]
    h = (len(dv) + 1) // 2

    def least(v):
        return v[0] if len(v) == 1 else ["least"] + v
    return ["case", [[["le", least(dv[:h]), least(dv[h:])], _first_least(dv[:h], values[:h])]],
            _first_least(dv[h:], values[h:])]


def _compile_kmeans_cosine(model, est):
    """Cosine distances (see links.cosine_distances): the prepared row's columns, divided
    by the square root of their squares summed column by column (a row of length 0 kept),
    times the leaf centres scaled to length 1, summed column by column; 1 - that, at least
    0."""
    C = np.asarray(est.unit_centres(), dtype=float)
    labels = [str(c) for c in est.leaf_ids]
    values, cols = _prepared(est.prep, est.scale, 1)
    # level 1: every column's value (a one-hot column's 1.0 or 0.0)
    X = []
    for col in cols:
        if isinstance(col, tuple):
            cat, val = col
            X.append(["case", [[["eq", cat, ["s", val]], _f(1.0)]], _f(0.0)])
        else:
            X.append(values[col[2]])
    xv = _var(1, len(X))
    # level 2: the divisor of the row (its length, 1 for a length of 0)
    n = ["sqrt", _sum([["mul", x, x] for x in xv])] if xv else _f(0.0)
    div = ["case", [[["le", n, _f(0.0)], _f(1.0)]], n]
    # level 3: the distances
    D = []
    for centre in C:
        terms = [["mul", ["div", x, ["var", 2, 0]], _f(centre[c])] for c, x in enumerate(xv)]
        dot = _sum(terms) if terms else _f(0.0)
        D.append(["greatest", ["sub", _f(1.0), dot], _f(0.0)])
    return _cluster_kinds([X, [div]], D, labels)


def _feature_kinds(ids, X, F):
    labels = [str(f) for f in ids]
    fv = _var(2, len(F))
    return {
        "PREDICTION": _nest([X, F], _first_max(fv, labels)),
        "PROBABILITY": _nest([X, F], ["greatest"] + fv),
        "CLASS": {c: _nest([X], F[i]) for i, c in enumerate(labels)},
    }


def _compile_svd(model, est):
    """Per feature, the products of the centred columns with its coefficients summed
    column by column (divided by the singular value in SVD scoring)."""
    X, cols = _prepared(est.prep, est.scale, 1)
    F = []
    for f in range(len(est.ids)):
        V, ctr = est.Vt[f], est.center

        def t_e(x, j, V=V, ctr=ctr):
            return ["mul", ["sub", x, _f(ctr[j])], _f(V[j])]

        def t_v(x, j, V=V, ctr=ctr):
            return float((np.float64(x) - ctr[j]) * V[j])
        terms = _column_terms(cols, (t_e, t_v))
        val = _sum(terms) if terms else _f(0.0)
        if not est.pca:
            val = ["div", val, _f(est.s[f] if est.s[f] > 0 else 1.0)]
        F.append(val)
    return _feature_kinds(est.ids, X, F) if F else None


def _compile_nmf(model, est):
    """Linear scoring only (without it the feature values are solved for per row): the
    prepared columns (at least 0) times the components' pseudo-inverse, column by
    column."""
    if est.nonneg:
        return None
    W = est.inverse()
    X, cols = _prepared(est.prep, est.scale, 1, floor=0.0)
    F = []
    for f in range(len(est.ids)):
        def t_e(x, j, f=f):
            return ["mul", x, _f(W[j, f])]

        def t_v(x, j, f=f):
            return float(np.float64(x) * W[j, f])
        terms = _column_terms(cols, (t_e, t_v))
        F.append(_sum(terms) if terms else _f(0.0))
    return _feature_kinds(est.ids, X, F) if F else None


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
    if model.function in ("CLASSIFICATION", "REGRESSION") and \
            name in ("GeneralizedLinear", "SupportVectorMachine"):
        return _compile_linear(model, est)
    if model.function == "CLASSIFICATION" and name == "NaiveBayes":
        return _compile_naive_bayes(model, est)
    if model.function == "CLUSTERING" and name == "KMeans":
        if getattr(est, "cosine", False):
            return _compile_kmeans_cosine(model, est)
        return _compile_kmeans(model, est)
    if model.function == "FEATURE_EXTRACTION" and name == "SVD":
        return _compile_svd(model, est)
    if model.function == "FEATURE_EXTRACTION" and name == "NMF":
        return _compile_nmf(model, est)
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
