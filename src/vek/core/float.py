"""The numeric column proxy ``Float``: column arithmetic with plain numbers."""
import decimal
import numbers

import numpy as np

# The column modules load in one order: boolean first (series needs it before itself).
from . import boolean  # noqa: F401
from . import util as ut
from .number import _Number
from .vector import _Vector, _proxy_create


class Float(_Number):
    """A proxy of one numeric column (NUMBER, BINARY_DOUBLE, ...).

    NUMBER is exact decimal: it holds no NaN, no infinity and no negative zero (a pushed
    NaN is stored as NULL, -0.0 as 0, and an infinity is refused), and its sums and
    differences are exact. BINARY_DOUBLE is IEEE double precision and keeps NaN,
    infinities and -0.0.

    ``Float(x)`` makes a numeric proxy of the first column of the proxy ``x`` (TypeError
    for anything else); ``Float()`` an empty proxy.
    """

    _create = _proxy_create

    def __init__(self, x=None):
        _Vector.__init__(self)
        if x is not None:
            if not isinstance(x, _Vector):
                raise TypeError("The argument must be a VEK object")
            desc = {"name": x._desc["name"][:1], "type": x._desc["type"][:1]}
            self._setProp(desc=desc, sqlTable=x._sqlTable, sqlValue=x._sqlValue[:1],
                          sqlName=x._sqlName, sqlExtra=x._sqlExtra, sqlPred=x._sqlPred,
                          sqlGrpby=x._sqlGrpby, sqlOrdby=x._sqlOrdby, sarnow=x._sarnow)

    def __add__(self, other):
        """The column plus the number ``other``, as a numeric column (sends nothing)."""
        if not isinstance(other, numbers.Real):
            return NotImplemented
        value = "(%s + %s)" % (self._sqlValue[0], ut._to_query_string(other))
        return self._new(Float, sqlValue=[value])

    __radd__ = __add__

    def __sub__(self, other):
        """The column less the number ``other``, as a numeric column (sends nothing)."""
        if not isinstance(other, numbers.Real):
            return NotImplemented
        value = "(%s - %s)" % (self._sqlValue[0], ut._to_query_string(other))
        return self._new(Float, sqlValue=[value])

    def __pow__(self, other):
        """The column to the whole power ``other`` (an int), as a numeric column (sends
        nothing)."""
        if not isinstance(other, numbers.Integral) or isinstance(other, bool):
            return NotImplemented
        value = "power(%s, %d)" % (self._sqlValue[0], int(other))
        return self._new(Float, sqlValue=[value])

    def cut(self, bins, labels=False, right=False, retbins=True):
        """The 0-based number of the interval between consecutive ``bins`` edges that holds
        each value ([e(i), e(i+1)), or (e(i), e(i+1)] with ``right``), NULL outside them, as
        a column named "Bin(<column>)"; with ``retbins`` the pair of it and the edges.
        Only ``labels=False`` is supported. Sends nothing."""
        if labels is not False:
            raise NotImplementedError("Only labels=False is supported")
        edges = list(bins)
        for e in edges:
            if isinstance(e, bool) or not isinstance(e, (numbers.Real, decimal.Decimal)):
                raise TypeError("bin edges must be numbers, not %s" % type(e).__name__)
        if len(edges) < 2:
            raise ValueError("at least two bin edges are needed")
        if any(not a < b for a, b in zip(edges, edges[1:])):
            raise ValueError("bins must increase monotonically.")
        v = self._sqlValue[0]
        lit = [ut._to_query_string(e) for e in edges]
        if right:
            arms = ["when %s <= %s then null" % (v, lit[0])]
            arms += ["when %s <= %s then %d" % (v, e, i) for i, e in enumerate(lit[1:])]
        else:
            arms = ["when %s < %s then null" % (v, lit[0])]
            arms += ["when %s < %s then %d" % (v, e, i) for i, e in enumerate(lit[1:])]
        value = "case %s else null end" % " ".join(arms)
        desc = {"name": ["Bin(%s)" % self._desc["name"][0]], "type": ["NUMBER"]}
        breaks = self._new(Float, sqlValue=[value], desc=desc)
        if retbins:
            return breaks, np.asarray(edges, dtype=float)
        return breaks
