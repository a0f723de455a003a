"""Scoring while another session rebuilds the model: a statement that meets a model rebuilt
since it was written (or while the server read it) is written again for the model as it is
now, a few times over, and answers as the model does; under a model that keeps changing,
the last try reads the model and runs in one snapshot of the server, and answers as that
build does."""
import json
import threading
import time

import numpy as np
import pandas as pd
import psycopg
import pytest

import cx_Tarvex._connection as cxc

SETTINGS = {"tree": {"ALGO_NAME": "ALGO_DECISION_TREE"},            # scored as an expression
            "forest": {"ALGO_NAME": "ALGO_RANDOM_FOREST", "RFOR_NUM_TREES": "3"}}  # by the server's Python


@pytest.fixture
def rebuilt(vek_session, tarvex_user):
    """(frame of "DATA", rebuild(kind)): a model "RM" built on "DATA" by a second session of
    the user, which ``rebuild`` builds again the same way (drop and build, one transaction)."""
    rng = np.random.default_rng(2)
    x = rng.normal(size=(150, 3)).round(4)
    df = pd.DataFrame({"ID": np.arange(1, 151), "X0": x[:, 0], "X1": x[:, 1], "X2": x[:, 2],
                       "TARGET": np.where(x[:, 0] + 0.3 * x[:, 1] > 0, "a", "b")})
    vek_session.create(df, table="DATA")
    u = tarvex_user
    other = psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"], user=u["user"],
                            password=u["password"])

    def rebuild(kind):
        with other.transaction():
            if other.execute("select 1 from tarvex.dm_models where owner = current_user and model_name = 'RM'").fetchall():
                other.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(\'RM\')')
            other.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"("MODEL_NAME" => \'RM\', '
                          '"MINING_FUNCTION" => \'CLASSIFICATION\', "DATA_QUERY" => \'SELECT * FROM "DATA"\', '
                          '"SET_LIST" => %s, "CASE_ID_COLUMN_NAME" => \'ID\', "TARGET_COLUMN_NAME" => \'TARGET\')',
                          (json.dumps(SETTINGS[kind]),))
    try:
        yield vek_session.sync(table="DATA")[["ID", "X0", "X1", "X2"]], rebuild
    finally:
        other.close()


def _model(kind):
    if kind == "tree":
        from vek.algo.dt import dt
        return dt(model_name="RM")
    from vek.algo.rf import rf
    return rf(model_name="RM")


def _scores(model, X):
    return (model.predict(X, supplemental_cols=X["ID"]).pull().sort_values("ID").to_numpy().tolist(),
            model.predict_proba(X, supplemental_cols=X["ID"]).pull().sort_values("ID").to_numpy().tolist())


@pytest.mark.parametrize("kind", sorted(SETTINGS))
def test_a_model_rebuilt_while_each_statement_is_on_its_way(rebuilt, monkeypatch, kind):
    X, rebuild = rebuilt
    rebuild(kind)
    model = _model(kind)
    want = _scores(model, X)
    real = cxc._translation
    pending = [0]

    def translation(sql, conn=None, expressions=True):
        st = real(sql, conn, expressions)
        if st.models and conn is not None and pending[0] > 0:
            # another session rebuilds the model once this statement has been written
            pending[0] -= 1
            rebuild(kind)
        return st
    monkeypatch.setattr(cxc, "_translation", translation)
    for _ in range(2):
        pending[0] = 3
        assert _scores(model, X) == want
        assert pending[0] == 0
    # a model that changes under every try: answered as the build that the last try read,
    # not an endless loop
    pending[0] = 10
    got = model.predict(X, supplemental_cols=X["ID"]).pull().sort_values("ID")
    assert got.to_numpy().tolist() == want[0]
    assert pending[0] == 10 - cxc._MODEL_TRIES


def test_scoring_while_another_session_rebuilds_again_and_again(rebuilt):
    X, rebuild = rebuilt
    rebuild("forest")
    model = _model("forest")
    want = _scores(model, X)
    stop = threading.Event()
    failed = []

    def again():
        try:
            while not stop.is_set():
                rebuild("forest")
                time.sleep(0.02)
        except Exception as e:      # noqa: BLE001 - reported by the test
            failed.append(e)
    t = threading.Thread(target=again)
    t.start()
    try:
        end = time.monotonic() + 3
        n = 0
        while time.monotonic() < end:
            assert _scores(model, X) == want
            n += 1
    finally:
        stop.set()
        t.join()
    assert not failed and n >= 3
