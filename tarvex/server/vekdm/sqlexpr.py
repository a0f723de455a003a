"""Scoring as SQL expressions: for the models whose scoring is an expression of the row's
values, the expression the driver writes into a statement in place of a call that sends
the rows to the server's Python.

An expression is kept as a small tree of JSON lists (no SQL text): the driver turns it into
SQL, with the model's column names as quoted identifiers and every value a literal.  The
forms:

  ["num", name]       the attribute's number: tarvex.dm_num(<row>.<name>), NULL where the
                      value is missing (NULL, NaN, the empty text)
  ["nummissing", name]  true where the attribute's number is missing
  ["numle", name, x, m, at_m]  the attribute's number at or below the double x, NULL
                      where missing; m (a decimal text) and at_m tell it of a number as it
                      stands (see _num_le)
  ["cat", name]       the attribute's category: tarvex.dm_cat(<row>.<name>), NULL if missing
  ["f", x]            a double (its shortest exact text, or "NaN", "Infinity", "-Infinity")
  ["s", text]         a text
  ["b", true|false]   a truth value
  ["null"]            NULL
  ["case", [[cond, value], ...], else]
  ["le" | "eq" | "add" | "sub" | "mul" | "div", a, b]
  ["sum", a, b, ...]  a + b + ..., added from the left: ((a + b) + ...) (a sum of any
                      number of terms is one form, not a nesting as deep as its terms)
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
  ["ref", i]          the i-th of the stored text's shared lists (a list that the forms
                      hold in several places, written once; see _shared_lists)
  ["object", "s" | "f", kind, arg, [owner, name, build], [num forms], [cat forms]]
                      the label ("s") or number ("f") that the model object gives the row
                      of those values for the kind (PREDICTION, PROBABILITY, DISTANCE, or
                      CLASS of the class arg): the score of a row whose values the
                      expression cannot compute (see _boxed)

Every value equals what scoring the rows through the model object gives, bit for bit: the
tree compares each value with the same double thresholds and reads its leaves'
probabilities; the other models' objects compute their sums in the fixed order that the
expressions repeat, operation by operation (see links.py).  A model whose scoring is not
such an expression (forests, networks, kernels, expectation maximization, non-negative
NMF scoring, text attributes, partitions) has none:
`compile_model` gives None."""
import decimal
import json

import numpy as np

from .links import EXP_FLOOR, LOGIT_HIGH, NEAR_LEAF

# the version of the forms: stored with each expression, a store of an older version is
# compiled again
VERSION = 15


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


def _all(conds):
    """All of the conditions true (as _and of them, the halves nested rather than each in
    the next)."""
    if len(conds) == 1:
        return conds[0]
    h = len(conds) // 2
    return _and(_all(conds[:h]), _all(conds[h:]))


def _not(a):
    if a == TRUE:
        return FALSE
    if a == FALSE:
        return TRUE
    return ["not", a]


def _lt(a, b):
    return ["not", ["le", b, a]]


def _or(a, b):
    return ["case", [[a, TRUE]], b]


# -- values that the server's SQL refuses ---------------------------------------------------------
# The server's SQL raises an error where IEEE arithmetic, the model objects', gives an infinity
# or a zero: a product or quotient beyond the largest double, a nonzero one that rounds to 0,
# a sum beyond the largest double, a division by zero.  No value that a NUMBER or BINARY_DOUBLE
# column holds may fail a statement: an operation of a model's expression where one can is
# written so that it gives the IEEE result (_exact), or the values of a row for which
# one could are NULL in the expression (_boxed) and the row gets the model object's score
# (_Object) instead.

# the largest double
_DOUBLE_MAX = 1.7976931348623157e308
_INF = ["f", "Infinity"]


def _refuse(why):
    """A model whose numbers are beyond what its expression computes safely: it has none (its
    rows score through its object)."""
    raise ValueError(why)


def _last_true(ok):
    """The largest positive double x for which ok(x) holds, ok monotone (true, then false)
    over the positive doubles and true at the least of them; searched on the doubles' bit
    patterns, which order them."""
    lo, hi = 1, 0x7FEFFFFFFFFFFFFF
    if ok(_DOUBLE_MAX):
        return _DOUBLE_MAX
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ok(float(np.int64(mid).view(np.float64))):
            lo = mid
        else:
            hi = mid
    return float(np.int64(lo).view(np.float64))


def _op(op, x, c):
    with np.errstate(all="ignore"):
        return np.float64(x) * c if op == "mul" else np.float64(x) / c


def _bounds(op, c):
    """(big, tiny) of x * c or x / c (op "mul", "div") for the positive double c: the largest
    x whose result is finite (None: every double's is) and the least positive x whose result
    is not 0 (None: every positive double's is)."""
    big = tiny = None
    if np.isinf(_op(op, _DOUBLE_MAX, c)):
        big = _last_true(lambda x: np.isfinite(_op(op, x, c)))
    if _op(op, 5e-324, c) == 0:
        tiny = float(np.nextafter(_last_true(lambda x: _op(op, x, c) == 0), np.inf))
    return big, tiny


def _exact(op, x, c, least=None):
    """x * c or x / c (op "mul", "div"; c a double, not 0 for "div") as IEEE arithmetic gives
    it, for any x (``least``: the least size of an x other than 0): an infinity where it is
    beyond the largest double, a zero of its sign where it rounds to 0.  x is written more
    than once: a value computed once, or a row's number."""
    c = float(c)
    e = [op, x, _f(c)]
    if c == 0 or not np.isfinite(c):
        return e
    big, tiny = _bounds(op, abs(c))
    if tiny is not None and not (least is not None and least >= tiny):
        # (x * 0.0 is a zero of x's sign)
        e = ["case", [[_and(_lt(x, _f(tiny)), _lt(_f(-tiny), x)),
                       [op, ["mul", x, _f(0.0)], _f(c)]]], e]
    if big is not None:
        # (x + Infinity is Infinity, or NaN, or NULL, as x is)
        e = ["case", [[["le", x, _f(big)],
                       ["case", [[["le", _f(-big), x], e]], _f(-np.copysign(np.inf, c))]]],
             [op, ["add", x, _INF], _f(c)]]
    return e


def _over(x, c, least=None):
    return _exact("div", x, c, least)


def _check_offset(c):
    """A constant that a row's number is moved by: x - c never goes beyond the largest double
    for one below half its last place."""
    if not abs(c) < 2.0 ** 969:
        _refuse("an offset beyond the doubles a row can be moved by")


def _raw_level(prep):
    """The values of a let level of the row's numbers, each read once per row (for the boxes
    and values that read it several times), and {attribute: its variable in level 1}."""
    nums = [a.name for a in prep.attrs if a.kind == "num"]
    return [["num", n] for n in nums], {n: ["var", 1, i] for i, n in enumerate(nums)}


def _boxed(a, scale, bound, tiny, floor=None, x=None):
    """The prepared value of the number attribute a (scaled as the model scales it, missing:
    its mean's; ``floor``: at least that) of the row's number ``x`` (by default read here),
    NULL where that is outside the box in which the expression computes it and what it takes
    part in without a fault: the value is at most ``bound`` in size and, unless it is 0, at
    least ``tiny``."""
    fe, fv = _scaled(a, scale)
    x = ["num", a.name] if x is None else x
    mean = float(fv(np.float64(a.mean)))
    value = fe(x)
    if floor is not None:
        mean, value = float(np.maximum(mean, floor)), ["greatest", value, _f(floor)]
    if not abs(mean) <= bound:
        _refuse("the mean of %s outside its box" % a.name)
    off, div = _offset_divisor(a, scale)
    if div == 0:
        # the prepared value is x * 0.0: 0, NaN for an infinite x
        inside = _and(["le", x, _f(_DOUBLE_MAX)], ["le", _f(-_DOUBLE_MAX), x])
    else:
        with np.errstate(all="ignore"):
            reach = float(np.float64(bound) * div * (1 - 2.0 ** -50) - abs(off))
        if not reach > 0:
            _refuse("no row's %s inside its box" % a.name)
        reach = min(reach, _DOUBLE_MAX)
        inside = _and(["le", x, _f(reach)], ["le", _f(-reach), x])
        # a value x other than off is at least this far from it
        gap = float(np.spacing(abs(off))) / 2 if off != 0 else 5e-324
        if gap / div < tiny * 2:
            near = tiny * div * (1 + 2.0 ** -50)
            lo, hi = float(np.nextafter(off - near, -np.inf)), float(np.nextafter(off + near, np.inf))
            inside = _and(inside, _or(["eq", x, _f(off)], _or(["le", x, _f(lo)],
                                                               ["le", _f(hi), x])))
    return ["case", [[["isnull", x], _f(mean)], [inside, value]], ["null"]]


class _Object:
    """The model object's score of a row, for the rows whose values are outside the boxes of
    its expression: ["object", "s" (a label) | "f" (a number), kind, arg, [owner, name, build],
    [the row's numbers], [its categories]], the model's attributes in order."""

    def __init__(self, model, ref):
        if ref is None:
            _refuse("no model to score a row by")
        self.ref = [str(v) for v in ref]
        self.nums = [["num", a] for a in model.attributes if model.kinds[a] == "num"]
        self.cats = [["cat", a] for a in model.attributes if model.kinds[a] == "cat"]

    def __call__(self, typ, kind, arg=None):
        return ["object", typ, kind, arg, self.ref, self.nums, self.cats]


def _or_object(body, witness, obj):
    """body, or obj where the value ``witness`` (NULL exactly where a row's value is outside
    its box) is NULL."""
    return ["case", [[["isnull", witness], obj]], body]


class _Columns:
    """The columns of a model's prepared matrix as expressions of the row (unscaled, for
    the tree; the tree's binning of numbers applied through its thresholds)."""

    def __init__(self, prep):
        self.prep = prep
        self.cols = prep.columns()
        self.attr = {a.name: a for a in prep.attrs}

    def present(self, j):
        name, sub, val = self.cols[j]
        return _not(["nummissing", name] if val is None else ["isnull", ["cat", name]])


# the largest double below which the bounds of _num_le are written (and the least above)
_LE_WITHIN = 1e300


def _num_le(name, x):
    """The number of the attribute ``name`` at or below the double x (NULL where missing):
    ["numle", name, x, m, at_m], m the exact decimal midway between x and the next double
    up, which every number whose nearest double (the one of even last bit at a tie) is at
    or below x is below, or at where at_m (x's last bit even); so that the server compares
    a NUMBER as it stands, without a conversion.  ["le", ["num", name], x] for an x
    beyond the bounds."""
    x = float(x)
    if not -_LE_WITHIN < x < _LE_WITHIN:
        return ["le", ["num", name], _f(x)]
    with decimal.localcontext() as ctx:
        # (the exact sum of two doubles: at most about 1100 digits)
        ctx.prec = 2000
        m = (decimal.Decimal(x) + decimal.Decimal(float(np.nextafter(x, np.inf)))) / 2
    return ["numle", name, _f(x), str(m), bool((np.float64(x).view(np.int64) & 1) == 0)]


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
            return _num_le(name, thr)
        # a value moves up to the next edge (the last edge at most): it is at or below thr
        # where the edge it moves to is
        k = int(np.searchsorted(edges, thr, side="right")) - 1
        if k >= len(edges) - 1:
            return TRUE
        if k < 0:
            return FALSE
        return _num_le(name, edges[k])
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
    """The terms added one after the other, from the first."""
    return terms[0] if len(terms) == 1 else ["sum"] + list(terms)


def _linear_value(a, box, x):
    """The value of the attribute a as the linear terms read it: a number (``x``: the row's)
    standardised (missing: its mean, 0 once standardised; NULL outside the ``box`` (bound,
    tiny) of _boxed), a category (missing: the mode)."""
    if a.kind == "num":
        return _boxed(a, "zscore", *box, x=x)
    if a.kind == "cat":
        cat = ["cat", a.name]
        if a.mode is not None:
            cat = ["case", [[["isnull", cat], ["s", a.mode]]], cat]
        return cat
    raise ValueError("a text attribute")


def _linear_terms(prep, coef, values):
    """The terms of sum_j coef[j] * X[:, j] over the prepared (standardised) matrix: a
    number's value, a category's coefficient (an unknown category: none); ``values``: the
    attributes' values (_linear_value, or variables that hold them)."""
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


def _decision(prep, coef, intercept, values):
    terms = _linear_terms(prep, coef, values)
    return ["add", _sum(terms), _f(intercept)] if terms else _f(intercept)


def _exp(x):
    # (the server's SQL refuses an exp that underflows: below the floor it is 0, as the
    # model's link takes it; NULL, a row outside the box, stays NULL)
    return ["case", [[_lt(x, _f(EXP_FLOOR)), _f(0.0)]], ["exp", x]]


def _linear_box(est, coef, icpt):
    """The box (bound, tiny) of the standardised numbers of a linear model (see _boxed) in
    which no product, sum, link or scaling of a regression goes beyond the largest double
    or rounds to 0: each term at most an eighth of the largest double over the terms, every
    nonzero one at least _TERM_LEAST in size."""
    num = []
    j = 0
    for a in est.prep.attrs:
        width = 1 if a.kind == "num" else len(a.cats)
        if a.kind == "num":
            num.append(j)
        j += width
    n = sum(1 if a.kind == "num" else bool(a.cats) for a in est.prep.attrs) + 1
    scale = max(1.0, abs(est.y_scale)) if est.classes is None else 1.0
    cap = _DOUBLE_MAX / (8 * (n + 1)) / scale
    other = np.concatenate([np.delete(coef, num, axis=1).ravel(), np.ravel(icpt)])
    if not (np.abs(other) <= cap).all():
        _refuse("a coefficient beyond the box")
    if est.classes is None:
        if not (2.0 ** -70 <= abs(est.y_scale) and abs(est.y_center) <= _DOUBLE_MAX / 4 and
                _least_nonzero(other) >= _TERM_LEAST):
            _refuse("a regression's scale beyond the box")
    cn = coef[:, num]
    bound = cap / max(1.0, float(np.abs(cn).max()) if cn.size else 1.0)
    tiny = _TERM_LEAST / _least_nonzero(cn)
    if not tiny <= bound:
        _refuse("no box of the rows' values")
    return bound, tiny


def _compile_linear(model, est, ref):
    if not est._ordered() or any(a.kind not in ("num", "cat") for a in est.prep.attrs):
        return None
    e = est.est
    coef = np.atleast_2d(np.asarray(e.coef_, dtype=float))
    icpt = np.broadcast_to(np.atleast_1d(np.asarray(e.intercept_, dtype=float)),
                           (coef.shape[0],))
    box = _linear_box(est, coef, icpt)
    raw, x = _raw_level(est.prep)
    before = [raw] if raw else []
    values = [_linear_value(a, box, x.get(a.name)) for a in est.prep.attrs]
    # (a row whose standardised number is NULL, outside the box, has NULL decision values)
    obj = _Object(model, ref) if raw else None
    if est.classes is None:
        z = _decision(est.prep, coef[0], icpt[0], values)
        pred = ["add", ["mul", z, _f(est.y_scale)], _f(est.y_center)]
        return {"PREDICTION": _nest(before, pred if obj is None else
                                    ["coalesce", pred, obj("f", "PREDICTION")])}
    if coef.shape[0] == 1 or not est.prep.attrs:
        d = [_decision(est.prep, coef[i], icpt[i], values) for i in range(coef.shape[0])]
        return _class_kinds(est, d, _link, before, obj)
    # the classes' decision values read the same attribute values: each computed once per
    # row, in a let level of its own (the values that the terms would hold)
    xv = _var(len(before) + 1, len(values))
    d = [_decision(est.prep, coef[i], icpt[i], xv) for i in range(coef.shape[0])]
    return _class_kinds(est, d, _link, before + [values], obj)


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
    """exp(d - max) / sum (see links.softmax), in stages as _link: the largest, the exps
    and their sum each a let level of its own, so that every value is written once."""
    ex = [_exp(["sub", di, ["var", level + 1, 0]]) for di in d]
    tot = _sum(_var(level + 2, len(d)))
    return [[["greatest"] + d], ex, [tot]], \
        [["div", e, ["var", level + 3, 0]] for e in _var(level + 2, len(d))]


def _nest(levels, body, first=1):
    """body under the let levels (the first numbered ``first``)."""
    for n in range(len(levels), 0, -1):
        body = ["let", first + n - 1, levels[n - 1] or [_f(0.0)], body]
    return body


def _first_max(P, values, level):
    """The value of the first largest of P (in the server's order of doubles, where NaN is
    above every number; none NULL): (the let levels it reads, numbered from ``level``: the
    largest, in a level of its own; the value of the first of P equal to it)."""
    if len(P) == 1:
        return [], values[0]
    g = ["var", level, 0]
    return [[["greatest"] + P]], \
        ["case", [[["eq", p, g], v] for p, v in zip(P[:-1], values[:-1])], values[-1]]


def _labels(classes):
    return [["s", c] for c in classes]


def _class_kinds(est, D, probs, before=(), obj=None):
    """The kinds of a classification model whose class probabilities are probs(D's
    variables) of the values D of the row (one per class the estimator knows,
    est.est.classes_), each stage computed once per row; ``before``: let levels that D
    reads; ``obj``: an _Object for the rows whose values D are NULL (values of the row
    outside their box)."""
    classes = list(est.classes)
    present = [int(c) for c in est.est.classes_]
    level = len(before) + 1

    def scored(body, typ, kind, arg=None):
        return body if obj is None else \
            _or_object(body, ["var", level, 0], obj(typ, kind, arg))
    stages, q = probs(_var(level, len(D)), level)
    levels = list(before) + [D] + stages
    P = [_f(0.0)] * len(classes)
    for i, c in enumerate(present):
        P[c] = q[i]
    if est.cost is not None:
        return _cost_kinds(est.cost, classes, levels, P, scored)
    if probs is _softmax or probs is _link and len(D) > 1:
        prediction = _softmax_decision(est, list(before) + [D], classes, present, scored)
    else:
        more, first = _first_max(P, _labels(classes), len(levels) + 1)
        prediction = _nest(levels + more, scored(first, "s", "PREDICTION"))
    return {
        "CLASS": {c: _nest(levels, scored(P[i], "f", "CLASS", c)) for i, c in enumerate(classes)},
        "PREDICTION": prediction,
        "PROBABILITY": _nest(levels, scored(["greatest"] + P, "f", "PROBABILITY")),
    }


# a class whose value is below the largest by more than this has a smaller softmax
# probability than the largest's, whatever the rounding of exp and of the quotients
_CLEAR = 1e-9


def _softmax_decision(est, levels, classes, present, scored):
    """The class of the first largest softmax probability of the values of the last of the
    let levels ``levels`` (one per class the estimator knows): where the largest value G
    is finite and each other value is either G or below G by more than _CLEAR, that
    class is the first at G (its probability 1 / sum, every other one's e / sum with
    e = exp(value - G) < 1 - _CLEAR / 2, or the same 1 / sum); any other row decides
    through the probabilities themselves, computed in let levels of their own only for
    that row; ``scored``: the class as _class_kinds writes it."""
    lv = len(levels)
    dv = _var(lv, len(levels[-1]))
    k = len(dv)
    g = ["greatest"] + dv
    finite = _and(["le", g, _f(_DOUBLE_MAX)], ["le", _f(-_DOUBLE_MAX), g])
    gm = ["case", [[finite, ["sub", g, _f(_CLEAR)]]], ["null"]]
    G, Gm = ["var", lv + 1, 0], ["var", lv + 1, 1]
    order = sorted(range(k), key=lambda i: present[i])
    sure = _all([_not(["isnull", Gm])] + [_or(_lt(dv[j], Gm), ["eq", dv[j], G]) for j in order])
    labels = [["s", classes[present[i]]] for i in order]
    # (where it is sure, one of the values is G)
    first = ["case", [[["eq", dv[i], G], c] for i, c in zip(order[:-1], labels[:-1])],
             labels[-1]]
    # the probabilities as the other kinds have them (their levels after G's)
    stages, q = _softmax(dv, lv + 1)
    P = [_f(0.0)] * len(classes)
    for i, c in enumerate(present):
        P[c] = q[i]
    more, best = _first_max(P, _labels(classes), lv + 2 + len(stages))
    exact = _nest(stages + more, best, lv + 2)
    return _nest(list(levels) + [[g, gm]], scored(["case", [[sure, first]], exact], "s",
                                                   "PREDICTION"))


def _cost_kinds(cost, classes, levels, P, scored):
    """The kinds of a classification model with a cost matrix, its class probabilities P
    (expressions of the let levels ``levels``): the class of the least expected cost (the
    probabilities times the costs of predicting it, summed over the actual classes in
    order; see links.expected_costs) and its probability; ``scored``: each as
    _class_kinds writes it.  A probability other than 0 is at least 2 ** -1022 over twice
    the classes (the link's least): no product with a cost rounds to 0, no sum goes beyond
    the largest double."""
    k = len(classes)
    c = np.abs(np.asarray(cost, dtype=float))
    with np.errstate(all="ignore"):
        if (c[c > 0] * (2.0 ** -1022 / (2 * k)) == 0).any() or \
                not (c <= _DOUBLE_MAX / (4 * k)).all():
            _refuse("a cost beyond the box")
    # (the probabilities written into each sum: one let level less costs more than the
    # few operations they repeat)
    ec = [_sum([["mul", P[j], _f(cost[j, i])] for j in range(k)]) for i in range(k)]
    # the first least: the first largest of the negated costs
    neg = [["neg", e] for e in _var(len(levels) + 1, k)]
    both = list(levels) + [ec]
    more, first = _first_max(neg, _labels(classes), len(both) + 1)
    _, its = _first_max(neg, P, len(both) + 1)
    return {
        "CLASS": {c: _nest(levels, scored(P[i], "f", "CLASS", c)) for i, c in enumerate(classes)},
        "PREDICTION": _nest(both + more, scored(first, "s", "PREDICTION")),
        "PROBABILITY": _nest(both + more, scored(its, "f", "PROBABILITY")),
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

def _offset_divisor(a, scale):
    """(c, d) of the prepared value (x - c) / d of the number attribute a, scaled as the model
    scales it (d 1: x - c, d 0: x * 0.0)."""
    if scale == "minmax":
        rng = a.hi - a.lo
        return (a.lo, rng) if rng > 0 else (0.0, 0.0)
    if scale == "zscore":
        return (a.mean, a.std) if a.std > 0 else (a.mean, 1.0)
    return 0.0, 1.0


def _scaled(a, scale, exact=False):
    """The prepared value of the number attribute a (missing: its mean), scaled as the
    model scales it: (expression, the function of a double that gives the same);
    ``exact``: the expression gives the IEEE value for any number of a row (see _exact)."""
    if scale not in ("minmax", "zscore"):
        return (lambda x: x), (lambda x: x)
    c, d = _offset_divisor(a, scale)
    _check_offset(c)
    if d == 0:
        return (lambda x: ["mul", x, _f(0.0)]), (lambda x: x * 0.0)
    if d == 1 and scale == "zscore":
        return (lambda x: ["sub", x, _f(c)]), (lambda x: x - c)
    # (x - c, for an x other than c, is at least half the last place of c in size)
    least = float(np.spacing(abs(c))) / 2 if c != 0 else None
    if exact:
        return (lambda x: _over(["sub", x, _f(c)], d, least)), (lambda x: (x - c) / d)
    return (lambda x: ["div", ["sub", x, _f(c)], _f(d)]), (lambda x: (x - c) / d)


def _prepared(prep, scale, level, floor=None, box=None, raw=None):
    """The numbers of the prepared matrix as values of the let level ``level`` (scaled as
    the model scales them, missing: the mean's value; ``floor``: max(x, floor) then), and
    each column of the matrix: ["var", level, i] for a number, (category, value) for a
    one-hot column.  ``box``: (bound, tiny) of _boxed, the values NULL outside it; without
    one each value is the IEEE one of any number of a row.  ``raw``: {attribute: the row's
    number} (by default each read where it is used)."""
    values, cols = [], []
    for a in prep.attrs:
        if a.kind == "num":
            cols.append(["var", level, len(values)])
            v = (raw or {}).get(a.name, ["num", a.name])
            if box is not None:
                values.append(_boxed(a, scale, box[0], box[1], floor, v))
                continue
            fe, fv = _scaled(a, scale, exact=True)
            x, x_mean = fe(v), float(fv(np.float64(a.mean)))
            if floor is not None:
                x, x_mean = ["greatest", x, _f(floor)], float(np.maximum(x_mean, floor))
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


def _least_nonzero(values):
    """The least size of the values that are not 0 (1.0: none)."""
    v = np.abs(np.asarray(values, dtype=float)).ravel()
    v = v[v > 0]
    return float(v.min()) if v.size else 1.0


def _check_literal_terms(cols, tval, least):
    """Refuses a model whose terms of one-hot columns (tval of 1.0 and 0.0, computed here)
    are nonzero below ``least`` in size: a sum of terms each 0 or at least that is 0 or at
    least its last place."""
    for j, col in enumerate(cols):
        if isinstance(col, tuple):
            for x in (1.0, 0.0):
                t = abs(float(tval(x, j)))
                if 0 < t < least or not t <= _DOUBLE_MAX:
                    _refuse("a term of a category too small or too large")


# the most coordinates of a point (tarvex."DM_POINT")
_POINT_MAX_DIM = 100

# the largest double whose square is finite
_SQUARE_MAX = _last_true(lambda x: np.isfinite(_op("mul", x, x)))
# the smallest size of a term of a sum that a box allows (see _boxed): a sum of terms each 0
# or at least this is 0 or at least 2 ** -952
_TERM_LEAST = 2.0 ** -900


def _compile_kmeans(model, est, ref):
    """The nearest leaf centre (Euclidean distances of the prepared rows, the squares of
    the column differences summed column by column); the probabilities of the leaves
    proportional to 1 / distance ** 2 (the leaves at distance 0, at most links.NEAR_LEAF:
    those share 1)."""
    if getattr(est, "cosine", False) or type(est).__name__ != "KMeans":
        return None
    C = np.asarray(est.leaf_centres, dtype=float)
    labels = [str(c) for c in est.leaf_ids]
    ncols = len(est.prep.columns())
    if 0 < ncols <= _POINT_MAX_DIM:
        # each distance in one call (tarvex."DM_DIST": the squares of the coordinate
        # differences summed in column order, as the model sums them, and no fault for any
        # coordinate) between the row as a point (its prepared columns, computed once) and
        # the centre.  A coordinate that is NaN (an infinite value of a number whose scaling
        # makes it NaN) leaves the distances NaN, as the sums are.
        X, cols = _prepared(est.prep, est.scale, 1)
        before = []
        if any(json.dumps(v).count('"num"') > 1 for v in X):
            # (an exact scaling reads its number more than once: once per row, a level before)
            raw, x = _raw_level(est.prep)
            before = [raw]
            X, cols = _prepared(est.prep, est.scale, 2, raw=x)
        lv = len(before) + 1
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
        D = [["dist", ["var", lv, 0], [_f(c) for c in centre]] for centre in C]
        if nan:
            D = [["case", [[["var", lv, 1], _f(float("nan"))]], d] for d in D]
        return _cluster_kinds(before + [X], D, labels)
    # the terms in SQL: in the box of the rows' values each difference is at most twice the
    # bound, its square at most a quarter of the largest double over the columns; a
    # difference other than 0 is at least 2 ** -452 (a centre's coordinate 0 or at least
    # 2 ** -400 in size)
    bound = float(np.sqrt(_DOUBLE_MAX / (4 * (ncols + 1)))) / 2
    if not (np.abs(C) <= bound).all() or ((C != 0) & (np.abs(C) < 2.0 ** -400)).any():
        _refuse("a centre beyond the box of the rows")
    raw, x = _raw_level(est.prep)
    before = [raw] if raw else []
    X, cols = _prepared(est.prep, est.scale, len(before) + 1, box=(bound, 2.0 ** -500), raw=x)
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
    return _cluster_kinds(before + [X], D, labels, _Object(model, ref) if X else None)


def _share(w, tot):
    """w / tot as IEEE arithmetic gives it, for a weight w and the sum tot of the weights
    (each at most 2 ** 1000 in size, at most 2 ** 20 of them): 0 where the quotient rounds
    to 0.  A w of 2 ** -51 or more gives a quotient above 2 ** -1072; below, w * 2 ** 1075
    (exact) is at most tot exactly where the quotient is at most 2 ** -1075, which rounds
    to 0."""
    small = ["mul", ["mul", w, _f(2.0 ** 537)], _f(2.0 ** 538)]
    return ["case", [[_and(_lt(w, _f(2.0 ** -51)),
                           _and(["le", small, tot], ["le", tot, _f(_DOUBLE_MAX)])), _f(0.0)]],
            ["div", w, tot]]


def _cluster_kinds(before, D, labels, obj=None, witness=None):
    """The kinds of a clustering model whose distances to the leaf centres are D (of the
    let levels ``before``): the nearest leaf, the probabilities proportional to
    1 / distance ** 2 (the leaves at distance 0, at most links.NEAR_LEAF: those share 1).
    ``obj``: an _Object for the rows whose values are outside their box, where the value
    ``witness`` (by default the first distance) is NULL."""
    k = len(D)
    if k > 2 ** 20:
        _refuse("too many clusters")
    lv = len(before) + 1
    dv = _var(lv, k)
    least = ["var", lv + 1, 0]
    near = _f(NEAR_LEAF)
    # a distance within the largest square root: its weight 1 / distance ** 2 (a finite
    # double); beyond it 0 (or NaN, as the distance is); all of them beyond it: NaN (the
    # object's 0 / 0)
    W = [["case", [[["le", least, near], ["case", [[["le", d, near], _f(1.0)]], _f(0.0)]],
                   [["le", d, _f(_SQUARE_MAX)], ["div", _f(1.0), ["mul", d, d]]],
                   [_lt(_f(_SQUARE_MAX), least), _f(float("nan"))]],
          ["div", _f(1.0), ["add", d, _INF]]] for d in dv]
    wv = _var(lv + 2, k)
    tot = _sum(wv)
    P = [_share(w, tot) for w in wv]

    def nearest(value):
        return ["case", [[["eq", dv[i], least], value(i)] for i in range(k - 1)], value(k - 1)]

    def scored(body, typ, kind, arg=None):
        return body if obj is None else \
            _or_object(body, dv[0] if witness is None else witness, obj(typ, kind, arg))
    lvs = list(before) + [D]
    to_least = lvs + [[["least"] + dv]]
    return {
        "PREDICTION": _nest(lvs, scored(_first_least(dv, [["s", c] for c in labels]),
                                        "s", "PREDICTION")),
        "DISTANCE": _nest(to_least, scored(nearest(lambda i: dv[i]), "f", "DISTANCE")),
        "PROBABILITY": _nest(to_least + [W], scored(nearest(lambda i: P[i]), "f",
                                                    "PROBABILITY")),
        "CLASS": {c: _nest(to_least + [W], scored(P[i], "f", "CLASS", c))
                  for i, c in enumerate(labels)},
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


def _compile_kmeans_cosine(model, est, ref):
    """Cosine distances (see links.cosine_distances): the prepared row's columns, divided
    by the square root of their squares summed column by column (a row of length 0 kept),
    times the leaf centres scaled to length 1, summed column by column; 1 - that, at least
    0.  In the box of the rows' values no square, sum, quotient or product of them goes
    beyond the largest double or rounds to 0 (the least nonzero product of a column's
    quotient, at least tiny over the length's bound, and a centre's coordinate is at least
    2 ** -1000)."""
    C = np.asarray(est.unit_centres(), dtype=float)
    labels = [str(c) for c in est.leaf_ids]
    ncols = len(est.prep.columns())
    bound = float(np.sqrt(_DOUBLE_MAX / (2 * (ncols + 1))))
    tiny = 2.0 ** -1000 * np.sqrt(ncols + 1) * bound / _least_nonzero(C)
    if not tiny <= min(bound, 1.0):
        _refuse("no box of the rows' values")
    raw, x = _raw_level(est.prep)
    before = [raw] if raw else []
    lv = len(before) + 1
    values, cols = _prepared(est.prep, est.scale, lv, box=(bound, tiny), raw=x)
    # level lv: every column's value (a one-hot column's 1.0 or 0.0)
    X = []
    for col in cols:
        if isinstance(col, tuple):
            cat, val = col
            X.append(["case", [[["eq", cat, ["s", val]], _f(1.0)]], _f(0.0)])
        else:
            X.append(values[col[2]])
    xv = _var(lv, len(X))
    # level lv + 1: the divisor of the row (its length, 1 for a length of 0)
    n = ["sqrt", _sum([["mul", v, v] for v in xv])] if xv else _f(0.0)
    div = ["case", [[["le", n, _f(0.0)], _f(1.0)]], n]
    # level lv + 2: the distances
    D = []
    for centre in C:
        terms = [["mul", ["div", v, ["var", lv + 1, 0]], _f(centre[c])]
                 for c, v in enumerate(xv)]
        dot = _sum(terms) if terms else _f(0.0)
        D.append(["greatest", ["sub", _f(1.0), dot], _f(0.0)])
    # (a distance of a row outside the box is the greatest of NULL and 0: 0; its divisor is
    # NULL)
    return _cluster_kinds(before + [X, [div]], D, labels,
                          _Object(model, ref) if values else None, ["var", lv + 1, 0])


def _feature_kinds(ids, before, F, obj=None):
    """The kinds of a feature extraction model whose feature values are F (of the let levels
    ``before``); ``obj``: an _Object for the rows whose feature values are NULL (the values
    of the row outside their box)."""
    labels = [str(f) for f in ids]
    fv = _var(len(before) + 1, len(F))
    both = list(before) + [F]

    def scored(body, typ, kind):
        return body if obj is None else _or_object(body, fv[0], obj(typ, kind))
    more, first = _first_max(fv, _labels(labels), len(both) + 1)
    return {
        "PREDICTION": _nest(both + more, scored(first, "s", "PREDICTION")),
        "PROBABILITY": _nest(both, scored(["greatest"] + fv, "f", "PROBABILITY")),
        "CLASS": {c: _nest(before, F[i] if obj is None else
                           ["coalesce", F[i], obj("f", "CLASS", c)])
                  for i, c in enumerate(labels)},
    }


def _compile_svd(model, est, ref):
    """Per feature, the products of the centred columns with its coefficients summed
    column by column (divided by the singular value in SVD scoring).  In the box of the
    rows' values no product, sum or quotient goes beyond the largest double or rounds to 0:
    a product other than 0 is at least _TERM_LEAST in size, the singular values at most
    2 ** 100."""
    Vt, ctr = np.asarray(est.Vt, dtype=float), np.asarray(est.center, dtype=float)
    s = np.where(est.s > 0, est.s, 1.0) if not est.pca else np.ones(len(est.ids))
    ncols = len(est.prep.columns())
    vmax = max(1.0, float(np.abs(Vt).max())) if Vt.size else 1.0
    bound = _DOUBLE_MAX / (16 * (ncols + 1) * vmax * max(1.0, 1.0 / float(s.min())))
    tiny = _TERM_LEAST / _least_nonzero(Vt)
    if not (np.abs(ctr) <= bound).all() or float(s.max()) > 2.0 ** 100 or not tiny <= bound:
        _refuse("no box of the rows' values")
    for c in ctr[ctr != 0]:
        # (a prepared value other than the centre's is at least half its last place from it)
        if float(np.spacing(abs(c))) / 2 * _least_nonzero(Vt) < _TERM_LEAST:
            _refuse("a centre too small")
    raw, x = _raw_level(est.prep)
    before = [raw] if raw else []
    X, cols = _prepared(est.prep, est.scale, len(before) + 1, box=(bound, tiny), raw=x)
    F = []
    for f in range(len(est.ids)):
        V = Vt[f]

        def t_e(x, j, V=V):
            return ["mul", ["sub", x, _f(ctr[j])], _f(V[j])]

        def t_v(x, j, V=V):
            return float((np.float64(x) - ctr[j]) * V[j])
        _check_literal_terms(cols, t_v, _TERM_LEAST)
        terms = _column_terms(cols, (t_e, t_v))
        val = _sum(terms) if terms else _f(0.0)
        if not est.pca:
            val = ["div", val, _f(s[f])]
        F.append(val)
    return _feature_kinds(est.ids, before + [X], F, _Object(model, ref) if X else None) \
        if F else None


def _compile_nmf(model, est, ref):
    """Linear scoring only (without it the feature values are solved for per row): the
    prepared columns (at least 0) times the components' pseudo-inverse, column by column.
    In the box of the rows' values no product or sum goes beyond the largest double or
    rounds to 0."""
    if est.nonneg:
        return None
    W = np.asarray(est.inverse(), dtype=float)
    ncols = len(est.prep.columns())
    wmax = max(1.0, float(np.abs(W).max())) if W.size else 1.0
    bound = _DOUBLE_MAX / (8 * (ncols + 1) * wmax)
    tiny = _TERM_LEAST / _least_nonzero(W)
    if not tiny <= bound:
        _refuse("no box of the rows' values")
    raw, x = _raw_level(est.prep)
    before = [raw] if raw else []
    X, cols = _prepared(est.prep, est.scale, len(before) + 1, floor=0.0, box=(bound, tiny),
                        raw=x)
    F = []
    for f in range(len(est.ids)):
        def t_e(x, j, f=f):
            return ["mul", x, _f(W[j, f])]

        def t_v(x, j, f=f):
            return float(np.float64(x) * W[j, f])
        _check_literal_terms(cols, t_v, _TERM_LEAST)
        terms = _column_terms(cols, (t_e, t_v))
        F.append(_sum(terms) if terms else _f(0.0))
    return _feature_kinds(est.ids, before + [X], F, _Object(model, ref) if X else None) \
        if F else None


# the most values of the let levels of one chain (each level's table carries the values of
# the levels before it, beside the row's columns that a statement reads): the server takes
# at most 1664 columns in a select list
_LET_VALUES_MAX = 1400


def _let_values(ir):
    """The most values that one chain of let levels of the kinds ``ir`` holds."""
    most, todo = 0, list(_kinds_forms(ir))
    while todo:
        x = todo.pop()
        if not (isinstance(x, list) and x):
            continue
        if x[0] == "let":
            n = 0
            while isinstance(x, list) and x and x[0] == "let":
                n += len(x[2])
                todo.extend(x[2])
                x = x[3]
            most = max(most, n)
            todo.append(x)
        elif isinstance(x[0], str) and x[0] in ("s", "f", "i", "b", "num", "cat", "var"):
            continue
        else:
            todo.extend(x)
    return most


def compile_model(model, ref=None):
    """{kind: expression} of a model whose scoring is an expression, else None.  Kinds:
    PREDICTION (the class, cluster or feature: a text; a regression's number), PROBABILITY
    (of the predicted one), CLASS ({class: its probability}), and for clustering
    DISTANCE.  ``ref``: (owner, name, build) of the model, which a row whose values its
    expression cannot compute gets its score from (see _Object).  A model of so many
    classes, clusters or features that its let levels hold more values than a statement
    takes has none."""
    ir = _compile(model, ref)
    if ir is not None and _let_values(ir) > _LET_VALUES_MAX:
        return None
    return ir


def _compile(model, ref):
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
        return _compile_linear(model, est, ref)
    if model.function == "CLASSIFICATION" and name == "NaiveBayes":
        return _compile_naive_bayes(model, est)
    if model.function == "CLUSTERING" and name == "KMeans":
        if getattr(est, "cosine", False):
            return _compile_kmeans_cosine(model, est, ref)
        return _compile_kmeans(model, est, ref)
    if model.function == "FEATURE_EXTRACTION" and name == "SVD":
        return _compile_svd(model, est, ref)
    if model.function == "FEATURE_EXTRACTION" and name == "NMF":
        return _compile_nmf(model, est, ref)
    return None


# a list whose text (about) is at most this long is written where it occurs, however often
_SHARE_MIN = 48


def _shared_lists(ir):
    """(ir with each list written more than once in it, and longer than _SHARE_MIN, as
    ["ref", i], those lists in order: ["ref", i] within one of them is an earlier one).
    The kinds of a model read the same let levels, and the forms repeat smaller parts:
    each is written once, so that the text grows with the model, not with the number of
    times its parts are read."""
    number, keys, values, uses = {}, {}, [], []

    def intern(x):
        # the number of the distinct value of the list x (its key: its items, each list
        # among them as [its number]); the uses of each value by the values that hold it
        n = number.get(id(x))
        if n is not None:
            return n
        items = [[intern(v)] if isinstance(v, list) else v for v in x]
        key = json.dumps(items, separators=(",", ":"))
        n = keys.get(key)
        if n is None:
            n = keys[key] = len(values)
            values.append((x, len(key)))
            uses.append(0)
            for v in items:
                if isinstance(v, list):
                    uses[v[0]] += 1
        number[id(x)] = n
        return n

    for f in _kinds_forms(ir):
        uses[intern(f)] += 1
    table, written = [], {}

    def write(n):
        # (the list as it is written, and about how long its text is)
        got = written.get(n)
        if got is None:
            x, size = values[n]
            out = []
            for v in x:
                if isinstance(v, list):
                    w, s = write(number[id(v)])
                    out.append(w)
                    size += s
                else:
                    out.append(v)
            got = written[n] = (out, size)
            if uses[n] > 1 and size > _SHARE_MIN:
                got = written[n] = (["ref", len(table)], 12)
                table.append(out)
        return got

    def kinds(k):
        if isinstance(k, dict):
            return {c: kinds(v) for c, v in k.items()}
        return write(number[id(k)])[0]
    return kinds(ir), table


def _kinds_forms(ir):
    """The forms of the kinds ``ir`` ({kind: form or {class: form}})."""
    for v in ir.values():
        if isinstance(v, dict):
            yield from v.values()
        else:
            yield v


def dumps(model, ref=None):
    """The stored text of a model's expressions ("kinds" null: it has none; "shared": the
    lists that ["ref", i] in them stands for, see _shared_lists); ``ref`` as compile_model's."""
    try:
        ir = compile_model(model, ref)
    except Exception:       # a model that does not compile scores through its object
        ir = None
    shared = []
    if ir is not None:
        ir, shared = _shared_lists(ir)
    return json.dumps({"version": VERSION, "function": model.function,
                       "attributes": list(model.attributes), "kinds": ir,
                       "shared": shared}, separators=(",", ":"))
