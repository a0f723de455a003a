"""The date-time column proxy ``DateTime``: a column of DATE or TIMESTAMP values."""
# The column modules load in one order: boolean first (series needs it before itself).
from . import boolean  # noqa: F401
from .series import _Series
from .vector import _proxy_create


class DateTime(_Series):
    """A proxy of one date-time column (DATE or TIMESTAMP).

    Its operations are those of every column proxy (comparisons, counts, ``min``,
    ``max``, ``describe``, ``sort_values`` ...); they compose SQL and send nothing until a
    result is pulled."""

    _create = _proxy_create
