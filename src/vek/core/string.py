"""The text column proxy ``String``."""
# The column modules load in one order: boolean first (series needs it before itself).
from . import boolean  # noqa: F401
from .series import _Series

_NO_LIST = []   # stands for an argument not given; never changed


class String(_Series):
    """A proxy of one text column."""

    @classmethod
    def _create(cls, desc, sqlTable, sqlValue, sqlName="", sqlExtra=None, sqlPred="",
                sqlGrpby="", sqlOrdby=_NO_LIST, sarnow=_NO_LIST):
        obj = cls()
        obj._setProp(desc=desc, sqlTable=sqlTable, sqlValue=sqlValue, sqlName=sqlName,
                     sqlExtra=sqlExtra, sqlPred=sqlPred, sqlGrpby=sqlGrpby,
                     sqlOrdby=sqlOrdby, sarnow=sarnow)
        return obj
