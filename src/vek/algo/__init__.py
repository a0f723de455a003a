from .model import brelModel
