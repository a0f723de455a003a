"""The multi-column data proxy ``DataFrame``: column selection, row filters by a
``Boolean`` condition, an inner join of two frames, and pulls into pandas."""
import math
import numbers
import sys

import pandas as pd

from . import util as ut
from .vector import _Vector, _proxy_create

_NUMERIC_TYPES = ("NUMBER", "BINARY_DOUBLE", "BINARY_FLOAT", "FLOAT", "INTEGER")
# the types whose values may be NaN
_FLOATING_TYPES = ("BINARY_DOUBLE", "BINARY_FLOAT", "FLOAT")


_classes = None


def _column_classes():
    """The column proxy classes (Boolean, Bytes, DateTime, Float, String), bound at their
    first use: this module loads while the column modules load."""
    global _classes
    if _classes is None:
        from .boolean import Boolean
        from .bytes import Bytes
        from .float import Float
        from .string import String
        from .timestamp import DateTime
        _classes = (Boolean, Bytes, DateTime, Float, String)
    return _classes


# the column class of each type name met so far
_class_of_type = {}


def _column_class(typ):
    """The column proxy class for a server type name."""
    try:
        return _class_of_type[typ]
    except (KeyError, TypeError):   # a new name, or one that cannot be a key
        pass
    Boolean, Bytes, DateTime, Float, String = _column_classes()
    base = (typ or "").split("(")[0].strip().upper()
    if base in _NUMERIC_TYPES:
        cls = Float
    elif base == "BOOLEAN":
        cls = Boolean
    elif base in ("RAW", "BLOB"):
        cls = Bytes
    elif base == "DATE" or base.startswith("TIMESTAMP"):
        cls = DateTime
    else:
        cls = String
    if type(typ) is str or typ is None:
        _class_of_type[typ] = cls
    return cls


class DataFrame(_Vector):
    """A proxy of several columns of one server-side data set.

    Frames come from ``vek.sync`` (a table, view or query), ``vek.push`` and
    ``vek.create`` (local data) and from the operations of other proxies. Operations
    compose SQL and send nothing; a result is computed by the server when it is pulled
    (``pull()``), counted (``len``, ``shape``) or aggregated. ``frame["A"]`` is a
    column proxy (``Float`` for numbers, ``String`` for text, ``DateTime``, ``Boolean``,
    ``Bytes``), ``frame[["A", "B"]]`` a frame, ``frame[condition]`` the rows where a
    ``Boolean`` condition is true.

    ``DataFrame(x)`` makes a frame proxy of the columns of the proxy ``x`` (TypeError for
    anything else); ``DataFrame()`` an empty proxy.
    """

    _create = _proxy_create

    def __init__(self, x=None):
        _Vector.__init__(self)
        if x is not None:
            if not isinstance(x, _Vector):
                raise TypeError("The argument must be a VEK object")
            self._setProp(desc=x._desc, sqlTable=x._sqlTable, sqlValue=x._sqlValue,
                          sqlName=x._sqlName, sqlExtra=x._sqlExtra, sqlPred=x._sqlPred,
                          sqlGrpby=x._sqlGrpby, sqlOrdby=x._sqlOrdby, sarnow=x._sarnow)

    @property
    def columns(self):
        """The column names, in order (a new list)."""
        return list(self._desc["name"])

    @property
    def dtypes(self):
        """The column proxy class of each column (Float, String, DateTime, Boolean, Bytes),
        as a pandas Series by column name."""
        return pd.Series([_column_class(t) for t in self._desc["type"]],
                         index=self.columns, dtype=object)

    def rename(self, columns):
        """Rename the columns in place, in order, to the names of the list ``columns``."""
        names = list(columns)
        if len(names) != len(self._desc["name"]):
            raise ValueError("%d names given for %d columns" % (len(names), len(self._desc["name"])))
        desc = dict(self._desc)
        desc["name"] = names
        desc["type"] = list(self._desc["type"])
        self._desc = desc

    # --- item access ----------------------------------------------------------------------

    def __positions(self, key):
        names = self._desc["name"]
        if isinstance(key, slice):
            return list(range(len(names)))[key]
        keys = key if isinstance(key, list) else [key]
        found = []
        for k in keys:
            if type(k) is not str and isinstance(k, numbers.Integral) and \
                    not isinstance(k, bool):
                if not -len(names) <= k < len(names):
                    raise IndexError("Column position %d is out of range for %d columns"
                                     % (k, len(names)))
                found.append(range(len(names))[k])
                continue
            # a column name, mostly held by one column
            held = names.count(k)
            if held == 1:
                found.append(names.index(k))
            elif not held:
                raise KeyError("Column %r does not exist" % (k,))
            else:
                found.extend(i for i, n in enumerate(names) if n == k)
        return found

    def __select(self, key):
        pos = self.__positions(key)
        if not pos:
            raise IndexError("No column selected")
        names, types, exprs = self._desc["name"], self._desc["type"], self._sqlValue
        desc = {"name": [names[i] for i in pos], "type": [types[i] for i in pos]}
        values = [exprs[i] for i in pos]
        # a list of columns gives a frame, also when it names one column
        one = len(pos) == 1 and not isinstance(key, list)
        dtype = _column_class(desc["type"][0]) if one else DataFrame
        return self._new(dtype, desc=desc, sqlValue=values)

    def __filter(self, cond):
        # The condition is written against this level's expressions: evaluate it as one
        # more column here, then keep the rows of the level above where it is 1.
        joined = self.concat(cond, auto_name=True)
        flag = ut._genValue(joined._sqlValue)[-1]
        rows = joined._new(DataFrame, sqlPred=flag + " = 1")
        n = len(self._desc["name"])
        desc = {"name": list(self._desc["name"]), "type": list(self._desc["type"])}
        return rows._new(DataFrame, desc=desc, sqlValue=rows._sqlValue[:n])

    def __getitem__(self, key):
        """Columns or rows of the frame; sends nothing.

        ``key`` is a column name or position (a column proxy), a list of names or
        positions or a slice (a frame), a ``Boolean`` condition over this frame (the rows
        where it is true: a row where it is false or unknown, NULL, is dropped), or the pair
        (rows, columns) with rows a condition or ``:``. KeyError for a name that is not a
        column, IndexError for a position out of range."""
        if type(key) is str or type(key) is list:
            # a column name or a list of them, the usual keys
            return self.__select(key)
        Boolean = _column_classes()[0]
        if isinstance(key, Boolean):
            # frame[condition] filters rows, as frame[condition, :] does
            return self.__filter(key)
        if not isinstance(key, tuple):
            return self.__select(key)
        if len(key) != 2:
            raise IndexError("Index must be (rows, columns)")
        rows, cols = key
        if isinstance(rows, Boolean):
            frame = self.__filter(rows)
        elif isinstance(rows, slice) and rows == slice(None):
            frame = self
        else:
            raise IndexError("Rows can only be selected by a VEK Boolean object or ':'")
        if isinstance(cols, slice) and cols == slice(None) and frame is not self:
            return frame
        return frame.__select(cols)

    def drop(self, columns):
        """A frame of the other columns: ``columns`` is a column name or a list of them;
        KeyError for a name that is not a column, ValueError when none would be left."""
        names = columns if isinstance(columns, list) else [columns]
        for name in names:
            if name not in self._desc["name"]:
                raise KeyError("Column %r does not exist" % (name,))
        keep = [n for n in self._desc["name"] if n not in names]
        if not keep:
            raise ValueError("Cannot drop every column")
        return self.__select(keep)

    # --- join -----------------------------------------------------------------------------

    def __position(self, name):
        at = [i for i, n in enumerate(self._desc["name"]) if n == name]
        if not at:
            raise KeyError("Column %r does not exist" % (name,))
        return at[0]

    def merge(self, other, how="inner", left_on=None, right_on=None, suffixes=("", ""),
              nvl=False):
        """Inner join of two frames on equality of the column ``left_on`` of this frame and
        the column ``right_on`` of ``other``: this frame's columns, then the other's. A name
        that both frames hold gets the suffixes (left, right) appended. The server compares
        the keys: NaN keys of BINARY_DOUBLE columns match each other, NULL keys match none
        (pandas matches both); with ``nvl`` true two NULL keys match each other as well.
        ``how`` must be "inner" (ValueError otherwise). Sends nothing: the join is done by
        the server when the result runs."""
        if not isinstance(other, DataFrame):
            raise TypeError("The argument 'other' must be a VEK DataFrame")
        if how != "inner":
            raise ValueError("Only how='inner' is supported")
        if not isinstance(suffixes, (tuple, list)) or len(suffixes) != 2:
            raise ValueError("suffixes must be a pair of texts")
        left = self._dataQry
        right = other._dataQry
        nref = len(self._sarnow)
        if nref:
            right = ut._updateSqlTable(right, nref)
        lcols = ut._genValue(self._sqlValue)
        rcols = ut._genValue(other._sqlValue)
        values = ['"QEN$L".' + c for c in lcols] + ['"QEN$R".' + c for c in rcols]
        lkey = '"QEN$L".' + lcols[self.__position(left_on)]
        rkey = '"QEN$R".' + rcols[other.__position(right_on)]
        cond = "%s = %s" % (lkey, rkey)
        if nvl:
            cond = "(%s or (%s is null and %s is null))" % (cond, lkey, rkey)
        template = ("select " + ut._genAlias(values)
                    + ' from (select * from %s) "QEN$L" inner join (select * from %s) "QEN$R"'
                    + ' on ' + cond)
        chain = ut._qryQuery(list(left) + list(right))
        chain.append(("OBJ" + ut._get_obj_num(),
                      (template, (ut._qryTable(left), ut._qryTable(right)))))
        lnames, rnames = list(self._desc["name"]), list(other._desc["name"])
        both = set(lnames) & set(rnames)
        if both and tuple(suffixes) != ("", ""):
            lnames = [n + suffixes[0] if n in both else n for n in lnames]
            rnames = [n + suffixes[1] if n in both else n for n in rnames]
        desc = {"name": lnames + rnames,
                "type": list(self._desc["type"]) + list(other._desc["type"])}
        return DataFrame._create(desc=desc, sqlTable=chain, sqlValue=ut._genValue(values),
                                 sarnow=list(self._sarnow) + list(other._sarnow))

    # --- statistics of the numeric columns --------------------------------------------------
    #
    # Two statements at most per frame: the count, mean and standard deviation of every
    # numeric column, then (for skewness and kurtosis) the power sums of the values'
    # deviations from those means in units of the standard deviation, over the values in
    # double precision, computed once per row. Skewness and kurtosis do not depend on the
    # unit, and the standardized deviations stay small whatever the values' magnitude, so
    # no power overflows. Both are kept on the frame, like its row count. A statement that
    # the server cannot compute (a value beyond its range) is computed again column by
    # column: the column that fails gets NaN, the others their results.

    def __numeric(self):
        """Names of the numeric columns and their values as read from this frame's query
        (by position; NaN of a floating-point column read as null)."""
        from .float import Float
        names, values = [], []
        for i, (name, typ) in enumerate(zip(self._desc["name"], self._desc["type"]), 1):
            if _column_class(typ) is Float:
                names.append(name)
                floating = str(typ).upper() in _FLOATING_TYPES
                values.append("nanvl(%s, null)" % ut._alias(i) if floating else ut._alias(i))
        return names, values

    def __run_columns(self, exprs, width, statement):
        """The values of ``exprs`` (``width`` of them per column, in column order) by one
        statement that ``statement`` makes of the select-list texts; when the server refuses
        it with a range or arithmetic error, by one statement per column, NaN for the
        values of a column that fails so."""
        cx = sys.modules.get("cx_Tarvex")
        try:
            return self.__run(lambda q: statement(", ".join(exprs), q))
        except Exception as e:
            if cx is None or not isinstance(e, cx.DataError):
                raise
        out = []
        for k in range(0, len(exprs), width):
            try:
                out += self.__run(lambda q: statement(", ".join(exprs[k:k + width]), q))
            except Exception as e:
                if not isinstance(e, cx.DataError):
                    raise
                out += [float("nan")] * width
        return out

    def __run(self, statement):
        """One row of the statement that ``statement`` makes of this frame's query, as
        floats, NaN for null."""
        qry = statement(ut._genQry(self._dataQry, self._sarnow))
        extra = self._sqlExtra
        seed = extra.get("seed") if isinstance(extra, dict) else None
        cur = ut._methods().cursor()
        try:
            if seed is not None:
                cur.execute("begin DBMS_RANDOM.SEED(:1); end;", (seed,))
            cur.execute(qry)
            row = cur.fetchall()[0]
        finally:
            cur.close()
        return [float("nan") if v is None else float(v) for v in row]

    def __stats(self, higher=False):
        st = self.__dict__.get("_DataFrame__stat_cache")
        if st is None:
            names, values = self.__numeric()
            st = {"names": names, "values": values}
            if values:
                exprs = []
                for v in values:
                    exprs += ["count(%s)" % v, "avg(%s)" % v, "stddev(%s)" % v]
                raw = self.__run_columns(exprs, 3, lambda e, q: "select %s from (%s)" % (e, q))
                st["count"], st["mean"], st["std"] = raw[0::3], raw[1::3], raw[2::3]
            self.__dict__["_DataFrame__stat_cache"] = st
        if higher and "m2" not in st and st["values"]:
            inner, outer = [], []
            for j, (v, m, sd) in enumerate(zip(st["values"], st["mean"], st["std"]), 1):
                c = '"QEN$M%d"' % j
                unit = sd if sd == sd and 0 < sd < math.inf else 1.0
                inner.append("(to_binary_double(%s) - to_binary_double(%s)) / %s %s"
                             % (v, ut._to_query_string(0.0 if m != m else m),
                                ut._to_query_string(float(unit)), c))
            for j in range(1, len(st["values"]) + 1):
                c = '"QEN$M%d"' % j
                outer += ["sum(%s * %s)" % (c, c), "sum(%s * %s * %s)" % (c, c, c),
                          "sum(%s * %s * %s * %s)" % (c, c, c, c)]
            # the inner level is kept apart (offset 0), so each standardized value is
            # computed once and not again for every power; a column computed alone reads
            # only its own standardized value
            def statement(e, q):
                used = [x for x in inner if x.rsplit(" ", 1)[1] in e]
                return ("select %s from (select %s from (%s) offset 0 rows)"
                        % (e, ", ".join(used), q))
            raw = self.__run_columns(outer, 3, statement)
            st["m2"], st["m3"], st["m4"] = raw[0::3], raw[1::3], raw[2::3]
        return st

    def mean(self):
        """The mean of each numeric column (nulls and NaN left out), computed by the server:
        a pandas Series by column name."""
        st = self.__stats()
        return pd.Series(st.get("mean", []), index=st["names"], dtype=float)

    def std(self):
        """The sample standard deviation of each numeric column, computed by the server."""
        st = self.__stats()
        return pd.Series(st.get("std", []), index=st["names"], dtype=float)

    def __moment(self, k):
        # population skewness (k = 3) or excess kurtosis (k = 4) of every numeric column
        st = self.__stats(higher=True)
        out = []
        for i in range(len(st["names"])):
            n, m = st["count"][i], st["mean"][i]
            if m != m or not n:
                out.append(float("nan"))
                continue
            var = st["m2"][i] / n      # in units of the standard deviation
            if var == 0:
                out.append(0.0)
                continue
            r = (st["m%d" % k][i] / n) / var ** (k / 2.0)
            out.append(r - 3.0 if k == 4 else r)
        return pd.Series(out, index=st["names"], dtype=float)

    def skew(self):
        """The population skewness of each numeric column, computed by the server: m3 /
        m2 ** 1.5, without the sample-size correction of pandas (see Float.skew)."""
        return self.__moment(3)

    def kurtosis(self):
        """The population excess kurtosis of each numeric column, computed by the server:
        m4 / m2 ** 2 - 3, without the sample-size correction of pandas (see
        Float.kurtosis)."""
        return self.__moment(4)

    # --- pull -----------------------------------------------------------------------------

    def pull(self):
        """Runs the frame's query and returns the rows as a pandas DataFrame labelled by the
        column names (numeric columns as int64 or float64, missing values as NaN or None)."""
        cols = ut._fetch(self, columns=True)
        names = list(self._desc["name"])
        # numeric columns come as arrays of their dtype; pandas infers the others from their
        # values, as from rows
        rest = [j for j, c in enumerate(cols) if type(c) is list]
        frame = None
        if rest:
            frame = pd.DataFrame.from_records(list(zip(*(cols[j] for j in rest))),
                                              columns=range(len(rest)))
        if len(rest) < len(cols):
            inferred = dict(zip(rest, (frame[k] for k in range(len(rest))))) if rest else {}
            frame = pd.DataFrame({j: inferred.get(j, c) for j, c in enumerate(cols)})
        frame.columns = names
        return frame

    # --- statistics by group and column checks ----------------------------------------------

    def _check_all_float(self):
        """Raise TypeError unless every column is numeric."""
        from .float import Float
        for name, typ in zip(self._desc["name"], self._desc["type"]):
            if _column_class(typ) is not Float:
                raise TypeError("Column %r is not numeric" % (name,))

    def sort_values(self, by=None, ascending=True, na_position="last"):
        """The rows in the order of the column (or list of columns) ``by``: ``ascending``
        True or False (or one per column of ``by``), missing values first or last by
        ``na_position``. Sends nothing."""
        return _Vector.sort_values(self, ascending, na_position, by=by)

    def crosstab(self, name, normalize=False, values=None, aggfunc=None):
        """One row per distinct value of the column ``name`` (the missing values, NULL and
        NaN, a group of their own): the value and the number of rows holding it or, with
        ``values`` (a column name) and ``aggfunc=sum``, the sum of that column over those
        rows, missing values (NaN too) left out (another ``aggfunc`` is refused). With
        ``normalize`` every count or sum is divided by the total over all groups (NULL when
        that total is 0). Sends nothing: a frame grouped by the server."""
        sub = self._new(DataFrame, subQry=True)
        key = sub._sqlValue[self.__position(name)]
        # NaN of a floating-point column is a missing value: a key of the missing group,
        # a value the sum leaves out
        if str(self._desc["type"][self.__position(name)]).upper() in _FLOATING_TYPES:
            key = "nanvl(%s, null)" % key
        if values is None:
            total, label = "count(*)", "count"
        else:
            if aggfunc is not sum:
                raise NotImplementedError("Only aggfunc=sum is supported with values")
            v = sub._sqlValue[self.__position(values)]
            if str(self._desc["type"][self.__position(values)]).upper() in _FLOATING_TYPES:
                v = "nanvl(%s, null)" % v
            total, label = "sum(%s)" % v, values
        if normalize:
            # a total of 0 leaves every share undefined (NULL), not a division by zero
            total = "%s / nullif(sum(%s) over (), 0)" % (total, total)
        desc = {"name": [name, label], "type": [self._desc["type"][self.__position(name)], "NUMBER"]}
        return sub._new(DataFrame, desc=desc, sqlValue=[key, total], sqlGrpby=[key])
