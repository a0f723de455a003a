"""AutoML datasets."""
from .base import BaseDataset, SharedDataset
from .zul import ZULDataset, load_into_db
