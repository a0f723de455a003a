"""The XML bridge: megabytes of XML per second of PyToXML against building and serialising
the same documents with xml.etree.ElementTree and with lxml.

Documents: (a) a 200,000 x 10 float64 frame with a RangeIndex, (b) a 100,000 x 10 int64
array, (c) a list of 50,000 dicts of five mixed scalars. The anchors build the same elements
with the same cell texts (floats as "%.15g"); a sample of each document is checked equal
first. lxml comes from bench/requirements.txt (bench/run.py installs it)."""
import time
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd

try:
    from lxml import etree as LX
except ImportError:  # run without bench/run.py
    LX = None

from vek.embed import trevail


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def text(v):
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, float):
        return "%.15g" % v
    return str(v)


# The same documents built with an ElementTree-like API (ElementTree or lxml.etree).

def tree_frame(E, df):
    root = E.Element("root")
    m = E.SubElement(root, "pandas_dataFrame")
    cols = [str(c) for c in df.columns]
    for row in df.to_numpy().tolist():
        r = E.SubElement(m, "ROW-pandas_dataFrame")
        for c, v in zip(cols, row):
            E.SubElement(r, c).text = "%.15g" % v
    return E.tostring(root, encoding="unicode")


def tree_array(E, a):
    root = E.Element("root")
    m = E.SubElement(root, "numpy_array")
    for row in a.tolist():
        r = E.SubElement(m, "ROW-numpy_array")
        for v in row:
            E.SubElement(r, "value").text = str(v)
    return E.tostring(root, encoding="unicode")


def tree_dicts(E, rows):
    root = E.Element("root")
    lst = E.SubElement(root, "list")
    for d in rows:
        it = E.SubElement(lst, "item")
        for k in sorted(d):
            pair = E.SubElement(it, "item")
            E.SubElement(pair, "key").text = k
            E.SubElement(pair, "value").text = text(d[k])
    return E.tostring(root, encoding="unicode")


def documents():
    rng = np.random.default_rng(11)
    frame = pd.DataFrame(rng.normal(size=(200_000, 10)) * 1000, columns=["c%d" % j for j in range(10)])
    array = rng.integers(-10**12, 10**12, size=(100_000, 10), dtype=np.int64)
    dicts = [{"a_id": i, "b_score": float(rng.normal()), "c_name": "name-%d" % i,
              "d_flag": bool(i % 3), "e_count": int(rng.integers(0, 1000))} for i in range(50_000)]
    return [("frame 200,000 x 10 float64", frame, tree_frame, lambda x: x.head(200), 10.0, 3.0),
            ("array 100,000 x 10 int64", array, tree_array, lambda x: x[:200], 10.0, 3.0),
            ("list of 50,000 dicts of 5 scalars", dicts, tree_dicts, lambda x: x[:200], 3.0, 1.0)]


def main():
    anchors = [("ElementTree", ET)] + ([("lxml", LX)] if LX is not None else [])
    if LX is None:
        print("lxml is not installed (pip install -r bench/requirements.txt): its ratios are left out")
    for what, doc, tree, sample, want_et, want_lx in documents():
        small = sample(doc)
        mine = trevail.PyToXML(small)
        for name, E in anchors:
            assert tree(E, small) == mine, "%s builds another document for %s" % (name, what)
        t, out = best(lambda: trevail.PyToXML(doc))
        mb = len(out.encode()) / 1e6
        del out
        print("%s: %.1f MB of XML" % (what, mb))
        print("  PyToXML: %.1f MB/s" % (mb / t))
        for (name, E), want in zip(anchors, (want_et, want_lx)):
            ta, _ = best(lambda: tree(E, doc), repeat=1 if name == "ElementTree" else 2)
            print("  %s: %.1f MB/s" % (name, mb / ta))
            print("  PyToXML vs %s (target %gx): %.1fx" % (name, want, ta / t))


if __name__ == "__main__":
    main()
