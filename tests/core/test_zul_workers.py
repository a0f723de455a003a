"""The managed cloud mode's switch and session pool: worker threads take pooled sessions of
their own under their own registry keys and give them all back."""
import threading

import pytest

import vek.core  # noqa: F401
from vek.core import methods as mt
from vek.core import util as ut
from vek.core import zul

cx = pytest.importorskip("cx_Tarvex")


def test_cloud_switch_and_limit():
    before = (ut.__tolby__, ut.__tolby_dop__)
    try:
        assert ut._set_tolby(True, dop=3) == before
        assert ut._check_tolby() is True and getattr(ut, "__get_tolby_dop")() == 3
        for bad in (0, True, 2.0):
            with pytest.raises(ValueError):
                ut._set_tolby(True, dop=bad)
        ut._set_tolby(False)
        assert ut._check_tolby() is False
    finally:
        ut.__tolby__, ut.__tolby_dop__ = before


def test_worker_threads_own_sessions(tarvex_user):
    dsn = getattr(mt, "__make_dsn")(tarvex_user["host"], tarvex_user["port"],
                                    service_name=tarvex_user["service_name"])
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"], dsn=dsn)
    conn = zul._start_pool(tarvex_user["user"], tarvex_user["password"], dsn, max=3)
    main = mt._get_conn()
    seen = []
    barrier = threading.Barrier(3, timeout=30)

    def work():
        zul._init_worker()
        barrier.wait()
        seen.append((ut._getPID(), mt._get_conn()))

    try:
        zul.init_all_workers()
        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        pool = conn._TDBConn__session_pool()
        assert pool.busy == 3
        keys = {k for k, _ in seen}
        assert len(keys) == 3 and all(isinstance(k, tuple) for k in keys)
        assert len({id(c) for _, c in seen}) == 3 and main not in [c for _, c in seen]
        zul.fini_all_workers()
        assert pool.busy == 0
        assert set(getattr(mt, "__con__")) == {ut._getPID()}
        assert mt._get_conn() is main
    finally:
        zul._stop_pool()
        ut.__session__ = None
        ut.__schema__ = None
        mt.disconnect()
