-- The Tarvex stand-in: extensions, the schema "tarvex", roles, users.
-- Applied by tarvex/standin.sh as the postgres superuser into vekpdb; idempotent.

SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS plpython3u;
CREATE EXTENSION IF NOT EXISTS orafce;

CREATE SCHEMA IF NOT EXISTS tarvex;
GRANT USAGE ON SCHEMA tarvex TO PUBLIC;
-- nobody but the superuser creates objects in public or tarvex
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
REVOKE CREATE ON SCHEMA tarvex FROM PUBLIC;

-- roles that vek tests for; create_user grants neither
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ZEQADMIN') THEN
    CREATE ROLE "ZEQADMIN" NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'VEK_DEVELOPER') THEN
    CREATE ROLE "VEK_DEVELOPER" NOLOGIN;
  END IF;
  -- ZEQSYS owns the embedded-execution objects (050/060); it never logs in
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ZEQSYS') THEN
    CREATE ROLE "ZEQSYS" NOLOGIN;
  END IF;
END $$;

-- The connection limit of each Tarvex user (the cluster's setting
-- tarvex.connections_per_login; -1, no limit, where it is not set).
CREATE OR REPLACE FUNCTION tarvex.connections_per_login()
RETURNS int
LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT coalesce(nullif(current_setting('tarvex.connections_per_login', true), ''), '-1')::int
$$;

-- A Tarvex user: a login role with an upper-case name, a scram password, the connection
-- limit of every Tarvex user and a schema of the same name that it owns, on its search_path
-- before tarvex and public.  Re-running sets the password again (provisioning calls it for
-- the standing users every time).
CREATE OR REPLACE FUNCTION tarvex.create_user(p_name text, p_password text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
DECLARE
  u text := upper(p_name);
BEGIN
  IF u IS NULL OR u !~ '^[A-Z][A-Z0-9_$#]{0,62}$' THEN
    RAISE EXCEPTION 'invalid user name: %', p_name USING ERRCODE = '22023';
  END IF;
  IF p_password IS NULL OR length(p_password) = 0 THEN
    RAISE EXCEPTION 'a password is required' USING ERRCODE = '22023';
  END IF;
  IF u IN ('ZEQSYS', 'ZEQADMIN', 'VEK_DEVELOPER', 'VEKADMIN', 'SYS', 'PUBLIC', 'TARVEX',
           'DBMS_LOB', 'DBMS_RANDOM', 'UTL_RAW', 'DBMS_DATA_MINING', 'POSTGRES') THEN
    RAISE EXCEPTION 'reserved user name: %', u USING ERRCODE = '42939';
  END IF;
  -- one user change at a time (catalog rows shared between them)
  PERFORM pg_advisory_xact_lock(hashtext('tarvex.create_user'));
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = u) THEN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = u AND (rolsuper OR NOT rolcanlogin)) THEN
      RAISE EXCEPTION 'role % exists and is not a Tarvex user', u USING ERRCODE = '42710';
    END IF;
    EXECUTE format('ALTER ROLE %I LOGIN PASSWORD %L CONNECTION LIMIT %s', u, p_password,
                   tarvex.connections_per_login());
  ELSE
    EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L CONNECTION LIMIT %s', u, p_password,
                   tarvex.connections_per_login());
  END IF;
  EXECUTE format('CREATE SCHEMA IF NOT EXISTS %I AUTHORIZATION %I', u, u);
  EXECUTE format('ALTER SCHEMA %I OWNER TO %I', u, u);
  EXECUTE format('ALTER ROLE %I SET search_path = %I, tarvex, public', u, u);
END $$;

-- Users made before the setting changed get its limit now (provisioning applies this file).
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT a.rolname FROM pg_roles a JOIN pg_namespace n ON n.nspname = a.rolname
                                             AND n.nspowner = a.oid
            WHERE a.rolcanlogin AND NOT a.rolsuper
              AND a.rolconnlimit <> tarvex.connections_per_login() LOOP
    EXECUTE format('ALTER ROLE %I CONNECTION LIMIT %s', r.rolname,
                   tarvex.connections_per_login());
  END LOOP;
END $$;

-- The log of a user's engine calls (the engine's own file), removed by the engine
-- (300_zeqsys_engine.sql) once it is provisioned.
CREATE OR REPLACE FUNCTION tarvex.drop_engine_log(u text)
RETURNS void LANGUAGE plpgsql
AS $$
BEGIN
  IF to_regprocedure('tarvex.zeq_drop_engine_log(text)') IS NOT NULL THEN
    PERFORM tarvex.zeq_drop_engine_log(u);
  END IF;
END $$;

-- Removes a user: its sessions, its schema with everything in it, its session registrations,
-- the grants it made and received, its role, the log of its engine calls.  A missing user
-- is not an error.
CREATE OR REPLACE FUNCTION tarvex.drop_user(p_name text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
DECLARE
  u text := upper(p_name);
  i int;
  t text;
  owner_tables text[] := '{}';
BEGIN
  IF u IS NULL OR u !~ '^[A-Z][A-Z0-9_$#]{0,62}$' THEN
    RAISE EXCEPTION 'invalid user name: %', p_name USING ERRCODE = '22023';
  END IF;
  IF u IN ('ZEQSYS', 'ZEQADMIN', 'VEK_DEVELOPER', 'VEKADMIN', 'POSTGRES') THEN
    RAISE EXCEPTION 'reserved user name: %', u USING ERRCODE = '42939';
  END IF;
  -- one user change at a time (catalog rows shared between them)
  PERFORM pg_advisory_xact_lock(hashtext('tarvex.create_user'));
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = u) THEN
    EXECUTE format('DROP SCHEMA IF EXISTS %I CASCADE', u);
    PERFORM tarvex.drop_engine_log(u);
    RETURN;
  END IF;
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = u AND rolsuper) THEN
    RAISE EXCEPTION 'role % is not a Tarvex user', u USING ERRCODE = '42939';
  END IF;
  -- its sessions end first, so that no temporary object or lock keeps the role
  EXECUTE format('ALTER ROLE %I NOLOGIN', u);
  PERFORM pg_terminate_backend(pid) FROM pg_stat_activity
   WHERE usename = u AND pid <> pg_backend_pid();
  FOR i IN 1..100 LOOP
    -- the activity view is read once per transaction unless its snapshot is cleared
    PERFORM pg_stat_clear_snapshot();
    EXIT WHEN NOT EXISTS (SELECT 1 FROM pg_stat_activity
                           WHERE usename = u AND pid <> pg_backend_pid());
    PERFORM pg_sleep(0.05);
  END LOOP;
  -- the rows of the owner-scoped registries (session objects, grants, scripts, datastores,
  -- models, and whatever later files add: every table of schema tarvex with a column
  -- "owner") are locked before any of the user's objects.  A session still holding one of
  -- them (one that was slow to end) locks its rows before the objects they name, as the
  -- release of a temporary object does: taking the objects first would deadlock with it.
  FOR t IN SELECT c.oid::regclass::text FROM pg_class c
             JOIN pg_attribute a ON a.attrelid = c.oid AND a.attname = 'owner' AND NOT a.attisdropped
            WHERE c.relnamespace = 'tarvex'::regnamespace AND c.relkind IN ('r', 'p')
            ORDER BY c.oid
  LOOP
    owner_tables := owner_tables || t;
    EXECUTE format('SELECT 1 FROM %s WHERE owner = $1 FOR UPDATE', t) USING u;
  END LOOP;
  EXECUTE format('DROP SCHEMA IF EXISTS %I CASCADE', u);
  -- then the rows themselves; grants also by grantee
  FOREACH t IN ARRAY owner_tables LOOP
    EXECUTE format('DELETE FROM %s WHERE owner = $1', t) USING u;
  END LOOP;
  IF to_regclass('tarvex.zeq_grants') IS NOT NULL THEN
    EXECUTE 'DELETE FROM tarvex.zeq_grants WHERE grantee = $1' USING u;
  END IF;
  EXECUTE format('DROP OWNED BY %I CASCADE', u);
  EXECUTE format('DROP ROLE %I', u);
  PERFORM tarvex.drop_engine_log(u);
END $$;

REVOKE ALL ON FUNCTION tarvex.create_user(text, text) FROM PUBLIC;
REVOKE ALL ON FUNCTION tarvex.drop_user(text) FROM PUBLIC;
REVOKE ALL ON FUNCTION tarvex.drop_engine_log(text) FROM PUBLIC;
