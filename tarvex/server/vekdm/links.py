"""The functions that turn a model's values into its scores where the model's SQL
expression (sqlexpr) computes the same: each operation on doubles in a fixed order, so
that both give the same bits."""
import numpy as np

# exp below this is taken as 0 and the logistic of a decision value beyond these as 0 or
# 1 (the server's SQL refuses results that underflow; the values left out are below 1e-307)
EXP_FLOOR = -708.0
LOGIT_HIGH = 708.0


def _exp(x):
    with np.errstate(under="ignore", over="ignore"):
        return np.where(x < EXP_FLOOR, 0.0, np.exp(np.maximum(x, EXP_FLOOR)))


def ordered_sum(terms):
    """((t0 + t1) + t2) + ...: the terms (arrays) added one after another."""
    total = terms[0]
    for t in terms[1:]:
        total = total + t
    return total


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
        with np.errstate(over="ignore"):
            p1 = np.where(nd >= LOGIT_HIGH, 0.0, np.where(
                nd <= -LOGIT_HIGH, 1.0,
                1.0 / (1.0 + np.exp(np.clip(nd, -LOGIT_HIGH, LOGIT_HIGH)))))
        return np.column_stack([1.0 - p1, p1])
    return softmax(d)
