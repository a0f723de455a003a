"""An owner who rewrites its own rows of the model registry (the build of a model, its
bytes, its compiled expressions, its name) can pair no model with another build's
expressions or bytes: the expression written into a statement and the server's Python give
the same scores, or the statement fails; never two answers."""
import pytest

from test_sql_scoring import build, conns, driver, load_iris, raw  # noqa: F401

Q = 'select PREDICTION(%s USING *), PREDICTION_PROBABILITY(%s USING *) from "IRIS" order by "ID"'
PY = ('select "LABEL", "VALUE" from dm_score_rows(\'%s\', \'PREDICTION\', NULL, '
      '(select json_agg(d order by d."ID") from "IRIS" d)) order by "RN"')

# rewrites of the rows of model "A" by its owner, with those of its model "B"
REWRITES = {
    "another build's expressions, and its build": [
        'UPDATE tarvex.dm_model_exprs a SET build_id = b.build_id, exprs = b.exprs, '
        'exprs_mac = b.exprs_mac FROM tarvex.dm_model_exprs b '
        'WHERE a.model_name = \'A\' AND b.model_name = \'B\'',
        'UPDATE tarvex.dm_models a SET build_id = b.build_id FROM tarvex.dm_models b '
        'WHERE a.model_name = \'A\' AND b.model_name = \'B\''],
    "another build's bytes": [
        'UPDATE tarvex.dm_models a SET model_blob = b.model_blob, model_mac = b.model_mac '
        'FROM tarvex.dm_models b WHERE a.model_name = \'A\' AND b.model_name = \'B\''],
    "another build's bytes and build": [
        'UPDATE tarvex.dm_models a SET build_id = b.build_id, model_blob = b.model_blob, '
        'model_mac = b.model_mac FROM tarvex.dm_models b '
        'WHERE a.model_name = \'A\' AND b.model_name = \'B\''],
    "another build's expressions, and the model's name": [
        'DELETE FROM tarvex.dm_model_exprs WHERE model_name = \'A\'',
        'INSERT INTO tarvex.dm_model_exprs (model_name, build_id, exprs, exprs_mac) '
        'SELECT \'A\', m.build_id, b.exprs, b.exprs_mac FROM tarvex.dm_model_exprs b, '
        'tarvex.dm_models m WHERE b.model_name = \'B\' AND m.model_name = \'A\''],
    "a name changed in the registry": [
        'UPDATE tarvex.dm_models SET model_name = \'C\' WHERE model_name = \'A\''],
}


def _scores(cur, model):
    """("ok", rows) of the model's expression and of the server's Python over "IRIS", or
    ("error", ...) of the path that failed."""
    out = []
    for q in (Q % (model, model), PY % model):
        try:
            out.append(("ok", [tuple(r) for r in cur.execute(q).fetchall()]))
        except Exception as e:      # noqa: BLE001 - a path that fails is an answer here
            cur.connection.rollback()
            out.append(("error", "%s: %s" % (type(e).__name__, e)))
    return out


def _never_two_answers(cur, model):
    (e_kind, e_rows), (p_kind, p_rows) = _scores(cur, model)
    if e_kind == p_kind == "ok":
        assert e_rows == p_rows
    return e_kind, p_kind


@pytest.mark.parametrize("case", sorted(REWRITES))
def test_an_owner_rewriting_its_registry_rows_never_gets_two_answers(conns, tarvex_user, case):
    pg, dc = conns
    load_iris(pg)
    build(pg, "A", 'SELECT * FROM "IRIS"')
    pg.execute('CREATE VIEW "WIDE" AS SELECT "ID", "SL", "SW", "PL", "PW", CASE WHEN "SW" > 3 '
               'THEN \'wide\' ELSE \'narrow\' END AS "TARGET" FROM "IRIS"')
    build(pg, "B", 'SELECT * FROM "WIDE"')
    cur = dc.cursor()
    # scored once before: the session keeps the models it read
    assert _never_two_answers(cur, "A") == ("ok", "ok")
    for q in REWRITES[case]:
        pg.execute(q)
    model = "C" if "name" in case and "registry" in case else "A"
    _never_two_answers(cur, model)
    with driver(tarvex_user) as fresh:
        _never_two_answers(fresh.cursor(), model)
