"""What the algorithm modules share: the detail tables they return and small helpers."""
from xml.sax.saxutils import escape

import numpy as np

from .names import DMError
from .prep import num_text


class Detail:
    """One model detail view: its columns [(NAME, sql type)] and rows (tuples)."""

    def __init__(self, columns, rows=None):
        self.columns = list(columns)
        self.rows = list(rows or [])


def elements(values):
    """Split values as the tree views hold them: <Element>v</Element> per value."""
    return "".join("<Element>%s</Element>" % escape(str(v)) for v in values)


def itemset_xml(items):
    return "<itemset>%s</itemset>" % "".join(
        "<item><item_name>%s</item_name><item_value>%s</item_value></item>"
        % (escape(str(n)), "" if v is None else escape(str(v))) for n, v in items)


def label_sort_key(v):
    try:
        return (0, float(v), "")
    except (TypeError, ValueError):
        return (1, 0.0, str(v))


def class_labels(values):
    """Target values -> (labels as text per row, the sorted distinct labels)."""
    labels = [None if v is None else (num_text(v) if isinstance(v, float) else str(v))
              for v in values]
    classes = sorted({v for v in labels if v is not None}, key=label_sort_key)
    return labels, classes


def seed_of(settings, name=None):
    s = settings.int(name, None) if name else None
    if s is None:
        s = settings.int("ODMS_RANDOM_SEED", 0)
    return int(s) % (2 ** 31)


def fnum(x):
    """A float for a view cell, None for NaN."""
    if x is None:
        return None
    x = float(x)
    return None if np.isnan(x) else x


def require(cond, msg):
    if not cond:
        raise DMError(msg)
