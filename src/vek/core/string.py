"""The text column proxy ``String``."""
# The column modules load in one order: boolean first (series needs it before itself).
from . import boolean  # noqa: F401
from .series import _Series
from .vector import _proxy_create


class String(_Series):
    """A proxy of one text column."""

    _create = _proxy_create
