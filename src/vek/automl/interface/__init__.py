"""The AutoML public interface: the session functions and the single-stage classes."""
from .vek import disconnect, init
