"""One engine call, inside a worker process of the engine service.

The request (built by ``vekembed.server`` in the database server) carries the script text,
the input columns as JSON arrays with their server types, the keyword arguments (plain values,
or pickles in slices as the parameter table holds them), the run's shape and the output
columns.  ``run`` turns the script into its callable, calls it once, per chunk of rows, or
per group, and returns the result rows as JSON text for the server's ``json_to_recordset``.
"""
import base64
import datetime
import io
import json
import math
import pickle

import numpy as np
import pandas as pd

# run kinds
EVAL, TABLE, ROW, GROUP = "EVAL", "TABLE", "ROW", "GROUP"

# keywords that the engine reads and takes out; the user's function never sees them
INPUT_TYPES = ("default", "pandas.DataFrame", "numpy.recarray", "scalar")
SLICE = 2000


class UserError(Exception):
    """A failure to report to the caller as it stands (no traceback of the engine)."""


# --- input ----------------------------------------------------------------------------------

_NUMBER = "numeric"
_FLOATS = ("double precision", "real", "float8", "float4")
_BYTES = ("bytea", "blob")
_TIMES = ("timestamp without time zone", "timestamp with time zone", "date", "timestamp")


def _number(v):
    # NUMBER: int when whole, else float (the driver's rule)
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def _column(values, typ):
    """Python values of one input column as the driver hands them to the client."""
    t = (typ or "").lower()
    if t == _NUMBER:
        return [None if v is None else _number(v) for v in values]
    if t in _FLOATS:
        return [None if v is None else float(v) for v in values]
    if t in _BYTES:
        return [None if v is None else bytes.fromhex(v[2:]) for v in values]
    if t in _TIMES:
        return [None if v is None else datetime.datetime.fromisoformat(v) for v in values]
    return values


def input_frame(req):
    """The whole input as the client's ``pull()`` gives it: a pandas DataFrame."""
    names = list(req["columns"])
    cols = []
    for text, typ in zip(req["data"], req["types"]):
        values = json.loads(text) if text is not None else []
        cols.append(_column(values, typ))
    rows = list(zip(*cols)) if cols else []
    frame = pd.DataFrame.from_records(rows, columns=range(len(names)))
    frame.columns = names
    return frame


def shape(frame, input_type, na_omit):
    """What the user's function gets as its first argument."""
    if na_omit:
        frame = frame.dropna()
    if input_type == "scalar":
        if frame.shape != (1, 1):
            raise UserError("vek_input_type 'scalar' needs an input of one value, got %d rows "
                            "and %d columns" % frame.shape)
        return _plain(frame.iat[0, 0])
    if input_type == "default":
        if all(pd.api.types.is_numeric_dtype(t) for t in frame.dtypes):
            return frame.values
        return frame
    if input_type == "numpy.recarray":
        return frame.to_records(index=False)
    return frame


def _plain(v):
    if isinstance(v, np.generic):
        v = v.item()
    return _number(v)


# --- keyword arguments ----------------------------------------------------------------------

def keywords(req):
    """The keyword arguments: plain values as sent, pickled ones unpickled here (user data is
    only ever unpickled in the worker)."""
    kw = {}
    for name, value in req["scalars"]:
        kw[name] = value
    for name, parts, is_list in req["pickled"]:
        if is_list:
            kw[name] = [pickle.loads(p) for p in parts]
        else:
            kw[name] = pickle.loads(parts[0])
    return kw


def special(kw):
    """Takes the runner's keywords out of ``kw``; returns (input type, omit NA rows)."""
    kw.pop("vek_connect", None)
    kw.pop("threaded", None)
    kw.pop("func_value", None)
    input_type = kw.pop("vek_input_type", "default")
    if not isinstance(input_type, str) or input_type not in INPUT_TYPES:
        raise UserError("invalid value for vek_input_type parameter")
    na_omit = kw.pop("vek_na_omit", False)
    if isinstance(na_omit, str) or na_omit not in (0, 1, True, False):
        raise UserError("invalid value for vek_na_omit parameter")
    return input_type, bool(na_omit)


# --- figures --------------------------------------------------------------------------------

def _pyplot():
    import sys
    return sys.modules.get("matplotlib.pyplot")


def _close_figures():
    plt = _pyplot()
    if plt is not None:
        plt.close("all")


def _with_images(value):
    """The value, or an image result when the call left figures open (closed here)."""
    plt = _pyplot()
    if plt is None:
        return value
    nums = plt.get_fignums()
    if not nums:
        return value
    images, titles = [], []
    for n in nums:
        fig = plt.figure(n)
        buf = io.BytesIO()
        fig.savefig(buf, format="PNG")
        images.append(buf.getvalue())
        titles.append(",".join(ax.get_title() for ax in fig.get_axes()))
    plt.close("all")
    from vek.embed.sulkin import _DataImage
    return _DataImage(value, images, titles)


# --- output ---------------------------------------------------------------------------------

def _hex(b):
    return "\\x" + bytes(b).hex()


def chunk_rows(name, value):
    """The result rows of one value: its pickle in slices of at most 2000 bytes."""
    data = pickle.dumps(value)
    total = len(data)
    return [{"NAME": name, "TOTAL": total, "CHUNK": k // SLICE, "VALUE": _hex(data[k:k + SLICE])}
            for k in range(0, total, SLICE)]


def _missing(v):
    if v is None or v is pd.NaT:
        return True
    try:
        return bool(pd.isna(v)) if not isinstance(v, (str, bytes, bytearray)) else False
    except (TypeError, ValueError):
        return False


def _cell(v, typ):
    """One output value as JSON for a column of server type ``typ``."""
    if isinstance(v, np.generic):
        v = v.item()
    t = typ.lower()
    if t.startswith("numeric"):
        if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
            return None
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, (int, float)):
            return v
        return str(v)
    if t in _FLOATS:
        if isinstance(v, bool):
            return float(v)
        if isinstance(v, (int, float)):
            v = float(v)
            if math.isnan(v):
                return "NaN"
            if math.isinf(v):
                return "Infinity" if v > 0 else "-Infinity"
            return v
        return str(v)
    if t in ("bytea", "tarvex.blob"):
        if isinstance(v, (bytes, bytearray, memoryview)):
            return _hex(v)
        return _hex(str(v).encode("utf-8"))
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).decode("utf-8", "replace")
    if isinstance(v, (datetime.datetime, datetime.date, pd.Timestamp)):
        return v.isoformat(sep=" ") if isinstance(v, datetime.datetime) else v.isoformat()
    return str(v)


def frame_rows(value, out):
    """Rows of the output columns ``out`` ([name, type] pairs) from what the function returned."""
    if isinstance(value, pd.DataFrame):
        frame = value
    elif isinstance(value, pd.Series):
        frame = value.to_frame()
    elif isinstance(value, np.ndarray):
        frame = pd.DataFrame(value if value.ndim > 1 else value.reshape(-1, 1))
    elif isinstance(value, (list, tuple)):
        frame = pd.DataFrame(list(value))
    else:
        frame = pd.DataFrame([[value]])
    if frame.shape[1] != len(out):
        raise UserError("the function returned %d column%s where the output query has %d"
                        % (frame.shape[1], "" if frame.shape[1] == 1 else "s", len(out)))
    keys = ["c%d" % i for i in range(len(out))]
    types = [t for _, t in out]
    rows = []
    for rec in frame.itertuples(index=False, name=None):
        rows.append({k: (None if _missing(v) else _cell(v, t))
                     for k, v, t in zip(keys, rec, types)})
    return rows


# --- the run --------------------------------------------------------------------------------

def key_text(values):
    """The name of a group's result: the key's text; several columns joined by commas, with
    commas and backslashes inside a value escaped, so that two keys never share a text."""
    texts = [str(_plain(v)) for v in values]
    if len(texts) == 1:
        return texts[0]
    return ",".join(t.replace("\\", "\\\\").replace(",", "\\,") for t in texts)


def _groups(frame, group, order):
    """(key text, rows) per group, groups in order of first appearance; rows sorted by the
    order columns when there are any (stable, so ties keep the input order)."""
    if frame.shape[0] == 0:
        return []
    keys = [tuple(r) for r in frame.iloc[:, group].itertuples(index=False, name=None)]
    firsts = {}
    members = []
    for i, k in enumerate(keys):
        k = tuple(None if _missing(v) else _plain(v) for v in k)
        j = firsts.get(k)
        if j is None:
            firsts[k] = j = len(members)
            members.append((k, []))
        members[j][1].append(i)
    out = []
    for k, idx in members:
        part = frame.iloc[idx]
        if order:
            part = part.sort_values(by=[frame.columns[c] for c in order], kind="stable")
        out.append((key_text(k), part.reset_index(drop=True)))
    return out


def run(req, fn):
    """Runs the user's callable ``fn`` for the request; returns the JSON text of the result."""
    kw = keywords(req)
    input_type, na_omit = special(kw)
    kind = req["kind"]
    out = req["out"]
    results = []   # (name, value)

    def call(*args):
        _close_figures()
        value = fn(*args, **kw)
        if out is None:
            value = _with_images(value)
        else:
            _close_figures()
        return value

    if kind == EVAL:
        results.append(("1", call()))
    else:
        frame = input_frame(req)
        if kind == TABLE:
            results.append(("1", call(shape(frame, input_type, na_omit))))
        elif kind == ROW:
            n = int(req["rows"])
            if n <= 0:
                raise UserError("the number of rows per call must be positive")
            for i, start in enumerate(range(0, frame.shape[0], n), 1):
                part = frame.iloc[start:start + n].reset_index(drop=True)
                results.append(("%010d" % i, call(shape(part, input_type, na_omit))))
        elif kind == GROUP:
            for key, part in _groups(frame, req["group"], req["order"]):
                results.append((key, call(shape(part, input_type, na_omit))))
        else:
            raise UserError("unknown run kind %s" % kind)
    rows = []
    if out is None:
        for name, value in results:
            rows.extend(chunk_rows(name, value))
    else:
        for _, value in results:
            rows.extend(frame_rows(value, out))
    return json.dumps(rows, allow_nan=False)
