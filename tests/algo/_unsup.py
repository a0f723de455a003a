"""Session and small data sets shared by the tests of the clustering, feature-extraction and
association model classes (imported by those test modules; not a test module itself)."""
import warnings

import numpy as np
import pandas as pd
import pytest

# the session layer; until it is built these tests are skipped
m = pytest.importorskip("vek.core.methods")

# three well-separated groups of ten points, each group with its own colour
CENTRES = [(0.0, 0.0, "red"), (10.0, 0.0, "green"), (0.0, 10.0, "blue")]
OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 0), (0, 1), (1, -1), (1, 0), (1, 1),
           (0.5, 0.5)]


def blobs_data():
    rows = []
    for cx, cy, colour in CENTRES:
        for k, (dx, dy) in enumerate(OFFSETS):
            rows.append((len(rows) + 1, cx + dx, cy + dy, colour, "AB"[k % 2]))
    return pd.DataFrame(rows, columns=["ID", "X", "Y", "COLOR", "GRP"])


@pytest.fixture
def session(tarvex_user):
    """The package connected as a fresh user."""
    u = tarvex_user
    m.connect(u["user"], u["password"], host=u["host"], port=u["port"],
              service_name=u["service_name"])
    yield u
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            m.disconnect(cleanup=True)
        except Exception:
            pass


@pytest.fixture
def blobs(session):
    """(pandas data, frame proxy over the same rows in a temporary table)."""
    df = blobs_data()
    return df, m.push(df)


def pulled(frame):
    """The rows of a frame proxy as a pandas DataFrame."""
    return frame.pull()


def close(a, b, tol=1e-6):
    return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), atol=tol)
