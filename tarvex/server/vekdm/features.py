"""Feature extraction: singular value decomposition (numpy), non-negative matrix
factorization (scikit-learn) and explicit semantic analysis (one feature per build row)."""
import numpy as np

from .common import Detail, require
from .links import ordered_sum


class Features:
    scale = None

    def __init__(self, df, prep, settings, ctx):
        self.prep = prep
        require(len(df) > 0, "the build data has no rows")
        self.fit(df, self.X(df), settings, ctx)

    def X(self, df):
        return self.prep.matrix(df, self.scale)

    def details(self):
        return self._details


def _feature_rows(cols, M, fid, named=False):
    """Rows (feature id[, feature name], attribute, subname, value, coefficient) of a
    features x columns matrix."""
    out = []
    for f in range(M.shape[0]):
        for j, (attr, sub, val) in enumerate(cols):
            row = (fid[f],) + ((str(fid[f]),) if named else ()) + (attr, sub, val, float(M[f, j]))
            out.append(row)
    return out


class SVD(Features):
    def fit(self, df, X, settings, ctx):
        self.pca = settings.choice("SVDS_SCORING_MODE", ("SVDS_SCORING_SVD", "SVDS_SCORING_PCA")) \
            == "SVDS_SCORING_PCA"
        self.center = X.mean(axis=0) if self.pca else np.zeros(X.shape[1])
        Xc = X - self.center
        U, s, Vt = np.linalg.svd(Xc, full_matrices=False)
        k = settings.int("FEAT_NUM_FEATURES", None, 1) or len(s)
        k = min(k, len(s))
        U, s, Vt = U[:, :k], s[:k], Vt[:k]
        sign = np.sign(Vt[np.arange(k), np.argmax(np.abs(Vt), axis=1)])
        sign[sign == 0] = 1
        U, Vt = U * sign, Vt * sign[:, None]
        self.s, self.Vt = s, Vt
        self.ids = list(range(1, k + 1))
        cols = self.prep.columns()
        vv = [(fid, a, sub, val, float(Vt[f, j])) for f, fid in enumerate(self.ids)
              for j, (a, sub, val) in enumerate(cols)]
        self._details = {
            "DM$VE": Detail([("FEATURE_ID", "numeric"), ("VALUE", "float8")],
                            [(fid, float(s[f])) for f, fid in enumerate(self.ids)]),
            "DM$VV": Detail([("FEATURE_ID", "numeric"), ("ATTRIBUTE_NAME", "text"),
                             ("ATTRIBUTE_SUBNAME", "text"), ("ATTRIBUTE_VALUE", "text"),
                             ("VALUE", "float8")], vv),
        }
        case = ctx.get("case_values")
        if case is not None and settings.upper("SVDS_U_MATRIX_OUTPUT") == "SVDS_U_MATRIX_ENABLE":
            ctype = ctx.get("case_type", "numeric")
            uu = [(fid, case[i], float(U[i, f])) for f, fid in enumerate(self.ids)
                  for i in range(len(case))]
            self._details["DM$VU"] = Detail([("FEATURE_ID", "numeric"), ("CASE_ID", ctype),
                                             ("VALUE", "float8")], uu)

    def transform(self, df):
        """Feature values per row: the row's U coordinates (SVD scoring) or its projection on
        the principal axes (PCA scoring)."""
        return self.ids, self.values(self.X(df))

    def values(self, X):
        """The feature values of the prepared matrix X: per feature, the products of the
        centred columns with the feature's coefficients summed column by column (as the
        model's SQL expression sums them), divided by the singular value in SVD scoring."""
        Xc = X - self.center
        P = np.zeros((X.shape[0], len(self.ids)))
        for f in range(len(self.ids)):
            if X.shape[1]:
                P[:, f] = ordered_sum([Xc[:, j] * self.Vt[f, j] for j in range(X.shape[1])])
        if not self.pca:
            P = P / np.where(self.s > 0, self.s, 1.0)
        return P


class NMF(Features):
    scale = "minmax"

    def fit(self, df, X, settings, ctx):
        from sklearn.decomposition import NMF as SKNMF
        k = settings.int("FEAT_NUM_FEATURES", None, 1) or min(X.shape[1], max(2, int(np.sqrt(X.shape[1]))))
        k = min(k, X.shape[1], len(X))
        seed = settings.int("NMFS_RANDOM_SEED", -1)
        self.nonneg = settings.upper("NMFS_NONNEGATIVE_SCORING") != "NMFS_NONNEG_SCORING_DISABLE"
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.est = SKNMF(n_components=k, init="nndsvda", max_iter=settings.int(
                "NMFS_NUM_ITERATIONS", 50, 1), tol=settings.num("NMFS_CONV_TOLERANCE", 1e-4, 0),
                random_state=None if seed < 0 else seed % (2 ** 31)).fit(np.maximum(X, 0))
        H = self.est.components_
        # (kept with the model: its linear scoring and its SQL expression use these values)
        self._pinv = np.linalg.pinv(H)
        self.ids = list(range(1, k + 1))
        cols = self.prep.columns()
        spec = [("FEATURE_ID", "numeric"), ("FEATURE_NAME", "text"), ("ATTRIBUTE_NAME", "text"),
                ("ATTRIBUTE_SUBNAME", "text"), ("ATTRIBUTE_VALUE", "text"), ("COEFFICIENT", "float8")]
        self._details = {
            "DM$VE": Detail(spec, _feature_rows(cols, H, self.ids, named=True)),
            "DM$VI": Detail(spec, _feature_rows(cols, self._pinv.T, self.ids, named=True)),
        }

    def transform(self, df):
        X = np.maximum(self.X(df), 0)
        if self.nonneg:
            return self.ids, self.est.transform(X)
        return self.ids, self.values(X)

    def values(self, X):
        """Linear scoring: X times the pseudo-inverse of the components, summed column by
        column (as the model's SQL expression sums them)."""
        W = self.inverse()
        P = np.zeros((X.shape[0], len(self.ids)))
        for f in range(len(self.ids)):
            if X.shape[1]:
                P[:, f] = ordered_sum([X[:, j] * W[j, f] for j in range(X.shape[1])])
        return P

    def inverse(self):
        W = getattr(self, "_pinv", None)
        if W is None:
            W = self._pinv = np.linalg.pinv(self.est.components_)
        return W


class ESA(Features):
    scale = "minmax"

    def fit(self, df, X, settings, ctx):
        case = ctx.get("case_values")
        ids = list(case) if case is not None else list(range(1, len(X) + 1))
        min_items = settings.int("ESAS_MIN_ITEMS", 0, 0)
        thr = settings.num("ESAS_VALUE_THRESHOLD", 1e-8, 0)
        keep = (X != 0).sum(axis=1) >= min_items
        require(keep.any(), "no build row has ESAS_MIN_ITEMS attributes")
        F = X[keep]
        norms = np.linalg.norm(F, axis=1, keepdims=True)
        F = F / np.where(norms > 0, norms, 1.0)
        F[np.abs(F) < thr] = 0.0
        self.F = F
        self.ids = [ids[i] for i in np.nonzero(keep)[0]]
        self.topn = settings.int("ESAS_TOPN_FEATURES", 1000, 1)
        cols = self.prep.columns()
        rows = [(fid, cols[j][0], cols[j][1], cols[j][2], float(F[f, j]))
                for f, fid in enumerate(self.ids) for j in np.nonzero(F[f])[0]]
        self._details = {"DM$VA": Detail([("FEATURE_ID", ctx.get("case_type", "numeric")),
                                          ("ATTRIBUTE_NAME", "text"), ("ATTRIBUTE_SUBNAME", "text"),
                                          ("ATTRIBUTE_VALUE", "text"), ("COEFFICIENT", "float8")],
                                         rows)}

    def transform(self, df):
        """Feature values: the cosine similarity of the row with each feature (concept)."""
        X = self.X(df)
        n = np.linalg.norm(X, axis=1, keepdims=True)
        return self.ids, (X / np.where(n > 0, n, 1.0)) @ self.F.T


BUILDERS = {"SINGULAR_VALUE_DECOMP": SVD, "NONNEGATIVE_MATRIX_FACTOR": NMF,
            "EXPLICIT_SEMANTIC_ANALYS": ESA}
