-- A statement's temporary files (sorts, hashes, materialised results that outgrow work_mem)
-- take at most 4 GB per server process: a session cannot fill the disk that every
-- database of the server shares.  Only the superuser may change it.
SET client_min_messages = warning;

DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET temp_file_limit = %L', current_database(), '4GB');
END $$;
