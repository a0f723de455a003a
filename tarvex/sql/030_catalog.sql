-- Catalog views with Tarvex's names and columns (README convention 4), in schema tarvex.
-- OWNER is the schema; names are shown as stored (upper case when made through the driver).
-- Only upper-case schemas count as Tarvex schemas: pg_catalog, information_schema, public,
-- tarvex and the extensions' lower-case schemas are PostgreSQL's and do not show.
-- ALL_ views show what the current user may read (or run), USER_ views what is in its schema.
SET client_min_messages = warning;

-- re-created on every provisioning (their columns may change between versions; the files
-- after this one are applied again in the same run and re-create what depends on them)
DROP VIEW IF EXISTS tarvex.tv_relations, tarvex.tv_routines CASCADE;

-- relations of Tarvex schemas with the flag whether the current user may read them
CREATE OR REPLACE VIEW tarvex.tv_relations AS
SELECT c.oid AS relid, n.oid AS nspid, n.nspname::text AS owner, c.relname::text AS name,
       c.relkind, c.reltuples, c.relpages, c.relowner
  FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname = upper(n.nspname)
   AND n.nspname NOT LIKE 'PG\_%'
   AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
   AND NOT c.relispartition
   AND (n.nspname = current_user
        OR (has_schema_privilege(n.oid, 'USAGE') AND has_table_privilege(c.oid, 'SELECT')));

CREATE OR REPLACE VIEW tarvex."ALL_TABLES" AS
SELECT r.owner AS "OWNER", r.name AS "TABLE_NAME",
       'USERS'::varchar(128) AS "TABLESPACE_NAME", NULL::varchar(128) AS "CLUSTER_NAME",
       NULL::varchar(128) AS "IOT_NAME", 'VALID'::varchar(8) AS "STATUS",
       CASE WHEN r.reltuples >= 0 THEN r.reltuples::numeric END AS "NUM_ROWS",
       r.relpages::numeric AS "BLOCKS",
       NULL::timestamp(0) AS "LAST_ANALYZED",
       CASE WHEN r.relkind = 'p' THEN 'YES' ELSE 'NO' END::varchar(3) AS "PARTITIONED",
       'N'::varchar(1) AS "TEMPORARY", 'N'::varchar(1) AS "SECONDARY",
       'NO'::varchar(3) AS "NESTED", 'NO'::varchar(3) AS "DROPPED",
       'NO'::varchar(3) AS "READ_ONLY"
  FROM tarvex.tv_relations r
 WHERE r.relkind IN ('r', 'p', 'f');

CREATE OR REPLACE VIEW tarvex."USER_TABLES" AS
SELECT "TABLE_NAME", "TABLESPACE_NAME", "CLUSTER_NAME", "IOT_NAME", "STATUS", "NUM_ROWS",
       "BLOCKS", "LAST_ANALYZED", "PARTITIONED", "TEMPORARY", "SECONDARY", "NESTED",
       "DROPPED", "READ_ONLY"
  FROM tarvex."ALL_TABLES" WHERE "OWNER" = current_user;

CREATE OR REPLACE VIEW tarvex."ALL_VIEWS" AS
SELECT r.owner AS "OWNER", r.name AS "VIEW_NAME",
       length(pg_get_viewdef(r.relid))::numeric AS "TEXT_LENGTH",
       pg_get_viewdef(r.relid) AS "TEXT",
       left(pg_get_viewdef(r.relid), 4000)::varchar(4000) AS "TEXT_VC",
       NULL::varchar(128) AS "VIEW_TYPE_OWNER", NULL::varchar(128) AS "VIEW_TYPE",
       'N'::varchar(1) AS "READ_ONLY", 'N'::varchar(1) AS "EDITIONING_VIEW"
  FROM tarvex.tv_relations r
 WHERE r.relkind = 'v';

CREATE OR REPLACE VIEW tarvex."USER_VIEWS" AS
SELECT "VIEW_NAME", "TEXT_LENGTH", "TEXT", "TEXT_VC", "VIEW_TYPE_OWNER", "VIEW_TYPE",
       "READ_ONLY", "EDITIONING_VIEW"
  FROM tarvex."ALL_VIEWS" WHERE "OWNER" = current_user;

CREATE OR REPLACE VIEW tarvex."ALL_TAB_COLUMNS" AS
SELECT r.owner AS "OWNER", r.name AS "TABLE_NAME", a.attname::text AS "COLUMN_NAME",
       ti.data_type::varchar(128) AS "DATA_TYPE",
       NULL::varchar(3) AS "DATA_TYPE_MOD", NULL::varchar(128) AS "DATA_TYPE_OWNER",
       ti.data_length AS "DATA_LENGTH", ti.data_precision AS "DATA_PRECISION",
       ti.data_scale AS "DATA_SCALE",
       CASE WHEN a.attnotnull THEN 'N' ELSE 'Y' END::varchar(1) AS "NULLABLE",
       (SELECT count(*) FROM pg_attribute a2
         WHERE a2.attrelid = a.attrelid AND a2.attnum BETWEEN 1 AND a.attnum
           AND NOT a2.attisdropped)::numeric AS "COLUMN_ID",
       pg_get_expr(d.adbin, d.adrelid) AS "DATA_DEFAULT",
       ti.char_length AS "CHAR_LENGTH",
       CASE WHEN ti.data_type IN ('VARCHAR2', 'CHAR') THEN 'B' END::varchar(1) AS "CHAR_USED",
       'NO'::varchar(3) AS "HIDDEN_COLUMN", 'NO'::varchar(3) AS "VIRTUAL_COLUMN",
       'NO'::varchar(3) AS "IDENTITY_COLUMN"
  FROM tarvex.tv_relations r
  JOIN pg_attribute a ON a.attrelid = r.relid AND a.attnum > 0 AND NOT a.attisdropped
  LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
  CROSS JOIN LATERAL tarvex.type_info(a.atttypid, a.atttypmod) ti;

CREATE OR REPLACE VIEW tarvex."USER_TAB_COLUMNS" AS
SELECT "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_MOD", "DATA_TYPE_OWNER",
       "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "NULLABLE", "COLUMN_ID",
       "DATA_DEFAULT", "CHAR_LENGTH", "CHAR_USED", "HIDDEN_COLUMN", "VIRTUAL_COLUMN",
       "IDENTITY_COLUMN"
  FROM tarvex."ALL_TAB_COLUMNS" WHERE "OWNER" = current_user;

-- Routines.  A schema that a role of the same name owns is a user's schema: its routines are
-- standalone procedures and functions.  Any other Tarvex schema is a package (convention 5):
-- one row for the package and one per member, owned by the schema owner's name (the
-- superuser postgres shows as SYS).
CREATE OR REPLACE VIEW tarvex.tv_routines AS
SELECT p.oid AS procid, n.oid AS nspid, n.nspname::text AS nspname, p.proname::text AS proname,
       p.prokind, p.proretset, p.provolatile, p.prosecdef,
       (o.rolname = n.nspname) AS standalone,
       CASE WHEN o.rolname = n.nspname THEN n.nspname::text
            WHEN o.rolsuper AND o.rolname <> upper(o.rolname) THEN 'SYS'
            ELSE upper(o.rolname) END AS owner
  FROM pg_proc p
  JOIN pg_namespace n ON n.oid = p.pronamespace
  JOIN pg_roles o ON o.oid = n.nspowner
 WHERE n.nspname = upper(n.nspname)
   AND n.nspname NOT LIKE 'PG\_%'
   AND (n.nspname = current_user
        OR (has_schema_privilege(n.oid, 'USAGE') AND has_function_privilege(p.oid, 'EXECUTE')));

CREATE OR REPLACE VIEW tarvex."ALL_PROCEDURES" AS
SELECT r.owner AS "OWNER",
       CASE WHEN r.standalone THEN r.proname ELSE r.nspname END AS "OBJECT_NAME",
       CASE WHEN r.standalone THEN NULL ELSE r.proname END AS "PROCEDURE_NAME",
       (CASE WHEN r.standalone THEN r.procid ELSE r.nspid END)::bigint::numeric AS "OBJECT_ID",
       (CASE WHEN r.standalone THEN 1
             ELSE dense_rank() OVER (PARTITION BY r.nspid ORDER BY r.proname) END)::numeric
         AS "SUBPROGRAM_ID",
       (CASE WHEN count(*) OVER (PARTITION BY r.nspid, r.proname) > 1
             THEN row_number() OVER (PARTITION BY r.nspid, r.proname ORDER BY r.procid)::text
        END)::varchar(40) AS "OVERLOAD",
       (CASE WHEN NOT r.standalone THEN 'PACKAGE'
             WHEN r.prokind = 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END)::varchar(13)
         AS "OBJECT_TYPE",
       (CASE WHEN r.prokind = 'a' THEN 'YES' ELSE 'NO' END)::varchar(3) AS "AGGREGATE",
       (CASE WHEN r.proretset THEN 'YES' ELSE 'NO' END)::varchar(3) AS "PIPELINED",
       NULL::varchar(128) AS "IMPLTYPEOWNER", NULL::varchar(128) AS "IMPLTYPENAME",
       'NO'::varchar(3) AS "PARALLEL", 'NO'::varchar(3) AS "INTERFACE",
       (CASE WHEN r.provolatile = 'i' THEN 'YES' ELSE 'NO' END)::varchar(3) AS "DETERMINISTIC",
       (CASE WHEN r.prosecdef THEN 'DEFINER' ELSE 'CURRENT_USER' END)::varchar(12) AS "AUTHID"
  FROM tarvex.tv_routines r
UNION ALL
SELECT DISTINCT ON (r.nspid) r.owner, r.nspname, NULL, r.nspid::bigint::numeric, 0::numeric, NULL,
       'PACKAGE', 'NO', 'NO', NULL, NULL, 'NO', 'NO', 'NO', 'CURRENT_USER'
  FROM tarvex.tv_routines r
 WHERE NOT r.standalone;

CREATE OR REPLACE VIEW tarvex."USER_PROCEDURES" AS
SELECT "OBJECT_NAME", "PROCEDURE_NAME", "OBJECT_ID", "SUBPROGRAM_ID", "OVERLOAD",
       "OBJECT_TYPE", "AGGREGATE", "PIPELINED", "IMPLTYPEOWNER", "IMPLTYPENAME", "PARALLEL",
       "INTERFACE", "DETERMINISTIC", "AUTHID"
  FROM tarvex."ALL_PROCEDURES" WHERE "OWNER" = current_user;

-- Objects: tables, views, procedures, functions, packages
CREATE OR REPLACE VIEW tarvex."ALL_OBJECTS" AS
SELECT r.owner AS "OWNER", r.name AS "OBJECT_NAME", NULL::varchar(128) AS "SUBOBJECT_NAME",
       r.relid::bigint::numeric AS "OBJECT_ID",
       (CASE r.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                       ELSE 'TABLE' END)::varchar(23) AS "OBJECT_TYPE",
       (CASE WHEN r.relkind = 'v' AND obj_description(r.relid, 'pg_class') = 'TX$INVALID'
             THEN 'INVALID' ELSE 'VALID' END)::varchar(7) AS "STATUS",
       'N'::varchar(1) AS "TEMPORARY"
  FROM tarvex.tv_relations r
UNION ALL
SELECT DISTINCT ON (p."OWNER", p."OBJECT_NAME", p."OBJECT_TYPE")
       p."OWNER", p."OBJECT_NAME", NULL, p."OBJECT_ID", p."OBJECT_TYPE", 'VALID', 'N'
  FROM tarvex."ALL_PROCEDURES" p
 WHERE p."PROCEDURE_NAME" IS NULL;

CREATE OR REPLACE VIEW tarvex."USER_OBJECTS" AS
SELECT "OBJECT_NAME", "SUBOBJECT_NAME", "OBJECT_ID", "OBJECT_TYPE", "STATUS", "TEMPORARY"
  FROM tarvex."ALL_OBJECTS" WHERE "OWNER" = current_user;

-- Roles granted directly to the current user (and to PUBLIC: none in PostgreSQL)
CREATE OR REPLACE VIEW tarvex."USER_ROLE_PRIVS" AS
SELECT u.rolname::text AS "USERNAME", g.rolname::text AS "GRANTED_ROLE",
       (CASE WHEN m.admin_option THEN 'YES' ELSE 'NO' END)::varchar(3) AS "ADMIN_OPTION",
       'NO'::varchar(3) AS "DELEGATE_OPTION", 'YES'::varchar(3) AS "DEFAULT_ROLE",
       'NO'::varchar(3) AS "OS_GRANTED", 'NO'::varchar(3) AS "COMMON",
       'NO'::varchar(3) AS "INHERITED"
  FROM pg_auth_members m
  JOIN pg_roles u ON u.oid = m.member
  JOIN pg_roles g ON g.oid = m.roleid
 WHERE u.rolname = current_user;

-- The model registry, filled by DBMS_DATA_MINING (a later issue): one row per model.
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
ALTER TABLE tarvex.mining_models ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.mining_models;
CREATE POLICY own_rows ON tarvex.mining_models USING (owner = current_user);
REVOKE ALL ON tarvex.mining_models FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON tarvex.mining_models TO PUBLIC;

CREATE OR REPLACE VIEW tarvex."USER_MINING_MODELS" WITH (security_invoker = true) AS
SELECT m.model_name AS "MODEL_NAME", m.mining_function::varchar(30) AS "MINING_FUNCTION",
       m.algorithm::varchar(30) AS "ALGORITHM", m.algorithm_type::varchar(10) AS "ALGORITHM_TYPE",
       m.creation_date AS "CREATION_DATE", m.build_duration AS "BUILD_DURATION",
       m.model_size AS "MODEL_SIZE", m.partitioned::varchar(3) AS "PARTITIONED",
       m.comments::varchar(4000) AS "COMMENTS"
  FROM tarvex.mining_models m
 WHERE m.owner = current_user;

CREATE OR REPLACE VIEW tarvex."ALL_MINING_MODELS" WITH (security_invoker = true) AS
SELECT m.owner AS "OWNER", "MODEL_NAME", "MINING_FUNCTION", "ALGORITHM", "ALGORITHM_TYPE",
       "CREATION_DATE", "BUILD_DURATION", "MODEL_SIZE", "PARTITIONED", "COMMENTS"
  FROM tarvex."USER_MINING_MODELS" u CROSS JOIN (SELECT current_user::text AS owner) m;

DO $$
DECLARE v text;
BEGIN
  FOREACH v IN ARRAY ARRAY['ALL_TABLES', 'USER_TABLES', 'ALL_VIEWS', 'USER_VIEWS',
      'ALL_TAB_COLUMNS', 'USER_TAB_COLUMNS', 'ALL_PROCEDURES', 'USER_PROCEDURES',
      'ALL_OBJECTS', 'USER_OBJECTS', 'USER_ROLE_PRIVS', 'USER_MINING_MODELS',
      'ALL_MINING_MODELS', 'tv_relations', 'tv_routines']
  LOOP
    EXECUTE format('GRANT SELECT ON tarvex.%I TO PUBLIC', v);
  END LOOP;
END $$;
