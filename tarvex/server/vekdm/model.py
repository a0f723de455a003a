"""A trained mining model: one estimator per partition, and scoring of rows with it."""
import numpy as np
import pandas as pd

from .names import DMError
from .prep import Rows, num_text

KINDS = {
    "PREDICTION": "PREDICTION", "CLUSTER_ID": "PREDICTION", "FEATURE_ID": "PREDICTION",
    "CLASS": "PREDICTION",
    "SET": "SET", "RAW": "SET", "PREDICTION_SET": "SET", "CLUSTER_SET": "SET",
    "FEATURE_SET": "SET",
    "PROBABILITY": "PROBABILITY", "PREDICTION_PROBABILITY": "PROBABILITY",
    "CLUSTER_PROBABILITY": "PROBABILITY", "FEATURE_VALUE": "PROBABILITY",
    "DISTANCE": "DISTANCE", "CLUSTER_DISTANCE": "DISTANCE",
    "DETAILS": "DETAILS", "PREDICTION_DETAILS": "DETAILS", "CLUSTER_DETAILS": "DETAILS",
    "FEATURE_DETAILS": "DETAILS",
}


def partition_key(values):
    """The partition name of a row: its partition column values as text, joined by commas."""
    return ",".join("" if v is None or (isinstance(v, float) and v != v) else
                    (num_text(v) if isinstance(v, float) else str(v)) for v in values)


class Scores:
    """Scores of rows as columns: row position, the index of the label in `labels` (-1: no
    label), the value, and where the value is missing."""

    def __init__(self, pos, labels, codes, values, missing=None):
        self.pos = np.asarray(pos, dtype=np.int64)
        self.labels = list(labels)
        self.codes = np.asarray(codes, dtype=np.int64)
        self.values = np.asarray(values, dtype=float)
        self.missing = np.zeros(len(self.pos), dtype=bool) if missing is None else \
            np.asarray(missing, dtype=bool)

    def __len__(self):
        return len(self.pos)

    @classmethod
    def of_tuples(cls, rows):
        labels, index, codes = [], {}, []
        for _, lab, _ in rows:
            if lab is None:
                codes.append(-1)
            else:
                codes.append(index.setdefault(lab, len(index)))
                if len(labels) < len(index):
                    labels.append(lab)
        return cls([r[0] for r in rows], labels, codes,
                   [0.0 if r[2] is None else r[2] for r in rows], [r[2] is None for r in rows])

    @classmethod
    def join(cls, parts):
        """One Scores of several, ordered by row position (a row's own scores keep their
        order)."""
        if len(parts) == 1:
            return parts[0]
        labels, index, codes = [], {}, []
        for p in parts:
            remap = np.array([index.setdefault(lab, len(index)) for lab in p.labels] + [-1],
                             dtype=np.int64)
            for lab in p.labels:
                if lab not in labels:
                    labels.append(lab)
            codes.append(remap[p.codes])
        out = cls(np.concatenate([p.pos for p in parts]) if parts else [], labels,
                  np.concatenate(codes) if parts else [],
                  np.concatenate([p.values for p in parts]) if parts else [],
                  np.concatenate([p.missing for p in parts]) if parts else [])
        order = np.argsort(out.pos, kind="stable")
        return cls(out.pos[order], labels, out.codes[order], out.values[order],
                   out.missing[order])

    def label_list(self):
        """The label of each score (None where there is none)."""
        table = self.labels + [None]
        return [table[c] for c in self.codes.tolist()]

    def value_list(self):
        """The value of each score as a float (None where it is missing)."""
        vals = self.values.tolist()
        if self.missing.any():
            for i in np.nonzero(self.missing)[0].tolist():
                vals[i] = None
        return vals

    def tuples(self):
        return list(zip(self.pos.tolist(), self.label_list(), self.value_list()))


class Model:
    def __init__(self, algorithm, function, settings, case_id, target, attributes, kinds,
                 partition_columns, parts):
        self.algorithm, self.function = algorithm, function
        self.settings = settings
        self.case_id, self.target = case_id, target
        self.attributes, self.kinds = attributes, kinds
        self.partition_columns = partition_columns or []
        self.parts = parts                  # partition name (None: unpartitioned) -> estimator

    def _split(self, df):
        """(partition estimator, row positions) for the rows of df."""
        if not self.partition_columns:
            return [(self.parts[None], np.arange(len(df)))]
        missing = [c for c in self.partition_columns if c not in df.columns]
        if missing:
            raise DMError("the scoring data lacks the partition column %s" % missing[0])
        keys = [partition_key(r) for r in df[self.partition_columns].itertuples(index=False)]
        groups = {}
        for i, k in enumerate(keys):
            groups.setdefault(k, []).append(i)
        return [(self.parts.get(k), np.array(ix)) for k, ix in groups.items()]

    def frame(self, df):
        """The model's attributes from df, matched by name (exact, else without regard to
        case); an attribute that the data lacks is missing in every row."""
        cols = {}
        upper = {}
        for c in df.columns:
            upper.setdefault(str(c).upper(), c)
        for a in self.attributes + self.partition_columns:
            src = a if a in df.columns else upper.get(a.upper())
            cols[a] = df[src] if src is not None else pd.Series([None] * len(df), dtype=object)
        return pd.DataFrame(cols, index=df.index)

    def score(self, df, kind="PREDICTION", arg=None, topn=None):
        """[(row position, label, value)] of the rows of df; several per row for 'SET'."""
        return self.score_columns(df, kind, arg, topn).tuples()

    def score_columns(self, df, kind="PREDICTION", arg=None, topn=None):
        """score() as columns (Scores), in the order of the rows of df."""
        k = KINDS.get(str(kind or "PREDICTION").upper())
        if k is None:
            raise DMError("invalid scoring kind: %s" % kind)
        if self.function == "ASSOCIATION":
            raise DMError("an association model does not score rows")
        df = self.frame(df).reset_index(drop=True)
        parts = []
        for est, ix in self._split(df):
            if est is None:
                if k != "SET":
                    parts.append(Scores(ix, [], np.full(len(ix), -1), np.zeros(len(ix)),
                                        np.ones(len(ix), dtype=bool)))
                continue
            sub = df if len(ix) == len(df) else df.iloc[ix].reset_index(drop=True)
            parts.append(self._score_columns(est, sub, np.asarray(ix), k, arg, topn))
        return Scores.join(parts)

    def score_rows(self, records, kind="PREDICTION", arg=None):
        """score() for rows given as dicts of column values (matched to the attributes by
        name, exact or without regard to case), without building a DataFrame."""
        k = KINDS.get(str(kind or "PREDICTION").upper())
        if k is None or k == "DETAILS":
            raise DMError("invalid scoring kind for one row: %s" % kind)
        if self.function == "ASSOCIATION":
            raise DMError("an association model does not score rows")
        recs = []
        for d in records:
            up = {str(c).upper(): v for c, v in d.items()}
            recs.append({a: d[a] if a in d else up.get(a.upper())
                         for a in self.attributes + self.partition_columns})
        out = []
        for i, r in enumerate(recs):
            pname = partition_key([r[c] for c in self.partition_columns]) \
                if self.partition_columns else None
            est = self.parts.get(pname)
            if est is None:
                out.append((i, None, None))
                continue
            out.extend(self._score_part(est, Rows([r]), np.array([i]), k, arg, None))
        return out

    def _values(self, est, sub):
        """(labels, matrix rows x labels, index of the predicted label per row)."""
        fn = self.function
        if fn == "REGRESSION":
            return [None], np.asarray(est.predict(sub), dtype=float).reshape(-1, 1), \
                np.zeros(len(sub), dtype=int)
        if fn == "CLASSIFICATION":
            P = est.proba(sub)
            return est.classes, P, est.decide(P)
        if fn == "CLUSTERING":
            return [str(c) for c in est.leaf_ids], est.cluster_proba(sub)[1], est.assign(sub)[0]
        ids, P = est.transform(sub)
        return [str(f) for f in ids], P, (np.argmax(P, axis=1) if P.shape[1]
                                          else np.zeros(len(sub), dtype=int))

    def _details(self, est, sub, ix, topn):
        """The attributes that weigh most in each row's prediction: how much the value of the
        predicted class, cluster or feature (the prediction of a regression) drops when the
        attribute is taken as missing, the largest first."""
        labels, P, pick = self._values(est, sub)
        rows = np.arange(len(sub))
        base = P[rows, pick]
        weights = []
        for a in self.attributes:
            alt = sub.copy()
            alt[a] = pd.Series([None] * len(sub), dtype=object) if self.kinds[a] != "num" \
                else np.nan
            _, Q, _ = self._values(est, alt)
            weights.append(base - Q[rows, pick])
        W = np.column_stack(weights) if weights else np.zeros((len(sub), 0))
        n = 5 if topn is None else max(0, int(topn))
        out = []
        for r, i in enumerate(ix):
            for c in np.argsort(-W[r], kind="stable")[:n]:
                out.append((int(i), self.attributes[c], float(W[r, c])))
        return out

    def _score_part(self, est, sub, ix, k, arg, topn):
        return self._score_columns(est, sub, np.asarray(ix), k, arg, topn).tuples()

    def _score_columns(self, est, sub, ix, k, arg, topn):
        """Scores of the rows `sub` of one partition, at row positions `ix`."""
        fn = self.function
        if k == "DETAILS":
            return Scores.of_tuples(self._details(est, sub, ix, topn))
        if fn == "REGRESSION":
            if k != "PREDICTION":
                raise DMError("a regression model gives predictions only")
            v = np.asarray(est.predict(sub), dtype=float).reshape(-1)
            return Scores(ix, [], np.full(len(ix), -1), v)
        if fn == "CLASSIFICATION":
            labels, P = list(est.classes), est.proba(sub)
            pick = est.decide(P)
        elif fn == "CLUSTERING":
            labels, P = [str(c) for c in est.leaf_ids], est.cluster_proba(sub)[1]
            j, d = est.assign(sub)
            pick = j
            if k == "DISTANCE":
                if arg is not None:
                    if str(arg) not in labels:
                        raise DMError("no leaf cluster %s in the model" % arg)
                    d = est.distances(sub)[:, labels.index(str(arg))]
                    return Scores(ix, [str(arg)], np.zeros(len(ix), dtype=int), d)
                return Scores(ix, labels, np.asarray(j), d)
        else:
            ids, P = est.transform(sub)
            labels = [str(f) for f in ids]
            pick = np.argmax(P, axis=1) if P.shape[1] else np.zeros(len(sub), dtype=int)
        if k == "DISTANCE":
            raise DMError("CLUSTER_DISTANCE needs a clustering model")
        P = np.asarray(P, dtype=float)
        rows = np.arange(len(ix))
        if k == "PREDICTION" or (k == "PROBABILITY" and arg is None):
            pick = np.asarray(pick, dtype=int)
            return Scores(ix, labels, pick, P[rows, pick] if len(ix) else np.zeros(0))
        if k == "PROBABILITY":
            a = str(arg)
            zeros = np.zeros(len(ix), dtype=int)
            if a not in labels:
                return Scores(ix, [a], zeros, np.zeros(len(ix)),
                              np.full(len(ix), fn == "FEATURE_EXTRACTION"))
            return Scores(ix, [a], zeros, P[:, labels.index(a)])
        order = np.argsort(-P, axis=1, kind="stable")
        if topn is not None:
            order = order[:, :max(0, int(topn))]
        per = order.shape[1]
        return Scores(np.repeat(ix, per), labels, order.reshape(-1),
                      P[np.repeat(rows, per), order.reshape(-1)])

    def feature_vectors(self, df):
        """Per row, the vector the model describes it by: class probabilities, cluster
        probabilities or feature values."""
        df = self.frame(df).reset_index(drop=True)
        if self.partition_columns:
            raise DMError("comparing rows needs an unpartitioned model")
        est = self.parts[None]
        if self.function == "FEATURE_EXTRACTION":
            return est.transform(df)[1]
        if self.function == "CLUSTERING":
            return est.cluster_proba(df)[1]
        if self.function == "CLASSIFICATION":
            return est.proba(df)
        raise DMError("this model cannot compare rows")
