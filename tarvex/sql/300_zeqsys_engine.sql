-- The embedded Python engine: the table-function entry, script creation, the run indexes of
-- index runs, and the registries behind generated packages and pipelined functions.  User
-- code runs in the engine service (tarvex/server/vekembed/service.py), never in here.
SET client_min_messages = warning;

-- the placeholder that answered the probe before the engine existed
DROP FUNCTION IF EXISTS "ZEQSYS"."ZEQTABLEEVAL"();

-- Only holders of ZEQADMIN or VEK_DEVELOPER create scripts and run the engine, and only as
-- a user: under a role that cannot log in (SET ROLE "ZEQADMIN") nothing is run or stored,
-- so that no call passes for another user (the engine shares its slots out per login).
CREATE OR REPLACE FUNCTION tarvex.zeq_check_role()
RETURNS void LANGUAGE plpgsql STABLE
AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = current_user AND rolcanlogin) THEN
    RAISE EXCEPTION 'Python in the database runs only as a user: the current role % cannot log in (RESET ROLE first)',
      current_user USING ERRCODE = '42501';
  END IF;
  IF NOT (pg_has_role(current_user, 'ZEQADMIN', 'MEMBER')
          OR pg_has_role(current_user, 'VEK_DEVELOPER', 'MEMBER')) THEN
    RAISE EXCEPTION 'the ZEQADMIN or VEK_DEVELOPER role is required to run Python in the database'
      USING ERRCODE = '42501';
  END IF;
END $$;

-- zeqsys.zeq$QENScriptCreate(name, text): the caller's script; an existing name is an error.
CREATE OR REPLACE PROCEDURE "ZEQSYS"."ZEQ$QENSCRIPTCREATE"(v_name text, v_script text)
LANGUAGE plpgsql
AS $$
BEGIN
  PERFORM tarvex.zeq_check_role();
  IF v_name IS NULL OR btrim(v_name) = '' THEN
    RAISE EXCEPTION 'a script name is required' USING ERRCODE = '22023';
  END IF;
  IF v_script IS NULL THEN
    RAISE EXCEPTION 'the script text is required' USING ERRCODE = '22004';
  END IF;
  IF EXISTS (SELECT 1 FROM tarvex.zeq_scripts WHERE owner = current_user AND name = v_name) THEN
    RAISE EXCEPTION 'script % already exists', v_name USING ERRCODE = '42710';
  END IF;
  INSERT INTO tarvex.zeq_scripts (owner, name, script) VALUES (current_user, v_name, v_script);
END $$;

-- The engine.  kind: EVAL, TABLE, ROW or GROUP (a generated function, named by fun_schema
-- and fun_name); the queries come as text (the driver translates each cursor alone);
-- out_cols: the output columns as a JSON array of [name, type] pairs, or NULL for the chunk
-- rows NAME, TOTAL, CHUNK, VALUE.  The result is one text per output column, each an array
-- literal of that column's values, which the calling statement unnests into rows.  Runs
-- with the caller's rights.  tarvex.zeq_engine answers {O, columns...} or {E, SQL state,
-- message}; ZEQ$EVAL raises the message as it stands.
-- (an earlier form returned json)
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
              WHERE n.nspname = 'ZEQSYS' AND p.proname = 'ZEQ$EVAL'
                AND p.prorettype <> 'text[]'::regtype) THEN
    DROP FUNCTION "ZEQSYS"."ZEQ$EVAL"(text, text, text, text, text, numeric, text, text, text)
      CASCADE;
    DROP FUNCTION IF EXISTS tarvex.zeq_engine(text, text, text, text, text, numeric, text, text,
                                              text);
  END IF;
END $$;
CREATE OR REPLACE FUNCTION tarvex.zeq_engine(
  kind text, inp_qry text, par_qry text, out_cols text, grp_col text, row_num numeric,
  exp_txt text, fun_schema text, fun_name text)
RETURNS text[] LANGUAGE plpython3u VOLATILE
AS $$
from vekembed import server
return server.evaluate(plpy, kind, inp_qry, par_qry, out_cols, grp_col, row_num, exp_txt,
                       fun_schema, fun_name)
$$;

CREATE OR REPLACE FUNCTION "ZEQSYS"."ZEQ$EVAL"(
  kind text, inp_qry text, par_qry text, out_cols text, grp_col text, row_num numeric,
  exp_txt text, fun_schema text, fun_name text)
RETURNS text[] LANGUAGE plpgsql VOLATILE
AS $$
DECLARE
  r text[] := tarvex.zeq_engine(kind, inp_qry, par_qry, out_cols, grp_col, row_num, exp_txt,
                                fun_schema, fun_name);
BEGIN
  IF r[1] = 'O' THEN
    RETURN r[2:];
  END IF;
  RAISE EXCEPTION '%', r[3] USING ERRCODE = r[2];
END $$;

-- The removal of a user's engine log, for tarvex.drop_user (superuser only).
CREATE OR REPLACE FUNCTION tarvex.zeq_drop_engine_log(p_user text)
RETURNS void LANGUAGE plpython3u VOLATILE
AS $$
from vekembed import server
server.drop_log(plpy, p_user)
$$;
REVOKE ALL ON FUNCTION tarvex.zeq_drop_engine_log(text) FROM PUBLIC;

-- calls of the engine made in this session
CREATE OR REPLACE FUNCTION tarvex.zeq_engine_calls()
RETURNS numeric LANGUAGE plpython3u VOLATILE
AS $$
from vekembed import server
return server.calls()
$$;

-- ZEQ$SETTIMELIMIT(seconds): a shorter time limit per engine call for this session (the
-- engine service's own limit is the most any call gets); NULL or 0 goes back to it.
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$SETTIMELIMIT"(v_seconds numeric)
LANGUAGE plpgsql
AS $$
BEGIN
  IF v_seconds IS NOT NULL AND (v_seconds = 'NaN' OR v_seconds < 0 OR v_seconds > 1e9) THEN
    RAISE EXCEPTION 'invalid time limit: % (a number of seconds from 0 to 1000000000 is required)',
      v_seconds USING ERRCODE = '22023';
  END IF;
  PERFORM set_config('vek.engine_time_limit', coalesce(nullif(v_seconds, 0)::text, ''), false);
END $$;

------------------------------------------------------------------------------------------
-- Run indexes of index runs: zeqForeachUpdate(n) makes sure ids 1..n exist for the calling
-- user; zeqForeach lists the user's.  Each user has rows of its own (row-level security),
-- at most zeq_foreach_limit() of them; only users who may run the engine add any.
-- Grow-only; concurrent calls of one user wait for each other.
------------------------------------------------------------------------------------------
DO $$
BEGIN
  -- an earlier form was one table of ids shared by everyone
  IF to_regclass('tarvex.zeq_foreach') IS NOT NULL AND NOT EXISTS
       (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('tarvex.zeq_foreach')
           AND attname = 'owner' AND NOT attisdropped) THEN
    DROP TABLE tarvex.zeq_foreach CASCADE;
  END IF;
END $$;
CREATE OR REPLACE FUNCTION tarvex.zeq_foreach_limit()
RETURNS numeric LANGUAGE sql IMMUTABLE AS $$ SELECT 1000000::numeric $$;
CREATE TABLE IF NOT EXISTS tarvex.zeq_foreach (
  owner text NOT NULL DEFAULT current_user,
  id    numeric NOT NULL,
  PRIMARY KEY (owner, id)
);
ALTER TABLE tarvex.zeq_foreach ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_foreach;
DROP POLICY IF EXISTS add_rows ON tarvex.zeq_foreach;
CREATE POLICY own_rows ON tarvex.zeq_foreach FOR SELECT USING (owner = current_user);
CREATE POLICY add_rows ON tarvex.zeq_foreach FOR INSERT
  WITH CHECK (owner = current_user AND id >= 1 AND id = trunc(id)
              AND id <= tarvex.zeq_foreach_limit()
              AND (pg_has_role(current_user, 'ZEQADMIN', 'MEMBER')
                   OR pg_has_role(current_user, 'VEK_DEVELOPER', 'MEMBER')));
REVOKE ALL ON tarvex.zeq_foreach FROM PUBLIC;
GRANT SELECT, INSERT ON tarvex.zeq_foreach TO PUBLIC;
CREATE OR REPLACE VIEW tarvex."ZEQFOREACH" WITH (security_invoker = true) AS
SELECT id AS "ID" FROM tarvex.zeq_foreach WHERE owner = current_user;
GRANT SELECT ON tarvex."ZEQFOREACH" TO PUBLIC;

CREATE OR REPLACE PROCEDURE tarvex."ZEQFOREACHUPDATE"(v_n numeric)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  have numeric;
BEGIN
  PERFORM tarvex.zeq_check_role();
  IF v_n IS NULL OR v_n <> trunc(v_n) OR v_n < 0 OR v_n > tarvex.zeq_foreach_limit() THEN
    RAISE EXCEPTION 'invalid number of runs: % (at most %)', v_n, tarvex.zeq_foreach_limit()
      USING ERRCODE = '22023';
  END IF;
  SELECT max(id) INTO have FROM tarvex.zeq_foreach WHERE owner = current_user;
  IF coalesce(have, 0) >= v_n THEN
    RETURN;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('tarvex.zeq_foreach'), hashtext(current_user));
  SELECT max(id) INTO have FROM tarvex.zeq_foreach WHERE owner = current_user;
  INSERT INTO tarvex.zeq_foreach (owner, id)
  SELECT current_user, g FROM generate_series(coalesce(have, 0) + 1, v_n) g
  ON CONFLICT DO NOTHING;
END $$;

------------------------------------------------------------------------------------------
-- Generated packages and pipelined functions of group and index runs.  Users create
-- neither schemas nor PL/Python functions: the driver turns the package and function DDL
-- into rows of these registries, owned by the user (row-level security) and dropped by
-- tarvex.drop_object like the objects they stand for.
------------------------------------------------------------------------------------------
CREATE TABLE IF NOT EXISTS tarvex.zeq_packages (
  owner   text NOT NULL DEFAULT current_user,
  schema  text NOT NULL,
  name    text NOT NULL,
  fields  jsonb NOT NULL,              -- [[name, type], ...] of the record type rec
  created timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  PRIMARY KEY (schema, name)
);
CREATE TABLE IF NOT EXISTS tarvex.zeq_functions (
  owner          text NOT NULL DEFAULT current_user,
  schema         text NOT NULL,
  name           text NOT NULL,
  pkg_schema     text NOT NULL,
  pkg_name       text NOT NULL,
  partition_cols jsonb NOT NULL,       -- hash partition columns: the group columns
  order_kind     text NOT NULL CHECK (order_kind IN ('cluster', 'order', 'none')),
  order_cols     jsonb NOT NULL,       -- columns that order the rows of each group
  impl           text NOT NULL,
  created        timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  PRIMARY KEY (schema, name)
);
ALTER TABLE tarvex.zeq_packages ENABLE ROW LEVEL SECURITY;
ALTER TABLE tarvex.zeq_functions ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_packages;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_functions;
-- a user writes rows of its own, naming schemas of its own only: no row of another user
-- can take (or, by failing to, reveal) a name in someone else's schema
CREATE OR REPLACE FUNCTION tarvex.zeq_own_schema(p_schema text)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT EXISTS (SELECT 1 FROM pg_namespace n JOIN pg_roles r ON r.oid = n.nspowner
                  WHERE n.nspname = p_schema AND r.rolname = current_user)
$$;
CREATE POLICY own_rows ON tarvex.zeq_packages FOR ALL
  USING (owner = current_user)
  WITH CHECK (owner = current_user AND tarvex.zeq_own_schema(schema));
CREATE POLICY own_rows ON tarvex.zeq_functions FOR ALL
  USING (owner = current_user)
  WITH CHECK (owner = current_user AND tarvex.zeq_own_schema(schema)
              AND tarvex.zeq_own_schema(pkg_schema));
REVOKE ALL ON tarvex.zeq_packages, tarvex.zeq_functions FROM PUBLIC;
GRANT SELECT, INSERT, DELETE ON tarvex.zeq_packages, tarvex.zeq_functions TO PUBLIC;

-- a name in the current schema that no table, view, routine or generated object has yet
CREATE OR REPLACE FUNCTION tarvex.zeq_check_new_name(p_name text)
RETURNS text LANGUAGE plpgsql
AS $$
DECLARE
  sch text := current_schema();
BEGIN
  IF p_name IS NULL OR p_name = '' THEN
    RAISE EXCEPTION 'a name is required' USING ERRCODE = '22023';
  END IF;
  IF sch IS NULL OR NOT tarvex.zeq_own_schema(sch) THEN
    RAISE EXCEPTION 'insufficient privileges to create % in schema %', p_name, sch
      USING ERRCODE = '42501';
  END IF;
  IF EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
              WHERE n.nspname = sch AND c.relname = p_name)
     OR EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
                 WHERE n.nspname = sch AND p.proname = p_name)
     OR EXISTS (SELECT 1 FROM tarvex.zeq_packages WHERE schema = sch AND name = p_name)
     OR EXISTS (SELECT 1 FROM tarvex.zeq_functions WHERE schema = sch AND name = p_name) THEN
    RAISE EXCEPTION 'name % is already used by an existing object', p_name USING ERRCODE = '42710';
  END IF;
  RETURN sch;
END $$;

-- CREATE PACKAGE name AS TYPE rec IS RECORD (...); TYPE cur IS REF CURSOR RETURN rec; END;
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$CREATEPACKAGE"(v_name text, v_fields json)
LANGUAGE plpgsql
AS $$
DECLARE
  sch text := tarvex.zeq_check_new_name(v_name);
BEGIN
  INSERT INTO tarvex.zeq_packages (owner, schema, name, fields)
  VALUES (current_user, sch, v_name, v_fields::jsonb);
END $$;

-- CREATE FUNCTION name (inp_cur pkg.cur, ...) RETURN sys.AnyDataSet PIPELINED
-- PARALLEL_ENABLE (PARTITION inp_cur BY HASH (...)) [CLUSTER|ORDER inp_cur BY (...)]
-- USING zeqsys.zeq$GroupEvalImpl_in
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$CREATEFUNCTION"(
  v_name text, v_pkg_schema text, v_pkg_name text, v_partition json, v_order_kind text,
  v_order json, v_impl text)
LANGUAGE plpgsql
AS $$
DECLARE
  sch text := tarvex.zeq_check_new_name(v_name);
  psch text := coalesce(v_pkg_schema, sch);
BEGIN
  IF NOT EXISTS (SELECT 1 FROM tarvex.zeq_packages WHERE schema = psch AND name = v_pkg_name) THEN
    RAISE EXCEPTION 'package %.% does not exist', psch, v_pkg_name USING ERRCODE = '42704';
  END IF;
  INSERT INTO tarvex.zeq_functions (owner, schema, name, pkg_schema, pkg_name, partition_cols,
                                    order_kind, order_cols, impl)
  VALUES (current_user, sch, v_name, psch, v_pkg_name, v_partition::jsonb, v_order_kind,
          v_order::jsonb, v_impl);
END $$;

GRANT EXECUTE ON FUNCTION tarvex.zeq_check_role(), tarvex.zeq_engine_calls(),
      tarvex.zeq_engine(text, text, text, text, text, numeric, text, text, text),
      tarvex.zeq_check_new_name(text), tarvex.zeq_own_schema(text),
      tarvex.zeq_foreach_limit() TO PUBLIC;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA "ZEQSYS" TO PUBLIC;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA "ZEQSYS" TO PUBLIC;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA tarvex TO PUBLIC;
