"""Multi-layer perceptrons with the activation functions arctangent and bipolar sigmoid
beside those of scikit-learn; loading this module registers them."""
import numpy as np
from sklearn.neural_network import MLPClassifier, MLPRegressor, _base
from sklearn.utils._param_validation import StrOptions


def _arctan(X):
    np.arctan(X, out=X)


def _arctan_derivative(Z, delta):
    # Z = arctan(x): d/dx arctan(x) = 1 / (1 + x^2) = cos(Z)^2
    delta *= np.cos(Z) ** 2


def _bipolar_sig(X):
    # 2 / (1 + exp(-x)) - 1 = tanh(x / 2)
    X *= 0.5
    np.tanh(X, out=X)


def _bipolar_sig_derivative(Z, delta):
    delta *= (1.0 - Z ** 2) / 2.0


_base.ACTIVATIONS.setdefault("arctan", _arctan)
_base.ACTIVATIONS.setdefault("bipolar_sig", _bipolar_sig)
_base.DERIVATIVES.setdefault("arctan", _arctan_derivative)
_base.DERIVATIVES.setdefault("bipolar_sig", _bipolar_sig_derivative)

_ACTS = StrOptions({"identity", "logistic", "tanh", "relu", "arctan", "bipolar_sig"})


class Classifier(MLPClassifier):
    _parameter_constraints = dict(MLPClassifier._parameter_constraints, activation=[_ACTS])


class Regressor(MLPRegressor):
    _parameter_constraints = dict(MLPRegressor._parameter_constraints, activation=[_ACTS])
