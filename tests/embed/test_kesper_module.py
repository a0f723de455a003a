"""The runner module as other modules see it: its values, the names it binds, the
parameters and defaults of its functions, and the statement that stores a temporary
script."""
import inspect
import types

import pytest

from _cloud import k

TABLE = {
    "__eval": "(func_call, x, func, func_owner, groupby=None, rows=None, times=None, "
              "parallel=None, func_param=None, orderby=None, graphics=False)",
    "__validate_input": "(x, func, func_owner, func_param, parallel, graphics)",
    "__get_dbtypes": "(cx_typs)",
    "__get_subset_cols": "(x, subx)",
    "__process_func_input": "(input, special_args)",
    "__row_chunking": "(df, chunksize)",
    "__get_grouping": "(x, grpby_cols, ordby_cols)",
    "_get_default_parallel": "(parallel)",
    "__temp_acquire": "(parallel)",
    "__run_func": "(fn, func_param, graphics, input_data=None)",
    "__run_parallel": "(fn, args, parallel, threaded, group_weights=None)",
    "__run_multithread": "(func, args, parallel, group_weights)",
    "__run_multiprocess": "(func, args, parallel)",
    "__worker": "(dat, func, graphics, special_args, times=False, **kwargs)",
    "cus_sigint_handler": "(signum, frame)",
    "__get_func_ret": "(res, func_call, out_shape, graphics)",
    "__get_comb_res": "(res, graphics)",
    "__get_png_bytes": "(index)",
    "__get_png_titles": "(index)",
    "__comb_into_df": "(res, colnms=None, msg='')",
    "__serialize_ret": "(x, func_call, graphics)",
    "__check_tmp_ref": "(obj)",
    "__listWrite": "(name, o, tabName, chunk=2000)",
    "__objTable": "(sqlTable, graphics=True, sarnow=None)",
    "__lstTable": "(otype, sqlTable, is_pos=False, is_num=False, graphics=True, sarnow=None)",
    "__gen_key": "(key)",
    "__createQENScript": "(scrName, sqlFun)",
    "__set_embedparallel_flag": "(val)",
}


def test_functions_parameters_and_defaults():
    for name, sig in TABLE.items():
        f = getattr(k, name)
        assert isinstance(f, types.FunctionType), name
        assert str(inspect.signature(f)) == sig, name
        assert f.__module__ == "vek.embed.kesper"


def test_values_and_bound_names():
    assert k.max_n_jobs == 8
    assert k.__nopush__ is True and k.__embedded_parallel__ is False
    assert k.__thread_lock__ is None
    assert k.logger.name == "embed.kesper"
    import concurrent.futures
    import functools
    import matplotlib.pyplot
    from vek.embed.utils import ModifiedThreadPoolExecutor
    assert k.plt is matplotlib.pyplot and k.partial is functools.partial
    assert k.ProcessPoolExecutor is concurrent.futures.ProcessPoolExecutor
    assert k.ThreadPoolExecutor is ModifiedThreadPoolExecutor
    for name in ("mp", "threading", "signal", "os", "BytesIO", "isfunction", "pd", "np",
                 "matplotlib", "DataFrame", "ut", "load", "_deparseFun", "utils", "log", "zul",
                 "_Vector", "mth", "_Series", "_Sarnow", "Object", "Vanmor", "_DataImage"):
        assert hasattr(k, name), name


def test_flag_switch():
    try:
        assert getattr(k, "__set_embedparallel_flag")(True) is None
        assert k.__embedded_parallel__ is True
    finally:
        getattr(k, "__set_embedparallel_flag")(False)


class SpyMethods:
    def __init__(self):
        self.log = []

    def cursor(self):
        spy = self

        class Cur:
            def execute(self, s):
                spy.log.append(("execute", s))

            def close(self):
                spy.log.append(("close",))
        return Cur()


def test_script_block(monkeypatch):
    spy = SpyMethods()
    setattr(spy, "__checkRole", lambda **kw: spy.log.append(("role", kw)))
    monkeypatch.setattr(k, "mth", spy)
    getattr(k, "__createQENScript")("QEN$X", "def f():\n    return 'a'")
    assert spy.log == [
        ("role", {"role": "ZEQADMIN", "is_embed": True}),
        ("execute", "begin zeqsys.zeq$QENScriptCreate( 'QEN$X','def f():\n    return ''a''');"
                    " end;"),
        ("close",)]


@pytest.mark.parametrize("key, text", [("a", "a"), (10, "10"), (None, "None"), ((1, 2), "(1, 2)")])
def test_key_texts(key, text):
    assert getattr(k, "__gen_key")(key) == text
