from .model import brelModel
from .linear import glm, svm
