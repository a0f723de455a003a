"""Generalized linear models and support vector machines, for classification and
regression, built with scikit-learn on the server's data."""
import warnings

import numpy as np

from .common import seed_of
from .links import link
from .names import DMError
from .supervised import Supervised

GLM_SOLVERS = ("GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL", "GLMS_SOLVER_QR", "GLMS_SOLVER_LBFGS_ADMM")
SVM_SOLVERS = ("SVMS_SOLVER_SGD", "SVMS_SOLVER_IPM")


class _Linear(Supervised):
    """Shared: inputs standardised, a regression target standardised too (the fit then does
    not depend on its location and scale), class probabilities from decision values where
    the estimator has none of its own."""
    scale = "zscore"

    def _target(self, y):
        yf = np.asarray(y, dtype=float)
        self.y_center = float(yf.mean())
        sd = float(yf.std())
        self.y_scale = sd if sd > 0 and np.isfinite(sd) else 1.0
        return (yf - self.y_center) / self.y_scale

    def _features(self, X):
        return X

    def _fit_est(self, X, y, yi, settings, ctx):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if self.classes is None:
                self.est.fit(X, self._target(y))
            else:
                self.est.fit(X, yi, sample_weight=self.sample_weight(yi, ctx, settings))

    def _ordered(self):
        """True where the decision values are the model's own fixed-order sums (see
        decision): a linear model on the prepared columns whose link is the logistic (two
        classes) or the softmax, or a regression's identity."""
        if getattr(self, "map", None) is not None or not hasattr(self.est, "coef_"):
            return False
        name = type(self.est).__name__
        if self.classes is None:
            return name in ("LinearRegression", "Ridge", "SGDRegressor", "LinearSVR")
        return name in ("LogisticRegression", "LinearSVC") or \
            (name == "SGDClassifier" and self.est.loss == "hinge")

    def decision(self, X):
        """Decision values (rows x the estimator's outputs) of the prepared matrix X, each
        summed in a fixed order: the attributes' terms one after another, the intercept last;
        a number's term its value times its coefficient, a category's the coefficient of its
        value (none: 0).  The same sums, in the same order, are what the model's SQL
        expression computes (sqlexpr), so both agree to the last bit."""
        coef = np.atleast_2d(np.asarray(self.est.coef_, dtype=float))
        icpt = np.broadcast_to(np.atleast_1d(np.asarray(self.est.intercept_, dtype=float)),
                               (coef.shape[0],))
        n = X.shape[0]
        out = np.empty((n, coef.shape[0]))
        for i in range(coef.shape[0]):
            total, j = None, 0
            for a in self.prep.attrs:
                if a.kind == "num":
                    term = X[:, j] * coef[i, j]
                    j += 1
                elif a.kind == "cat":
                    m = len(a.cats)
                    if not m:
                        continue
                    block = X[:, j:j + m]
                    hit = block.argmax(axis=1)
                    term = np.where(block[np.arange(n), hit] > 0, coef[i, j:j + m][hit], 0.0)
                    j += m
                else:
                    m = len(a.vectorizer.get_feature_names_out()) if a.vectorizer else 0
                    if not m:
                        continue
                    term = X[:, j:j + m] @ coef[i, j:j + m]
                    j += m
                total = term if total is None else total + term
            out[:, i] = icpt[i] if total is None else total + icpt[i]
        return out

    def proba(self, df):
        X = self._features(self.X(df))
        P = np.zeros((len(df), len(self.classes)))
        if self._ordered():
            P[:, self.est.classes_] = link(self.decision(X))
            return P
        if hasattr(self.est, "predict_proba"):
            P[:, self.est.classes_] = self.est.predict_proba(X)
            return P
        d = np.asarray(self.est.decision_function(X), dtype=float)
        if d.ndim == 1:
            p1 = 1.0 / (1.0 + np.exp(-d))
            Q = np.column_stack([1.0 - p1, p1])
        else:
            e = np.exp(d - d.max(axis=1, keepdims=True))
            Q = e / e.sum(axis=1, keepdims=True)
        P[:, self.est.classes_] = Q
        return P

    def predict(self, df):
        X = self._features(self.X(df))
        if self._ordered():
            z = self.decision(X)[:, 0]
        else:
            z = np.asarray(self.est.predict(X), dtype=float)
        return z * self.y_scale + self.y_center


class GeneralizedLinear(_Linear):
    def fit(self, df, y, settings, ctx):
        from sklearn.linear_model import (LinearRegression, LogisticRegression, Ridge,
                                          SGDClassifier, SGDRegressor)
        X = self.X(df)
        ridge = settings.choice("GLMS_RIDGE_REGRESSION",
                                ("GLMS_RIDGE_REG_ENABLE", "GLMS_RIDGE_REG_DISABLE")) \
            == "GLMS_RIDGE_REG_ENABLE"
        lam = settings.num("GLMS_RIDGE_VALUE", 1.0, 0) if ridge else 0.0
        if ridge:
            if lam <= 0:
                raise DMError("setting GLMS_RIDGE_VALUE must be positive")
        iters = settings.int("GLMS_NUM_ITERATIONS", 100, 1, 1000000)
        solver = settings.choice("GLMS_SOLVER", GLM_SOLVERS)
        seed = seed_of(settings)
        n = max(1, X.shape[0])
        if solver == "GLMS_SOLVER_SGD":
            kw = dict(penalty="l2" if ridge else None, alpha=lam / n if ridge else 0.0001,
                      max_iter=iters, tol=1e-4, random_state=seed)
            self.est = SGDRegressor(**kw) if self.classes is None else \
                SGDClassifier(loss="log_loss", **kw)
        elif self.classes is None:
            self.est = Ridge(alpha=lam, solver="cholesky") if ridge else LinearRegression()
        else:
            self.est = LogisticRegression(C=1.0 / lam if ridge else 1.0,
                                          penalty="l2" if ridge else None, max_iter=iters)
        self._fit_est(X, y, None if self.classes is None else self.yi(y), settings, ctx)


class SupportVectorMachine(_Linear):
    def _features(self, X):
        return X if self.map is None else self.map.transform(X)

    def fit(self, df, y, settings, ctx):
        from sklearn.kernel_approximation import Nystroem
        from sklearn.linear_model import SGDClassifier, SGDRegressor
        from sklearn.svm import LinearSVC, LinearSVR
        X = self.X(df)
        kernel = settings.choice("SVMS_KERNEL_FUNCTION", ("SVMS_LINEAR", "SVMS_GAUSSIAN"))
        C = settings.num("SVMS_COMPLEXITY_FACTOR", 1.0)
        if C <= 0:
            raise DMError("setting SVMS_COMPLEXITY_FACTOR must be positive")
        solver = settings.choice("SVMS_SOLVER", SVM_SOLVERS)
        seed = seed_of(settings)
        self.map = None
        if kernel == "SVMS_GAUSSIAN":
            # the standard deviation of the kernel defaults to what standardised inputs of
            # this width call for
            sd = settings.num("SVMS_STD_DEV", None)
            if sd is None:
                sd = float(np.sqrt(max(1, X.shape[1]) / 2.0))
            if sd <= 0:
                raise DMError("setting SVMS_STD_DEV must be positive")
            pivots = settings.int("SVMS_NUM_PIVOTS", 200, 1, 10000)
            self.map = Nystroem(gamma=1.0 / (2.0 * sd * sd), n_components=min(pivots, X.shape[0]),
                                random_state=seed).fit(X)
            X = self.map.transform(X)
        n = max(1, X.shape[0])
        if solver == "SVMS_SOLVER_SGD":
            kw = dict(alpha=1.0 / (C * n), max_iter=1000, tol=1e-4, random_state=seed)
            self.est = SGDRegressor(loss="epsilon_insensitive", epsilon=0.1, **kw) \
                if self.classes is None else SGDClassifier(loss="hinge", **kw)
        else:
            self.est = LinearSVR(C=C, epsilon=0.1, max_iter=10000, random_state=seed) \
                if self.classes is None else LinearSVC(C=C, max_iter=10000, random_state=seed)
        self._fit_est(X, y, None if self.classes is None else self.yi(y), settings, ctx)


BUILDERS = {"GENERALIZED_LINEAR_MODEL": GeneralizedLinear,
            "SUPPORT_VECTOR_MACHINES": SupportVectorMachine}
