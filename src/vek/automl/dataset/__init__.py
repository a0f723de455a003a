"""AutoML datasets."""
from .base import BaseDataset, NumpyDataset, SharedDataset
from .zul import ZULDataset, load_into_db
