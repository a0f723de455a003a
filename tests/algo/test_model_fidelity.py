"""Model details and scores that must tell the truth about the model the server built:
network regression independent of the target's location and scale, settings as the build
used them, PREDICTION of a regression model."""
import numpy as np
import pandas as pd
import pytest

from vek.algo.nn import nn


def _r2(actual, got):
    actual, got = np.asarray(actual, float), np.asarray(got, float)
    return 1 - ((actual - got) ** 2).sum() / ((actual - actual.mean()) ** 2).sum()


def test_network_regression_does_not_depend_on_the_target_scale(vek_session, diabetes):
    df = diabetes.data
    r2 = {}
    for shift, scale in [(0.0, 1.0), (1e5, 1.0), (0.0, 1e-3), (-7e6, 250.0)]:
        d = df.copy()
        d["Y"] = d[diabetes.target] * scale + shift
        name = "DIA_%d" % len(r2)
        frame = vek_session.create(d.drop(columns=[diabetes.target]), table=name)
        m = nn("regression", NNET_NODES_PER_LAYER=8, NNET_ITERATIONS=300)
        m.fit(frame[["ID"] + diabetes.features], frame["Y"], case_id="ID")
        pred = m.predict(frame[["ID"] + diabetes.features],
                         supplemental_cols=frame[["ID", "Y"]]).pull()
        r2[(shift, scale)] = _r2(pred["Y"], pred["PREDICTION"])
    base = r2[(0.0, 1.0)]
    assert base > 0.4
    # rounding of the standardised target moves the optimiser a little, no more
    assert all(abs(v - base) < 0.02 for v in r2.values()), r2


def test_settings_view_and_regression_prediction(vek_session):
    import cx_Tarvex as cx  # noqa: F401
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 2))
    d = pd.DataFrame({"ID": range(60), "A": x[:, 0], "B": x[:, 1],
                      "Y": 3 * x[:, 0] - 2 * x[:, 1] + 10})
    vek_session.create(d, table="REG")
    cur = vek_session.cursor()
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'NNREG', "
                "mining_function => 'REGRESSION', data_query => 'select * from \"REG\"', "
                "set_list => '{\"ALGO_NAME\": \"ALGO_NEURAL_NETWORK\", "
                "\"NNET_NODES_PER_LAYER\": \"5,3\"}', case_id_column_name => 'ID', "
                "target_column_name => 'Y'); end;")
    cur.execute("select setting_value, setting_type from \"DM$VSNNREG\" "
                "where setting_name = 'NNET_HIDDEN_LAYERS'")
    assert cur.fetchall() == [("2", "DEFAULT")]
    cur.execute("select id, prediction(NNREG using *) p, "
                "prediction_value('NNREG', to_jsonb(r)) v from reg r order by id")
    rows = cur.fetchall()
    assert len(rows) == 60 and all(p is not None for _, p, _ in rows)
    assert [float(p) for _, p, _ in rows] == [v for _, _, v in rows]
    cur.execute("select cast(prediction(NNREG using *) as number) from reg")
    assert all(isinstance(v, float) for v, in cur.fetchall())
