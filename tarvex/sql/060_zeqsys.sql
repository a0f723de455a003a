-- Embedded-execution schema ZEQSYS (grants, the probe's placeholder), the script repository
-- and datastore registries, and the session references of temporary objects.
SET client_min_messages = warning;

------------------------------------------------------------------------------------------
-- Owner-scoped registries.  Rows belong to the user who wrote them (column owner, default
-- current_user); row-level security lets a user write only its own rows and read its own
-- plus those granted to it or to PUBLIC.  Later issues fill them.
------------------------------------------------------------------------------------------

-- the script repository: named Python scripts
CREATE TABLE IF NOT EXISTS tarvex.zeq_scripts (
  owner       text NOT NULL DEFAULT current_user,
  name        text NOT NULL,
  script      text NOT NULL,
  description text,
  created     timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  PRIMARY KEY (owner, name)
);

-- datastores and the objects saved in them
CREATE TABLE IF NOT EXISTS tarvex.zeq_datastores (
  owner       text NOT NULL DEFAULT current_user,
  name        text NOT NULL,
  description text,
  created     timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  PRIMARY KEY (owner, name)
);
CREATE TABLE IF NOT EXISTS tarvex.zeq_datastore_objects (
  owner       text NOT NULL DEFAULT current_user,
  dsname      text NOT NULL,
  objname     text NOT NULL,
  class       text,
  objsize     numeric,
  data        bytea,
  PRIMARY KEY (owner, dsname, objname),
  FOREIGN KEY (owner, dsname) REFERENCES tarvex.zeq_datastores (owner, name) ON DELETE CASCADE
);
-- server objects (tables, views, ...) that a datastore keeps: the session clean-up does not
-- drop them while a row here names them
CREATE TABLE IF NOT EXISTS tarvex.zeq_datastore_refs (
  owner         text NOT NULL DEFAULT current_user,
  dsname        text NOT NULL,
  object_schema text NOT NULL,
  object_name   text NOT NULL,
  object_type   text NOT NULL,
  PRIMARY KEY (owner, dsname, object_schema, object_name, object_type),
  FOREIGN KEY (owner, dsname) REFERENCES tarvex.zeq_datastores (owner, name) ON DELETE CASCADE
);

-- read grants on scripts and datastores (zeqsys.zeqGrant / zeqRevoke); grantee 'PUBLIC' is
-- everyone
CREATE TABLE IF NOT EXISTS tarvex.zeq_grants (
  owner       text NOT NULL DEFAULT current_user,
  object_type text NOT NULL CHECK (object_type IN ('zeqscript', 'datastore')),
  object_name text NOT NULL,
  grantee     text NOT NULL,
  granted     timestamp(0) NOT NULL DEFAULT localtimestamp(0),
  PRIMARY KEY (owner, object_type, object_name, grantee)
);

-- may the current user read object (owner, type, name)?
CREATE OR REPLACE FUNCTION tarvex.zeq_can_read(p_owner text, p_type text, p_name text)
RETURNS boolean LANGUAGE sql STABLE
AS $$
  SELECT p_owner = current_user
      OR EXISTS (SELECT 1 FROM tarvex.zeq_grants g
                  WHERE g.owner = p_owner AND g.object_type = p_type AND g.object_name = p_name
                    AND g.grantee IN (current_user, 'PUBLIC'))
$$;

ALTER TABLE tarvex.zeq_grants ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS read_rows ON tarvex.zeq_grants;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_grants;
CREATE POLICY read_rows ON tarvex.zeq_grants FOR SELECT
  USING (owner = current_user OR grantee IN (current_user, 'PUBLIC'));
CREATE POLICY own_rows ON tarvex.zeq_grants FOR ALL
  USING (owner = current_user) WITH CHECK (owner = current_user);

ALTER TABLE tarvex.zeq_scripts ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS read_rows ON tarvex.zeq_scripts;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_scripts;
CREATE POLICY read_rows ON tarvex.zeq_scripts FOR SELECT
  USING (tarvex.zeq_can_read(owner, 'zeqscript', name));
CREATE POLICY own_rows ON tarvex.zeq_scripts FOR ALL
  USING (owner = current_user) WITH CHECK (owner = current_user);

ALTER TABLE tarvex.zeq_datastores ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS read_rows ON tarvex.zeq_datastores;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_datastores;
CREATE POLICY read_rows ON tarvex.zeq_datastores FOR SELECT
  USING (tarvex.zeq_can_read(owner, 'datastore', name));
CREATE POLICY own_rows ON tarvex.zeq_datastores FOR ALL
  USING (owner = current_user) WITH CHECK (owner = current_user);

ALTER TABLE tarvex.zeq_datastore_objects ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS read_rows ON tarvex.zeq_datastore_objects;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_datastore_objects;
CREATE POLICY read_rows ON tarvex.zeq_datastore_objects FOR SELECT
  USING (tarvex.zeq_can_read(owner, 'datastore', dsname));
CREATE POLICY own_rows ON tarvex.zeq_datastore_objects FOR ALL
  USING (owner = current_user) WITH CHECK (owner = current_user);

ALTER TABLE tarvex.zeq_datastore_refs ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.zeq_datastore_refs;
CREATE POLICY own_rows ON tarvex.zeq_datastore_refs FOR ALL
  USING (owner = current_user) WITH CHECK (owner = current_user);

REVOKE ALL ON tarvex.zeq_scripts, tarvex.zeq_datastores, tarvex.zeq_datastore_objects,
              tarvex.zeq_datastore_refs, tarvex.zeq_grants FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON tarvex.zeq_scripts, tarvex.zeq_datastores,
      tarvex.zeq_datastore_objects, tarvex.zeq_datastore_refs, tarvex.zeq_grants TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex.zeq_can_read(text, text, text) TO PUBLIC;

-- listings (Tarvex names): scripts, datastores and the read grants on them; the views run
-- with the reader's rights, so that row-level security applies
CREATE OR REPLACE VIEW tarvex."ALL_ZEQ_SCRIPTS" WITH (security_invoker = true) AS
SELECT owner AS "OWNER", name AS "NAME", script AS "SCRIPT", description AS "DESCRIPTION",
       created AS "DATE" FROM tarvex.zeq_scripts;
CREATE OR REPLACE VIEW tarvex."USER_ZEQ_SCRIPTS" WITH (security_invoker = true) AS
SELECT name AS "NAME", script AS "SCRIPT", description AS "DESCRIPTION", created AS "DATE"
  FROM tarvex.zeq_scripts WHERE owner = current_user;
CREATE OR REPLACE VIEW tarvex."USER_ZEQ_SCRIPT_PRIVS" WITH (security_invoker = true) AS
SELECT object_name AS "NAME", grantee AS "GRANTEE" FROM tarvex.zeq_grants
 WHERE owner = current_user AND object_type = 'zeqscript';
CREATE OR REPLACE VIEW tarvex."ALL_ZEQ_DATASTORES" WITH (security_invoker = true) AS
SELECT d.owner AS "DSOWNER", d.name AS "DSNAME",
       (SELECT count(*) FROM tarvex.zeq_datastore_objects o
         WHERE o.owner = d.owner AND o.dsname = d.name)::numeric AS "NOBJ",
       (SELECT coalesce(sum(o.objsize), 0) FROM tarvex.zeq_datastore_objects o
         WHERE o.owner = d.owner AND o.dsname = d.name)::numeric AS "DSSIZE",
       d.created AS "CDATE", d.description AS "DESCRIPTION",
       (CASE WHEN EXISTS (SELECT 1 FROM tarvex.zeq_grants g
                          WHERE g.owner = d.owner AND g.object_type = 'datastore'
                            AND g.object_name = d.name AND g.grantee = 'PUBLIC')
             THEN 'T' ELSE 'F' END)::varchar(1) AS "GRANTABLE"
  FROM tarvex.zeq_datastores d;
CREATE OR REPLACE VIEW tarvex."USER_ZEQ_DATASTORES" WITH (security_invoker = true) AS
SELECT "DSNAME", "NOBJ", "DSSIZE", "CDATE", "DESCRIPTION", "GRANTABLE"
  FROM tarvex."ALL_ZEQ_DATASTORES" WHERE "DSOWNER" = current_user;
CREATE OR REPLACE VIEW tarvex."USER_ZEQ_DATASTORE_PRIVS" WITH (security_invoker = true) AS
SELECT object_name AS "DSNAME", grantee AS "GRANTEE" FROM tarvex.zeq_grants
 WHERE owner = current_user AND object_type = 'datastore';
GRANT SELECT ON tarvex."ALL_ZEQ_SCRIPTS", tarvex."USER_ZEQ_SCRIPTS", tarvex."USER_ZEQ_SCRIPT_PRIVS",
      tarvex."ALL_ZEQ_DATASTORES", tarvex."USER_ZEQ_DATASTORES",
      tarvex."USER_ZEQ_DATASTORE_PRIVS" TO PUBLIC;

------------------------------------------------------------------------------------------
-- Schema ZEQSYS: a user schema of the role ZEQSYS, so that ALL_PROCEDURES shows its
-- procedures as standalone objects of owner ZEQSYS.
------------------------------------------------------------------------------------------
CREATE SCHEMA IF NOT EXISTS "ZEQSYS" AUTHORIZATION "ZEQSYS";
ALTER SCHEMA "ZEQSYS" OWNER TO "ZEQSYS";
GRANT USAGE ON SCHEMA "ZEQSYS" TO PUBLIC;

-- the grantee name of a Tarvex user argument: NULL -> PUBLIC, "Quoted" -> Quoted, else upper
CREATE OR REPLACE FUNCTION tarvex.zeq_grantee(p_user text)
RETURNS text LANGUAGE sql IMMUTABLE
AS $$
  SELECT CASE WHEN p_user IS NULL OR btrim(p_user) = '' THEN 'PUBLIC'
              WHEN length(p_user) >= 2 AND left(p_user, 1) = '"' AND right(p_user, 1) = '"'
                THEN substr(p_user, 2, length(p_user) - 2)
              ELSE upper(btrim(p_user)) END
$$;

CREATE OR REPLACE FUNCTION tarvex.zeq_check_grant(p_name text, p_type text, p_user text,
                                                  OUT o_type text, OUT o_grantee text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
  o_type := lower(btrim(p_type));
  IF o_type = 'script' THEN o_type := 'zeqscript'; END IF;
  IF o_type IS NULL OR o_type NOT IN ('zeqscript', 'datastore') THEN
    RAISE EXCEPTION 'invalid object type %: must be zeqscript or datastore', p_type
      USING ERRCODE = '22023';
  END IF;
  IF p_name IS NULL OR p_name = '' THEN
    RAISE EXCEPTION 'the name of the % is required', o_type USING ERRCODE = '22023';
  END IF;
  IF o_type = 'zeqscript' AND NOT EXISTS
       (SELECT 1 FROM tarvex.zeq_scripts WHERE owner = current_user AND name = p_name) THEN
    RAISE EXCEPTION 'script % does not exist', p_name USING ERRCODE = '42704';
  END IF;
  IF o_type = 'datastore' AND NOT EXISTS
       (SELECT 1 FROM tarvex.zeq_datastores WHERE owner = current_user AND name = p_name) THEN
    RAISE EXCEPTION 'datastore % does not exist', p_name USING ERRCODE = '42704';
  END IF;
  o_grantee := tarvex.zeq_grantee(p_user);
  IF o_grantee <> 'PUBLIC' THEN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = o_grantee AND rolcanlogin) THEN
      RAISE EXCEPTION 'user % does not exist', o_grantee USING ERRCODE = '42704';
    END IF;
    IF o_grantee = current_user THEN
      RAISE EXCEPTION 'cannot grant to or revoke from yourself' USING ERRCODE = '42501';
    END IF;
  END IF;
END $$;

-- ZEQGRANT(name, type[, user]): read access to the current user's script or datastore for
-- the user, or for everyone (PUBLIC) without one.  Granting twice changes nothing.
CREATE OR REPLACE PROCEDURE "ZEQSYS"."ZEQGRANT"(v_name text, v_type text, v_user text DEFAULT NULL)
LANGUAGE plpgsql
AS $$
DECLARE
  c record;
BEGIN
  c := tarvex.zeq_check_grant(v_name, v_type, v_user);
  INSERT INTO tarvex.zeq_grants (owner, object_type, object_name, grantee)
  VALUES (current_user, c.o_type, v_name, c.o_grantee)
  ON CONFLICT DO NOTHING;
END $$;

-- ZEQREVOKE(name, type[, user]): takes such a grant back; revoking what was not granted
-- changes nothing.
CREATE OR REPLACE PROCEDURE "ZEQSYS"."ZEQREVOKE"(v_name text, v_type text, v_user text DEFAULT NULL)
LANGUAGE plpgsql
AS $$
DECLARE
  c record;
BEGIN
  c := tarvex.zeq_check_grant(v_name, v_type, v_user);
  DELETE FROM tarvex.zeq_grants
   WHERE owner = current_user AND object_type = c.o_type AND object_name = v_name
     AND grantee = c.o_grantee;
END $$;

-- The embedded-execution probe (check_embed) looks for ZEQSYS's ZEQ%EVAL objects in
-- ALL_PROCEDURES: the engine of 300_zeqsys_engine.sql answers it.

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA "ZEQSYS" TO PUBLIC;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA "ZEQSYS" TO PUBLIC;
GRANT EXECUTE ON FUNCTION tarvex.zeq_grantee(text), tarvex.zeq_check_grant(text, text, text) TO PUBLIC;

------------------------------------------------------------------------------------------
-- Session references of temporary objects.
------------------------------------------------------------------------------------------
CREATE TABLE IF NOT EXISTS tarvex.session_objects (
  owner         text   NOT NULL DEFAULT current_user,
  session_id    bigint NOT NULL,
  object_schema text   NOT NULL,
  object_name   text   NOT NULL,
  object_type   text   NOT NULL,             -- lower case: table, view, zeqscript, ...
  drop_option   text,
  seq           bigserial,
  created       timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner, session_id, object_schema, object_name, object_type)
);

-- Is the session that registered something at p_since, backend p_sid of p_owner, still
-- there?  (A later backend that got the same process id is another session.)
CREATE OR REPLACE FUNCTION tarvex.session_alive(p_owner text, p_sid bigint, p_since timestamptz)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT EXISTS (SELECT 1 FROM pg_stat_activity a
                  WHERE a.pid = p_sid AND a.usename = p_owner AND a.backend_start <= p_since)
$$;

-- The registrations of sessions that have ended (that the reader sees), the sessions read
-- once, not once per registration.
CREATE OR REPLACE FUNCTION tarvex.ended_session_objects()
RETURNS SETOF tarvex.session_objects LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  WITH live AS MATERIALIZED (SELECT a.pid, a.usename::text AS usename, a.backend_start
                               FROM pg_stat_activity a)
  SELECT s.* FROM tarvex.session_objects s
   WHERE NOT EXISTS (SELECT 1 FROM live WHERE live.pid = s.session_id
                                          AND live.usename = s.owner
                                          AND live.backend_start <= s.created)
$$;

-- A user registers objects for sessions of its own that are running, nothing else: no row
-- for a session that never was or that ended (which would only be work for the session
-- sweeper), nor for another user's.
ALTER TABLE tarvex.session_objects ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_rows ON tarvex.session_objects;
CREATE POLICY own_rows ON tarvex.session_objects FOR ALL
  USING (owner = current_user)
  WITH CHECK (owner = current_user AND tarvex.session_alive(current_user, session_id, now()));
-- (the registrations of one object, which a drop locks and looks at; not led by the owner,
-- which the policy and the procedures compare with current_user, a name: no index on a
-- text column serves that comparison)
CREATE INDEX IF NOT EXISTS session_objects_object
  ON tarvex.session_objects (object_schema, object_name, object_type);
REVOKE ALL ON tarvex.session_objects FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE, DELETE ON tarvex.session_objects TO PUBLIC;
GRANT USAGE ON SEQUENCE tarvex.session_objects_seq_seq TO PUBLIC;

-- the session id as the client binds it (text or number) -> bigint
CREATE OR REPLACE FUNCTION tarvex.session_id(p text)
RETURNS bigint LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
  IF p IS NULL THEN
    RAISE EXCEPTION 'a session id is required' USING ERRCODE = '22004';
  END IF;
  RETURN btrim(p)::numeric::bigint;
EXCEPTION WHEN invalid_text_representation OR numeric_value_out_of_range THEN
  RAISE EXCEPTION 'invalid session id: %', p USING ERRCODE = '22023';
END $$;

-- Is the object still held: registered for another live session of the owner, or kept by
-- a datastore?
CREATE OR REPLACE FUNCTION tarvex.session_object_held(p_session bigint, p_schema text,
                                                      p_name text, p_type text)
RETURNS boolean LANGUAGE plpgsql STABLE
AS $$
BEGIN
  -- (PL/pgSQL keeps the plan of the session's calls; a SQL function of sub-queries would be
  -- planned again at every call, once per object of a clean-up)
  RETURN EXISTS (SELECT 1 FROM tarvex.session_objects s
                  WHERE s.owner = current_user AND s.session_id <> p_session
                    AND s.object_schema = p_schema AND s.object_name = p_name
                    AND s.object_type = p_type
                    AND EXISTS (SELECT 1 FROM pg_stat_activity a
                                 WHERE a.pid = s.session_id AND a.usename = current_user))
      OR EXISTS (SELECT 1 FROM tarvex.zeq_datastore_refs r
                  WHERE r.owner = current_user AND r.object_schema = p_schema
                    AND r.object_name = p_name AND lower(r.object_type) = p_type);
END $$;

-- Objects of roles other than the owner of object (classid, objid) that dropping it with
-- CASCADE would take along: everything that depends on it, directly or through other such
-- objects (a view's rule leads to the view), as "<kind> <name> of <role>" texts; NULL when
-- there are none.  PostgreSQL's CASCADE drops dependants whatever their owner: a drop on a
-- user's behalf must never do that.
CREATE OR REPLACE FUNCTION tarvex.foreign_dependents(p_classid oid, p_objid oid)
RETURNS text LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  WITH RECURSIVE deps(classid, objid) AS (
    SELECT p_classid, p_objid
    UNION
    SELECT x.classid, x.objid
      FROM deps
      CROSS JOIN LATERAL (
        -- what depends on it
        SELECT d.classid, d.objid FROM pg_depend d
         WHERE d.refclassid = deps.classid AND d.refobjid = deps.objid
           AND d.deptype IN ('n', 'a', 'i')
        UNION ALL
        -- what it is a part of (a rule is part of its view)
        SELECT d.refclassid, d.refobjid FROM pg_depend d
         WHERE d.classid = deps.classid AND d.objid = deps.objid AND d.deptype = 'i') AS x
  ),
  owned AS (
    SELECT deps.classid, deps.objid,
           CASE deps.classid
             WHEN 'pg_class'::regclass THEN (SELECT relowner FROM pg_class WHERE oid = deps.objid)
             WHEN 'pg_rewrite'::regclass THEN
               (SELECT c.relowner FROM pg_rewrite r JOIN pg_class c ON c.oid = r.ev_class
                 WHERE r.oid = deps.objid)
             WHEN 'pg_proc'::regclass THEN (SELECT proowner FROM pg_proc WHERE oid = deps.objid)
             WHEN 'pg_type'::regclass THEN (SELECT typowner FROM pg_type WHERE oid = deps.objid)
             WHEN 'pg_namespace'::regclass THEN
               (SELECT nspowner FROM pg_namespace WHERE oid = deps.objid)
             WHEN 'pg_constraint'::regclass THEN
               (SELECT coalesce(c.relowner, t.typowner) FROM pg_constraint k
                  LEFT JOIN pg_class c ON c.oid = k.conrelid
                  LEFT JOIN pg_type t ON t.oid = k.contypid
                 WHERE k.oid = deps.objid)
             WHEN 'pg_trigger'::regclass THEN
               (SELECT c.relowner FROM pg_trigger g JOIN pg_class c ON c.oid = g.tgrelid
                 WHERE g.oid = deps.objid)
             WHEN 'pg_policy'::regclass THEN
               (SELECT c.relowner FROM pg_policy o JOIN pg_class c ON c.oid = o.polrelid
                 WHERE o.oid = deps.objid)
             WHEN 'pg_attrdef'::regclass THEN
               (SELECT c.relowner FROM pg_attrdef a JOIN pg_class c ON c.oid = a.adrelid
                 WHERE a.oid = deps.objid)
           END AS owner     -- NULL: a kind without an owner of its own here; counted as foreign
      FROM deps
  ),
  me AS (SELECT owner FROM owned WHERE classid = p_classid AND objid = p_objid)
  -- (a view's rule and row types are named by the view)
  SELECT coalesce(string_agg(pg_describe_object(o.classid, o.objid, 0)
                             || coalesce(' of ' || pg_get_userbyid(o.owner), ''), ', '
                             ORDER BY pg_describe_object(o.classid, o.objid, 0))
                    FILTER (WHERE o.classid NOT IN ('pg_rewrite'::regclass, 'pg_type'::regclass)),
                  string_agg(pg_describe_object(o.classid, o.objid, 0), ', '))
    FROM owned o, me
   WHERE o.owner IS DISTINCT FROM me.owner
$$;

-- Drops an object (DROP <what> <name>), with CASCADE when the option asks for it or objects
-- depend on it, but only when every dependant belongs to the object's owner: otherwise it
-- raises, naming the other users' objects, and drops nothing.
CREATE OR REPLACE FUNCTION tarvex.drop_own(p_what text, p_name text, p_classid oid, p_objid oid,
                                           p_cascade boolean)
RETURNS void LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  others text;
BEGIN
  BEGIN
    EXECUTE format('DROP %s %s', p_what, p_name);
    RETURN;
  EXCEPTION WHEN dependent_objects_still_exist THEN
    NULL;       -- dependants: dropped with it when they are all the owner's (below)
  END;
  others := tarvex.foreign_dependents(p_classid, p_objid);
  IF others IS NOT NULL THEN
    RAISE EXCEPTION 'cannot drop % %: objects of other users depend on it: %',
      lower(p_what), p_name, others USING ERRCODE = '2BP01';
  END IF;
  EXECUTE format('DROP %s %s CASCADE', p_what, p_name);
END $$;

-- Drops one object by kind, with the rights of the caller (so only what it may drop).  An
-- object that is already gone (or is not of that kind) is no error.  Kinds: table, view,
-- function, procedure, package (a schema, README convention 5, or a generated package of
-- the engine), zeqscript (a script of the
-- repository), datastore, model.  A drop option with CASCADE drops dependants; PURGE and a
-- blank change nothing (there is no recycle bin).  A table or view that other objects
-- depend on is dropped with them, as Tarvex drops it and leaves them invalid.
CREATE OR REPLACE FUNCTION tarvex.drop_object(p_schema text, p_name text, p_type text,
                                              p_option text DEFAULT NULL)
RETURNS boolean LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  k text := lower(btrim(p_type));
  cascade_opt boolean := coalesce(upper(p_option), '') LIKE '%CASCADE%';
  rk "char";
  f regprocedure;
  found_one boolean := false;
BEGIN
  IF k IN ('table', 'view') THEN
    SELECT c.relkind INTO rk FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
     WHERE n.nspname = p_schema AND c.relname = p_name;
    IF rk IS NULL
       OR (k = 'table' AND rk NOT IN ('r', 'p', 'f'))
       OR (k = 'view' AND rk NOT IN ('v', 'm')) THEN
      RETURN false;
    END IF;
    PERFORM tarvex.drop_own(CASE rk WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                                    WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END,
                            format('%I.%I', p_schema, p_name), 'pg_class'::regclass,
                            format('%I.%I', p_schema, p_name)::regclass, cascade_opt);
    RETURN true;
  ELSIF k IN ('function', 'procedure') THEN
    -- a generated pipelined function of the engine (300_zeqsys_engine.sql) is a registry row
    IF k = 'function' AND to_regclass('tarvex.zeq_functions') IS NOT NULL THEN
      DELETE FROM tarvex.zeq_functions WHERE owner = current_user AND schema = p_schema
                                         AND name = p_name;
      IF FOUND THEN
        RETURN true;
      END IF;
    END IF;
    FOR f IN SELECT p.oid::regprocedure FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
              WHERE n.nspname = p_schema AND p.proname = p_name
    LOOP
      PERFORM tarvex.drop_own('ROUTINE', f::text, 'pg_proc'::regclass, f::oid, cascade_opt);
      found_one := true;
    END LOOP;
    RETURN found_one;
  ELSIF k = 'package' THEN
    -- a generated package of the engine is a registry row (with the functions over it)
    IF to_regclass('tarvex.zeq_packages') IS NOT NULL THEN
      DELETE FROM tarvex.zeq_packages WHERE owner = current_user AND schema = p_schema
                                        AND name = p_name;
      IF FOUND THEN
        DELETE FROM tarvex.zeq_functions WHERE owner = current_user AND pkg_schema = p_schema
                                           AND pkg_name = p_name;
        RETURN true;
      END IF;
    END IF;
    -- never a user's own schema
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = p_name) THEN
      RAISE EXCEPTION 'cannot drop package %: it is a user schema', p_name USING ERRCODE = '42501';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = p_name) THEN
      RETURN false;
    END IF;
    PERFORM tarvex.drop_own('SCHEMA', format('%I', p_name), 'pg_namespace'::regclass,
                            (SELECT oid FROM pg_namespace WHERE nspname = p_name), true);
    RETURN true;
  ELSIF k IN ('zeqscript', 'script') THEN
    DELETE FROM tarvex.zeq_scripts WHERE owner = current_user AND name = p_name;
    RETURN FOUND;
  ELSIF k = 'datastore' THEN
    DELETE FROM tarvex.zeq_datastores WHERE owner = current_user AND name = p_name;
    RETURN FOUND;
  ELSIF k = 'model' THEN
    IF NOT EXISTS (SELECT 1 FROM tarvex.mining_models
                    WHERE owner = current_user AND model_name = p_name) THEN
      RETURN false;
    END IF;
    IF to_regprocedure('"DBMS_DATA_MINING"."DROP_MODEL"(text, boolean)') IS NOT NULL THEN
      -- the name as written: quoted, so that it is neither folded to upper case nor split
      -- at a period
      EXECUTE 'CALL "DBMS_DATA_MINING"."DROP_MODEL"($1)'
        USING '"' || replace(p_name, '"', '""') || '"';
    ELSE
      DELETE FROM tarvex.mining_models WHERE owner = current_user AND model_name = p_name;
    END IF;
    RETURN true;
  ELSE
    RAISE EXCEPTION 'unknown object kind: %', p_type USING ERRCODE = '22023';
  END IF;
END $$;

-- zeq$AddPySessionRefDBObj(session id, name, kind, drop option, schema): registers an
-- object as a temporary of the session, a running session of the caller.  Registering it
-- again changes nothing but the option.  The schema defaults to the current schema.
CREATE OR REPLACE PROCEDURE tarvex.session_ref_add(
  sid bigint, v_name text, v_type text, v_option text, v_schema text)
LANGUAGE plpgsql
AS $$
BEGIN
  IF v_name IS NULL OR v_name = '' OR v_type IS NULL OR btrim(v_type) = '' THEN
    RAISE EXCEPTION 'object name and kind are required' USING ERRCODE = '22004';
  END IF;
  IF NOT tarvex.session_alive(current_user, sid, now()) THEN
    RAISE EXCEPTION 'invalid session id: % is not a running session of %', sid, current_user
      USING ERRCODE = '22023';
  END IF;
  INSERT INTO tarvex.session_objects AS s
         (owner, session_id, object_schema, object_name, object_type, drop_option)
  VALUES (current_user, sid, coalesce(v_schema, current_schema()),
          v_name, lower(btrim(v_type)), v_option)
  ON CONFLICT (owner, session_id, object_schema, object_name, object_type)
  DO UPDATE SET drop_option = excluded.drop_option;
END $$;

-- zeq$DeleteULKRefDBObject(session id, name, kind, schema): removes the session's
-- registration of the object and drops it, unless another live session of the user still
-- has it registered or a datastore keeps it.  An object that is already gone is no error.
-- Every registration of the object is locked first: of two sessions that let go of it at
-- the same moment, the second waits for the first to commit, then sees its registration
-- gone and drops the object (each seeing the other's would leave it behind).
-- (a function, which the whole-session clean-up calls once per object, for less than a
-- procedure call costs)
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_proc WHERE prokind = 'p'
                AND oid = to_regprocedure('tarvex.session_ref_delete(bigint, text, text, text)')) THEN
    DROP PROCEDURE tarvex.session_ref_delete(bigint, text, text, text);
  END IF;
END $$;
CREATE OR REPLACE FUNCTION tarvex.session_ref_delete(
  sid bigint, v_name text, v_type text, v_schema text)
RETURNS void LANGUAGE plpgsql
AS $$
DECLARE
  sch text := coalesce(v_schema, current_schema());
  k text := lower(btrim(v_type));
  opt text;
BEGIN
  PERFORM 1 FROM tarvex.session_objects
   WHERE owner = current_user AND object_schema = sch AND object_name = v_name
     AND object_type = k
     FOR UPDATE;
  DELETE FROM tarvex.session_objects
   WHERE owner = current_user AND session_id = sid AND object_schema = sch
     AND object_name = v_name AND object_type = k
  RETURNING drop_option INTO opt;
  IF NOT tarvex.session_object_held(sid, sch, v_name, k) THEN
    PERFORM tarvex.drop_object(sch, v_name, k, opt);
  END IF;
END $$;

-- zeq$DeleteULKRefDBObject(session id): the whole-session clean-up: every object registered
-- for the session (and for the user's sessions that have ended) is dropped, the sessions in
-- the order they registered their first object, each one's objects newest first, and its
-- registration removed.  An object that cannot be dropped gives a warning and the
-- clean-up goes on; one that is locked past the session's lock_timeout keeps its
-- registration, so that a later clean-up (the sweeper's) tries again.  With p_budget
-- (the sweeper's) it stops after that much time, the rest left for a later call; a NULL
-- session id: the ended sessions alone.  With p_lock_wait the call waits that long for
-- locks in all (each drop at most what is left of it, and a moment once it is spent), so
-- that a table that another session holds locked does not hold the clean-up, and with it
-- the client's disconnect or exit: what is locked then stays registered, and the sweeper
-- drops it once the session has ended and the lock is let go.
DROP PROCEDURE IF EXISTS tarvex.session_ref_clear(bigint);
DROP PROCEDURE IF EXISTS tarvex.session_ref_clear(bigint, interval);
CREATE OR REPLACE PROCEDURE tarvex.session_ref_clear(sid bigint, p_budget interval DEFAULT NULL,
                                                     p_lock_wait interval DEFAULT NULL)
LANGUAGE plpgsql
AS $$
DECLARE
  stop_at timestamptz := clock_timestamp() + p_budget;
  locks_until timestamptz := clock_timestamp() + p_lock_wait;
  tried boolean := false;
  r record;
BEGIN
  FOR r IN
    -- session after session, the one that registered first first, and each one's objects
    -- newest first
    SELECT x.*, min(x.seq) OVER (PARTITION BY x.session_id) AS first_seq
      FROM (SELECT s.session_id, s.object_schema, s.object_name, s.object_type, s.seq
              FROM tarvex.session_objects s
             WHERE s.owner = current_user AND s.session_id = sid
            UNION ALL
            SELECT e.session_id, e.object_schema, e.object_name, e.object_type, e.seq
              FROM tarvex.ended_session_objects() e
             WHERE e.owner = current_user AND e.session_id IS DISTINCT FROM sid) AS x
     ORDER BY first_seq, x.seq DESC
  LOOP
    -- (one object at least, however long the look for them took)
    EXIT WHEN tried AND clock_timestamp() > stop_at;
    tried := true;
    IF p_lock_wait IS NOT NULL THEN
      PERFORM set_config('lock_timeout',
        greatest(10, ceil(extract(epoch FROM locks_until - clock_timestamp()) * 1000))::bigint || 'ms',
        true);
    END IF;
    BEGIN
      PERFORM tarvex.session_ref_delete(r.session_id, r.object_name, r.object_type,
                                        r.object_schema);
    EXCEPTION
      WHEN lock_not_available THEN
        RAISE WARNING 'could not drop % %.% now: %; it stays registered and is tried again',
          r.object_type, r.object_schema, r.object_name, SQLERRM;
      WHEN OTHERS THEN
        RAISE WARNING 'could not drop % %.%: %', r.object_type, r.object_schema, r.object_name,
          SQLERRM;
        DELETE FROM tarvex.session_objects
         WHERE owner = current_user AND session_id = r.session_id
           AND object_schema = r.object_schema AND object_name = r.object_name
           AND object_type = r.object_type;
    END;
  END LOOP;
END $$;

-- The procedures that vek calls, unqualified (convention 4).  The session id comes as
-- the client binds it: as text (a str, which is how sys_context returns it) or as a number.
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$ADDPYSESSIONREFDBOBJ"(
  v_session text, v_name text, v_type text, v_option text, v_schema text DEFAULT NULL)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_add(tarvex.session_id(v_session), v_name, v_type, v_option, v_schema);
END $$;
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$ADDPYSESSIONREFDBOBJ"(
  v_session bigint, v_name text, v_type text, v_option text, v_schema text DEFAULT NULL)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_add(tarvex.session_id(v_session::text), v_name, v_type, v_option, v_schema);
END $$;
-- (the drop of one object, as its last proxy goes, waits a moment at most for the object's
-- lock: an object that another session holds locked stays registered, and the session's
-- clean-up or the sweeper drops it later, so that a locked table never holds the client's
-- program.  The registrations are locked first, with a longer wait: another session of the
-- user that lets go of the same object holds them only until its own release or clean-up
-- commits, and of the two the one that commits last is to drop the object)
CREATE OR REPLACE PROCEDURE tarvex.session_ref_release(sid bigint, v_name text, v_type text,
                                                       v_schema text)
LANGUAGE plpgsql AS $$
DECLARE
  was text := current_setting('lock_timeout');
BEGIN
  BEGIN
    PERFORM set_config('lock_timeout', '5s', true);
    PERFORM 1 FROM tarvex.session_objects
     WHERE owner = current_user AND object_schema = coalesce(v_schema, current_schema())
       AND object_name = v_name AND object_type = lower(btrim(v_type))
       FOR UPDATE;
    PERFORM set_config('lock_timeout', '200ms', true);
    PERFORM tarvex.session_ref_delete(sid, v_name, v_type, v_schema);
  EXCEPTION
    WHEN lock_not_available THEN
      RAISE WARNING 'could not drop % %: %; it stays registered and is tried again',
        v_type, v_name, SQLERRM;
  END;
  PERFORM set_config('lock_timeout', was, true);
END $$;
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$DELETEULKREFDBOBJECT"(
  v_session text, v_name text, v_type text, v_schema text DEFAULT NULL)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_release(tarvex.session_id(v_session), v_name, v_type, v_schema);
END $$;
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$DELETEULKREFDBOBJECT"(
  v_session bigint, v_name text, v_type text, v_schema text DEFAULT NULL)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_release(tarvex.session_id(v_session::text), v_name, v_type, v_schema);
END $$;
-- (the whole-session clean-up that a client runs as it disconnects or exits waits at most
-- 3 seconds for locks)
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$DELETEULKREFDBOBJECT"(v_session text)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_clear(tarvex.session_id(v_session), NULL, interval '3 seconds');
END $$;
CREATE OR REPLACE PROCEDURE tarvex."ZEQ$DELETEULKREFDBOBJECT"(v_session bigint)
LANGUAGE plpgsql AS $$
BEGIN
  CALL tarvex.session_ref_clear(tarvex.session_id(v_session::text), NULL, interval '3 seconds');
END $$;

GRANT EXECUTE ON FUNCTION tarvex.session_id(text),
      tarvex.session_alive(text, bigint, timestamptz), tarvex.ended_session_objects(),
      tarvex.session_object_held(bigint, text, text, text),
      tarvex.foreign_dependents(oid, oid), tarvex.drop_own(text, text, oid, oid, boolean),
      tarvex.session_ref_delete(bigint, text, text, text),
      tarvex.drop_object(text, text, text, text) TO PUBLIC;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA tarvex TO PUBLIC;
