"""Fixtures of the model tests: a session of a fresh user and small real data sets as tables
of that user (scikit-learn's bundled iris, wine, breast cancer and diabetes sets, and a small
table of shopping baskets), each as a frame proxy with its local copy.

A data set fixture gives a ``Dataset``: ``table`` (the table name), ``frame`` (a frame
proxy over the whole table), ``data`` (the same rows as a pandas DataFrame, in ``ID``
order), ``features`` (the attribute column names), ``target`` (the target column name, or
None) and ``case_id`` ("ID")."""
import collections
import importlib.util
import re

import pytest

_NEEDED = ["vek.core.methods", "vek.core.sarnow", "vek.core.vector", "vek.core.series",
           "vek.core.number", "vek.core.boolean", "vek.core.bytes"]
MISSING = [m for m in _NEEDED if importlib.util.find_spec(m) is None]

Dataset = collections.namedtuple("Dataset", "table frame data features target case_id")


def _col(name):
    return re.sub(r"[^A-Z0-9]+", "_", str(name).upper()).strip("_")


@pytest.fixture
def vek_session(tarvex_user):
    """The session layer connected as a fresh user; yields the module vek.core.methods."""
    if MISSING:
        pytest.skip("the session layer is not built yet")
    import vek.core.methods as mt
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"],
               host=tarvex_user["host"], port=tarvex_user["port"],
               service_name=tarvex_user["service_name"])
    try:
        yield mt
    finally:
        mt.disconnect()


def _bunch_table(mt, table, bunch, target_name, labels):
    import pandas as pd
    names = [_col(n) for n in bunch.feature_names]
    df = pd.DataFrame(bunch.data, columns=names)
    df.insert(0, "ID", range(1, len(df) + 1))
    if labels:
        df[target_name] = [str(bunch.target_names[t]) for t in bunch.target]
    else:
        df[target_name] = [float(t) for t in bunch.target]
    mt.create(df, table=table)
    return Dataset(table, mt.sync(table=table), df, names, target_name, "ID")


@pytest.fixture
def iris(vek_session):
    """Iris: ID, four measurements, SPECIES (setosa, versicolor, virginica); 150 rows."""
    from sklearn import datasets
    return _bunch_table(vek_session, "IRIS", datasets.load_iris(), "SPECIES", True)


@pytest.fixture
def wine(vek_session):
    """Wine: ID, 13 measurements, CULTIVAR (class_0, class_1, class_2); 178 rows."""
    from sklearn import datasets
    return _bunch_table(vek_session, "WINE", datasets.load_wine(), "CULTIVAR", True)


@pytest.fixture
def breast_cancer(vek_session):
    """Breast cancer: ID, 30 measurements, DIAGNOSIS (malignant, benign); 569 rows."""
    from sklearn import datasets
    return _bunch_table(vek_session, "BREAST_CANCER", datasets.load_breast_cancer(),
                        "DIAGNOSIS", True)


@pytest.fixture
def diabetes(vek_session):
    """Diabetes: ID, ten standardised measurements, PROGRESSION (a number); 442 rows."""
    from sklearn import datasets
    return _bunch_table(vek_session, "DIABETES", datasets.load_diabetes(), "PROGRESSION", False)


BASKETS = [
    (1, "bread"), (1, "milk"), (1, "butter"),
    (2, "bread"), (2, "milk"),
    (3, "bread"), (3, "butter"), (3, "jam"),
    (4, "milk"), (4, "butter"),
    (5, "bread"), (5, "milk"), (5, "butter"), (5, "jam"),
    (6, "bread"), (6, "milk"),
    (7, "coffee"), (7, "milk"),
    (8, "bread"), (8, "butter"),
]


@pytest.fixture
def baskets(vek_session):
    """Shopping baskets in transactional form: ID (the basket) and ITEM; 8 baskets."""
    import pandas as pd
    df = pd.DataFrame(BASKETS, columns=["ID", "ITEM"])
    vek_session.create(df, table="BASKETS")
    return Dataset("BASKETS", vek_session.sync(table="BASKETS"), df, ["ITEM"], None, "ID")
