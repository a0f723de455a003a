"""The functions that turn a model's values into its scores where the model's SQL
expression (sqlexpr) computes the same: each operation on doubles in a fixed order, so
that both give the same bits."""
import math

import numpy as np

# exp below this is taken as 0 and the logistic of a decision value beyond these as 0 or
# 1 (the server's SQL refuses results that underflow; the values left out are below 1e-307)
EXP_FLOOR = -708.0
LOGIT_HIGH = 708.0
# a leaf cluster at most this far from a row counts as at distance 0 (such leaves share the
# row's probability): every other leaf's 1 / distance ** 2 is below 2 ** 1000, so that the sum
# of them is finite
NEAR_LEAF = 2.0 ** -500


def _exp1(v):
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


_exp_each = np.frompyfunc(_exp1, 1, 1)


def exp(x):
    """e ** x of each value of the array x as the C library's exp computes it, the function
    that the server's SQL exp calls: numpy's exp picks a SIMD kernel by the CPU, and on some
    CPUs rounds values differently."""
    x = np.asarray(x, dtype=float)
    with np.errstate(over="ignore", under="ignore"):
        return _exp_each(x).astype(float).reshape(x.shape)


def _exp(x):
    return np.where(x < EXP_FLOOR, 0.0, exp(np.maximum(x, EXP_FLOOR)))


def ordered_sum(terms):
    """((t0 + t1) + t2) + ...: the terms (arrays) added one after another."""
    total = terms[0]
    for t in terms[1:]:
        total = total + t
    return total


def expected_costs(P, cost):
    """Per row (of the class probabilities P) and predicted class i, the cost expected when
    i is predicted: P[:, j] * cost[j, i] summed over the actual classes j in order."""
    P = np.asarray(P, dtype=float)
    k = cost.shape[0]
    if P.shape[0] == 0:
        return np.zeros((0, k))
    return np.column_stack([ordered_sum([P[:, j] * cost[j, i] for j in range(k)])
                            for i in range(k)])


def unit_rows(X):
    """The rows of X scaled to length 1 (a row of length 0 kept): each divided by the square
    root of its squares summed column by column."""
    if X.shape[1] == 0:
        return X.copy()
    n = np.sqrt(ordered_sum([X[:, c] * X[:, c] for c in range(X.shape[1])]))
    return X / np.where(n > 0, n, 1.0)[:, None]


def cosine_distances(U, C):
    """1 - the cosine of each row of U (of length 1 or 0) with each row of C (of length 1),
    the products summed column by column; at least 0."""
    D = np.empty((U.shape[0], len(C)))
    for j in range(len(C)):
        if U.shape[1] == 0:
            D[:, j] = 1.0
            continue
        dot = ordered_sum([U[:, c] * C[j, c] for c in range(U.shape[1])])
        D[:, j] = np.maximum(1.0 - dot, 0.0)
    return D


def softmax(d):
    """exp(d - max) / sum over the columns of d, summed in column order."""
    m = d.max(axis=1)
    ex = [_exp(d[:, i] - m) for i in range(d.shape[1])]
    tot = ordered_sum(ex)
    return np.column_stack([e / tot for e in ex])


def link(d):
    """Class probabilities of decision values (rows x outputs): one output, the logistic
    1 / (1 + exp(-d)) for the second class and its complement for the first; several, the
    softmax exp(d - max) / sum (summed in class order).  The model's SQL expression
    computes the same, operation by operation."""
    if d.shape[1] == 1:
        nd = -d[:, 0]
        p1 = np.where(nd >= LOGIT_HIGH, 0.0, np.where(
            nd <= -LOGIT_HIGH, 1.0, 1.0 / (1.0 + exp(np.clip(nd, -LOGIT_HIGH, LOGIT_HIGH)))))
        return np.column_stack([1.0 - p1, p1])
    return softmax(d)
