"""AutoML datasets."""
from .base import BaseDataset, NumpyDataset, SharedDataset, _cv_dimensions
from .zul import ZULDataset, load_into_db


def create_dataset(X, y):
    """An in-database dataset of the local feature matrix ``X`` and target ``y``: the rows
    are loaded into a temporary table of the session (``load_into_db``), with the row
    numbers as case id."""
    feats, target, case_id = load_into_db(X, y)
    return ZULDataset(feats, target, case_id)
