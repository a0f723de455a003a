"""AutoML datasets."""
from .base import BaseDataset, SharedDataset
