"""One engine call, inside a worker process of the engine service.

The request (built by ``vekembed.server`` in the database server) carries the script text,
the input columns with their server types (numbers as doubles or as their texts, other
columns as JSON arrays), the keyword arguments (plain values,
or pickles in slices as the parameter table holds them), the run's shape and the output
columns.  ``run`` turns the script into its callable, calls it once, per chunk of rows, or
per group, and returns the result column by column, each as the text of a server array that
the calling statement unnests.
"""
import datetime
import decimal
import io
import json
import math
import pickle
import re

import numpy as np
import pandas as pd

from . import protocol

# run kinds
EVAL, TABLE, ROW, GROUP = "EVAL", "TABLE", "ROW", "GROUP"

# keywords that the engine reads and takes out; the user's function never sees them
INPUT_TYPES = ("default", "pandas.DataFrame", "numpy.recarray", "scalar")
SLICE = 2000


class UserError(Exception):
    """A failure to report to the caller as it stands (no traceback of the engine)."""


# --- input ----------------------------------------------------------------------------------

_FLOATS = ("double precision", "real", "float8", "float4")
_BYTES = ("bytea", "blob")
_TIMES = ("timestamp without time zone", "timestamp with time zone", "date", "timestamp")


def _number(v):
    # NUMBER: int when whole, else float (the driver's rule)
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def _column(values, typ):
    """Python values of one input column (not a number) as the driver hands them to the
    client."""
    t = (typ or "").lower()
    if t in _BYTES:
        return [None if v is None else bytes.fromhex(v[2:]) for v in values]
    if t in _TIMES:
        return [None if v is None else datetime.datetime.fromisoformat(v) for v in values]
    return values


_NUMERIC_TYPES = ("numeric", "smallint", "integer", "bigint")


def _number_column(text):
    """A numeric column sent as its values' texts one per line (NULL: empty), for values a
    double does not keep: each read exactly as the driver reads it (NUMBER: int when whole
    and within 64 bits, else float), and the column typed as the client's frame types it."""
    return pd.Series([None if p == "" else protocol.number_value(decimal.Decimal(p), int64=True)
                      for p in text.split("\n")]).to_numpy()


# what the server writes for a NULL among the doubles of a number column (a signalling NaN,
# which no arithmetic makes)
NULL_BITS = 0x7ff0000000000001


def _double_column(data, n, whole, typ):
    """A numeric column sent as the 8-byte doubles of its values, as the client's frame holds
    it: NUMBER values are int when whole (and the column has no fixed fractional scale),
    else float, so the frame's column is int64 (all whole, no NULL), float64, or object (all
    NULL)."""
    null = np.frombuffer(data, dtype=">u8") == NULL_BITS
    if null.all():
        return np.array([None] * n, dtype=object)
    vals = np.frombuffer(data, dtype=">f8").astype(np.float64)
    if null.any():
        vals[null] = np.nan
        return vals
    if typ not in _NUMERIC_TYPES or not whole:
        return vals
    return vals.astype(np.int64)


def input_frame(req):
    """The whole input as the client's ``pull()`` gives it: a pandas DataFrame."""
    names = list(req["columns"])
    n = req.get("rows_in")
    cols = []
    for (form, text, whole, _), typ in zip(req["data"], req["types"]):
        t = (typ or "").lower()
        if form == "doubles":
            cols.append(_double_column(text, n, whole, t) if n else [])
        elif form == "numbers":
            cols.append(_number_column(text) if n else [])
        else:
            values = json.loads(text) if text is not None else []
            cols.append(_column(values, t))
    if not n:
        # no rows: the frame that the client's pull makes of none
        frame = pd.DataFrame.from_records([], columns=range(len(names)))
    else:
        frame = pd.DataFrame({i: c for i, c in enumerate(cols)}, index=range(n))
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

# Results go back column by column, each as the text of a server array ("{...}"), which the
# calling statement unnests into rows.

def _quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def _bytes_item(b):
    return '"\\\\x%s"' % bytes(b).hex()


def _missing(v):
    if v is None or v is pd.NaT:
        return True
    try:
        return bool(pd.isna(v)) if not isinstance(v, (str, bytes, bytearray)) else False
    except (TypeError, ValueError):
        return False


def _number_item(v, numeric):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, bool):
        v = int(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v) or math.isinf(v):
            # NUMBER holds neither; BINARY_DOUBLE does
            if numeric:
                return "NULL"
            return "NaN" if math.isnan(v) else ("Infinity" if v > 0 else "-Infinity")
        return repr(v)
    if _missing(v):
        return "NULL"
    return _quoted(str(v))


def _text_item(v):
    if isinstance(v, np.generic):
        v = v.item()
    if _missing(v):
        return "NULL"
    if isinstance(v, (bytes, bytearray)):
        v = bytes(v).decode("utf-8", "replace")
    elif isinstance(v, (datetime.datetime, pd.Timestamp)):
        v = v.isoformat(sep=" ")
    elif isinstance(v, datetime.date):
        v = v.isoformat()
    return _quoted(str(v))


def _bytes_value(v):
    if isinstance(v, np.generic):
        v = v.item()
    if _missing(v):
        return "NULL"
    if not isinstance(v, (bytes, bytearray, memoryview)):
        v = str(v).encode("utf-8")
    return _bytes_item(v)


def _float_items(arr, numeric):
    """Texts of a float64 array: shortest round-trip digits; NaN and infinities are NULL in
    a NUMBER column and NaN/Infinity/-Infinity in a BINARY_DOUBLE one."""
    txt = list(map(float.__repr__, arr.tolist()))
    finite = np.isfinite(arr)
    if finite.all():
        return txt
    items = np.array(txt, dtype=object)
    if numeric:
        items[~finite] = "NULL"
    else:
        items[np.isnan(arr)] = "NaN"
        items[arr == np.inf] = "Infinity"
        items[arr == -np.inf] = "-Infinity"
    return items.tolist()


def _text(x):
    if type(x) is str:
        return '"' + x.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return _text_item(x)


_VARCHAR = re.compile(r"(?:varchar|character varying)\((\d+)\)")


def _check_lengths(items, t, name):
    """Refuses a text longer than a VARCHAR2(n) output column holds (the server's cast would
    cut it without a word)."""
    m = _VARCHAR.fullmatch(t)
    if not m:
        return
    n = int(m.group(1))
    for v in items:
        if isinstance(v, str) and len(v) > n:
            raise UserError("a value of %d characters is too long for the output column %s "
                            "of type VARCHAR2(%d)" % (len(v), name, n))


def _time_items(arr):
    """Texts of date-time values (numpy's datetime64 too); NaT and None are NULL."""
    out = []
    for v in arr.tolist() if arr.dtype.kind != "M" else list(pd.Series(arr)):
        if _missing(v):
            out.append("NULL")
        else:
            out.append(_quoted(pd.Timestamp(v).isoformat(sep=" ")))
    return out


def column_array(values, typ, name=""):
    """The server array text of one output column of type ``typ``."""
    t = typ.lower()
    arr = values if isinstance(values, np.ndarray) else np.array(list(values), dtype=object)
    if t.startswith(("timestamp", "date")):
        return "{" + ",".join(_time_items(arr)) + "}"
    if t.startswith("numeric") or t in _FLOATS:
        numeric = t.startswith("numeric")
        kind = arr.dtype.kind
        if kind in "iu":
            items = list(map(str, arr.tolist()))
        elif kind == "b":
            items = list(map(str, arr.astype(np.int64).tolist()))
        elif kind == "f":
            items = _float_items(arr.astype(np.float64), numeric)
        else:
            items = [_number_item(x, numeric) for x in arr.tolist()]
    elif t in ("bytea", "tarvex.blob"):
        items = [_bytes_value(x) for x in arr.tolist()]
    else:
        vals = arr.tolist()
        _check_lengths(vals, t, name)
        items = [_text(x) for x in vals]
    return "{" + ",".join(items) + "}"


def chunk_columns(results):
    """NAME, TOTAL, CHUNK and VALUE arrays of the values' pickles in slices of at most
    2000 bytes."""
    names, totals, chunks, slices = [], [], [], []
    for name, value in results:
        data = pickle.dumps(value)
        for k in range(0, len(data), SLICE):
            names.append(name)
            totals.append(len(data))
            chunks.append(k // SLICE)
            slices.append(data[k:k + SLICE])
    return ["{" + ",".join(_quoted(n) for n in names) + "}",
            "{" + ",".join(map(str, totals)) + "}",
            "{" + ",".join(map(str, chunks)) + "}",
            "{" + ",".join(_bytes_item(b) for b in slices) + "}"]


def as_frame(value, out):
    """What the function returned as a frame of the output columns ``out``."""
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
    return frame


def output_columns(frames, out):
    """The output columns' arrays of the calls' frames, their rows one after the other."""
    arrays = []
    for j, (name, typ) in enumerate(out):
        parts = [f.iloc[:, j].to_numpy() for f in frames]
        if len(parts) == 1:
            values = parts[0]
        elif parts and all(p.dtype == parts[0].dtype for p in parts):
            values = np.concatenate(parts)
        else:
            values = [v for p in parts for v in p.tolist()]
        arrays.append(column_array(values, typ, name))
    return arrays


# --- the run --------------------------------------------------------------------------------

def key_text(values):
    """The name of a group's result: the key's text; several columns joined by commas, with
    commas and backslashes inside a value escaped, so that two keys never share a text.  A
    missing value reads None; a value that reads None itself gets a backslash in front (as
    does, with one key column, a value that starts with one), so that it never meets the
    missing one."""
    texts = [str(_plain(v)) for v in values]
    if len(texts) > 1:
        texts = [t.replace("\\", "\\\\").replace(",", "\\,") for t in texts]
    elif texts[0].startswith("\\"):
        texts = ["\\" + texts[0]]
    texts = ["\\None" if t == "None" and v is not None else t for t, v in zip(texts, values)]
    return ",".join(texts)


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
    """Runs the user's callable ``fn`` for the request; returns the result's columns, each
    the text of a server array."""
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
    if out is None:
        return chunk_columns(results)
    return output_columns([as_frame(value, out) for _, value in results], out)
