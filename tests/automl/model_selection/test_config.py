"""The model-selection configurations of both tasks."""
import pytest

from vek.automl.model_selection.classification_zul import ms_cfg as cls_cfg
from vek.automl.model_selection.regression_zul import ms_cfg as reg_cfg
from vek.automl.model_selection import classification_zul


def test_classification_table():
    assert list(cls_cfg) == ["0_timebudget_model", "models", "base_metafeatures", "micromodel_scoring",
                             "base_metafeatures_names"]
    assert list(cls_cfg["models"]) == ["vekDT", "vekRF", "vekGLM", "vekNN", "vekGLMRidge", "vekSVMGaussian",
                                       "vekSVMLinear", "vekNB"]
    assert set(cls_cfg["models"].values()) == {None}
    assert cls_cfg["0_timebudget_model"] == "vekNB"
    assert cls_cfg["base_metafeatures"][0] == "simple_classif" and len(cls_cfg["base_metafeatures"]) == 5
    assert len(cls_cfg["micromodel_scoring"]) == 10 and cls_cfg["micromodel_scoring"][-1] == "recall_weighted"
    assert classification_zul.ms_cfg is cls_cfg


def test_regression_table():
    assert list(reg_cfg["models"]) == ["vekSVMGaussian", "vekGLM", "vekNN", "vekSVMLinear", "vekGLMRidge"]
    assert reg_cfg["0_timebudget_model"] in reg_cfg["models"]
    assert reg_cfg["micromodel_scoring"] == ["r2", "explained_variance", "neg_mean_absolute_error",
                                             "neg_mean_squared_error", "neg_median_absolute_error"]
    assert {"statistical_skew", "statistical_kurtosis"} <= set(reg_cfg["base_metafeatures"])
    assert not [n for n in reg_cfg["base_metafeatures_names"] if "skew" in n or "kurtosis" in n]


@pytest.mark.parametrize("pos, cls_name, reg_name", [
    (0, "n_instances", "n_instances"), (4, "dimensionality", "dimensionality"),
    (5, "n_classes", "n_classes"), (8, "class_ratio", "class_ratio"),
    (9, "mean_feature_mean", "mean_feature_mean"), (15, "mean_feature_std", "mean_feature_std"),
    (20, "quartile3_feature_std", "quartile3_feature_std"),
    (21, "mean_feature_f_classif", "mean_feature_f_regression"),
    (26, "quartile3_feature_f_classif", "quartile3_feature_f_regression"),
    (27, "mean_feature_mutual_info_classif", "mean_feature_mutual_info_regression"),
    (32, "quartile3_feature_mutual_info_classif", "quartile3_feature_mutual_info_regression"),
])
def test_base_metafeature_names(pos, cls_name, reg_name):
    assert len(cls_cfg["base_metafeatures_names"]) == len(reg_cfg["base_metafeatures_names"]) == 33
    assert cls_cfg["base_metafeatures_names"][pos] == cls_name
    assert reg_cfg["base_metafeatures_names"][pos] == reg_name
