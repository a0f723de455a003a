-- Clean-up of sessions that ended without cleaning up: a client killed during a run leaves
-- the objects it registered (tarvex.session_objects).  The sweeper that tarvex/standin.sh
-- starts next to the server (tarvex/server/vekembed/sweeper.py) calls
-- tarvex.sweep_ended_sessions() every second; it drops what ended sessions registered, each
-- owner's with that owner's rights, as the owner's own clean-up would.
SET client_min_messages = warning;

-- Is the session that registered something at p_since, backend p_sid of p_owner, still
-- there?  (A later backend that got the same process id is another session.)
CREATE OR REPLACE FUNCTION tarvex.session_alive(p_owner text, p_sid bigint, p_since timestamptz)
RETURNS boolean LANGUAGE sql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT EXISTS (SELECT 1 FROM pg_stat_activity a
                  WHERE a.pid = p_sid AND a.usename = p_owner AND a.backend_start <= p_since)
$$;
GRANT EXECUTE ON FUNCTION tarvex.session_alive(text, bigint, timestamptz) TO PUBLIC;

-- The clean-up of one ended session, as its owner: the owner's rights decide what is
-- dropped (row-level security, object ownership, tarvex.drop_object's rules).
CREATE OR REPLACE FUNCTION tarvex.sweep_session(p_owner text, p_sid bigint)
RETURNS void LANGUAGE plpgsql
AS $$
BEGIN
  PERFORM set_config('role', p_owner, true);
  CALL tarvex.session_ref_clear(p_sid);
  PERFORM set_config('role', 'none', true);
END $$;

-- Every ended session's objects, one session per transaction; returns how many sessions
-- were cleaned up.  A session whose clean-up fails is reported and tried again later.
CREATE OR REPLACE PROCEDURE tarvex.sweep_ended_sessions(INOUT n integer DEFAULT 0)
LANGUAGE plpgsql
AS $$
DECLARE
  r record;
BEGIN
  n := 0;
  FOR r IN
    SELECT DISTINCT s.owner, s.session_id FROM tarvex.session_objects s
      JOIN pg_roles u ON u.rolname = s.owner AND u.rolcanlogin AND NOT u.rolsuper
     WHERE NOT tarvex.session_alive(s.owner, s.session_id, s.created)
  LOOP
    BEGIN
      PERFORM tarvex.sweep_session(r.owner, r.session_id);
      n := n + 1;
    EXCEPTION WHEN OTHERS THEN
      RAISE WARNING 'could not clean up session % of %: %', r.session_id, r.owner, SQLERRM;
    END;
    COMMIT;
  END LOOP;
END $$;
REVOKE ALL ON FUNCTION tarvex.sweep_session(text, bigint) FROM PUBLIC;
REVOKE ALL ON PROCEDURE tarvex.sweep_ended_sessions(integer) FROM PUBLIC;

-- A backend notices within a second that its client is gone, also during a long statement
-- (an engine call), and ends: its session's objects are then the sweeper's.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET client_connection_check_interval = %L',
                 current_database(), '1s');
END $$;
