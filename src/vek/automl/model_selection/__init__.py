"""AutoML model selection: the default model-selection class and its meta-learning
inputs."""
from .default import ModelSelection
