"""Clustering: hierarchical (bisecting) k-means and expectation maximization (Gaussian
mixture), with the cluster tree, centroids, histograms and rules the detail views show."""
import numpy as np
import pandas as pd

from .common import Detail, require, seed_of
from .links import NEAR_LEAF, cosine_distances, ordered_sum, unit_rows


class Tree:
    """A binary cluster tree; ids from 1 (the root)."""

    def __init__(self):
        self.parent, self.left, self.right, self.level = {}, {}, {}, {}

    def add(self, cid, parent):
        self.parent[cid] = parent
        self.left.setdefault(cid, None)
        self.right.setdefault(cid, None)
        self.level[cid] = 0 if parent is None else self.level[parent] + 1
        if parent is not None:
            if self.left[parent] is None:
                self.left[parent] = cid
            else:
                self.right[parent] = cid

    def ids(self):
        return sorted(self.parent)

    def leaves(self):
        return [c for c in self.ids() if self.left[c] is None and self.right[c] is None]

    def leaves_under(self, cid):
        if self.left[cid] is None and self.right[cid] is None:
            return [cid]
        out = []
        for c in (self.left[cid], self.right[cid]):
            if c is not None:
                out.extend(self.leaves_under(c))
        return out


def tree_from_linkage(Z, m):
    """Tree over m leaves from a scipy linkage; returns (tree, leaf index -> cluster id)."""
    tree = Tree()
    children = {m + i: (int(Z[i, 0]), int(Z[i, 1])) for i in range(len(Z))}
    root = 2 * m - 2 if m > 1 else 0
    queue, nid, leaf_id = [(root, None)], 1, {}
    while queue:
        node, parent = queue.pop(0)
        tree.add(nid, parent)
        if node < m:
            leaf_id[node] = nid
        else:
            a, b = children[node]
            queue.append((a, nid))
            queue.append((b, nid))
        nid += 1
    # children were queued in order, so add() set left before right
    return tree, leaf_id


class Clustering:
    scale = "minmax"
    hist_bins_setting = "KMNS_NUM_BINS"
    min_pct_setting = "KMNS_MIN_PCT_ATTR_SUPPORT"

    def __init__(self, df, prep, settings, ctx):
        self.prep = prep
        X = self.X(df)
        require(len(df) > 0, "the build data has no rows")
        self.fit(X, settings)
        self._describe(df, X, settings)

    def X(self, df):
        return self.prep.matrix(df, self.scale)

    # leaf index per row, leaf centres (prep space)
    def _centres(self, X, lab):
        return np.array([X[lab == j].mean(axis=0) if np.any(lab == j) else self.leaf_centres[j]
                         for j in range(len(self.leaf_ids))])

    def distances(self, df):
        """Euclidean distances of the rows to the leaf centres: the squares of the column
        differences summed column by column (as the model's SQL expression sums them)."""
        return self._distances(self.X(df))

    def _distances(self, X):
        C = self.leaf_centres
        D = np.empty((X.shape[0], len(C)))
        for j in range(len(C)):
            if X.shape[1] == 0:
                D[:, j] = 0.0
                continue
            diff = [X[:, c] - C[j, c] for c in range(X.shape[1])]
            D[:, j] = np.sqrt(ordered_sum([t * t for t in diff]))
        return D

    def assign(self, df):
        """(leaf index per row, distance to it)."""
        D = self.distances(df)
        j = np.argmin(D, axis=1)
        return j, D[np.arange(len(j)), j]

    def _describe(self, df, X, settings):
        tree, lab = self.tree, self.train_leaf
        nbins = settings.int(self.hist_bins_setting, 11, 2, 1000)
        minpct = settings.num(self.min_pct_setting, 0.1, 0, 1)
        leaf_pos = {cid: j for j, cid in enumerate(self.leaf_ids)}
        members = {}
        for cid in tree.ids():
            idx = [leaf_pos[c] for c in tree.leaves_under(cid)]
            members[cid] = np.isin(lab, idx)
        self.members_count = {cid: int(m.sum()) for cid, m in members.items()}
        clusters, cents, hists, rules = [], [], [], []
        attrs = [a for a in self.prep.attrs if a.kind in ("num", "cat")]
        # the values present: centroids, histograms and rules describe the data as it is
        # (missing values count in no mean, bin or rule, as in SQL)
        values = {}
        for a in attrs:
            if a.kind == "num":
                values[a.name] = np.asarray(df[a.name], dtype=float)
            else:
                values[a.name] = pd.Series(df[a.name], dtype=object).where(
                    pd.notna(df[a.name]), None).to_numpy()
        edges = {a.name: np.linspace(a.lo, a.hi if a.hi > a.lo else a.lo + 1, nbins + 1)
                 for a in attrs if a.kind == "num"}
        for cid in tree.ids():
            m = members[cid]
            cnt = int(m.sum())
            Xm = X[m]
            disp = float(((Xm - Xm.mean(axis=0)) ** 2).sum()) if cnt else 0.0
            clusters.append((cid, str(cid), cnt, tree.parent[cid], tree.level[cid], disp,
                             tree.left[cid], tree.right[cid]))
            preds = []
            for a in attrs:
                v = values[a.name][m]
                if a.kind == "num":
                    here = v[~np.isnan(v)]
                    k = here.size
                    mean = float(here.mean()) if k else None
                    var = float(here.var(ddof=1)) if k > 1 else (0.0 if k else None)
                    cents.append((cid, a.name, None, mean, None, var))
                    e = edges[a.name]
                    h, _ = np.histogram(here, bins=e)
                    for b in range(nbins):
                        hists.append((cid, a.name, None, None, b + 1, float(e[b]), float(e[b + 1]),
                                      int(h[b])))
                    if cnt:
                        ok = np.nonzero(h / cnt >= minpct)[0] if minpct > 0 else np.nonzero(h)[0]
                        if ok.size:
                            lo, hi = float(e[ok[0]]), float(e[ok[-1] + 1])
                            with np.errstate(invalid="ignore"):
                                sat = (v >= lo) & (v <= hi)
                            preds.append((a.name, [(">=", lo, None), ("<=", hi, None)], sat))
                else:
                    s = pd.Series(v, dtype=object)
                    vc = s.value_counts()
                    mode = sorted(vc.index, key=lambda c: (-vc[c], c))[0] if len(vc) else None
                    cents.append((cid, a.name, None, None, mode, None))
                    for b, c in enumerate(a.cats):
                        hists.append((cid, a.name, None, c, b + 1, None, None, int(vc.get(c, 0))))
                    if cnt:
                        keep = sorted(c for c in vc.index if vc[c] / cnt >= minpct)
                        if keep:
                            sat = s.isin(keep).to_numpy()
                            preds.append((a.name, [("IN", None, c) for c in keep], sat))
            if cnt and preds:
                allsat = np.logical_and.reduce([p[2] for p in preds])
                support = int(allsat.sum())
                for name, conds, sat in preds:
                    rs = int(sat.sum())
                    for op, num, val in conds:
                        rules.append((cid, support, support / cnt, name, None, op, num, val, rs,
                                      rs / cnt))
        self._details = {
            "DM$VD": Detail([("CLUSTER_ID", "numeric"), ("CLUSTER_NAME", "text"),
                             ("RECORD_COUNT", "numeric"), ("PARENT", "numeric"),
                             ("TREE_LEVEL", "numeric"), ("DISPERSION", "float8"),
                             ("LEFT_CHILD_ID", "numeric"), ("RIGHT_CHILD_ID", "numeric")], clusters),
            "DM$VA": Detail([("CLUSTER_ID", "numeric"), ("ATTRIBUTE_NAME", "text"),
                             ("ATTRIBUTE_SUBNAME", "text"), ("MEAN", "float8"),
                             ("MODE_VALUE", "text"), ("VARIANCE", "float8")], cents),
            "DM$VH": Detail([("CLUSTER_ID", "numeric"), ("ATTRIBUTE_NAME", "text"),
                             ("ATTRIBUTE_SUBNAME", "text"), ("ATTRIBUTE_VALUE", "text"),
                             ("BIN_ID", "numeric"), ("LOWER_BIN_BOUNDARY", "numeric"),
                             ("UPPER_BIN_BOUNDARY", "numeric"), ("COUNT", "numeric")], hists),
            "DM$VR": Detail([("CLUSTER_ID", "numeric"), ("SUPPORT", "numeric"),
                             ("RULE_CONFIDENCE", "float8"), ("ATTRIBUTE_NAME", "text"),
                             ("ATTRIBUTE_SUBNAME", "text"), ("OPERATOR", "text"),
                             ("NUMERIC_VALUE", "numeric"), ("ATTRIBUTE_VALUE", "text"),
                             ("RULE_SUPPORT", "numeric"), ("CONFIDENCE", "numeric")], rules),
        }

    def details(self):
        return self._details

    def cluster_proba(self, df):
        """(leaf cluster ids, probability matrix rows x leaves): proportional to
        1 / distance ** 2, the leaves at distance 0 (at most links.NEAR_LEAF) sharing 1; a
        row whose distances are NaN, or all beyond the largest double's square root, has
        NaN probabilities."""
        D = self.distances(df)
        with np.errstate(all="ignore"):
            inv = 1.0 / (D * D)
            near = D <= NEAR_LEAF
            rows = near.any(axis=1)
            inv[rows] = near[rows]
            tot = ordered_sum([inv[:, j] for j in range(inv.shape[1])])
            P = inv / tot[:, None]
        return self.leaf_ids, P


class KMeans(Clustering):
    def fit(self, X, settings):
        from sklearn.cluster import KMeans as SKKMeans
        dist = settings.choice("KMNS_DISTANCE", ("KMNS_EUCLIDEAN", "KMNS_COSINE", "KMNS_FAST_COSINE"))
        self.cosine = dist != "KMNS_EUCLIDEAN"
        if self.cosine:
            X[:] = self._unit(X)
        k = settings.int("CLUS_NUM_CLUSTERS", 10, 1, 100000)
        iters = settings.int("KMNS_ITERATIONS", 20, 1, 10000)
        tol = settings.num("KMNS_CONV_TOLERANCE", 0.001, 0, 0.5)
        by_size = settings.choice("KMNS_SPLIT_CRITERION", ("KMNS_VARIANCE", "KMNS_SIZE")) == "KMNS_SIZE"
        seed = seed_of(settings, "KMNS_RANDOM_SEED")
        tree = Tree()
        tree.add(1, None)
        rows = {1: np.arange(len(X))}
        done, nid = set(), 2

        def sse(r):
            return float(((X[r] - X[r].mean(axis=0)) ** 2).sum())

        while len(tree.leaves()) < k:
            cand = [c for c in tree.leaves() if c not in done and len(rows[c]) >= 2]
            if not cand:
                break
            c = max(cand, key=(lambda c: len(rows[c])) if by_size else (lambda c: sse(rows[c])))
            r = rows[c]
            if len(np.unique(X[r], axis=0)) < 2:
                done.add(c)
                continue
            km = SKKMeans(n_clusters=2, n_init=3, max_iter=iters, tol=tol, random_state=seed).fit(X[r])
            a, b = r[km.labels_ == 0], r[km.labels_ == 1]
            if len(a) == 0 or len(b) == 0:
                done.add(c)
                continue
            for part in (a, b):
                tree.add(nid, c)
                rows[nid] = part
                nid += 1
        self.tree = tree
        self.leaf_ids = tree.leaves()
        init = np.array([X[rows[c]].mean(axis=0) for c in self.leaf_ids])
        if len(self.leaf_ids) > 1:
            km = SKKMeans(n_clusters=len(self.leaf_ids), init=init, n_init=1, max_iter=iters,
                          tol=tol).fit(X)
            self.train_leaf = km.labels_
        else:
            self.train_leaf = np.zeros(len(X), dtype=int)
        self.leaf_centres = init
        self.leaf_centres = self._centres(X, self.train_leaf)
        # distances to the final centres decide the scoring; keep the build's assignment equal
        # to the scoring's
        self.train_leaf = np.argmin(self._distances(X), axis=1)

    @staticmethod
    def _unit(X):
        n = np.linalg.norm(X, axis=1, keepdims=True)
        return X / np.where(n > 0, n, 1.0)

    def X(self, df):
        X = self.prep.matrix(df, self.scale)
        return unit_rows(X) if getattr(self, "cosine", False) else X

    def unit_centres(self):
        return unit_rows(np.asarray(self.leaf_centres, dtype=float))

    def distances(self, df):
        """Cosine distances: of the rows scaled to length 1 to the centres so scaled, the
        products summed column by column (as the model's SQL expression sums them)."""
        if not self.cosine:
            return Clustering.distances(self, df)
        return cosine_distances(self.X(df), self.unit_centres())


class ExpectationMaximization(Clustering):
    scale = "zscore"
    hist_bins_setting = "EMCS_NUM_EQUIWIDTH_BINS"
    min_pct_setting = "EMCS_MIN_PCT_ATTR_SUPPORT"

    def fit(self, X, settings):
        from scipy.cluster.hierarchy import fcluster, linkage
        from sklearn.mixture import GaussianMixture
        n = len(X)
        k = min(settings.int("CLUS_NUM_CLUSTERS", 10, 1, 100000), n)
        ncomp = settings.int("EMCS_NUM_COMPONENTS", 0, 0, 100000) or k
        require(ncomp >= k, "EMCS_NUM_COMPONENTS must not be below CLUS_NUM_CLUSTERS")
        ncomp = min(ncomp, n)
        cov = {"EMCS_COVARIANCE_DIAGONAL": "diag", "EMCS_COVARIANCE_FULL": "full",
               "EMCS_COVARIANCE_SPHERICAL": "spherical", None: "diag"}[
            settings.choice("EMCS_COVARIANCE", ("EMCS_COVARIANCE_DIAGONAL", "EMCS_COVARIANCE_FULL",
                                                "EMCS_COVARIANCE_SPHERICAL"))]
        self.gm = GaussianMixture(n_components=ncomp, covariance_type=cov,
                                  max_iter=settings.int("EMCS_NUM_ITERATIONS", 100, 1),
                                  tol=settings.num("EMCS_CONVERGENCE_CRITERION", 0.001, 0),
                                  reg_covar=1e-6, random_state=seed_of(settings, "EMCS_RANDOM_SEED"))
        self.gm.fit(X)
        means, w = self.gm.means_, self.gm.weights_
        if ncomp > k and k > 1:
            groups = fcluster(linkage(means, "ward"), k, criterion="maxclust") - 1
        elif k == 1:
            groups = np.zeros(ncomp, dtype=int)
        else:
            groups = np.arange(ncomp)
        ng = int(groups.max()) + 1
        self.groups = groups
        gmeans = np.array([np.average(means[groups == g], axis=0, weights=w[groups == g])
                           for g in range(ng)])
        if ng > 1:
            tree, leaf_id = tree_from_linkage(linkage(gmeans, "ward"), ng)
        else:
            tree, leaf_id = Tree(), {0: 1}
            tree.add(1, None)
        self.tree = tree
        self.leaf_ids = [leaf_id[g] for g in range(ng)]
        R = self._group_proba(X)
        self.train_leaf = np.argmax(R, axis=1)
        self.leaf_centres = np.array([X[self.train_leaf == j].mean(axis=0)
                                      if np.any(self.train_leaf == j) else gmeans[j]
                                      for j in range(ng)])
        self.component_rows = [(i + 1, self.leaf_ids[groups[i]], float(w[i])) for i in range(ncomp)]

    def _group_proba(self, X):
        R = self.gm.predict_proba(X)
        ng = len(self.leaf_ids)
        out = np.zeros((len(X), ng))
        for i, g in enumerate(self.groups):
            out[:, g] += R[:, i]
        return out

    def cluster_proba(self, df):
        return self.leaf_ids, self._group_proba(self.X(df))

    def assign(self, df):
        X = self.X(df)
        j = np.argmax(self._group_proba(X), axis=1)
        d = np.sqrt(((X - self.leaf_centres[j]) ** 2).sum(axis=1))
        return j, d

    def _describe(self, df, X, settings):
        Clustering._describe(self, df, X, settings)
        lab = self.train_leaf
        imp = []
        for a in self.prep.attrs:
            if a.kind == "num":
                v = a.numeric(df[a.name])
                tot = ((v - v.mean()) ** 2).sum()
                within = sum(((v[lab == j] - v[lab == j].mean()) ** 2).sum()
                             for j in np.unique(lab))
                val = 1.0 - within / tot if tot > 0 else 0.0
            elif a.kind == "cat":
                s = pd.Series(df[a.name], dtype=object).where(pd.notna(df[a.name]), a.mode)

                def gini(x):
                    p = x.value_counts(normalize=True).to_numpy()
                    return 1.0 - float((p ** 2).sum())
                g0 = gini(s)
                gw = sum((lab == j).mean() * gini(s[lab == j]) for j in np.unique(lab))
                val = 1.0 - gw / g0 if g0 > 0 else 0.0
            else:
                continue
            imp.append([a.name, float(val)])
        order = sorted(range(len(imp)), key=lambda i: -imp[i][1])
        rank = {i: r + 1 for r, i in enumerate(order)}
        self._details["DM$VI"] = Detail([("ATTRIBUTE_NAME", "text"),
                                         ("ATTRIBUTE_IMPORTANCE_VALUE", "float8"),
                                         ("ATTRIBUTE_RANK", "numeric")],
                                        [(n, v, rank[i]) for i, (n, v) in enumerate(imp)])
        self._details["DM$VP"] = Detail([("FEATURE_NAME", "text"), ("ATTRIBUTE_NAME", "text"),
                                         ("ATTRIBUTE_SUBNAME", "text"), ("ATTRIBUTE_VALUE", "text"),
                                         ("COEFFICIENT", "float8")], [])
        self._details["DM$VO"] = Detail([("COMPONENT_ID", "numeric"), ("CLUSTER_ID", "numeric"),
                                         ("PRIOR_PROBABILITY", "float8")], self.component_rows)


BUILDERS = {"KMEANS": KMeans, "EXPECTATION_MAXIMIZATION": ExpectationMaximization}
