-- ROWNUM numbers the rows of one statement in the order in which its scan delivers them.
-- The client cuts an unordered source into row-number ranges, one statement per range, and
-- several of those statements run at once: every statement over the same source must see
-- its rows in the same order.  So no sequential scan joins another one mid-table
-- (synchronized scans), and no plan splits a scan over parallel workers.  New sessions of
-- the database take these settings.
SET client_min_messages = warning;

DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET synchronize_seqscans = off', current_database());
  EXECUTE format('ALTER DATABASE %I SET max_parallel_workers_per_gather = 0', current_database());
END $$;
