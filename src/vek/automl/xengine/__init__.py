"""AutoML execution engines."""
from .bodrin import Bodrin, TaskTimedOut
from .core import get_xengine_ctx
from .trimbel import parallel_sync
