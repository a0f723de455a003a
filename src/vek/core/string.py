"""The text column proxy ``String``."""
# The column modules load in one order: boolean first (series needs it before itself).
from . import boolean  # noqa: F401
from .series import _Series
from .vector import _proxy_create


class String(_Series):
    """A proxy of one text column (VARCHAR2, CHAR, CLOB ...).

    Its operations are those of every column proxy (comparisons with text values,
    counts, ``describe``, ``sort_values`` ...); they compose SQL and send nothing until a
    result is pulled."""

    _create = _proxy_create
