"""Base classes of the AutoML execution engines and their task queues (stand-ins of the
outside engine base module).  The engines derive from them and call nothing of them."""


class XEngine:
    """Base of the execution engines."""


class BaseTaskQueue:
    """Base of the engines' task queues."""
