-- Scoring as SQL expressions (see tarvex/server/vekdm/sqlexpr.py): for a model whose scoring
-- is an expression of the row, the driver writes that expression into the statement instead
-- of sending the rows to the server's Python.  The expressions of each model are compiled
-- once, when it is built, and kept here, signed like the model; a rename carries them
-- along, a drop or a rebuild removes them.  A statement that uses them checks, once, that
-- the model is still the build they were compiled from (tarvex."DM_EXPR_GUARD").
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS tarvex.dm_model_exprs (
  owner       text NOT NULL DEFAULT current_user,
  model_name  text NOT NULL,
  build_id    uuid NOT NULL,
  exprs       text NOT NULL,
  exprs_mac   text NOT NULL,
  PRIMARY KEY (owner, model_name),
  FOREIGN KEY (owner, model_name) REFERENCES tarvex.dm_models (owner, model_name)
    ON UPDATE CASCADE ON DELETE CASCADE
);
ALTER TABLE tarvex.dm_model_exprs ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.dm_model_exprs;
CREATE POLICY own_rows ON tarvex.dm_model_exprs USING (owner = current_user)
  WITH CHECK (owner = current_user);
REVOKE ALL ON tarvex.dm_model_exprs FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON tarvex.dm_model_exprs TO PUBLIC;

-- the model named by MODEL_NAME ('NAME' or 'OWNER.NAME'), as the caller sees it: its owner,
-- name, build, mining function and expressions (NULL: it has none); no row where there
-- is no such model.  Expressions whose signature does not hold are not given.
CREATE OR REPLACE FUNCTION tarvex.dm_model_expr(
  "MODEL_NAME" text,
  OUT "OWNER" text, OUT "NAME" text, OUT "BUILD_ID" text, OUT "MINING_FUNCTION" text,
  OUT "EXPRS" text)
RETURNS SETOF record
LANGUAGE plpython3u VOLATILE
AS $$
from vekdm import api
return api.model_expression(plpy, MODEL_NAME)
$$;

-- true when the model OWNER.NAME (OWNER NULL: the caller's) is the build BUILD_ID; raises
-- SQLSTATE VKX01 otherwise (the statement was written for another build)
CREATE OR REPLACE FUNCTION tarvex."DM_EXPR_GUARD"("OWNER" text, "NAME" text, "BUILD_ID" text)
RETURNS boolean
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM tarvex.dm_models m
                 WHERE m.owner = coalesce("OWNER", current_user::text)
                   AND m.model_name = "NAME" AND m.build_id::text = "BUILD_ID") THEN
    RAISE EXCEPTION 'model % changed since the statement was written', "NAME"
      USING ERRCODE = 'VKX01';
  END IF;
  RETURN true;
END $$;

-- The model object's score of one row, for a row whose values the model's expression does not
-- compute (values beyond what its arithmetic takes without a fault, see sqlexpr._boxed): the
-- label or the number of KIND (PREDICTION, PROBABILITY, DISTANCE, or CLASS: the probability
-- of the class ARG) for the row of the model's number attributes NUMS and category attributes
-- CATS (in the order of its attributes, as the expression reads them); SQLSTATE VKX01 where
-- the model is no longer the build BUILD_ID.
CREATE OR REPLACE FUNCTION tarvex."DM_OBJECT_LABEL"("OWNER" text, "NAME" text, "BUILD_ID" text,
  "KIND" text, "ARG" text, "NUMS" double precision[], "CATS" text[])
RETURNS text
LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.object_score(plpy, OWNER, NAME, BUILD_ID, KIND, ARG, NUMS, CATS, "label")
$$;
CREATE OR REPLACE FUNCTION tarvex."DM_OBJECT_VALUE"("OWNER" text, "NAME" text, "BUILD_ID" text,
  "KIND" text, "ARG" text, "NUMS" double precision[], "CATS" text[])
RETURNS double precision
LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.object_score(plpy, OWNER, NAME, BUILD_ID, KIND, ARG, NUMS, CATS, "value")
$$;

-- The values of the row as the model reads them: a number (NULL where missing: NULL, NaN,
-- a text that is empty) and a category (a text; NULL where missing), each as the row's
-- JSON object gives it to the model.  The common column types are read in SQL; every other
-- value goes through its JSON text, as the row does.
CREATE OR REPLACE FUNCTION tarvex.dm_num_json(v json) RETURNS double precision
LANGUAGE plpython3u IMMUTABLE PARALLEL SAFE
AS $$
from vekdm import api
return api.expr_num(v)
$$;
CREATE OR REPLACE FUNCTION tarvex.dm_cat_json(v json) RETURNS text
LANGUAGE plpython3u IMMUTABLE PARALLEL SAFE
AS $$
from vekdm import api
return api.expr_cat(v)
$$;

-- A value read through its JSON text, as the row gives it.  These two are the only calls of
-- the (stable) JSON function that the readers below make: a reader must hold immutable
-- calls alone for the planner to write it into the statement, and not call it per value.
CREATE OR REPLACE FUNCTION tarvex.dm_num_of(v anyelement) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.dm_num_json(pg_catalog.to_json($1)) $$;
CREATE OR REPLACE FUNCTION tarvex.dm_cat_of(v anyelement) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.dm_cat_json(pg_catalog.to_json($1)) $$;

-- (a negative zero reads as 0, as its JSON number does: + 0 makes it 0)
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v double precision) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN NULLIF(v, 'NaN'::double precision) + 0::double precision;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v real) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
-- (the JSON text of a real is its shortest text)
RETURN NULLIF(v::text::double precision, 'NaN'::double precision) + 0::double precision;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v numeric) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
-- (comparisons rather than abs, which makes a number of its own: this is read for each value
-- of a NUMBER column; NaN is above every number)
RETURN CASE WHEN v IS NULL THEN NULL
            WHEN v BETWEEN 1e-300 AND 1e300 OR v BETWEEN -1e300 AND -1e-300 OR v = 0
              THEN v::double precision
            ELSE tarvex.dm_num_of(v) END;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v bigint) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::double precision;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v integer) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::double precision;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v smallint) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::double precision;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v boolean) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN v THEN 1::double precision WHEN NOT v THEN 0::double precision END;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v text) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
-- a plain decimal of at most 15 + 15 digits reads the same in both; anything else (an
-- exponent, words, dates, the empty text) as the row's JSON does
RETURN CASE WHEN v IS NULL THEN NULL
            WHEN v ~ '^[ \t\n\r]*[-+]?[0-9]{1,15}(\.[0-9]{0,15})?[ \t\n\r]*$'
              THEN v::double precision
            ELSE tarvex.dm_num_of(v) END;
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v character) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN tarvex."DM_NUM"(v::text);
CREATE OR REPLACE FUNCTION tarvex."DM_NUM"(v anyelement) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.dm_num_json(pg_catalog.to_json($1)) $$;

CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v character) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
-- (its JSON text keeps the padding)
RETURN CASE WHEN v IS NULL THEN NULL ELSE pg_catalog.to_json(v) #>> '{}' END;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v bigint) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::text;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v integer) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::text;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v smallint) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN v::text;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v boolean) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN v THEN 'TRUE' WHEN NOT v THEN 'FALSE' END;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v numeric) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN v IS NULL THEN NULL
            WHEN pg_catalog.scale(v) = 0 THEN v::text
            ELSE tarvex.dm_cat_of(v) END;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v double precision) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN v IS NULL THEN NULL
            WHEN v = pg_catalog.trunc(v) AND pg_catalog.abs(v) < 1e15
              THEN pg_catalog.trunc(v)::bigint::text
            ELSE tarvex.dm_cat_of(v) END;
CREATE OR REPLACE FUNCTION tarvex."DM_CAT"(v anyelement) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.dm_cat_json(pg_catalog.to_json($1)) $$;

-- Of a tree's splits: X at or below the double T as the model reads X (tarvex."DM_NUM"(X) <=
-- T, NULL where X is missing), and whether X is missing.  A NUMBER is compared as it
-- stands, with no conversion to a double (which costs the server more than the rest of a
-- split): with M, the decimal midway between T and the next double up, below which every
-- number's nearest double is at or below T, and at which it is where AT_M.  NaN is missing.
CREATE OR REPLACE FUNCTION tarvex."DM_LE"(x numeric, t double precision, m numeric, at_m boolean)
RETURNS boolean LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN at_m THEN NULLIF(x, 'NaN'::numeric) <= m ELSE NULLIF(x, 'NaN'::numeric) < m END;
CREATE OR REPLACE FUNCTION tarvex."DM_MISSING"(x numeric) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN x IS NULL OR x = 'NaN'::numeric;
DO $$
DECLARE
  t text;
BEGIN
  -- every other type of tarvex."DM_NUM" through it
  FOREACH t IN ARRAY ARRAY['double precision', 'real', 'bigint', 'integer', 'smallint',
                           'boolean', 'text', 'character'] LOOP
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex."DM_LE"(x %s, t double precision, '
                   'm numeric, at_m boolean) RETURNS boolean LANGUAGE sql IMMUTABLE '
                   'PARALLEL SAFE RETURN tarvex."DM_NUM"(x) <= t', t);
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex."DM_MISSING"(x %s) RETURNS boolean '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN tarvex."DM_NUM"(x) IS NULL', t);
    EXECUTE format('GRANT EXECUTE ON FUNCTION tarvex."DM_LE"(%s, double precision, numeric, '
                   'boolean), tarvex."DM_MISSING"(%s) TO PUBLIC', t, t);
  END LOOP;
END $$;
-- (a polymorphic function has its body in quotes, read where it runs: its operator named
-- with its schema)
CREATE OR REPLACE FUNCTION tarvex."DM_LE"(x anyelement, t double precision, m numeric,
                                          at_m boolean)
RETURNS boolean LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex."DM_NUM"($1) OPERATOR(pg_catalog.<=) $2 $$;
CREATE OR REPLACE FUNCTION tarvex."DM_MISSING"(x anyelement) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex."DM_NUM"($1) IS NULL $$;

-- 1 + the number of the ascending edges below X, given NEG_EDGES: the edges negated, in
-- reverse order (the count of edges at or above X is the bucket of -X among them); NULL
-- where X is
CREATE OR REPLACE FUNCTION tarvex."DM_BINPOS"(x double precision, neg_edges double precision[])
RETURNS integer
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN pg_catalog.cardinality(neg_edges) + 1 - pg_catalog.width_bucket(-x, neg_edges);

-- VALS[N]
CREATE OR REPLACE FUNCTION tarvex."DM_PICK"(vals double precision[], n integer)
RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN vals[n];

-- Points and their Euclidean distance, computed in one call (the cube type, in a schema of
-- its own off the users' path): the point of the coordinates X (at most 100, none NULL), and
-- the distance of two points of as many coordinates: the square root of the squares of the
-- coordinates' differences summed in order from 0.0 (a NaN difference counts as 0).
CREATE SCHEMA IF NOT EXISTS tarvex_cube;
REVOKE ALL ON SCHEMA tarvex_cube FROM PUBLIC;
GRANT USAGE ON SCHEMA tarvex_cube TO PUBLIC;
CREATE EXTENSION IF NOT EXISTS cube SCHEMA tarvex_cube;
CREATE OR REPLACE FUNCTION tarvex."DM_POINT"(x double precision[])
RETURNS tarvex_cube.cube
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN tarvex_cube.cube(x);
CREATE OR REPLACE FUNCTION tarvex."DM_DIST"(a tarvex_cube.cube, b tarvex_cube.cube)
RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN tarvex_cube.cube_distance(a, b);
-- the N-th coordinate (from 1) of the point P
CREATE OR REPLACE FUNCTION tarvex."DM_COORD"(p tarvex_cube.cube, n integer)
RETURNS double precision
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN tarvex_cube.cube_ll_coord(p, n);

-- A statement that scores through a model's expression is costed high (many operators per
-- row), so high that the planner would compile it to machine code first, which takes longer
-- than running it: the stand-in's sessions run without that compilation.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET jit = off', current_database());
END $$;

GRANT EXECUTE ON FUNCTION tarvex."DM_LE"(numeric, double precision, numeric, boolean),
  tarvex."DM_LE"(anyelement, double precision, numeric, boolean), tarvex."DM_MISSING"(numeric),
  tarvex."DM_MISSING"(anyelement) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex."DM_BINPOS"(double precision, double precision[]),
  tarvex."DM_PICK"(double precision[], integer), tarvex."DM_POINT"(double precision[]),
  tarvex."DM_DIST"(tarvex_cube.cube, tarvex_cube.cube),
  tarvex."DM_COORD"(tarvex_cube.cube, integer) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex."DM_OBJECT_LABEL"(text, text, text, text, text,
  double precision[], text[]), tarvex."DM_OBJECT_VALUE"(text, text, text, text, text,
  double precision[], text[]) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex.dm_model_expr(text), tarvex."DM_EXPR_GUARD"(text, text, text),
  tarvex.dm_num_json(json), tarvex.dm_cat_json(json), tarvex.dm_num_of(anyelement),
  tarvex.dm_cat_of(anyelement) TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex."DM_NUM"(double precision), tarvex."DM_NUM"(real),
  tarvex."DM_NUM"(numeric), tarvex."DM_NUM"(bigint), tarvex."DM_NUM"(integer), tarvex."DM_NUM"(smallint),
  tarvex."DM_NUM"(boolean), tarvex."DM_NUM"(text), tarvex."DM_NUM"(character),
  tarvex."DM_NUM"(anyelement), tarvex."DM_CAT"(text), tarvex."DM_CAT"(character),
  tarvex."DM_CAT"(bigint), tarvex."DM_CAT"(integer), tarvex."DM_CAT"(smallint), tarvex."DM_CAT"(boolean),
  tarvex."DM_CAT"(numeric), tarvex."DM_CAT"(double precision), tarvex."DM_CAT"(anyelement) TO PUBLIC;
