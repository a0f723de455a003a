"""Classification and regression: decision tree, naive Bayes, random forest, neural network
and XGBoost, each built with its field's library on the server's data."""
import math
import re

import numpy as np
import pandas as pd

from .common import Detail, elements, require, seed_of
from .links import expected_costs, ordered_sum, softmax
from .names import DMError
from .prep import Rows, bin_labels, num_text


class Supervised:
    """One trained model (of one partition). `classes` are the target values as text
    (classification) or None (regression)."""
    scale = None

    def __init__(self, df, prep, y, classes, settings, ctx):
        self.prep = prep
        self.classes = classes
        self.target = ctx["target"]
        self.cost = None
        if classes is not None:
            require(len(classes) >= 2, "the target column %s has fewer than two values in the "
                    "build data" % self.target)
            cost = ctx.get("cost")
            if cost:
                k = len(classes)
                self.cost = np.zeros((k, k))
                for i in range(k):
                    for j in range(k):
                        self.cost[i, j] = 0.0 if i == j else 1.0
                for (a, p), c in cost.items():
                    if a in classes and p in classes:
                        self.cost[classes.index(a), classes.index(p)] = float(c)
        self.fit(df, y, settings, ctx)

    # -- shared -------------------------------------------------------------------------------
    def X(self, df):
        X = self.prep.matrix(df, self.scale)
        for j, e in (getattr(self, "bin_edges", None) or {}).items():
            X[:, j] = e[np.minimum(np.searchsorted(e, X[:, j]), len(e) - 1)]
        return X

    def limit_bins(self, X, settings):
        """With CLAS_MAX_SUP_BINS given, a column with more distinct values than that takes
        at most that many: each value moves up to the next of the column's quantiles, so
        splits are chosen among that many candidates (scoring moves values the same way).
        Without it every distinct value is a candidate."""
        self.bin_edges = {}
        if "CLAS_MAX_SUP_BINS" not in settings.given:
            return X
        nbins = settings.int("CLAS_MAX_SUP_BINS", None, 2, 2147483647)
        for j in range(X.shape[1]):
            col = X[:, j]
            if len(np.unique(col)) > nbins:
                e = np.unique(np.quantile(col, np.linspace(0, 1, nbins + 1)[1:],
                                          method="inverted_cdf"))
                self.bin_edges[j] = e
                X[:, j] = e[np.minimum(np.searchsorted(e, col), len(e) - 1)]
        return X

    def yi(self, y):
        pos = {c: i for i, c in enumerate(self.classes)}
        return np.array([pos[v] for v in y], dtype=int)

    def sample_weight(self, yi, ctx, settings):
        w = ctx.get("weights")
        if w:
            cw = np.array([float(w.get(c, 1.0)) for c in self.classes])
            return cw[yi]
        if settings.flag("CLAS_WEIGHTS_BALANCED"):
            counts = np.bincount(yi, minlength=len(self.classes)).astype(float)
            cw = len(yi) / (len(self.classes) * np.maximum(counts, 1))
            return cw[yi]
        return None

    def decide(self, P):
        """Index of the predicted class per row: least expected cost with a cost matrix, else
        the most probable class."""
        if self.cost is not None:
            return np.argmin(expected_costs(P, self.cost), axis=1)
        return np.argmax(P, axis=1)

    def details(self):
        return {}


def _fmt_threshold(t):
    return num_text(float(t))


def shortest_between(a, b):
    """The number of fewest significant digits c with a <= c < b (a < b)."""
    mid = a + (b - a) / 2.0
    for k in range(1, 18):
        for base in (mid, a):
            c = float("%.*g" % (k, base))
            if a <= c < b:
                return c
    return a


class DecisionTree(Supervised):
    """A classification tree.  The tree is grown by scikit-learn on the prepared matrix
    (missing numbers as the mean, missing categories as the mode); the model then applies
    it as its details describe it, in double precision:

    - a numeric split compares with the threshold the views show: the number of fewest
      digits that splits the node's build rows as the grown tree did;
    - a row whose split attribute is missing follows the split's surrogate (the condition
      on another attribute that best agrees with the split on the node's rows where both
      are present) when that attribute is present, else goes to the child with the larger
      support (the left one on a tie);
    - node supports and target counts are the build rows so routed; class probabilities
      are the (weighted) target counts of the leaf.
    """

    def fit(self, df, y, settings, ctx):
        from sklearn.tree import DecisionTreeClassifier
        X = self.limit_bins(self.X(df), settings)
        yi = self.yi(y)
        n = len(yi)
        crit = {"TREE_IMPURITY_GINI": "gini", "TREE_IMPURITY_ENTROPY": "entropy"}[
            settings.choice("TREE_IMPURITY_METRIC", ("TREE_IMPURITY_GINI", "TREE_IMPURITY_ENTROPY"))]
        depth = settings.int("TREE_TERM_MAX_DEPTH", 7, 2, 100)
        min_split = max(2, settings.int("TREE_TERM_MINREC_SPLIT", 20, 0),
                        math.ceil(settings.num("TREE_TERM_MINPCT_SPLIT", 0.1, 0, 20) * n / 100))
        min_leaf = max(1, settings.int("TREE_TERM_MINREC_NODE", 10, 0),
                       math.ceil(settings.num("TREE_TERM_MINPCT_NODE", 0.05, 0, 10) * n / 100))
        self.est = DecisionTreeClassifier(criterion=crit, max_depth=depth,
                                          min_samples_split=min_split, min_samples_leaf=min_leaf,
                                          random_state=seed_of(settings))
        w = self.sample_weight(yi, ctx, settings)
        self.weighted = w is not None
        self.est.fit(X, yi, sample_weight=w)
        self._describe(X, self._missing(df, len(yi)), yi, w)

    # -- missing values and the walk ------------------------------------------------------------
    def _missing(self, df, n):
        """Per matrix column: True where the row's attribute is missing."""
        cols = self.prep.columns()
        by_attr = {}
        for a in self.prep.attrs:
            if isinstance(df, Rows):
                vals = [r.get(a.name) for r in df.records]
                m = np.array([v is None or (isinstance(v, float) and v != v) or v == ""
                              for v in vals], dtype=bool)
            else:
                col = df[a.name]
                m = pd.isna(pd.Series(col)).to_numpy() if a.kind != "num" else \
                    np.isnan(np.asarray(col, dtype=float))
            by_attr[a.name] = m
        if not cols:
            return np.zeros((n, 0), dtype=bool)
        return np.column_stack([by_attr.get(c[0], np.zeros(n, dtype=bool)) for c in cols])

    def _goes_left(self, X, M, p, rows):
        """For the rows `rows` at split node p: True where the row goes to the left child."""
        f = self.est.tree_.feature[p]
        left = X[rows, f] <= self.thresholds[p]
        miss = M[rows, f]
        if miss.any():
            sub = self.surrogates.get(p)
            if sub is not None:
                g, thr, same = sub
                ok = miss & ~M[rows, g]
                left[ok] = (X[rows[ok], g] <= thr) == same
                miss = miss & M[rows, g]
            left[miss] = self.missing_left[p]
        return left

    def _walk(self, X, M):
        """The leaf of each row."""
        t = self.est.tree_
        n = X.shape[0]
        at = {0: np.arange(n)}
        leaf = np.zeros(n, dtype=int)
        for p in range(t.node_count):        # parents come before their children
            rows = at.pop(p, None)
            if rows is None:
                continue
            lc, rc = t.children_left[p], t.children_right[p]
            if lc < 0:
                leaf[rows] = p
                continue
            left = self._goes_left(X, M, p, rows)
            at[lc], at[rc] = rows[left], rows[~left]
        return leaf

    def proba(self, df):
        X = self.X(df)
        if not hasattr(self, "leaf_proba"):       # a model kept from before the walk
            P = np.zeros((len(df), len(self.classes)))
            P[:, self.est.classes_] = self.est.predict_proba(X)
            return P
        leaf = self._walk(X, self._missing(df, X.shape[0]))
        return self.leaf_proba[leaf]

    def _surrogate_wave(self, X, XT, M, order, attr_of, split, rows_of):
        """The best surrogate cut {node: (agreement, threshold, same direction, column)} of
        each split node of `split`, whose rows (`rows_of`) are disjoint: per column, the
        rows of all these nodes in the column's sorted order, grouped by node (a stable
        sort of node positions keeps each node's rows sorted by value)."""
        t = self.est.tree_
        n = X.shape[0]
        pos = np.full(n, -1, dtype=np.int32)
        for i, p in enumerate(split):
            pos[rows_of[p]] = i
        feats = np.array([t.feature[p] for p in split], dtype=np.intp)
        thr = np.array([self.thresholds[p] for p in split], dtype=float)
        inside = np.nonzero(pos >= 0)[0]
        f_row = feats[pos[inside]]
        usable = np.zeros(n, dtype=bool)              # the split attribute is present
        usable[inside] = ~M[inside, f_row]
        gl = np.zeros(n, dtype=bool)                  # goes left by the split
        gl[inside] = X[inside, f_row] <= thr[pos[inside]]
        best = {}
        key_type = np.int16 if len(split) < 32767 else np.int32
        for g in range(X.shape[1]):
            same_attr = np.array([attr_of[f] == attr_of[g] for f in feats.tolist()] + [True])
            key = np.where(usable & ~M[:, g], pos, -1)
            key[same_attr[key]] = -1
            seq = order[g]
            ks = key[seq]
            keep = ks >= 0
            seq, ks = seq[keep], ks[keep].astype(key_type)
            by = np.argsort(ks, kind="stable")
            seq, ks = seq[by], ks[by]
            bounds = np.searchsorted(ks, np.arange(len(split) + 1))
            xg = XT[g]
            for i, p in enumerate(split):
                seg = seq[bounds[i]:bounds[i + 1]]
                r = _surrogate_sorted(xg[seg], gl[seg])
                if r and (p not in best or r[0] > best[p][0]):
                    best[p] = r + (g,)
        return best

    def _split(self, col, left, thr):
        """(attribute, operator, values) of the condition that sends rows to the left
        (left=True) or right child of a split of matrix column `col` at `thr`."""
        attr, _, val = self.cols[col]
        if val is None:
            return attr, "<=" if left else ">", [_fmt_threshold(thr)]
        cats = self.cats[attr]
        if left:                       # indicator <= 0.5: any other value
            return attr, "IN", [c for c in cats if c != val]
        return attr, "IN", [val]

    def _describe(self, X, M, yi, w):
        t = self.est.tree_
        self.cols = self.prep.columns()
        self.cats = {a.name: a.cats for a in self.prep.attrs if a.kind == "cat"}
        k = len(self.classes)
        # thresholds as shown: the rows the grown tree sends left stay left, in double
        # precision (the grown tree compares single-precision values); the rows of each
        # node as the grown tree routes them, parents before children
        self.thresholds = np.array(t.threshold, dtype=float)
        X32 = X.astype(np.float32)
        grown = {0: np.arange(X.shape[0])}
        for p in range(t.node_count):
            rows = grown.pop(p, None)
            if rows is None or t.children_left[p] < 0:
                continue
            f = t.feature[p]
            gl = X32[rows, f] <= t.threshold[p]
            x = X[rows, f]
            if gl.any() and (~gl).any():
                self.thresholds[p] = shortest_between(float(x[gl].max()), float(x[~gl].min()))
            grown[t.children_left[p]], grown[t.children_right[p]] = rows[gl], rows[~gl]
        # surrogates and the side of missing values, top down over the rows as routed: a
        # wave of nodes at a time (a node's routing depends on its own split only)
        self.surrogates, self.missing_left = {}, np.ones(t.node_count, dtype=bool)
        XT = np.ascontiguousarray(X.T)
        # (the order of equal values does not matter: cuts fall between distinct values)
        order = [np.argsort(XT[g]) for g in range(X.shape[1])]
        attr_of = [c[0] for c in self.cols]
        wave = {0: np.arange(X.shape[0])}
        while wave:
            split = [p for p in sorted(wave) if t.children_left[p] >= 0]
            best = self._surrogate_wave(X, XT, M, order, attr_of, split, wave)
            nxt = {}
            for p in split:
                rows = wave[p]
                f = t.feature[p]
                present = rows[~M[rows, f]]
                n_left = int(np.count_nonzero(X[present, f] <= self.thresholds[p]))
                n_right = len(present) - n_left
                b = best.get(p)
                if b is not None and b[0] > max(n_left, n_right):
                    self.surrogates[p] = (b[3], b[1], b[2])
                self.missing_left[p] = n_left >= n_right
                left = self._goes_left(X, M, p, rows)
                nxt[t.children_left[p]], nxt[t.children_right[p]] = rows[left], rows[~left]
            wave = nxt
        # per node and class, the build rows (and their weights) that the walk passes
        # through it: those of its leaves, summed up from the children
        leaf = self._walk(X, M)
        cell = leaf * k + np.asarray(yi)
        size = t.node_count * k
        counts = np.bincount(cell, minlength=size).reshape(t.node_count, k).astype(float)
        weighted = counts.copy() if w is None else np.bincount(
            cell, weights=np.asarray(w, dtype=float), minlength=size).reshape(t.node_count, k)
        for p in range(t.node_count - 1, -1, -1):     # children come after their parents
            lc, rc = t.children_left[p], t.children_right[p]
            if lc >= 0:
                counts[p] = counts[lc] + counts[rc]
                weighted[p] = weighted[lc] + weighted[rc]
        value = t.value[:, 0, :]
        fallback = np.zeros((t.node_count, k))
        fallback[:, self.est.classes_] = value / np.maximum(value.sum(axis=1, keepdims=True),
                                                            1e-300)
        tot = weighted.sum(axis=1, keepdims=True)
        P = np.where(tot > 0, weighted / np.maximum(tot, 1e-300), fallback)
        self.leaf_proba = P
        pred = self.decide(P)
        support = counts.sum(axis=1).astype(int)
        parent = np.full(t.node_count, -1)
        for i in range(t.node_count):
            for c in (t.children_left[i], t.children_right[i]):
                if c >= 0:
                    parent[c] = i
        nodes, dist, splits = [], [], []
        for i in range(t.node_count):
            if parent[i] < 0:
                nodes.append((None, i, int(support[i]), self.classes[pred[i]], None, None, None))
            else:
                p = parent[i]
                attr, op, vals = self._split(t.feature[p], t.children_left[p] == i,
                                             self.thresholds[p])
                nodes.append((int(p), i, int(support[i]), self.classes[pred[i]], attr, op,
                              elements(vals)))
                splits.append((i, attr, op, "Main", elements(vals)))
            for c in range(k):
                if counts[i, c] > 0:
                    dist.append((i, self.classes[c], int(counts[i, c])))
        for p, (g, thr, same) in self.surrogates.items():
            for child, is_left in ((t.children_left[p], True), (t.children_right[p], False)):
                attr, op, vals = self._split(g, is_left == same, thr)
                splits.append((int(child), attr, op, "Surrogate", elements(vals)))
        splits.sort(key=lambda r: (r[0], r[3] != "Main"))
        self._details = {
            "DM$VO": Detail([("PARENT", "numeric"), ("NODE", "numeric"),
                             ("NODE_SUPPORT", "numeric"), ("PREDICTED_TARGET_VALUE", "text"),
                             ("ATTRIBUTE_NAME", "text"), ("OPERATOR", "text"), ("VALUE", "text")],
                            nodes),
            "DM$VI": Detail([("NODE", "numeric"), ("TARGET_VALUE", "text"),
                             ("TARGET_SUPPORT", "numeric")], dist),
            "DM$VP": Detail([("NODE", "numeric"), ("ATTRIBUTE_NAME", "text"), ("OPERATOR", "text"),
                             ("SPLIT_TYPE", "text"), ("VALUE", "text")], splits),
        }

    def details(self):
        return self._details


def _surrogate_sorted(xs, goes_left):
    """(agreement, threshold, same direction) of the best cut of the values xs (ascending)
    that mimics goes_left."""
    m = len(xs)
    if m < 2:
        return None
    cut = np.nonzero(xs[1:] > xs[:-1])[0] + 1          # k rows on the left of each cut
    if cut.size == 0:
        return None
    left_l = np.cumsum(goes_left)[cut - 1]               # of them, going left
    tl = int(np.count_nonzero(goes_left))
    tr = m - tl
    left_r = cut - left_l
    same = left_l + (tr - left_r)
    opp = left_r + (tl - left_l)
    i_s, i_o = int(np.argmax(same)), int(np.argmax(opp))
    if same[i_s] >= opp[i_o]:
        k, agree, sd = cut[i_s], int(same[i_s]), True
    else:
        k, agree, sd = cut[i_o], int(opp[i_o]), False
    return agree, shortest_between(float(xs[k - 1]), float(xs[k])), sd


class NaiveBayes(Supervised):
    def fit(self, df, y, settings, ctx):
        from sklearn.naive_bayes import CategoricalNB
        nbins = settings.int("NABS_NUM_BINS", 10, 2, 1000)
        self.edges = {}
        for a in self.prep.attrs:
            if a.kind == "num":
                v = a.numeric(df[a.name])
                q = np.quantile(v, np.linspace(0, 1, nbins + 1)[1:-1]) if len(v) else []
                self.edges[a.name] = np.unique([_short_edge(v, e) for e in np.unique(q)])
        require(all(a.kind in ("num", "cat") for a in self.prep.attrs),
                "naive Bayes takes numeric and categorical attributes only")
        codes = self.prep.codes(df, self.edges)
        self.ncat = [len(self.edges[a.name]) + 1 if a.kind == "num" else max(1, len(a.cats))
                     for a in self.prep.attrs]
        yi = self.yi(y)
        priors = ctx.get("priors")
        prior = None
        if priors:
            prior = np.array([float(priors.get(c, 0.0)) for c in self.classes])
            require(prior.sum() > 0, "the priors table gives no class a positive prior")
            prior = prior / prior.sum()
        self.est = CategoricalNB(alpha=1.0, min_categories=self.ncat, class_prior=prior)
        self.est.fit(codes, yi)
        # attribute values (singletons) and value-class pairs seen in fewer than the
        # threshold's share of the rows count as unseen
        single = settings.num("NABS_SINGLETON_THRESHOLD", 0.0, 0, 1)
        pair = settings.num("NABS_PAIRWISE_THRESHOLD", 0.0, 0, 1)
        if single > 0 or pair > 0:
            n = float(len(yi))
            for counts in self.est.category_count_:
                counts[:, counts.sum(axis=0) / n < single] = 0.0
                counts[counts / n < pair] = 0.0
            self.est._update_feature_log_prob(self.est.alpha)

    def joint_log(self, codes):
        """Per row and class of the estimator: the sum of the attributes' log-probabilities
        of the row's values (attribute by attribute), plus the class's log prior."""
        flp = self.est.feature_log_prob_
        terms = [flp[i][:, codes[:, i]].T for i in range(codes.shape[1])]
        prior = self.est.class_log_prior_[None, :]
        if not terms:
            return np.repeat(prior, codes.shape[0], axis=0)
        return ordered_sum(terms) + prior

    def proba(self, df):
        P = np.zeros((len(df), len(self.classes)))
        P[:, self.est.classes_] = softmax(self.joint_log(self.prep.codes(df, self.edges)))
        return P

    def details(self):
        priors = [(self.target, self.classes[c], float(np.exp(self.est.class_log_prior_[i])),
                   int(self.est.class_count_[i])) for i, c in enumerate(self.est.classes_)]
        cond = []
        for j, a in enumerate(self.prep.attrs):
            labels = bin_labels(self.edges[a.name]) if a.kind == "num" else (a.cats or [None])
            for i, c in enumerate(self.est.classes_):
                lp = self.est.feature_log_prob_[j][i]
                cnt = self.est.category_count_[j][i]
                for k, lab in enumerate(labels):
                    cond.append((self.target, self.classes[c], a.name, None, lab,
                                 float(np.exp(lp[k])), int(cnt[k])))
        return {
            "DM$VP": Detail([("TARGET_NAME", "text"), ("TARGET_VALUE", "text"),
                             ("PRIOR_PROBABILITY", "float8"), ("COUNT", "numeric")], priors),
            "DM$VV": Detail([("TARGET_NAME", "text"), ("TARGET_VALUE", "text"),
                             ("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                             ("ATTRIBUTE_VALUE", "text"), ("CONDITIONAL_PROBABILITY", "float8"),
                             ("COUNT", "numeric")], cond),
        }


def _short_edge(v, e):
    """The shortest number that puts the same build values at or below it as `e` does."""
    n = int((v <= e).sum())
    for k in range(1, 16):
        c = float("%.*g" % (k, e))
        if int((v <= c).sum()) == n:
            return c
    return float(e)


def _importance_by_attr(prep, values):
    cols = prep.columns()
    out = {}
    for (attr, _, _), v in zip(cols, values):
        out[attr] = out.get(attr, 0.0) + float(v)
    return [(a.name, out.get(a.name, 0.0)) for a in prep.attrs]


class RandomForest(Supervised):
    def fit(self, df, y, settings, ctx):
        from sklearn.ensemble import RandomForestClassifier
        X = self.limit_bins(self.X(df), settings)
        yi = self.yi(y)
        mtry = settings.int("RFOR_MTRY", 0, 0)
        ratio = settings.num("RFOR_SAMPLING_RATIO", 0.5, 0, 1)
        crit = {"TREE_IMPURITY_GINI": "gini", "TREE_IMPURITY_ENTROPY": "entropy"}[
            settings.choice("TREE_IMPURITY_METRIC", ("TREE_IMPURITY_GINI", "TREE_IMPURITY_ENTROPY"))]
        self.est = RandomForestClassifier(
            n_estimators=settings.int("RFOR_NUM_TREES", 20, 1, 65535), criterion=crit,
            max_features=min(mtry, X.shape[1]) if mtry else "sqrt",
            max_samples=ratio if 0 < ratio < 1 else None,
            max_depth=settings.int("TREE_TERM_MAX_DEPTH", 16, 2, 100),
            min_samples_split=max(2, settings.int("TREE_TERM_MINREC_SPLIT", 2, 0)),
            min_samples_leaf=max(1, settings.int("TREE_TERM_MINREC_NODE", 1, 0)),
            random_state=seed_of(settings), n_jobs=1)
        self.est.fit(X, yi, sample_weight=self.sample_weight(yi, ctx, settings))

    def proba(self, df):
        P = np.zeros((len(df), len(self.classes)))
        P[:, self.est.classes_] = self.est.predict_proba(self.X(df))
        return P

    def details(self):
        rows = [(a, None, v) for a, v in _importance_by_attr(self.prep, self.est.feature_importances_)]
        return {"DM$VA": Detail([("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                                 ("ATTRIBUTE_IMPORTANCE", "float8")], rows)}


ACTIVATIONS = {"NNET_ACTIVATIONS_LOG_SIG": ("logistic", 0), "NNET_ACTIVATIONS_LINEAR": ("identity", 1),
               "NNET_ACTIVATIONS_TANH": ("tanh", 2), "NNET_ACTIVATIONS_ARCTAN": ("arctan", 3),
               "NNET_ACTIVATIONS_BIPOLAR_SIG": ("bipolar_sig", 4)}


class NeuralNetwork(Supervised):
    scale = "zscore"

    def fit(self, df, y, settings, ctx):
        from .mlp import Classifier as MLPClassifier, Regressor as MLPRegressor
        X = self.X(df)
        nodes = settings.names_list("NNET_NODES_PER_LAYER")
        layers = settings.int("NNET_HIDDEN_LAYERS", None, 1, 100) \
            if "NNET_HIDDEN_LAYERS" in settings.given else None
        try:
            nodes = [int(float(v)) for v in nodes] if nodes else None
        except ValueError:
            raise DMError("invalid value for setting NNET_NODES_PER_LAYER: %s"
                          % settings.text("NNET_NODES_PER_LAYER"))
        if nodes is None:
            nodes = [max(2, X.shape[1])] * (1 if layers is None else layers)
        elif layers is not None and layers != len(nodes):
            require(len(nodes) == 1, "NNET_HIDDEN_LAYERS and NNET_NODES_PER_LAYER disagree")
            nodes = nodes * layers
        require(all(v > 0 for v in nodes), "NNET_NODES_PER_LAYER must be positive")
        acts = [a.upper() for a in (settings.names_list("NNET_ACTIVATIONS") or [])] or \
            ["NNET_ACTIVATIONS_LOG_SIG"]
        for a in acts:
            require(a in ACTIVATIONS, "invalid value for setting NNET_ACTIVATIONS: %s" % a)
            require(ACTIVATIONS[a][0] is not None, "activation %s is not available here" % a)
        if len(set(acts)) > 1:
            raise DMError("the hidden layers must share one activation function here")
        self.activation = acts[0]
        self.nodes = nodes
        # the settings as the build used them (the settings view reports these)
        self.used_settings = {"NNET_HIDDEN_LAYERS": str(len(nodes)),
                              "NNET_NODES_PER_LAYER": ",".join(str(n) for n in nodes)}
        solver = {"NNET_SOLVER_LBFGS": "lbfgs", "NNET_SOLVER_ADAM": "adam"}[
            settings.choice("NNET_SOLVER", ("NNET_SOLVER_LBFGS", "NNET_SOLVER_ADAM"))]
        reg = settings.choice("NNET_REGULARIZER", ("NNET_REGULARIZER_L2", "NNET_REGULARIZER_NONE",
                                                   "NNET_REGULARIZER_HELDASIDE"))
        alpha = 0.0 if reg == "NNET_REGULARIZER_NONE" else settings.num("NNET_REG_LAMBDA", 1e-4, 0)
        kw = dict(hidden_layer_sizes=tuple(nodes), activation=ACTIVATIONS[self.activation][0],
                  solver=solver, alpha=alpha, max_iter=settings.int("NNET_ITERATIONS", 200, 1),
                  tol=settings.num("NNET_TOLERANCE", 1e-6, 0), random_state=seed_of(settings))
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if self.classes is None:
                # the target is standardised like the inputs, so that the fit does not
                # depend on its location and scale
                yf = np.asarray(y, dtype=float)
                self.y_center = float(yf.mean())
                sd = float(yf.std())
                self.y_scale = sd if sd > 0 and np.isfinite(sd) else 1.0
                self.est = MLPRegressor(**kw).fit(X, (yf - self.y_center) / self.y_scale)
            else:
                yi = self.yi(y)
                self.est = MLPClassifier(**kw).fit(X, yi, sample_weight=self.sample_weight(
                    yi, ctx, settings))

    def proba(self, df):
        P = np.zeros((len(df), len(self.classes)))
        P[:, self.est.classes_] = self.est.predict_proba(self.X(df))
        return P

    def predict(self, df):
        z = np.asarray(self.est.predict(self.X(df)), dtype=float)
        return z * getattr(self, "y_scale", 1.0) + getattr(self, "y_center", 0.0)

    def details(self):
        code = ACTIVATIONS[self.activation][1]
        topo = [(i + 1, n, code) for i, n in enumerate(self.nodes)]
        cols = self.prep.columns()
        out_targets = None
        if self.classes is not None:
            cls = [self.classes[c] for c in self.est.classes_]
            out_targets = cls[1:] if len(cls) == 2 else cls
        rows = []
        last = len(self.est.coefs_) - 1
        for layer, (W, b) in enumerate(zip(self.est.coefs_, self.est.intercepts_)):
            for j in range(W.shape[1]):
                tv = out_targets[j] if (layer == last and out_targets) else None
                for i in range(W.shape[0]):
                    attr = cols[i] if layer == 0 else (None, None, None)
                    rows.append((layer, i, j, attr[0], attr[1], attr[2], tv, float(W[i, j])))
                rows.append((layer, None, j, None, None, None, tv, float(b[j])))
        return {
            "DM$PS": Detail([("HIDDEN_LAYER_ID", "numeric"), ("NUM_NODE", "numeric"),
                             ("ACTIVATION_FUNCTION", "numeric")], topo),
            "DM$VA": Detail([("LAYER", "numeric"), ("IDX_FROM", "numeric"), ("IDX_TO", "numeric"),
                             ("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                             ("ATTRIBUTE_VALUE", "text"), ("TARGET_VALUE", "text"),
                             ("WEIGHT", "float8")], rows),
        }


def _xgb_value(v):
    s = str(v)
    try:
        f = float(s)
        return int(f) if f == int(f) and "." not in s and "e" not in s.lower() else f
    except ValueError:
        return s


def _xgb_unused(said):
    """The parameters that xgboost's warnings ``said`` name as not used."""
    out = []
    for w in said:
        m = re.search(r"Parameters: \{([^}]*)\} are not used", str(w.message))
        if m:
            out += [p for p in re.findall(r'"([^"]+)"', m.group(1)) if p not in out]
    return out


class XGBoost(Supervised):
    def fit(self, df, y, settings, ctx):
        import xgboost
        X = self.X(df)
        params = {"nthread": 1, "seed": seed_of(settings)}
        rounds = 10
        for k, v in settings.all.items():
            if k.startswith("XGBOOST_") and v is not None:
                p = k[len("XGBOOST_"):].lower()
                if p == "num_round":
                    rounds = settings.int(k, 10, 1, 100000)
                else:
                    params[p] = _xgb_value(v)
        self.nfeat = X.shape[1]
        dm = xgboost.DMatrix(X, feature_names=["f%d" % i for i in range(X.shape[1])])
        if self.classes is None:
            params.setdefault("objective", "reg:squarederror")
            dm.set_label(np.asarray(y, dtype=float))
        else:
            yi = self.yi(y)
            if len(self.classes) == 2:
                params.setdefault("objective", "binary:logistic")
            else:
                params.setdefault("objective", "multi:softprob")
                params["num_class"] = len(self.classes)
            dm.set_label(yi)
            w = self.sample_weight(yi, ctx, settings)
            if w is not None:
                dm.set_weight(w)
        # xgboost names the parameters it does not know as it starts (a warning): the build
        # stops there and refuses the setting
        import warnings
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")

            class Known(xgboost.callback.TrainingCallback):
                def after_iteration(self, model, epoch, evals_log):
                    return bool(_xgb_unused(said))
            try:
                self.est = xgboost.train(params, dm, num_boost_round=rounds, callbacks=[Known()])
            except xgboost.core.XGBoostError as e:
                raise DMError("XGBoost build failed: %s" % str(e).splitlines()[0])
            unknown = _xgb_unused(said)
        if unknown:
            raise DMError("invalid setting name: %s" % ", ".join(
                "XGBOOST_" + p.upper() for p in unknown))
        self.params = params

    def _raw(self, df):
        import xgboost
        X = self.X(df)
        return self.est.predict(xgboost.DMatrix(X, feature_names=["f%d" % i for i in range(X.shape[1])]))

    def proba(self, df):
        p = np.asarray(self._raw(df), dtype=float)
        if p.ndim == 1:
            return np.column_stack([1 - p, p])
        return p

    def predict(self, df):
        return np.asarray(self._raw(df), dtype=float)

    def details(self):
        cols = self.prep.columns()

        def shares(kind):
            try:
                s = self.est.get_score(importance_type=kind)
            except Exception:   # noqa: BLE001 - a booster without this importance
                s = {}
            vals = {}
            for k, v in s.items():
                if isinstance(v, list):
                    v = float(np.sum(np.abs(v)))
                vals[int(k[1:])] = float(v)
            tot = sum(vals.values())
            return {i: (v / tot if tot else 0.0) for i, v in vals.items()}

        gain, cover, freq = shares("total_gain"), shares("total_cover"), shares("weight")
        used = sorted(set(gain) | set(freq))
        if self.classes is None:
            rows = [(cols[i][0], cols[i][1], cols[i][2], gain.get(i, freq.get(i, 0.0)), None)
                    for i in used]
            return {"DM$VI": Detail([("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                                     ("ATTRIBUTE_VALUE", "text"), ("WEIGHT", "float8"),
                                     ("CLASS", "text")], rows)}
        rows = [(cols[i][0], cols[i][1], cols[i][2], gain.get(i, 0.0), cover.get(i, 0.0),
                 freq.get(i, 0.0)) for i in used]
        return {"DM$VI": Detail([("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                                 ("ATTRIBUTE_VALUE", "text"), ("GAIN", "float8"),
                                 ("COVER", "float8"), ("FREQUENCY", "float8")], rows)}


BUILDERS = {"DECISION_TREE": DecisionTree, "NAIVE_BAYES": NaiveBayes,
            "RANDOM_FOREST": RandomForest, "NEURAL_NETWORK": NeuralNetwork, "XGBOOST": XGBoost}
