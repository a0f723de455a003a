"""Reading build and scoring data in the server, and preparing it for the estimators:
missing values, one-hot columns for categorical attributes, scaling, binning."""
import datetime
import decimal
import math

import numpy as np
import pandas as pd

from .names import DMError

NUM_TYPES = {20, 21, 23, 26, 700, 701, 1700}
BOOL_TYPES = {16}
TEXT_TYPES = {18, 19, 25, 1042, 1043}
TIME_TYPES = {1082, 1114, 1184}
MAX_CATEGORIES = 1000


def _epoch(v):
    if v is None:
        return None
    if isinstance(v, (datetime.datetime, datetime.date)):
        d = v
    else:
        try:
            d = datetime.datetime.fromisoformat(str(v))
        except ValueError:
            d = datetime.datetime.fromisoformat(str(v)[:19])
    if isinstance(d, datetime.datetime):
        if d.tzinfo is not None:
            d = d.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return (d - datetime.datetime(1970, 1, 1)).total_seconds()
    return (datetime.datetime(d.year, d.month, d.day) - datetime.datetime(1970, 1, 1)).total_seconds()


def _type_info(plpy, oids):
    """oid -> (kind, how the columnar read takes it): kind 'num' | 'cat' | 'text' | 'time'
    (domains by their base type; the CLOB domain holds text); how: 'f8' (as doubles),
    'time' (as seconds since 1970), 'list' (an array of the values as the server's Python
    gets them) or None (types that only the row read gives as before: arrays, records,
    binary, ...)."""
    out, unknown = {}, []
    for o in set(oids):
        if o in NUM_TYPES:
            out[o] = ("num", "f8")
        elif o in TEXT_TYPES or o in BOOL_TYPES:
            out[o] = ("cat", "list")
        elif o in TIME_TYPES:
            out[o] = ("time", "time")
        else:
            unknown.append(o)
    if unknown:
        plan = plpy.prepare(
            "SELECT t.oid::int AS oid, t.typbasetype::int AS base, t.typname::text AS name, "
            "n.nspname::text AS nsp FROM pg_catalog.pg_type t "
            "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE t.oid = ANY($1)",
            ["oid[]"])
        for r in plpy.execute(plan, [unknown]):
            if r["nsp"] == "tarvex" and r["name"] == "clob":
                out[r["oid"]] = ("text", "list")
            elif r["base"] in NUM_TYPES:
                out[r["oid"]] = ("num", "f8")
            elif r["base"] in TEXT_TYPES or r["base"] in BOOL_TYPES:
                out[r["oid"]] = ("cat", "list")
            elif r["base"] in TIME_TYPES:
                out[r["oid"]] = ("time", "time")
        for o in unknown:
            out.setdefault(o, ("cat", None))
    return out


def type_kinds(plpy, oids):
    """oid -> 'num' | 'cat' | 'text' | 'time' (domains by their base type; the CLOB domain
    holds text)."""
    return {o: k for o, (k, _) in _type_info(plpy, oids).items()}


# a missing number in the columnar read: a quiet NaN in network byte order
_NAN8 = "'\\x7ff8000000000000'::bytea"


def read_query(plpy, query, pick=None):
    """Runs `query` once, with the caller's rights; returns (DataFrame in the query's row
    order, {column: kind}).  `pick(names)`: the columns of the query to read (None: all).

    The rows are read as columns: one aggregate over the query gives every number (and
    time, as seconds since 1970) of a column as one string of doubles and every text as
    one array, so that no value passes through a Python object of its own.  Queries with
    columns of other types are read row by row."""
    if query is None or not str(query).strip():
        raise DMError("the data query is empty")
    source = "(%s\n) q" % query
    try:
        with plpy.subtransaction():
            res = plpy.execute("SELECT * FROM %s LIMIT 0" % source)
    except plpy.spiexceptions.QueryCanceled:
        raise
    except plpy.SPIError:
        # a statement that does not nest as a sub-query: read it as it stands
        if pick is not None:
            raise
        return _read_rows(plpy, query)
    names = list(res.colnames() or [])
    if len(set(names)) != len(names):
        raise DMError("the data query has duplicate column names")
    info = _type_info(plpy, res.coltypes())
    types = dict(zip(names, res.coltypes()))
    columns = pick(names) if pick is not None else None
    if columns is not None:
        names = list(columns)
    if any(info[types[n]][1] is None for n in names):
        return _read_rows(plpy, _narrowed(plpy, query, names, columns))
    sel = ["count(*) AS n"]
    for i, n in enumerate(names):
        how, col = info[types[n]][1], "q.%s" % plpy.quote_ident(n)
        if how == "list":
            sel.append("array_agg(%s) AS c%d" % (col, i))
        else:
            if how == "time":
                col = "extract(epoch FROM %s)" % col
            sel.append("string_agg(coalesce(float8send(%s::float8), %s), ''::bytea) AS c%d"
                       % (col, _NAN8, i))
    try:
        with plpy.subtransaction():
            row = plpy.execute("SELECT %s FROM %s" % (", ".join(sel), source))[0]
    except plpy.spiexceptions.NumericValueOutOfRange:
        # a NUMBER beyond the range of a double: the row read takes it as infinity or zero
        return _read_rows(plpy, _narrowed(plpy, query, names, columns))
    n_rows = int(row["n"])
    kinds, data = {}, {}
    for i, n in enumerate(names):
        kind, how = info[types[n]]
        v = row["c%d" % i]
        if how == "list":
            kinds[n] = kind
            data[n] = pd.Series([] if v is None else [
                x if type(x) is str else None if x is None else _text(x) for x in v],
                dtype=object)
        else:
            kinds[n] = "num"
            data[n] = np.frombuffer(v or b"", dtype=">f8").astype(float)
    return pd.DataFrame(data, columns=names, index=pd.RangeIndex(n_rows)), kinds


def _narrowed(plpy, query, names, columns):
    if columns is None:
        return query
    return "SELECT %s FROM (%s\n) q" % (", ".join("q.%s" % plpy.quote_ident(c) for c in names),
                                        query)


def _read_rows(plpy, query):
    """read_query row by row: every value as the server's Python gets it."""
    res = plpy.execute(query)
    names = list(res.colnames() or [])
    if len(set(names)) != len(names):
        raise DMError("the data query has duplicate column names")
    kinds_by_oid = type_kinds(plpy, res.coltypes())
    kinds = {n: kinds_by_oid[o] for n, o in zip(names, res.coltypes())}
    data = {}
    for n in names:
        vals = [r[n] for r in res]
        k = kinds[n]
        if k == "num":
            data[n] = np.array([np.nan if v is None else float(v) for v in vals], dtype=float)
        elif k == "time":
            data[n] = np.array([np.nan if v is None else _epoch(v) for v in vals], dtype=float)
            kinds[n] = "num"
        else:
            data[n] = pd.Series([None if v is None else _text(v) for v in vals], dtype=object)
    return pd.DataFrame(data, columns=names), kinds


def rows_frame(rows, kinds):
    """Scoring rows given as dicts (JSON objects) -> DataFrame of the model's attributes."""
    return columns_frame({name: [r.get(name) if isinstance(r, dict) else None for r in rows]
                          for name in kinds}, kinds)


def columns_frame(columns, kinds):
    """Scoring data given as lists of JSON values per attribute -> DataFrame of the model's
    attributes."""
    data = {}
    for name, kind in kinds.items():
        vals = columns[name]
        if kind == "num":
            try:
                # plain numbers (and None) at once; anything else value by value
                if any(issubclass(t, str) for t in set(map(type, vals))):
                    raise ValueError
                data[name] = np.array([np.nan if v is None else v for v in vals], dtype=float)
            except (TypeError, ValueError, OverflowError):
                data[name] = np.array([_num(v) for v in vals], dtype=float)
        else:
            data[name] = pd.Series([None if v is None else _text(v) for v in vals], dtype=object)
    return pd.DataFrame(data)


def _num(v):
    if v is None or v == "":
        return np.nan
    if isinstance(v, bool):
        return float(v)
    try:
        return float(v)
    except OverflowError:
        # (a whole number beyond the doubles, as a JSON number gives a NUMBER that large)
        return math.inf if v > 0 else -math.inf
    except (TypeError, ValueError):
        try:
            return _epoch(v)
        except ValueError:
            raise DMError("not a number: %r" % (v,))


def _text(v):
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, float):
        return num_text(v)
    if isinstance(v, decimal.Decimal):
        return num_text(float(v)) if v == v.to_integral_value() else str(v.normalize())
    return str(v)


def num_text(x):
    """A number as the detail views show it: integers without a fraction."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return None
    x = float(x)
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == int(x) and abs(x) < 1e15:
        return str(int(x))
    return repr(x)


class Attr:
    def __init__(self, name, kind):
        self.name, self.kind = name, kind
        self.mean = self.std = self.lo = self.hi = 0.0
        self.cats, self.mode = [], None
        self.vectorizer = None

    def fit(self, col):
        if self.kind == "num":
            v = np.asarray(col, dtype=float)
            ok = v[~np.isnan(v)]
            if ok.size:
                self.mean, self.std = float(ok.mean()), float(ok.std())
                self.lo, self.hi = float(ok.min()), float(ok.max())
        elif self.kind == "cat":
            s = pd.Series(col, dtype=object).dropna()
            counts = s.value_counts()
            cats = sorted(counts.index[:MAX_CATEGORIES], key=lambda c: (-counts[c], c))
            self.mode = cats[0] if cats else None
            self.cats = sorted(cats)
        elif self.kind == "text":
            from sklearn.feature_extraction.text import TfidfVectorizer
            docs = [d or "" for d in pd.Series(col, dtype=object)]
            self.vectorizer = TfidfVectorizer(max_features=3000)
            try:
                self.vectorizer.fit(docs)
            except ValueError:
                self.vectorizer = None
        return self

    def numeric(self, col):
        v = np.asarray(col, dtype=float).copy()
        v[np.isnan(v)] = self.mean
        return v


class Rows:
    """Scoring rows given as dicts of attribute values (JSON objects): prepared without
    pandas, for the functions that score one row per call."""

    def __init__(self, records):
        self.records = list(records)

    def __len__(self):
        return len(self.records)


def _row_num(v, a):
    x = _num(v)
    return a.mean if x != x else x


def _row_cat(v, a):
    return a.mode if v is None else _text(v)


class Prep:
    """The attributes of a model and how rows turn into a numeric matrix."""

    def _index(self, a):
        idx = getattr(a, "_idx", None)
        if idx is None:
            idx = a._idx = {c: i for i, c in enumerate(a.cats)}
        return idx

    def _rows_matrix(self, rows, scale):
        blocks = []
        for a in self.attrs:
            vals = [r.get(a.name) for r in rows.records]
            if a.kind == "num":
                v = np.array([_row_num(x, a) for x in vals], dtype=float)
                if scale == "minmax":
                    rng = a.hi - a.lo
                    v = (v - a.lo) / rng if rng > 0 else v * 0.0
                elif scale == "zscore":
                    v = (v - a.mean) / a.std if a.std > 0 else v - a.mean
                blocks.append(v.reshape(-1, 1))
            elif a.kind == "cat":
                idx = self._index(a)
                m = np.zeros((len(vals), len(a.cats)))
                for i, x in enumerate(vals):
                    j = idx.get(_row_cat(x, a))
                    if j is not None:
                        m[i, j] = 1.0
                blocks.append(m)
            elif a.vectorizer is not None:
                blocks.append(a.vectorizer.transform(
                    ["" if x is None else str(x) for x in vals]).toarray())
        return np.hstack(blocks) if blocks else np.zeros((len(rows), 0))

    def _rows_codes(self, rows, edges):
        out = []
        for a in self.attrs:
            vals = [r.get(a.name) for r in rows.records]
            if a.kind == "num":
                out.append(np.searchsorted(edges[a.name], [_row_num(x, a) for x in vals],
                                           side="left"))
            else:
                idx = self._index(a)
                default = idx.get(a.mode, 0)
                out.append(np.array([idx.get(_row_cat(x, a), default) for x in vals], dtype=int))
        return np.column_stack(out) if out else np.zeros((len(rows), 0), dtype=int)

    def __init__(self, df, kinds, names):
        self.attrs = [Attr(n, kinds[n]).fit(df[n]) for n in names]
        self.kinds = {n: kinds[n] for n in names}

    def columns(self):
        """(attribute name, subname, value) of each matrix column."""
        cols = []
        for a in self.attrs:
            if a.kind == "num":
                cols.append((a.name, None, None))
            elif a.kind == "cat":
                cols.extend((a.name, None, c) for c in a.cats)
            elif a.vectorizer is not None:
                cols.extend((a.name, t, None) for t in a.vectorizer.get_feature_names_out())
        return cols

    def matrix(self, df, scale=None):
        """Float matrix of the rows: numeric attributes with missing values replaced by the
        mean (scaled: 'minmax' to [0, 1], 'zscore' to mean 0 and deviation 1), categorical
        ones as one 0/1 column per known value (missing: the mode), text as TF-IDF terms."""
        if isinstance(df, Rows):
            return self._rows_matrix(df, scale)
        n = len(df)
        blocks = []
        for a in self.attrs:
            col = df[a.name] if a.name in df.columns else pd.Series([None] * n, dtype=object)
            if a.kind == "num":
                v = a.numeric(col if a.name in df.columns else np.full(n, np.nan))
                if scale == "minmax":
                    rng = a.hi - a.lo
                    v = (v - a.lo) / rng if rng > 0 else v * 0.0
                elif scale == "zscore":
                    v = (v - a.mean) / a.std if a.std > 0 else v - a.mean
                blocks.append(v.reshape(n, 1))
            elif a.kind == "cat":
                s = pd.Series(col, dtype=object).where(pd.notna(col), a.mode)
                idx = {c: i for i, c in enumerate(a.cats)}
                m = np.zeros((n, len(a.cats)))
                pos = np.array([idx.get(x, -1) for x in s], dtype=int)
                hit = pos >= 0
                m[np.nonzero(hit)[0], pos[hit]] = 1.0
                blocks.append(m)
            elif a.vectorizer is not None:
                docs = ["" if x is None else str(x) for x in col]
                blocks.append(a.vectorizer.transform(docs).toarray())
        if not blocks:
            return np.zeros((n, 0))
        return np.hstack(blocks)

    def codes(self, df, edges):
        """Integer codes per attribute (numeric ones binned by `edges[name]`), for models
        that count attribute values."""
        if isinstance(df, Rows):
            return self._rows_codes(df, edges)
        out = []
        for a in self.attrs:
            col = df[a.name] if a.name in df.columns else pd.Series([None] * len(df), dtype=object)
            if a.kind == "num":
                v = a.numeric(col)
                out.append(np.searchsorted(edges[a.name], v, side="left"))
            else:
                s = pd.Series(col, dtype=object).where(pd.notna(col), a.mode)
                idx = {c: i for i, c in enumerate(a.cats)}
                default = idx.get(a.mode, 0)
                out.append(np.array([idx.get(x, default) for x in s], dtype=int))
        return np.column_stack(out) if out else np.zeros((len(df), 0), dtype=int)


def bin_labels(edges):
    """Labels of the bins that `edges` (inner cut points) make: '( ; e1]', '(e1; e2]', ...
    '(ek; )'."""
    labels, prev = [], None
    for e in list(edges) + [None]:
        lo = "" if prev is None else num_text(prev)
        hi = "" if e is None else num_text(e)
        labels.append("(%s; %s]" % (lo, hi) if e is not None else "(%s; )" % lo)
        prev = e
    return labels
