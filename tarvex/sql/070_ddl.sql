-- DDL helpers of the driver.
SET client_min_messages = warning;

-- invalidate_dependents(rel): before rel is dropped, every view that depends on it is made
-- invalid: it keeps its name and its columns, and reading it raises 'view "S"."V" has
-- errors' (a view over such a view fails the same way).  PostgreSQL cannot keep a view
-- whose table is gone; this is how the stand-in lets the drop succeed and leaves the view.
-- Runs with the caller's rights: a view the caller may not replace stops the drop.
CREATE OR REPLACE FUNCTION tarvex.invalidate_dependents(rel regclass)
RETURNS integer LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  v record;
  cols text;
  n integer := 0;
BEGIN
  FOR v IN
    SELECT DISTINCT c.oid, ns.nspname, c.relname
      FROM pg_depend d
      JOIN pg_rewrite r ON r.oid = d.objid
      JOIN pg_class c ON c.oid = r.ev_class
      JOIN pg_namespace ns ON ns.oid = c.relnamespace
     WHERE d.classid = 'pg_rewrite'::regclass AND d.refclassid = 'pg_class'::regclass
       AND d.refobjid = rel AND c.oid <> rel AND c.relkind = 'v'
  LOOP
    SELECT string_agg(format('CAST(NULL AS %s) AS %I',
                             format_type(a.atttypid, a.atttypmod), a.attname),
                      ', ' ORDER BY a.attnum)
      INTO cols
      FROM pg_attribute a
     WHERE a.attrelid = v.oid AND a.attnum > 0 AND NOT a.attisdropped;
    EXECUTE format('CREATE OR REPLACE VIEW %I.%I AS SELECT %s WHERE tarvex.raise_error(%L)',
                   v.nspname, v.relname, cols,
                   format('view "%s"."%s" has errors', v.nspname, v.relname));
    -- the catalog views show it with STATUS INVALID
    EXECUTE format('COMMENT ON VIEW %I.%I IS %L', v.nspname, v.relname, 'TX$INVALID');
    n := n + 1;
  END LOOP;
  RETURN n;
END $$;
GRANT EXECUTE ON FUNCTION tarvex.invalidate_dependents(regclass) TO PUBLIC;
