"""vek.embed.dovrin, piece by piece: the checks of a run, the hint and output-shape texts,
the parameter cursor of literal values, the chunk writer and the parameter table, the
script block and the generated package and function, and the result-table wrappers."""
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from _embed_tables import chunk_table, fetch, result_rows, session  # noqa: F401

import vek.embed.dovrin as dv  # noqa: E402
from vek.core import methods as mt  # noqa: E402
from vek.core import util as ut  # noqa: E402
from vek.embed.object import Object  # noqa: E402
from vek.embed.vanmor import Vanmor  # noqa: E402

F = vars(dv)   # module-level names with two leading underscores


class SpyCursor:
    def __init__(self, log):
        self.log = log

    def execute(self, sql, *args):
        self.log.append(sql)

    def close(self):
        self.log.append("<close>")


class SpyMethods:
    """Stands for the connection module: records statements, commits and closes."""

    def __init__(self, role=True):
        self.log = []
        self.role = role
        setattr(self, "__checkRole", self._check_role)

    def cursor(self):
        return SpyCursor(self.log)

    def commit(self):
        self.log.append("<commit>")

    def _check_role(self, role, is_embed=False):
        self.log.append("<role %s %s>" % (role, is_embed))
        if not self.role:
            raise ValueError("'%s' role is required to execute a Python function" % role)


@pytest.fixture
def spy(monkeypatch):
    s = SpyMethods()
    monkeypatch.setattr(dv, "mth", s)
    return s


# ------------------------------------------------------------------ checks of a run

@pytest.mark.parametrize("args, exc, msg", [
    (dict(func="def f():\n return 1", func_owner="U1"), ValueError, "func_owner cannot be specified"),
    (dict(func=None, func_owner="U1"), ValueError, "func_owner cannot be specified"),
    (dict(func=""), ValueError, "func cannot be empty"),
    (dict(func=None), ValueError, "func cannot be empty"),
    (dict(func="S1", x=pd.DataFrame({"a": [1]})), TypeError, "input data must be vek.DataFrame object"),
    (dict(func="S1", x=pd.DataFrame({"a": [1]}), func_value=[1]), TypeError,
     "input data must be vek.DataFrame object"),
    (dict(func="S1", func_value=[1]), TypeError, "func_value must be DataFrame"),
    (dict(func="S1", parallel="many"), ValueError, "invalid literal"),
])
def test_checks_come_first_and_send_nothing(spy, args, exc, msg):
    call = dict(func_call="zeq$Eval_in", x=None, func_owner=None, func_value=None)
    call.update(args)
    with pytest.raises(exc, match=msg):
        F["__eval"](**call)
    assert spy.log == []


def test_eval_signature():
    import inspect
    params = inspect.signature(F["__eval"]).parameters
    assert list(params) == ["func_call", "x", "func", "func_owner", "func_value", "index", "rows",
                            "times", "parallel", "func_param", "orderby", "graphics"]
    with pytest.raises(TypeError):
        F["__eval"]("zeq$Eval_in", None, "S1", None)


# ------------------------------------------------------------------ hint and output shape

@pytest.mark.parametrize("parallel, hint", [
    (True, "/*+ parallel(t) */"), (1, "/*+ parallel(t, 1) */"), (2.9, "/*+ parallel(t, 2) */"),
    ("4", "/*+ parallel(t, 4) */"), (0, "/*+ noparallel(t) */"), (False, "/*+ noparallel(t) */"),
    (-3, "/*+ noparallel(t) */"), (None, ""),
])
def test_parallel_hint(parallel, hint):
    assert F["__qryHint"](parallel) == hint


def test_output_shape_texts():
    assert list(dv.qry_type_dict) == ["BOOLEAN", "NUMBER", "BINARY_DOUBLE", "CHAR", "VARCHAR2",
                                      "CLOB", "BLOB", "RAW", "DATE", "TIMESTAMP"]
    assert F["__outQry"](["D", "T"], ["DATE", "TIMESTAMP"]) == \
        "'select cast(null as date) \"D\", cast(null as timestamp) \"T\" from sys.dual'"
    assert F["__outQry"](["A", "B"], ["NUMBER", "VARCHAR2"]) == \
        "'select 1 \"A\", cast(''a'' as varchar2(4000)) \"B\" from sys.dual'"
    assert F["__outQry"](["flag"], ["BOOLEAN"]) == "'select 1 \"flag\" from sys.dual'"
    # quotes stay inside one literal and one identifier; "%" survives the later fill
    text = F["__outQry"](["it's", 'q"x', "a%s"], ["NUMBER"] * 3)
    assert text == "'select 1 \"it''s\", 1 \"q\"\"x\", 1 \"a%%s\" from sys.dual'"
    with pytest.raises(KeyError, match="NCHAR"):
        F["__outQry"](["D"], ["NCHAR"])


def test_paste_and_parse_type():
    assert F["__paste"]([1, "b"], ["x", "y", "z"]) == "1 x, b y"
    assert F["__pasteCursor"]([], []) == ""
    assert F["__pasteCursor"](["3", "'a'"], ["n", "Name"]) == '3 as "n", \'a\' as "Name"'
    assert F["__parseType"](["BOOLEAN", "NUMBER", "boolean"]) == ["NUMBER", "NUMBER", "boolean"]


# ------------------------------------------------------------------ the parameter cursor

def test_scalar_cursor_of_literals(spy):
    sarnow, ref_idx = [], []
    text = F["__parCursor"]({"n": 3, "name": "abc", "ratio": 0.5, "flag": False}, sarnow, ref_idx)
    assert text == ('cursor( select 3 as "n", \'abc\' as "name", 0.5 as "ratio", 0 as "flag" '
                    'from sys.dual)')
    assert sarnow == [] and ref_idx == [] and spy.log == []


@pytest.mark.parametrize("value, literal", [
    (True, "1"), (-12, "-12"), (10 ** 30, str(10 ** 30)), (0.1, "0.10000000000000001"),
    (1.0, "1"), (1e20, "1e+20"), (np.float64(2.5), "2.5"), ("", "''"), ("it's", "'it''s'"),
    ("x" * 4000, "'" + "x" * 4000 + "'"),
    (math.nan, "to_binary_double('NaN')"), (math.inf, "to_binary_double('Inf')"),
    (-math.inf, "-to_binary_double('Inf')"),
    ("50%s %%", "'50%%s %%%%'"),          # the fill gives the value back
])
def test_literal_of_each_scalar(spy, value, literal):
    text = F["__parCursor"]({"Key": value}, [], [])
    assert text == 'cursor( select %s as "Key" from sys.dual)' % literal


def test_keyword_names_stay_one_identifier(spy):
    assert F["__parCursor"]({'a"b%': 1}, [], []) == 'cursor( select 1 as "a""b%%" from sys.dual)'


def test_long_texts_and_bytes_are_pushed(session):
    sarnow, ref_idx = [object()], [0]
    text = F["__parCursor"]({"a": "y" * 4001, "b": 1, "c": b""}, sarnow, ref_idx)
    assert text == ('cursor( select t0.val001 as "a", 1 as "b", t2.val001 as "c" from '
                    '"%s"."%s" t0, "%s"."%s" t2)')
    assert len(sarnow) == 3 and ref_idx == [0, 1, 2]
    assert [r._sqltype for r in sarnow[1:]] == ["table", "table"]
    filled = text % tuple(p for t in ref_idx[1:] for p in (sarnow[t]._sqlschema, sarnow[t]._sqlname))
    rows = fetch(filled[len("cursor("):-1])
    assert len(rows) == 1
    long_text, one, raw = rows[0]
    read = lambda v: v.read() if hasattr(v, "read") else v  # noqa: E731
    assert read(long_text) == "y" * 4001 and one == 1 and read(raw) in (b"", None)


# ------------------------------------------------------------------ chunk writer, parameter table

def value_of_pickle_size(n):
    v = b"x" * (n - len(pickle.dumps(b"")))
    while len(pickle.dumps(v)) > n:
        v = v[:-1]
    while len(pickle.dumps(v)) < n:
        v += b"x"
    return v


def test_chunk_writer_statements(spy):
    F["__listWrite"](2, "it's", None, "T1")
    data = pickle.dumps(None)
    assert spy.log == ["insert into T1 (pos1, name1, total, chunk, value) values (2, 'it''s', "
                       "%d, 0, HEXTORAW('%s'))" % (len(data), data.hex()), "<commit>", "<close>"]
    spy.log.clear()
    F["__listWrite"](1, "a", value_of_pickle_size(2001), "T1")
    inserts = [s for s in spy.log if s.startswith("insert")]
    assert len(inserts) == 2 and spy.log.count("<commit>") == 2
    assert ", 2001, 0, HEXTORAW('" in inserts[0] and ", 2001, 1, HEXTORAW('" in inserts[1]
    assert len(inserts[1].split("HEXTORAW('")[1]) == 2 + len("'))")


def param_table():
    name = ut._temp_name(ut._get_obj_num())
    cur = mt.cursor()
    cur.execute("create table %s (pos1 number, name1 varchar2(4000), pos2 number, name2 "
                "varchar2(4000), total number, chunk number, value raw(2000))" % name)
    cur.close()
    return name


@pytest.mark.parametrize("value, nrows", [
    (value_of_pickle_size(2000), 1), (value_of_pickle_size(2001), 2), (None, 1), ("", 1), ([], 1),
])
def test_chunk_writer_rows(session, value, nrows):
    name = param_table()
    F["__listWrite"](1, "q'k", value, name)
    rows = fetch("select pos1, name1, pos2, name2, total, chunk, value from %s order by chunk" % name)
    assert len(rows) == nrows
    size = len(pickle.dumps(value))
    assert all(r[:5] == (1, "q'k", None, None, size) for r in rows)
    assert [r[5] for r in rows] == list(range(nrows))
    assert pickle.loads(b"".join(bytes(r[6]) for r in rows)) == value


def param_rows_of(handle):
    rows = fetch("select pos1, name1, pos2, name2, total, chunk, value from %s "
                 "order by pos1, pos2, chunk" % handle._sarnow[0]._sqlname)
    return rows


def test_parameter_table_of_every_kind(session):
    obj = Object._create([([0], "table")], sarnow=[chunk_table(result_rows({None: {"o": 1}}))])
    lst = Vanmor._create("list", [([0], "table")],
                         sarnow=[chunk_table(result_rows({"1": "e1", "2": "e2", "3": "e3"}))])
    empty = Object._create([([0], "table")], sarnow=[chunk_table([])])
    proxy = mt.push(pd.DataFrame({"A": [1, 2]}))
    handle = F["__push_param"]({"a": [1, 2], "b": 5, "c": lst, "d": obj, "e": empty,
                                "f": proxy, "g": np.int64(7)}, ignored=1)
    assert isinstance(handle, Vanmor) and handle._otype == "" and handle._is_pos
    assert len(handle._sarnow) == 1
    ref = handle._sarnow[0]
    assert (ref._sqltype, ref._sqlparam) == ("table", "purge")
    rows = param_rows_of(handle)
    by_pos = {}
    for r in rows:
        by_pos.setdefault(r[0], []).append(r)
    assert sorted(by_pos) == [1, 2, 3, 4, 6, 7]          # the empty result used position 5
    assert [r[1] for r in by_pos[3]] == ["c"] * 3
    assert [(r[2], r[3]) for r in by_pos[3]] == [(1, "1"), (2, "2"), (3, "3")]
    assert [pickle.loads(bytes(r[6])) for r in by_pos[3]] == ["e1", "e2", "e3"]
    assert by_pos[4][0][1:4] == ("d", None, None)
    assert pickle.loads(bytes(by_pos[4][0][6])) == {"o": 1}
    assert pickle.loads(bytes(by_pos[2][0][6])) == 5
    pulled = pickle.loads(b"".join(bytes(r[6]) for r in by_pos[6]))
    assert isinstance(pulled, pd.DataFrame) and pulled["A"].tolist() == [1, 2]
    assert pickle.loads(bytes(by_pos[7][0][6])) == 7
    # the handle reads the table back by argument name
    assert repr(handle).startswith("{'a': [1, 2], 'b': 5, 'c': ['e1', 'e2', 'e3'], 'd': {'o': 1}")


def test_parameter_table_goes_when_a_value_cannot_be_written(session, tarvex_admin):
    from _embed_tables import user_objects
    before = user_objects(tarvex_admin, session["user"])
    with pytest.raises(Exception):
        F["__push_param"]({"a": 1, "b": lambda: 1})      # a lambda does not pickle
    assert user_objects(tarvex_admin, session["user"]) == before


# ------------------------------------------------------------------ scripts, package, function

def test_script_block_and_role(spy):
    assert F["__createQENScript"]("S1", "x") is None
    assert spy.log == ["<role ZEQADMIN True>",
                       "begin zeqsys.zeq$QENScriptCreate( 'S1','x'); end;", "<close>"]
    spy.log.clear()
    F["__createQENScript"]("S2", "def f():\n    return 'it''s' + \"q\"\n")
    assert spy.log[1] == ("begin zeqsys.zeq$QENScriptCreate( 'S2','def f():\n    return "
                          "''it''''s'' + \"q\"\n'); end;")
    spy.role = False
    spy.log.clear()
    with pytest.raises(ValueError, match="'ZEQADMIN' role is required to execute a Python function"):
        F["__createQENScript"]("S3", "x")
    assert spy.log == ["<role ZEQADMIN True>"]


def test_generated_package_and_function_statements(spy):
    desc = {"name": ["A", "b", "F", 'q"x', "R", "L"],
            "type": ["NUMBER", "VARCHAR2", "BOOLEAN", "CHAR", "RAW", "CLOB"],
            "display_size": [22, 20, 1, 3, 16, 0]}
    assert F["__createGrpEval"]("F1", "P1", '"A", "b"', desc, "") is None
    assert spy.log == [
        'create package P1 as  type rec is record ( "A" NUMBER, "b" VARCHAR2(20), "F" NUMBER, '
        '"q""x" CHAR(3), "R" RAW(16), "L" CLOB); type cur is ref cursor return rec;  end P1;',
        'create function F1 (inp_cur P1.cur,  par_cur sys_refcursor, out_qry varchar2,  grp_col '
        'varchar2, exp_txt varchar2)  return sys.AnyDataSet pipelined parallel_enable (partition '
        'inp_cur by hash ("A", "b")) cluster inp_cur by ("A", "b") using '
        'zeqsys.zeq$GroupEvalImpl_in; ',
        "<commit>", "<close>"]
    spy.log.clear()
    F["__createGrpEval"]("F1", "P1", '"A"', desc, '"b"')
    assert ') order inp_cur by ("b") using' in spy.log[1] and "cluster" not in spy.log[1]
    spy.log.clear()
    assert F["__createGrpEvalforIdx"]("F2", "P2", '"id"') is None
    assert spy.log == [
        'create package P2 as  type rec is record ( "id" NUMBER);  type cur is ref cursor '
        'return rec;  end; ',
        'create function F2 (  inp_cur P2.cur,  par_cur sys_refcursor, out_qry varchar2,  '
        'grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet  pipelined  parallel_enable '
        '(partition inp_cur by hash ( "id")) using zeqsys.zeq$GroupEvalImpl_in; ',
        "<commit>", "<close>"]


# ------------------------------------------------------------------ result-table wrappers

def test_result_table_wrappers():
    refs = ["r"]
    o = F["__objTable"]("ignored", graphics="yes", sarnow=refs)
    assert isinstance(o, Object) and o._sqlTable == [([0], "table")]
    assert o._graphics == "yes" and o._sarnow is refs
    v = F["__lstTable"]("dict", "ignored", is_num=True, sarnow=refs)
    assert isinstance(v, Vanmor) and (v._otype, v._is_pos, v._is_num, v._graphics) == \
        ("dict", False, True, False)
    for f, args in ((F["__objTable"], ("t",)), (F["__lstTable"], ("list", "t"))):
        with pytest.raises(AssertionError):
            f(*args, sarnow=["a", "b"])
        with pytest.raises(AssertionError):
            f(*args, sarnow=[])
        with pytest.raises(TypeError):
            f(*args)


# ------------------------------------------------------------------ the run's statements

class FakeRef:
    def __init__(self, name, kind, param, owner=None):
        self._sqlschema, self._sqlname, self._sqltype, self._sqlparam = "SCH", name, kind, param


def test_statements_of_runs_with_a_stored_script(spy, monkeypatch):
    monkeypatch.setattr(dv, "_Sarnow", FakeRef)
    res = F["__eval"]("zeq$Eval_in", None, "S1", None, None)
    table = res._sarnow[0]._sqlname
    assert spy.log == ["create table %s as select name, total, chunk, value from "
                       "table( zeq$Eval_in (  NULL , NULL,   'S1' ))" % table,
                       "<commit>", "<close>"]
    assert isinstance(res, Object) and res._sarnow[0]._sqltype == "table"
    spy.log.clear()
    res = F["__eval"]("zeqCompute", None, "S%1", "U1", None, times=3, graphics=True)
    fun = spy.log[1].split()[2]
    assert spy.log[0].startswith("create package") and spy.log[1].startswith("create function")
    assert spy.log[4] == (
        'create table %s as select name, total, chunk, value from table( "SCH"."%s" ( '
        "cursor( select  id from zeqForeach t where id <= 3 ), NULL , NULL, 'ID',  'U1.S%%1' ))"
        % (res._sarnow[0]._sqlname, fun))
    assert isinstance(res, Vanmor) and (res._otype, res._is_num, res._graphics) == ("list", True, True)
