-- Data types and DUAL (README conventions 4 and 7).
SET client_min_messages = warning;

-- BLOB and CLOB: domains, so that the catalog views can tell them from RAW and VARCHAR2.
-- (A result description carries the base type of a domain, bytea or text.)
DO $$
BEGIN
  IF to_regtype('tarvex.blob') IS NULL THEN
    CREATE DOMAIN tarvex.blob AS bytea;
  END IF;
  IF to_regtype('tarvex.clob') IS NULL THEN
    CREATE DOMAIN tarvex.clob AS text;
  END IF;
END $$;
GRANT USAGE ON DOMAIN tarvex.blob TO PUBLIC;
GRANT USAGE ON DOMAIN tarvex.clob TO PUBLIC;

-- The Tarvex name of a column type: DATA_TYPE, DATA_LENGTH, DATA_PRECISION, DATA_SCALE,
-- CHAR_LENGTH as ALL_TAB_COLUMNS shows them (convention 7 read backwards).
CREATE OR REPLACE FUNCTION tarvex.type_info(
  typid oid, typmod integer,
  OUT data_type text, OUT data_length numeric, OUT data_precision numeric,
  OUT data_scale numeric, OUT char_length numeric)
LANGUAGE sql STABLE PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT
    CASE
      WHEN typid = 'tarvex.blob'::regtype THEN 'BLOB'
      WHEN typid = 'tarvex.clob'::regtype THEN 'CLOB'
      WHEN b = 'numeric'::regtype OR b IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype) THEN 'NUMBER'
      WHEN b = 'float8'::regtype THEN 'BINARY_DOUBLE'
      WHEN b = 'float4'::regtype THEN 'BINARY_FLOAT'
      WHEN b IN ('varchar'::regtype, 'text'::regtype, 'name'::regtype) THEN 'VARCHAR2'
      WHEN b = 'bpchar'::regtype THEN 'CHAR'
      WHEN b = 'bytea'::regtype THEN 'RAW'
      WHEN b = 'timestamp'::regtype AND m = 0 THEN 'DATE'
      WHEN b = 'date'::regtype THEN 'DATE'
      WHEN b = 'timestamp'::regtype THEN format('TIMESTAMP(%s)', CASE WHEN m > 0 THEN m ELSE 6 END)
      WHEN b = 'timestamptz'::regtype THEN format('TIMESTAMP(%s) WITH TIME ZONE', CASE WHEN m > 0 THEN m ELSE 6 END)
      WHEN b = 'bool'::regtype THEN 'BOOLEAN'
      WHEN b = 'interval'::regtype THEN 'INTERVAL DAY(2) TO SECOND(6)'
      WHEN b IN ('json'::regtype, 'jsonb'::regtype) THEN 'JSON'
      ELSE upper(format_type(b, NULL))
    END,
    CASE
      WHEN typid IN ('tarvex.blob'::regtype, 'tarvex.clob'::regtype) THEN 4000
      WHEN b IN ('numeric'::regtype, 'int2'::regtype, 'int4'::regtype, 'int8'::regtype) THEN 22
      WHEN b = 'float8'::regtype THEN 8
      WHEN b = 'float4'::regtype THEN 4
      WHEN b IN ('varchar'::regtype, 'bpchar'::regtype) AND m > 4 THEN m - 4
      WHEN b = 'bpchar'::regtype THEN 1
      WHEN b IN ('varchar'::regtype, 'text'::regtype) THEN 4000
      WHEN b = 'name'::regtype THEN 128
      WHEN b = 'bytea'::regtype THEN 2000
      WHEN b = 'timestamp'::regtype AND m = 0 THEN 7
      WHEN b = 'date'::regtype THEN 7
      WHEN b = 'timestamp'::regtype THEN 11
      WHEN b = 'timestamptz'::regtype THEN 13
      WHEN b = 'bool'::regtype THEN 1
      ELSE NULLIF(t.typlen, -1)
    END,
    CASE
      WHEN b = 'numeric'::regtype AND m >= 4 THEN ((m - 4) >> 16) & 65535
      WHEN b = 'float8'::regtype THEN NULL
      ELSE NULL
    END,
    CASE
      WHEN b = 'numeric'::regtype AND m >= 4 THEN (((m - 4) & 2047) # 1024) - 1024
      WHEN b IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype) THEN 0
      WHEN b IN ('timestamp'::regtype, 'timestamptz'::regtype) AND m <> 0
        THEN CASE WHEN m > 0 THEN m ELSE 6 END
      ELSE NULL
    END,
    CASE
      WHEN typid IN ('tarvex.blob'::regtype, 'tarvex.clob'::regtype) THEN 0
      WHEN b IN ('varchar'::regtype, 'bpchar'::regtype) AND m > 4 THEN m - 4
      WHEN b = 'bpchar'::regtype THEN 1
      WHEN b IN ('varchar'::regtype, 'text'::regtype) THEN 4000
      ELSE 0
    END
  FROM (SELECT CASE WHEN ty.typtype = 'd' THEN ty.typbasetype ELSE ty.oid END AS b,
               CASE WHEN ty.typtype = 'd' AND typmod < 0 THEN ty.typtypmod ELSE typmod END AS m
          FROM pg_type ty WHERE ty.oid = typid) AS x
  JOIN pg_type t ON t.oid = x.b
$$;
GRANT EXECUTE ON FUNCTION tarvex.type_info(oid, integer) TO PUBLIC;

-- DUAL: one row, one column DUMMY = 'X'; unqualified through tarvex, qualified as SYS.DUAL
CREATE OR REPLACE VIEW tarvex."DUAL" AS SELECT 'X'::varchar(1) AS "DUMMY";
GRANT SELECT ON tarvex."DUAL" TO PUBLIC;

CREATE SCHEMA IF NOT EXISTS "SYS";
GRANT USAGE ON SCHEMA "SYS" TO PUBLIC;
CREATE OR REPLACE VIEW "SYS"."DUAL" AS SELECT 'X'::varchar(1) AS "DUMMY";
GRANT SELECT ON "SYS"."DUAL" TO PUBLIC;

-- NUMBER holds no NaN and no infinity.  A NUMBER column made through the driver carries the
-- check "pg_catalog.scale(<col>) IS NOT NULL OR tarvex.number_refused(<col>)": scale() is
-- NULL for NaN and the infinities only, so the first test passes every value NUMBER may
-- hold (NULL passes too, through number_refused, which is strict), and number_refused
-- raises the error for the others.  One call of a built-in per value costs the server
-- about half of two comparisons with constants.
CREATE OR REPLACE FUNCTION tarvex.number_refused(x numeric)
RETURNS boolean LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF x = 'NaN'::numeric THEN
    RAISE EXCEPTION 'invalid number: NaN cannot be stored in a NUMBER column'
      USING ERRCODE = '22003',
            HINT = 'NUMBER holds no NaN; bind NULL for a missing value, or use BINARY_DOUBLE';
  ELSE
    RAISE EXCEPTION 'numeric overflow: % cannot be stored in a NUMBER column', x
      USING ERRCODE = '22003';
  END IF;
END $$;
GRANT EXECUTE ON FUNCTION tarvex.number_refused(numeric) TO PUBLIC;

-- add_number_checks(rel): the same check on every NUMBER column of rel (a table made by
-- CREATE TABLE ... AS SELECT); fails, with the error above, when a row holds NaN or an
-- infinity there.  Runs with the caller's rights.
CREATE OR REPLACE FUNCTION tarvex.add_number_checks(rel regclass)
RETURNS integer LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  a record;
  parts text[] := '{}';
BEGIN
  FOR a IN SELECT attname FROM pg_attribute
            WHERE attrelid = rel AND attnum > 0 AND NOT attisdropped
              AND atttypid = 'numeric'::regtype
            ORDER BY attnum
  LOOP
    parts := parts || format('ADD CHECK (pg_catalog.scale(%I) IS NOT NULL '
                             'OR tarvex.number_refused(%I))', a.attname, a.attname);
  END LOOP;
  IF cardinality(parts) > 0 THEN
    EXECUTE format('ALTER TABLE %s %s', rel, array_to_string(parts, ', '));
  END IF;
  RETURN cardinality(parts);
END $$;
GRANT EXECUTE ON FUNCTION tarvex.add_number_checks(regclass) TO PUBLIC;
