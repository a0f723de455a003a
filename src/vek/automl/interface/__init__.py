"""The AutoML public interface: the session functions and the single-stage classes."""
from .vek import _warm_model_builds, disconnect, init
