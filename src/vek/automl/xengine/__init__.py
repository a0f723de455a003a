"""AutoML execution engines."""
from .bodrin import Bodrin, TaskTimedOut
from .core import get_xengine_ctx, get_xengine_n_jobs
from .trimbel import parallel_sync
