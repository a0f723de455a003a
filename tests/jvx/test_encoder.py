"""The JSON encoder of the explanation package against the standard library's writer."""
import json

import numpy as np
import pandas as pd
import pytest

from vek.jvx.utils.encoder import PyTypesEncoder


@pytest.mark.parametrize("value, text", [
    (np.int64(7), "7"),
    (np.uint8(255), "255"),
    (np.float32(0.5), "0.5"),
    (np.float64(-2.25), "-2.25"),
    (np.bool_(True), "true"),
    (np.bool_(False), "false"),
    (np.array([[1, 2], [3, 4]]), "[[1, 2], [3, 4]]"),
    (np.array(3.5), "3.5"),
    (np.array([], dtype=float), "[]"),
    (pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]}), "[[1.0, 0.5], [2.0, 1.5]]"),
    (pd.DataFrame({"a": [np.int64(1)], "b": ["x"]}, dtype=object), '[[1, "x"]]'),
    ({"k": np.int32(3), "f": [np.float64(1.5)]}, '{"k": 3, "f": [1.5]}'),
    (np.float64("nan"), "NaN"),
])
def test_writes_library_values_as_plain_json(value, text):
    assert json.dumps(value, cls=PyTypesEncoder) == text


@pytest.mark.parametrize("value", [pd.Series([1, 2]), np.complex128(1 + 2j),
                                   np.datetime64("2024-01-01"), object()])
def test_other_types_are_refused_by_the_base(value):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        json.dumps(value, cls=PyTypesEncoder)


def test_nan_follows_the_base_options():
    with pytest.raises(ValueError):
        json.dumps([np.float32("nan")], cls=PyTypesEncoder, allow_nan=False)


def test_class_shape():
    assert issubclass(PyTypesEncoder, json.JSONEncoder)
    assert PyTypesEncoder.__doc__ == "Encoder class for serializing objects to JSON."
    assert PyTypesEncoder().default(obj=np.int16(4)) == 4 and type(PyTypesEncoder().default(np.int16(4))) is int
