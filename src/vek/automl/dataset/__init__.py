"""AutoML datasets."""
from .base import BaseDataset, NumpyDataset, SharedDataset, _cv_dimensions
from .zul import ZULDataset, load_into_db
