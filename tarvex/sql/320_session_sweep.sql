-- Clean-up of sessions that ended without cleaning up: a client killed during a run leaves
-- the objects it registered (tarvex.session_objects).  The sweeper that tarvex/standin.sh
-- starts next to the server (tarvex/server/vekembed/sweeper.py) calls
-- tarvex.sweep_ended_sessions() every second; it drops what ended sessions registered, each
-- owner's with that owner's rights, as the owner's own clean-up would.  No owner holds it up
-- for the others: a drop waits at most a moment for a lock (what is locked is tried again
-- in a later pass), and each owner's work in one pass is bounded in time.
SET client_min_messages = warning;

DROP FUNCTION IF EXISTS tarvex.sweep_session(text, bigint);

-- Part of the clean-up of an owner's ended sessions, as the owner: the owner's rights decide
-- what is dropped (row-level security, object ownership, tarvex.drop_object's rules).  A
-- lock is waited for p_lock_wait at most, and the work stops after p_budget.
CREATE OR REPLACE FUNCTION tarvex.sweep_owner(p_owner text, p_lock_wait text, p_budget interval)
RETURNS void LANGUAGE plpgsql
AS $$
BEGIN
  PERFORM set_config('role', p_owner, true);
  PERFORM set_config('lock_timeout', p_lock_wait, true);
  CALL tarvex.session_ref_clear(NULL, p_budget);
  PERFORM set_config('role', 'none', true);
END $$;

-- Every owner's ended sessions, one owner per transaction, the owners with the fewest
-- registrations left first; returns how many ended sessions were cleaned up completely.  An
-- owner whose clean-up fails is reported and tried again in the next pass, as is what is
-- left of one whose time ran out.
DROP PROCEDURE IF EXISTS tarvex.sweep_ended_sessions(integer);
CREATE OR REPLACE PROCEDURE tarvex.sweep_ended_sessions(
  INOUT n integer DEFAULT 0, p_lock_wait text DEFAULT '100ms',
  p_budget interval DEFAULT '200 milliseconds')
LANGUAGE plpgsql
AS $$
DECLARE
  r record;
  left_over integer;
BEGIN
  n := 0;
  FOR r IN
    SELECT e.owner, count(DISTINCT e.session_id)::integer AS sessions
      FROM tarvex.ended_session_objects() e
      JOIN pg_roles u ON u.rolname = e.owner AND u.rolcanlogin AND NOT u.rolsuper
     GROUP BY e.owner
     ORDER BY count(*), min(e.seq)
  LOOP
    BEGIN
      PERFORM tarvex.sweep_owner(r.owner, p_lock_wait, p_budget);
      SELECT count(DISTINCT e.session_id) INTO left_over FROM tarvex.ended_session_objects() e
       WHERE e.owner = r.owner;
      n := n + r.sessions - left_over;
    EXCEPTION WHEN OTHERS THEN
      RAISE WARNING 'could not clean up the ended sessions of %: %', r.owner, SQLERRM;
    END;
    COMMIT;
  END LOOP;
END $$;
REVOKE ALL ON FUNCTION tarvex.sweep_owner(text, text, interval) FROM PUBLIC;
REVOKE ALL ON PROCEDURE tarvex.sweep_ended_sessions(integer, text, interval) FROM PUBLIC;

-- A backend notices within a second that its client is gone, also during a long statement
-- (an engine call), and ends: its session's objects are then the sweeper's.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET client_connection_check_interval = %L',
                 current_database(), '1s');
END $$;
