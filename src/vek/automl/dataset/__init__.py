"""AutoML datasets."""
from .base import BaseDataset, NumpyDataset, SharedDataset
