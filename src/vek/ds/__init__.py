"""Datastores: objects kept on the server across sessions."""
from .listing import dir  # noqa: A004 - the package's listing function
