-- Scoring every row of a query in one call, for the driver's translation of the model
-- functions over the row (PREDICTION(model USING *), ...; see src/cx_Tarvex/_clauses.py).
-- The rows come as one JSON array of objects of their columns, in the query's order; the
-- result has one row per input row: RN (its position, from 1), LABEL (the class, cluster or
-- feature) and VALUE (its probability or value, the distance, a regression's prediction).
-- KIND: PREDICTION, PROBABILITY (of ARG, or of the class in ARGS per row; NULL: of the
-- predicted one), CLUSTER_DISTANCE or REGRESSION (PREDICTION of a model the caller takes
-- for a regression model: refused for any other, the number in VALUE).  Runs with the
-- caller's rights: the model is read through the registry's row-level security, so a user
-- scores only its own models.
SET client_min_messages = warning;

-- (json rather than jsonb: it reaches the server's Python as the text it already is)
DROP FUNCTION IF EXISTS tarvex.dm_score_rows(text, text, text, jsonb, jsonb);
-- The scores come back as arrays and are spread into rows here (as tarvex.dm_apply does).
DROP FUNCTION IF EXISTS tarvex.dm_score_rows_arrays(text, text, text, json, json);
CREATE OR REPLACE FUNCTION tarvex.dm_score_rows_arrays(
  "MODEL_NAME" text, "KIND" text, "ARG" text, "ROWS" json, "ARGS" json,
  OUT "ROW_NUMS" text, OUT "LABELS" text[], OUT "CODES" text, OUT "VALS" text,
  OUT "VCODES" text)
LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_rows_arrays(plpy, MODEL_NAME, KIND, ARG, ROWS, ARGS)
$$;

CREATE OR REPLACE FUNCTION tarvex.dm_score_rows(
  "MODEL_NAME" text, "KIND" text, "ARG" text, "ROWS" json, "ARGS" json DEFAULT NULL)
RETURNS TABLE ("RN" bigint, "LABEL" text, "VALUE" double precision)
LANGUAGE sql STABLE ROWS 10000
AS $$
SELECT coalesce(u.r, u.o), a."LABELS"[u.c], v.vals[coalesce(u.vc, u.o::int)]
FROM tarvex.dm_score_rows_arrays("MODEL_NAME", "KIND", "ARG", "ROWS", "ARGS") AS a
CROSS JOIN LATERAL (SELECT a."VALS"::double precision[] AS vals OFFSET 0) AS v
CROSS JOIN LATERAL unnest(a."ROW_NUMS"::bigint[], a."CODES"::int[], a."VCODES"::int[])
  WITH ORDINALITY AS u(r, c, vc, o)
$$;

-- calls of the row scoring functions (score_row: one per row) and of dm_score_rows (one per
-- query and function) made in this session
CREATE OR REPLACE FUNCTION tarvex.dm_scoring_calls()
RETURNS TABLE ("FUNCTION" text, "CALLS" bigint)
LANGUAGE plpython3u VOLATILE
AS $$
from vekdm import api
return api.scoring_calls()
$$;

GRANT EXECUTE ON FUNCTION tarvex.dm_score_rows(text, text, text, json, json),
  tarvex.dm_score_rows_arrays(text, text, text, json, json), tarvex.dm_scoring_calls()
  TO PUBLIC;

-- The same scores with the rows given column by column (the driver's columnar form): the
-- rows' numbers RNS as 8-byte integers, each number column of NUM_NAMES as a string of
-- 8-byte doubles (NaN where missing: tarvex."DM_NUM"), the category columns of CAT_NAMES
-- as one JSON array of their arrays (tarvex."DM_CAT"), the per-row arguments ARGS as a
-- JSON array, all in one order; RN is the row's number from RNS.  BUILD_ID: the build of
-- the model the statement was written for (another raises SQLSTATE VKX01).  The columns a
-- model reads: tarvex.dm_model_columns.
CREATE OR REPLACE FUNCTION tarvex.dm_model_columns(
  "MODEL_NAME" text,
  OUT "OWNER" text, OUT "NAME" text, OUT "BUILD_ID" text, OUT "COLUMNS" text)
RETURNS SETOF record
LANGUAGE plpython3u VOLATILE
AS $$
from vekdm import api
return api.model_columns(plpy, MODEL_NAME)
$$;

CREATE OR REPLACE FUNCTION tarvex.dm_score_columns_arrays(
  "MODEL_NAME" text, "BUILD_ID" text, "KIND" text, "ARG" text, "RNS" bytea,
  "NUM_NAMES" text[], "NUMS" bytea[], "CAT_NAMES" text[], "CATS" json, "ARGS" json,
  OUT "ROW_NUMS" text, OUT "LABELS" text[], OUT "CODES" text, OUT "VALS" text,
  OUT "VCODES" text)
LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_columns_arrays(plpy, MODEL_NAME, BUILD_ID, KIND, ARG, RNS, NUM_NAMES, NUMS,
                                CAT_NAMES, CATS, ARGS)
$$;

CREATE OR REPLACE FUNCTION tarvex.dm_score_columns(
  "MODEL_NAME" text, "BUILD_ID" text, "KIND" text, "ARG" text, "RNS" bytea,
  "NUM_NAMES" text[], "NUMS" bytea[], "CAT_NAMES" text[], "CATS" json, "ARGS" json)
RETURNS TABLE ("RN" bigint, "LABEL" text, "VALUE" double precision)
LANGUAGE sql STABLE ROWS 10000
AS $$
SELECT coalesce(u.r, u.o), a."LABELS"[u.c], v.vals[coalesce(u.vc, u.o::int)]
FROM tarvex.dm_score_columns_arrays("MODEL_NAME", "BUILD_ID", "KIND", "ARG", "RNS",
       "NUM_NAMES", "NUMS", "CAT_NAMES", "CATS", "ARGS") AS a
CROSS JOIN LATERAL (SELECT a."VALS"::double precision[] AS vals OFFSET 0) AS v
CROSS JOIN LATERAL unnest(a."ROW_NUMS"::bigint[], a."CODES"::int[], a."VCODES"::int[])
  WITH ORDINALITY AS u(r, c, vc, o)
$$;

GRANT EXECUTE ON FUNCTION tarvex.dm_model_columns(text),
  tarvex.dm_score_columns_arrays(text, text, text, text, bytea, text[], bytea[], text[], json, json),
  tarvex.dm_score_columns(text, text, text, text, bytea, text[], bytea[], text[], json, json)
  TO PUBLIC;
