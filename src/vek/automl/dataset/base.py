"""Dataset bases of the AutoML side (stand-ins of the outside dataset modules)."""
import os
import pickle
import secrets


class BaseDataset:
    """Plain base of the AutoML datasets."""

    def cleanup(self):
        """Release what the dataset holds for engine work (nothing here)."""
        return None


class SharedDataset:
    """A dataset shared with engine workers through a pickle file in ``directory``."""

    def __init__(self, dataset, directory):
        os.makedirs(directory, exist_ok=True)
        self.path = os.path.join(directory, "ds_%s.pkl" % secrets.token_hex(8))
        tmp = self.path + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump(dataset, f)
        os.replace(tmp, self.path)

    def load(self):
        with open(self.path, "rb") as f:
            return pickle.load(f)

    def destroy(self):
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass
