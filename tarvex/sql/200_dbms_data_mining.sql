-- DBMS_DATA_MINING: building, dropping and renaming mining models, the registry behind the
-- USER_/ALL_MINING_MODEL* views, and the scoring functions.  The work is done by the Python
-- package vekdm (tarvex/server/vekdm) in PL/Python.
--
-- Everything runs with the caller's rights: a build reads the caller's data with the
-- caller's privileges and makes the detail tables "DM$V<x><MODEL>" in the caller's schema; the
-- registry tables have row-level security, so that a user sees, scores, renames and drops only
-- its own models.  Trained models are stored pickled and signed with a key that only the
-- server's operating-system account can read (see vekdm.store); a row that a user writes
-- itself is never unpickled.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS "DBMS_DATA_MINING";
GRANT USAGE ON SCHEMA "DBMS_DATA_MINING" TO PUBLIC;
REVOKE CREATE ON SCHEMA "DBMS_DATA_MINING" FROM PUBLIC;

-- the model registry of the catalog (tarvex.mining_models, USER_MINING_MODELS) comes first;
-- this is its definition, for a database that lacks it
CREATE TABLE IF NOT EXISTS tarvex.mining_models (
  owner           text NOT NULL DEFAULT current_user,
  model_name      text NOT NULL,
  mining_function text NOT NULL,
  algorithm       text NOT NULL,
  algorithm_type  text NOT NULL DEFAULT 'NATIVE',
  creation_date   timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  build_duration  numeric,
  model_size      numeric,
  partitioned     text NOT NULL DEFAULT 'NO',
  comments        text,
  PRIMARY KEY (owner, model_name)
);

-- trained models: one row per model
CREATE TABLE IF NOT EXISTS tarvex.dm_models (
  owner               text NOT NULL DEFAULT current_user,
  model_name          text NOT NULL,
  build_id            uuid NOT NULL,
  algorithm           text NOT NULL,
  mining_function     text NOT NULL,
  case_id_column_name text,
  target_column_name  text,
  partition_columns   text[] NOT NULL DEFAULT '{}',
  detail_views        text[] NOT NULL DEFAULT '{}',
  created             timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  model_blob          bytea NOT NULL,
  model_mac           text NOT NULL,
  PRIMARY KEY (owner, model_name)
);
-- pickled models (a forest: megabytes) compressed by lz4, several times faster to write
-- than the default compression
ALTER TABLE tarvex.dm_models ALTER COLUMN model_blob SET COMPRESSION lz4;
CREATE TABLE IF NOT EXISTS tarvex.dm_model_settings (
  owner         text NOT NULL DEFAULT current_user,
  model_name    text NOT NULL,
  setting_name  text NOT NULL,
  setting_value text,
  setting_type  text NOT NULL,
  PRIMARY KEY (owner, model_name, setting_name),
  FOREIGN KEY (owner, model_name) REFERENCES tarvex.dm_models (owner, model_name)
    ON UPDATE CASCADE ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tarvex.dm_model_attributes (
  owner          text NOT NULL DEFAULT current_user,
  model_name     text NOT NULL,
  attribute_name text NOT NULL,
  attribute_type text NOT NULL,
  usage_type     text NOT NULL,
  target         text NOT NULL,
  PRIMARY KEY (owner, model_name, attribute_name),
  FOREIGN KEY (owner, model_name) REFERENCES tarvex.dm_models (owner, model_name)
    ON UPDATE CASCADE ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tarvex.dm_model_partitions (
  owner          text NOT NULL DEFAULT current_user,
  model_name     text NOT NULL,
  partition_name text NOT NULL,
  position       int NOT NULL,
  column_name    text NOT NULL,
  column_value   text,
  PRIMARY KEY (owner, model_name, partition_name, position),
  FOREIGN KEY (owner, model_name) REFERENCES tarvex.dm_models (owner, model_name)
    ON UPDATE CASCADE ON DELETE CASCADE
);

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['dm_models', 'dm_model_settings', 'dm_model_attributes',
                           'dm_model_partitions', 'mining_models']
  LOOP
    EXECUTE format('ALTER TABLE tarvex.%I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('DROP POLICY IF EXISTS own_rows ON tarvex.%I', t);
    EXECUTE format('CREATE POLICY own_rows ON tarvex.%I USING (owner = current_user) '
                   'WITH CHECK (owner = current_user)', t);
    EXECUTE format('REVOKE ALL ON tarvex.%I FROM PUBLIC', t);
    EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON tarvex.%I TO PUBLIC', t);
  END LOOP;
END $$;

-- catalog views of the models' settings, attributes and partitions
CREATE OR REPLACE VIEW tarvex."ALL_MINING_MODEL_SETTINGS" WITH (security_invoker = true) AS
SELECT s.owner AS "OWNER", s.model_name AS "MODEL_NAME",
       s.setting_name::varchar(30) AS "SETTING_NAME", s.setting_value::varchar(4000) AS "SETTING_VALUE",
       s.setting_type::varchar(7) AS "SETTING_TYPE"
  FROM tarvex.dm_model_settings s;
CREATE OR REPLACE VIEW tarvex."USER_MINING_MODEL_SETTINGS" WITH (security_invoker = true) AS
SELECT "MODEL_NAME", "SETTING_NAME", "SETTING_VALUE", "SETTING_TYPE"
  FROM tarvex."ALL_MINING_MODEL_SETTINGS" WHERE "OWNER" = current_user;

CREATE OR REPLACE VIEW tarvex."ALL_MINING_MODEL_ATTRIBUTES" WITH (security_invoker = true) AS
SELECT a.owner AS "OWNER", a.model_name AS "MODEL_NAME", a.attribute_name AS "ATTRIBUTE_NAME",
       a.attribute_type::varchar(11) AS "ATTRIBUTE_TYPE", a.usage_type::varchar(8) AS "USAGE_TYPE",
       a.target::varchar(3) AS "TARGET"
  FROM tarvex.dm_model_attributes a;
CREATE OR REPLACE VIEW tarvex."USER_MINING_MODEL_ATTRIBUTES" WITH (security_invoker = true) AS
SELECT "MODEL_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_TYPE", "USAGE_TYPE", "TARGET"
  FROM tarvex."ALL_MINING_MODEL_ATTRIBUTES" WHERE "OWNER" = current_user;

CREATE OR REPLACE VIEW tarvex."ALL_MINING_MODEL_PARTITIONS" WITH (security_invoker = true) AS
SELECT p.owner AS "OWNER", p.model_name AS "MODEL_NAME", p.partition_name AS "PARTITION_NAME",
       p.position::numeric AS "POSITION", p.column_name AS "COLUMN_NAME",
       p.column_value::varchar(4000) AS "COLUMN_VALUE"
  FROM tarvex.dm_model_partitions p;
CREATE OR REPLACE VIEW tarvex."USER_MINING_MODEL_PARTITIONS" WITH (security_invoker = true) AS
SELECT "MODEL_NAME", "PARTITION_NAME", "POSITION", "COLUMN_NAME", "COLUMN_VALUE"
  FROM tarvex."ALL_MINING_MODEL_PARTITIONS" WHERE "OWNER" = current_user;

GRANT SELECT ON tarvex."ALL_MINING_MODEL_SETTINGS", tarvex."USER_MINING_MODEL_SETTINGS",
  tarvex."ALL_MINING_MODEL_ATTRIBUTES", tarvex."USER_MINING_MODEL_ATTRIBUTES",
  tarvex."ALL_MINING_MODEL_PARTITIONS", tarvex."USER_MINING_MODEL_PARTITIONS" TO PUBLIC;

-- building, dropping, renaming
CREATE OR REPLACE PROCEDURE "DBMS_DATA_MINING"."CREATE_MODEL"(
  "MODEL_NAME" text, "MINING_FUNCTION" text, "DATA_TABLE_NAME" text,
  "CASE_ID_COLUMN_NAME" text DEFAULT NULL, "TARGET_COLUMN_NAME" text DEFAULT NULL,
  "SETTINGS_TABLE_NAME" text DEFAULT NULL, "DATA_SCHEMA_NAME" text DEFAULT NULL,
  "SETTINGS_SCHEMA_NAME" text DEFAULT NULL, "XFORM_LIST" text DEFAULT NULL)
LANGUAGE plpython3u
AS $$
from vekdm import api
api.create_model(plpy, MODEL_NAME, MINING_FUNCTION, DATA_TABLE_NAME, CASE_ID_COLUMN_NAME,
                 TARGET_COLUMN_NAME, SETTINGS_TABLE_NAME, DATA_SCHEMA_NAME,
                 SETTINGS_SCHEMA_NAME, XFORM_LIST)
$$;

CREATE OR REPLACE PROCEDURE "DBMS_DATA_MINING"."CREATE_MODEL2"(
  "MODEL_NAME" text, "MINING_FUNCTION" text, "DATA_QUERY" text, "SET_LIST" text DEFAULT NULL,
  "CASE_ID_COLUMN_NAME" text DEFAULT NULL, "TARGET_COLUMN_NAME" text DEFAULT NULL,
  "PARTITION_COLUMNS" text DEFAULT NULL, "XFORM_LIST" text DEFAULT NULL)
LANGUAGE plpython3u
AS $$
from vekdm import api
api.create_model2(plpy, MODEL_NAME, MINING_FUNCTION, DATA_QUERY, SET_LIST, CASE_ID_COLUMN_NAME,
                  TARGET_COLUMN_NAME, PARTITION_COLUMNS, XFORM_LIST)
$$;

CREATE OR REPLACE PROCEDURE "DBMS_DATA_MINING"."DROP_MODEL"(
  "MODEL_NAME" text, "FORCE" boolean DEFAULT false)
LANGUAGE plpython3u
AS $$
from vekdm import api
api.drop_model(plpy, MODEL_NAME, bool(FORCE))
$$;

CREATE OR REPLACE PROCEDURE "DBMS_DATA_MINING"."RENAME_MODEL"(
  "MODEL_NAME" text, "NEW_MODEL_NAME" text, "VERSIONED_MODEL_NAME" text DEFAULT NULL)
LANGUAGE plpython3u
AS $$
from vekdm import api
api.rename_model(plpy, MODEL_NAME, NEW_MODEL_NAME, VERSIONED_MODEL_NAME)
$$;

-- APPLY: the scores of a table into a new result table of the caller's schema
CREATE OR REPLACE PROCEDURE "DBMS_DATA_MINING"."APPLY"(
  "MODEL_NAME" text, "DATA_TABLE_NAME" text, "CASE_ID_COLUMN_NAME" text,
  "RESULT_TABLE_NAME" text, "DATA_SCHEMA_NAME" text DEFAULT NULL)
LANGUAGE plpython3u
AS $$
from vekdm import api
api.apply_table(plpy, MODEL_NAME, DATA_TABLE_NAME, CASE_ID_COLUMN_NAME, RESULT_TABLE_NAME,
                DATA_SCHEMA_NAME)
$$;

-- Scoring a whole query in one call.  KIND: PREDICTION (class, cluster or feature with its
-- probability or value; the predicted number of a regression model in VALUE), SET (one row
-- per class, leaf cluster or feature, the highest first, TOP_N of them), PROBABILITY (of the
-- class, cluster or feature ARG; without ARG of the predicted one), CLUSTER_DISTANCE (to the
-- assigned cluster, or to cluster ARG) and DETAILS (the TOP_N attributes, 5 by default, that
-- weigh most in the row's prediction: LABEL the attribute, VALUE how much the predicted
-- value drops without it).  ROW_NUM counts the query's rows from 1 in the order
-- the query returns them; KEY is the value of KEY_COLUMN of the row.
-- The scores come from the server's Python as arrays (numbers as the text of an array, which
-- PostgreSQL reads at once), spread into rows here: a row of a set-returning function in
-- PL/Python costs a conversion of each of its values.
DROP FUNCTION IF EXISTS tarvex.dm_apply_arrays(text, text, text, text, text, integer, text);
CREATE OR REPLACE FUNCTION tarvex.dm_apply_arrays(
  "MODEL_NAME" text, "DATA_QUERY" text, "KIND" text, "MODEL_OWNER" text, "ARG" text,
  "TOP_N" integer, "KEY_COLUMN" text,
  OUT "ROW_NUMS" text, OUT "KEYS" text[], OUT "LABELS" text[], OUT "CODES" text,
  OUT "VALS" text, OUT "VCODES" text)
LANGUAGE plpython3u VOLATILE
AS $$
from vekdm import api
return api.apply_arrays(plpy, MODEL_NAME, DATA_QUERY, KIND, MODEL_OWNER, ARG, TOP_N, KEY_COLUMN)
$$;

-- (STABLE, so that the planner inlines it into the calling query; the scoring itself is
-- the volatile call inside)
CREATE OR REPLACE FUNCTION tarvex.dm_apply(
  "MODEL_NAME" text, "DATA_QUERY" text, "KIND" text DEFAULT 'PREDICTION',
  "MODEL_OWNER" text DEFAULT NULL, "ARG" text DEFAULT NULL, "TOP_N" integer DEFAULT NULL,
  "KEY_COLUMN" text DEFAULT NULL)
RETURNS TABLE ("ROW_NUM" bigint, "KEY" text, "LABEL" text, "VALUE" double precision)
LANGUAGE sql STABLE
AS $$
SELECT coalesce(u.r, u.o), u.k, a."LABELS"[u.c], v.vals[coalesce(u.vc, u.o::int)]
FROM tarvex.dm_apply_arrays("MODEL_NAME", "DATA_QUERY", "KIND", "MODEL_OWNER", "ARG", "TOP_N",
                            "KEY_COLUMN") AS a
-- (the values read once: OFFSET 0 keeps the cast from being repeated in every row)
CROSS JOIN LATERAL (SELECT a."VALS"::double precision[] AS vals OFFSET 0) AS v
CROSS JOIN LATERAL unnest(a."ROW_NUMS"::bigint[], a."KEYS", a."CODES"::int[],
                          a."VCODES"::int[]) WITH ORDINALITY AS u(r, k, c, vc, o)
$$;

-- FEATURE_COMPARE over a query whose first two columns are the rows to compare (jsonb)
CREATE OR REPLACE FUNCTION tarvex.dm_feature_compare("MODEL_NAME" text, "DATA_QUERY" text)
RETURNS TABLE ("ROW_NUM" bigint, "SIMILARITY" double precision)
LANGUAGE plpython3u VOLATILE
AS $$
from vekdm import api
return api.apply_compare(plpy, MODEL_NAME, DATA_QUERY)
$$;

-- Row functions: the row as a JSON object of its columns (to_jsonb(t)), matched to the
-- model's attributes by name, as "F(model USING *)" does.
CREATE OR REPLACE FUNCTION tarvex.prediction(model text, row_data jsonb)
RETURNS text LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PREDICTION", want="label")
$$;
CREATE OR REPLACE FUNCTION tarvex.prediction_value(model text, row_data jsonb)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PREDICTION")
$$;
CREATE OR REPLACE FUNCTION tarvex.prediction_probability(model text, row_data jsonb,
                                                         class_value text DEFAULT NULL)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PROBABILITY", class_value)
$$;
CREATE OR REPLACE FUNCTION tarvex.cluster_id(model text, row_data jsonb)
RETURNS numeric LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PREDICTION", want="label")
$$;
CREATE OR REPLACE FUNCTION tarvex.cluster_probability(model text, row_data jsonb,
                                                      cluster text DEFAULT NULL)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PROBABILITY", cluster)
$$;
CREATE OR REPLACE FUNCTION tarvex.cluster_distance(model text, row_data jsonb,
                                                   cluster text DEFAULT NULL)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "CLUSTER_DISTANCE", cluster)
$$;
CREATE OR REPLACE FUNCTION tarvex.feature_id(model text, row_data jsonb)
RETURNS text LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PREDICTION", want="label")
$$;
CREATE OR REPLACE FUNCTION tarvex.feature_value(model text, row_data jsonb,
                                                feature text DEFAULT NULL)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.score_row(plpy, model, row_data, "PROBABILITY", feature)
$$;
CREATE OR REPLACE FUNCTION tarvex.feature_compare(model text, row_a jsonb, row_b jsonb)
RETURNS double precision LANGUAGE plpython3u STABLE
AS $$
from vekdm import api
return api.feature_compare(plpy, model, row_a, row_b)
$$;
