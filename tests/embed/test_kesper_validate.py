"""The client runner's argument checks, output shape and degree of parallelism: the messages
of every refusal, the runner's own keywords taken out, proxies and stored results pulled,
whole-number floats made integers, the pool kind, the cloud limit, and the pooled sessions
opened ahead of a thread run."""
import logging
import math
import types

import numpy as np
import pandas as pd
import pytest

from _cloud import cloud, fn, k, mt, query, ut  # noqa: F401  (cloud is a fixture)

validate = fn("__validate_input")
get_dbtypes = fn("__get_dbtypes")
default_parallel = fn("_get_default_parallel")
temp_acquire = fn("__temp_acquire")


def check(func="f1", x=None, owner=None, params=None, parallel=None, graphics=False):
    return validate(x, func, owner, {} if params is None else params, parallel, graphics)


# ------------------------------------------------------------------ refusals

@pytest.mark.parametrize("kw, exc, msg", [
    (dict(func="def f(x):\n return x", owner="U1"), ValueError, "func_owner cannot be specified"),
    (dict(func=lambda: 1, owner="U1"), ValueError, "func_owner cannot be specified"),
    (dict(func=""), ValueError, "func cannot be empty"),
    (dict(func=None), ValueError, "func cannot be empty"),
    (dict(x=pd.DataFrame({"a": [1]})), TypeError, "input data must be vek.DataFrame object"),
    (dict(parallel=0), ValueError,
     "parallel = 0 is not supported; True/False, or a valid number between 1, 8"),
    (dict(parallel=9), ValueError,
     "parallel = 9 is not supported; True/False, or a valid number between 1, 8"),
    (dict(parallel=-1), ValueError,
     "parallel = -1 is not supported; True/False, or a valid number between 1, 8"),
    (dict(parallel=2.0), ValueError,
     "parallel = 2.0 is not supported; True/False, or a valid number between 1, 8"),
    (dict(parallel=np.int64(2)), ValueError,
     "parallel = 2 is not supported; True/False, or a valid number between 1, 8"),
    (dict(params={"func_value": [1, 2]}), TypeError, "func_value must be DataFrame"),
    (dict(params={"vek_input_type": "list"}), ValueError,
     "invalid value for vek_input_type parameter"),
    (dict(params={"vek_na_omit": 2}), ValueError, "invalid value for vek_na_omit parameter"),
    (dict(params={"vek_na_omit": "yes"}), ValueError, "invalid value for vek_na_omit parameter"),
])
def test_refusals_carry_exact_messages(kw, exc, msg):
    with pytest.raises(exc) as e:
        check(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("parallel", [None, True, False, 1, 8, 4])
def test_accepted_degrees(parallel):
    assert check(parallel=parallel)[1] == "f1"


def test_limit_follows_the_module_value(monkeypatch):
    monkeypatch.setattr(k, "max_n_jobs", 3)
    with pytest.raises(ValueError, match="parallel = 4 .* between 1, 3$"):
        check(parallel=4)


# ------------------------------------------------------------------ the function reference

@pytest.mark.parametrize("func, owner, expect_func, expect_name", [
    ("myscript", "OWNER1", None, "myscript"),            # a one-word text names a script
    ("f=lambda:1", None, "f=lambda:1", None),            # code without a blank
    ("def f(x):\n return x", None, "def f(x):\n return x", None),
    ("myscript", None, None, "myscript"),
])
def test_function_or_script_name(func, owner, expect_func, expect_name):
    out = check(func=func, owner=owner)
    assert out[0] == expect_func and out[1] == expect_name


def test_callable_passes_unchanged():
    f = lambda d: d  # noqa: E731
    assert check(func=f)[0] is f


# ------------------------------------------------------------------ keywords

def test_runner_keywords_removed_values_normalised():
    params = {"a": 4.0, "b": 2.5, "c": True, "d": "t", "e": float("nan"), "f": float("inf"),
              "g": -float("inf"), "vek_connect": True, "vek_input_type": "pandas.DataFrame",
              "vek_na_omit": 1.0, "threaded": "anything"}
    out = check(params=params)
    func, name, fp, fv, shape, special, graphics, threaded = out
    assert fp is params
    assert list(fp) == ["a", "b", "c", "d", "e", "f", "g"]
    assert fp["a"] == 4 and type(fp["a"]) is int
    assert fp["b"] == 2.5 and fp["c"] is True and fp["d"] == "t"
    # a NaN or an infinity has no integer: it is passed unchanged
    assert math.isnan(fp["e"]) and fp["f"] == float("inf") and fp["g"] == -float("inf")
    assert special == {"vek_input_type": "pandas.DataFrame", "vek_na_omit": True}
    assert fv is None and shape is None and threaded == "anything"


@pytest.mark.parametrize("graphics, threaded", [(True, False), (False, True)])
def test_pool_kind_defaults_to_the_negated_graphics_flag(graphics, threaded):
    out = check(graphics=graphics)
    assert out[6] is graphics and out[7] is threaded
    assert out[5] == {"vek_input_type": "default", "vek_na_omit": False}


def test_proxies_and_stored_results_are_pulled(cloud, caplog):
    x = mt.push(pd.DataFrame({"A": [1, 2], "B": ["x", "y"]}))
    caplog.set_level(logging.DEBUG, logger="embed.kesper")
    params = {"frame": x, "col": x["A"], "n": 3.0}
    fp = check(params=params)[2]
    pd.testing.assert_frame_equal(fp["frame"], pd.DataFrame({"A": [1, 2], "B": ["x", "y"]}))
    assert fp["col"] == [1, 2] and fp["n"] == 3
    assert "Pulled VEK object frame in func_param" in caplog.messages
    assert "Pulled VEK object col in func_param" in caplog.messages


# ------------------------------------------------------------------ output shape

def test_output_shape_of_a_pandas_frame(cloud):
    before = {r[0] for r in query("select table_name from user_tables")}
    fv = pd.DataFrame({"n": [1.5], "s": ["a"]})
    out = check(params={"func_value": fv}, graphics=True)
    assert out[3] is fv
    assert out[4] == {"colnames": ["n", "s"], "coltypes": ["NUMBER", "VARCHAR2(4000)"]}
    # a declared frame turns plots off, and with them the process pool
    assert out[6] is False and out[7] is True
    # the one-row table made for the types is gone with its proxy
    assert {r[0] for r in query("select table_name from user_tables")} == before


def test_output_shape_of_a_proxy(cloud):
    cur = mt.cursor()
    cur.execute("create table OUTS (c char(3), r raw(10), n number, d binary_double, "
                "v varchar2(20), b blob, t clob)")
    cur.close()
    x = mt.sync(table="OUTS")
    shape = check(params={"func_value": x})[4]
    assert shape == {"colnames": ["C", "R", "N", "D", "V", "B", "T"],
                     "coltypes": ["VARCHAR2(2000)", "BLOB", "NUMBER", "BINARY_DOUBLE",
                                  "VARCHAR2(4000)", "BLOB", "CLOB"]}


def test_unsupported_output_type_fails_the_assertion():
    with pytest.raises(AssertionError) as e:
        get_dbtypes(["NUMBER", "DATE"])
    assert str(e.value) == ""
    assert get_dbtypes(["RAW", "CHAR"]) == ["BLOB", "VARCHAR2(2000)"]


# ------------------------------------------------------------------ degree of parallelism

@pytest.fixture
def fake_os(monkeypatch):
    def make(name, cpus=6):
        monkeypatch.setattr(k, "os", types.SimpleNamespace(name=name, cpu_count=lambda: cpus))
    return make


@pytest.mark.parametrize("os_name, tolby, given, expected, warning", [
    ("posix", False, None, 1, None),
    ("posix", False, False, 1, None),
    ("posix", False, 0, 1, None),
    ("posix", False, True, 6, None),
    ("posix", False, 5, 5, None),
    ("posix", True, True, 4, None),
    ("posix", True, 8, 4, "Parallelism exceeds the DOP limit 4 (reverting to parallel=4)"),
    ("posix", True, 3, 3, None),
    ("posix", True, 4, 4, None),
    ("nt", True, 4, 1, "Parallelism is not supported on Windows (reverting parallel=1)"),
    ("nt", False, 1, 1, None),
    ("nt", False, True, True, None),
    ("nt", False, None, 1, None),
])
def test_resolved_degree(fake_os, monkeypatch, recwarn, os_name, tolby, given, expected, warning):
    fake_os(os_name)
    monkeypatch.setattr(ut, "__tolby__", tolby)
    monkeypatch.setattr(ut, "__tolby_dop__", 4)
    got = default_parallel(given)
    assert got == expected and type(got) is type(expected)
    texts = [str(w.message) for w in recwarn]
    assert texts == ([warning] if warning else [])


# ------------------------------------------------------------------ pooled sessions ahead

class FakeConn:
    def __init__(self, log, n, fail_ping=False):
        self.log, self.n, self.fail_ping = log, n, fail_ping

    def ping(self):
        self.log.append(("ping", self.n))
        if self.fail_ping:
            raise RuntimeError("ping failed")


class FakePool:
    def __init__(self, opened, fail_at=None, fail_ping_at=None):
        self.opened = opened
        self.log = []
        self.fail_at, self.fail_ping_at = fail_at, fail_ping_at
        self.count = 0

    def acquire(self, **kw):
        if self.count == self.fail_at:
            raise RuntimeError("acquire failed")
        self.log.append(("acquire", self.count, kw))
        c = FakeConn(self.log, self.count, fail_ping=self.count == self.fail_ping_at)
        self.count += 1
        return c

    def release(self, c):
        self.log.append(("release", c.n))


@pytest.fixture
def fake_dbconn(monkeypatch):
    def make(pool, proxy=None):
        conn = types.SimpleNamespace(_TDBConn__session_pool=lambda: pool,
                                     _TDBConn__wallet_proxy_thru=proxy)
        monkeypatch.setattr(k.zul, "__dbconn__", conn)
        return pool
    return make


def test_enough_sessions_opened_nothing_taken(fake_dbconn, caplog):
    caplog.set_level(logging.DEBUG, logger="embed.kesper")
    pool = fake_dbconn(FakePool(opened=3))
    temp_acquire(4)
    temp_acquire(1)
    assert pool.log == []
    assert caplog.messages == ["3 connection opened in ssp",
                               "No need to acquire more connection from ssp"] * 2


def test_sessions_taken_together_and_given_back_in_reverse(fake_dbconn, caplog):
    caplog.set_level(logging.DEBUG, logger="embed.kesper")
    pool = fake_dbconn(FakePool(opened=2), proxy="PROXYU")
    temp_acquire(4)
    assert [e[0:2] for e in pool.log] == [("acquire", 0), ("ping", 0), ("acquire", 1), ("ping", 1),
                                          ("acquire", 2), ("ping", 2),
                                          ("release", 2), ("release", 1), ("release", 0)]
    assert all(e[2] == {"user": "PROXYU", "password": ""} for e in pool.log if e[0] == "acquire")
    released = [m for m in caplog.messages if m.startswith("Temp released")]
    assert released == ["Temp released connection - %d from ssp" % i for i in (2, 1, 0)]
    assert caplog.messages[-1] == "After workaround: 2 connection opened in ssp"


@pytest.mark.parametrize("failure", [dict(fail_at=2), dict(fail_ping_at=1)])
def test_sessions_taken_before_a_failure_go_back(fake_dbconn, failure):
    pool = fake_dbconn(FakePool(opened=0, **failure))
    with pytest.raises(RuntimeError):
        temp_acquire(4)
    taken = [e[1] for e in pool.log if e[0] == "acquire"]
    released = [e[1] for e in pool.log if e[0] == "release"]
    assert sorted(released) == taken and released == sorted(taken, reverse=True)


def test_missing_pool_or_bad_degree_fail_the_assertion(monkeypatch):
    monkeypatch.setattr(k.zul, "__dbconn__", None)
    with pytest.raises(AssertionError):
        temp_acquire(2)
    with pytest.raises(AssertionError):
        temp_acquire(0)
