"""The script repository: named Python scripts kept on the server."""
from .script import dir  # noqa: A004 - the package's listing function
