"""Default micro-model parameters follow the configured back end and are copies."""
import pytest

from vek.automl.feature_selection import sklearn as sk_table, zul as zul_table
from vek.automl.feature_selection.defaults import get_micro_model_params


def test_copies_of_the_back_end_entry(config):
    config.set(backend="zul")
    a, b = get_micro_model_params("vekDT"), get_micro_model_params("vekDT")
    assert a == b == zul_table.default_parameter["vekDT"] and a is not b
    a["TREE_TERM_MAX_DEPTH"] = 99
    assert zul_table.default_parameter["vekDT"]["TREE_TERM_MAX_DEPTH"] != 99 and b != a
    missing = get_micro_model_params("noSuchModel")
    assert missing == {} and missing is not get_micro_model_params("noSuchModel")


def test_switching_the_back_end_switches_the_table(config):
    config.set(backend="zul")
    assert get_micro_model_params("DecisionTreeClassifier") == {}
    config.set(backend="sklearn")
    assert get_micro_model_params("DecisionTreeClassifier") == sk_table.default_parameter["DecisionTreeClassifier"]
    config.set(backend="nosuch")
    with pytest.raises(ImportError):
        get_micro_model_params("vekDT")
