-- Free functions of Tarvex SQL that PostgreSQL lacks or names differently (README
-- convention 4, "functions the server provides"), lower case in schema tarvex.
SET client_min_messages = warning;

-- raise_error(msg): raises msg (for use inside expressions)
CREATE OR REPLACE FUNCTION tarvex.raise_error(msg text)
RETURNS boolean LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$ BEGIN RAISE EXCEPTION '%', msg USING ERRCODE = '22023'; END $$;

-- qzr_hash(expr, max_bucket = 4294967295, seed = 0): a deterministic hash of the value of
-- expr (of any type) into the buckets 0..max_bucket inclusive, differently for each seed.
-- NULL in any argument gives NULL.  The value is hashed through its text form (numbers
-- without trailing zeros of the scale, so 1.50 and 1.5 hash alike; RAW and BLOB by their
-- bytes), with PostgreSQL's 64-bit hash (hashtextextended), then reduced modulo
-- max_bucket + 1, so that buckets are uniform (k-fold partitions by hash are balanced).
-- Below 2^62 buckets the same value is computed in 64-bit integers, a few times faster than
-- in numeric (a split or fold hashes every row of its source): (h + 2^63) mod m is
-- (h mod m + 2^63 mod m) mod m, each term in [0, m), so no sum overflows.
CREATE OR REPLACE FUNCTION tarvex.qzr_hash_text(k text, max_bucket numeric, seed numeric)
RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$
  SELECT CASE WHEN max_bucket < 4611686018427387903 THEN
    ((hashtextextended(k, round(seed)::bigint)
      % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint
      + (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint)
     % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint
     + (9223372036854775807 % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint + 1)
       % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint)
    % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END)::bigint
  ELSE ((hashtextextended(k, round(seed)::bigint)::numeric + 9223372036854775808)
          % (CASE WHEN max_bucket < 0 THEN 0 ELSE round(max_bucket) + 1 END))::bigint END
$$;
-- (a negative max_bucket is a division by zero)

-- one per kind of value; SQL functions, so that the planner inlines them
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr text, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(expr, max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr numeric, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(trim_scale(expr)::text, max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr smallint, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(expr::text, max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr integer, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(expr::text, max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr bigint, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(expr::text, max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr bytea, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(encode(expr, 'hex'), max_bucket, seed) $$;
CREATE OR REPLACE FUNCTION tarvex.qzr_hash(expr anyelement, max_bucket numeric DEFAULT 4294967295,
                                           seed numeric DEFAULT 0)
RETURNS bigint LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.qzr_hash_text(expr::text, max_bucket, seed) $$;

-- nvl(a, b): b where a is NULL.  Both arguments of one type family (NUMBER with
-- BINARY_DOUBLE gives BINARY_DOUBLE, so nvl(n, 0D/0) is NaN for NULL); a character first
-- argument takes the second as text, as Tarvex converts it.
CREATE OR REPLACE FUNCTION tarvex.nvl(a anycompatible, b anycompatible)
RETURNS anycompatible LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT coalesce(a, b) $$;
CREATE OR REPLACE FUNCTION tarvex.nvl(a text, b numeric)
RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT coalesce(a, b::text) $$;
CREATE OR REPLACE FUNCTION tarvex.nvl(a text, b double precision)
RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT coalesce(a, b::text) $$;

CREATE OR REPLACE FUNCTION tarvex.nvl(a text, b text)
RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT coalesce(a, b) $$;

-- nvl2(x, a, b): a where x is not NULL, else b
CREATE OR REPLACE FUNCTION tarvex.nvl2(x anyelement, a anycompatible, b anycompatible)
RETURNS anycompatible LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN x IS NOT NULL THEN a ELSE b END $$;
CREATE OR REPLACE FUNCTION tarvex.nvl2(x text, a anycompatible, b anycompatible)
RETURNS anycompatible LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN x IS NOT NULL THEN a ELSE b END $$;

-- nanvl(x, alt): alt where x is NaN, else x (NULL stays NULL)
CREATE OR REPLACE FUNCTION tarvex.nanvl(x double precision, alt double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN x = 'NaN'::double precision THEN alt ELSE x END $$;
CREATE OR REPLACE FUNCTION tarvex.nanvl(x real, alt real)
RETURNS real LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN x = 'NaN'::real THEN alt ELSE x END $$;
CREATE OR REPLACE FUNCTION tarvex.nanvl(x numeric, alt numeric)
RETURNS numeric LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN x = 'NaN'::numeric THEN alt ELSE x END $$;

-- to_binary_double / to_binary_float: text ('NaN', 'INF', '-INF', numbers) or numbers
CREATE OR REPLACE FUNCTION tarvex.to_binary_double(x text)
RETURNS double precision LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT CASE upper(btrim(x)) WHEN 'INF' THEN 'Infinity'::float8
                                  WHEN '-INF' THEN '-Infinity'::float8
                                  ELSE btrim(x)::float8 END $$;
CREATE OR REPLACE FUNCTION tarvex.to_binary_double(x double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x $$;
CREATE OR REPLACE FUNCTION tarvex.to_binary_double(x numeric)
RETURNS double precision LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x::float8 $$;
CREATE OR REPLACE FUNCTION tarvex.to_binary_float(x text)
RETURNS real LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT tarvex.to_binary_double(x)::real $$;
CREATE OR REPLACE FUNCTION tarvex.to_binary_float(x double precision)
RETURNS real LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x::real $$;
CREATE OR REPLACE FUNCTION tarvex.to_binary_float(x numeric)
RETURNS real LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x::real $$;

-- to_number(text): Tarvex's one-argument form
CREATE OR REPLACE FUNCTION tarvex.to_number(x text)
RETURNS numeric LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT btrim(x)::numeric $$;

-- large objects and raw values
CREATE OR REPLACE FUNCTION tarvex.to_blob(x bytea)
RETURNS tarvex.blob LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x::tarvex.blob $$;
CREATE OR REPLACE FUNCTION tarvex.to_clob(x text)
RETURNS tarvex.clob LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT x::tarvex.clob $$;
CREATE OR REPLACE FUNCTION tarvex.hextoraw(x text)
RETURNS bytea LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT decode(CASE WHEN length(btrim(x)) % 2 = 1 THEN '0' ELSE '' END || btrim(x), 'hex') $$;
CREATE OR REPLACE FUNCTION tarvex.rawtohex(x bytea)
RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$ SELECT upper(encode(x, 'hex')) $$;

-- regexp_like(text, pattern[, match parameter 'i' 'c' 'n' 'm' 'x']): orafce's
CREATE OR REPLACE FUNCTION tarvex.regexp_like(x text, pattern text)
RETURNS boolean LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT oracle.regexp_like(x, pattern) $$;
CREATE OR REPLACE FUNCTION tarvex.regexp_like(x text, pattern text, flags text)
RETURNS boolean LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT oracle.regexp_like(x, pattern, flags) $$;

-- stats_mode(x): the most frequent non-NULL value (the smallest of equally frequent ones);
-- NULL when there is none
CREATE OR REPLACE FUNCTION tarvex.stats_mode_final(vals anycompatiblearray)
RETURNS anycompatible LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT v FROM unnest(vals) AS v WHERE v IS NOT NULL
       GROUP BY v ORDER BY count(*) DESC, v LIMIT 1 $$;
CREATE OR REPLACE AGGREGATE tarvex.stats_mode(anycompatible) (
  SFUNC = array_append, STYPE = anycompatiblearray, INITCOND = '{}',
  FINALFUNC = tarvex.stats_mode_final, COMBINEFUNC = array_cat, PARALLEL = SAFE);

-- sys_context(namespace, parameter[, length]): the USERENV namespace.  The session
-- identifier (SID, SESSIONID) is the backend process id (convention 8).
CREATE OR REPLACE FUNCTION tarvex.sys_context(namespace text, parameter text, len integer DEFAULT 256)
RETURNS text LANGUAGE plpgsql STABLE PARALLEL RESTRICTED
AS $$
DECLARE
  r text;
BEGIN
  IF upper(namespace) <> 'USERENV' THEN
    RETURN NULL;
  END IF;
  r := CASE upper(parameter)
    WHEN 'SID' THEN pg_backend_pid()::text
    WHEN 'SESSIONID' THEN pg_backend_pid()::text
    WHEN 'SESSION_USER' THEN session_user::text
    WHEN 'CURRENT_USER' THEN current_user::text
    WHEN 'CURRENT_SCHEMA' THEN current_schema()::text
    WHEN 'AUTHENTICATED_IDENTITY' THEN session_user::text
    WHEN 'PROXY_USER' THEN NULL
    WHEN 'SESSION_USERID' THEN (SELECT oid::text FROM pg_roles WHERE rolname = session_user)
    WHEN 'CURRENT_USERID' THEN (SELECT oid::text FROM pg_roles WHERE rolname = current_user)
    WHEN 'CURRENT_SCHEMAID' THEN (SELECT oid::text FROM pg_namespace WHERE nspname = current_schema())
    WHEN 'DB_NAME' THEN current_database()::text
    WHEN 'DB_UNIQUE_NAME' THEN current_database()::text
    WHEN 'CON_NAME' THEN current_database()::text
    WHEN 'SERVICE_NAME' THEN current_database()::text
    WHEN 'INSTANCE_NAME' THEN current_database()::text
    WHEN 'INSTANCE' THEN '1'
    WHEN 'SERVER_HOST' THEN coalesce(host(inet_server_addr()), 'localhost')
    WHEN 'HOST' THEN coalesce(host(inet_client_addr()), 'localhost')
    WHEN 'IP_ADDRESS' THEN host(inet_client_addr())
    WHEN 'MODULE' THEN current_setting('application_name')
    WHEN 'ACTION' THEN NULL
    WHEN 'CLIENT_IDENTIFIER' THEN NULL
    WHEN 'CLIENT_INFO' THEN NULL
    WHEN 'ISDBA' THEN CASE WHEN (SELECT rolsuper FROM pg_roles WHERE rolname = session_user)
                           THEN 'TRUE' ELSE 'FALSE' END
    WHEN 'LANGUAGE' THEN 'AMERICAN_AMERICA.AL32UTF8'
    WHEN 'LANG' THEN 'US'
    WHEN 'NLS_DATE_FORMAT' THEN 'DD-MON-RR'
    WHEN 'TERMINAL' THEN 'unknown'
    WHEN 'OS_USER' THEN session_user::text
    ELSE E'\\x01?'
  END;
  IF r = E'\\x01?' THEN
    RAISE EXCEPTION 'invalid USERENV parameter: %', parameter USING ERRCODE = '22023';
  END IF;
  RETURN left(r, greatest(coalesce(len, 256), 1));
END $$;

DO $$
DECLARE f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
            WHERE p.pronamespace = 'tarvex'::regnamespace
              AND p.proname IN ('qzr_hash', 'qzr_hash_text', 'raise_error', 'nvl', 'nvl2', 'nanvl',
                                'to_binary_double', 'to_binary_float', 'to_number', 'to_blob',
                                'to_clob', 'hextoraw', 'rawtohex', 'regexp_like',
                                'stats_mode_final', 'stats_mode', 'sys_context')
  LOOP
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO PUBLIC', f);
  END LOOP;
END $$;

-- Arithmetic of NUMBER keeps 38 significant digits at any magnitude.  PostgreSQL's
-- power(numeric, numeric) keeps a fixed number of decimal places, so small results become
-- 0 (power(0.000000001, 3) = 0); the driver sends power() here instead.
-- sig_round(x, d): x rounded to d significant digits.
CREATE OR REPLACE FUNCTION tarvex.sig_round(x numeric, d integer)
RETURNS numeric LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE WHEN x = 0 OR x IN ('NaN', 'Infinity', '-Infinity') THEN x
              ELSE round(x, d - 1 - floor(log(abs(x)))::integer) END
$$;

CREATE OR REPLACE FUNCTION tarvex.power(x numeric, y numeric)
RETURNS numeric LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  n bigint;
  r numeric := 1;
  p numeric := x;
BEGIN
  IF x IN ('NaN', 'Infinity', '-Infinity') OR y IN ('NaN', 'Infinity', '-Infinity') THEN
    RETURN pg_catalog.power(x, y);
  END IF;
  IF y = trunc(y) AND abs(y) <= 1000000 THEN
    -- a whole exponent: squaring and multiplying, 60 significant digits kept at each step
    IF x = 0 THEN
      RETURN pg_catalog.power(x, y);
    END IF;
    n := abs(y)::bigint;
    WHILE n > 0 LOOP
      IF n % 2 = 1 THEN
        r := tarvex.sig_round(r * p, 60);
      END IF;
      n := n / 2;
      IF n > 0 THEN
        p := tarvex.sig_round(p * p, 60);
      END IF;
    END LOOP;
    IF y < 0 THEN
      -- 1 / r with 60 significant digits (the dividend's scale sets the quotient's)
      r := round(1::numeric, GREATEST(61 + floor(log(abs(r)))::integer, 0)) / r;
    END IF;
    RETURN tarvex.sig_round(r, 40);
  END IF;
  IF x <= 0 THEN
    RETURN pg_catalog.power(x, y);   -- 0, or PostgreSQL's error for a negative base
  END IF;
  -- x^y = exp(y ln x)
  RETURN tarvex.sig_round(exp(y * ln(x)), 40);
END $$;

-- BINARY_DOUBLE arithmetic is IEEE arithmetic: power() of doubles gives the infinities,
-- zeros and NaN of C's pow() where PostgreSQL raises an error (a result beyond the range,
-- a result that rounds to zero, 0 to a negative power, a negative base to a fractional
-- power).  The sign of an infinite or zero result is that of the base to an odd integer
-- power.  Near the two limits, where y ln|x| cannot tell, PostgreSQL's power() is tried.
CREATE OR REPLACE FUNCTION tarvex.power_odd(y double precision)
RETURNS boolean LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT abs(y) < 9007199254740992 AND y = trunc(y) AND y / 2 <> trunc(y / 2) $$;

CREATE OR REPLACE FUNCTION tarvex.power_limit(x double precision, y double precision,
                                              big boolean)
RETURNS double precision LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE WHEN (x < 0 OR x::text = '-0') AND tarvex.power_odd(y)
              THEN CASE WHEN big THEN '-Infinity'::float8 ELSE '-0'::float8 END
              ELSE CASE WHEN big THEN 'Infinity'::float8 ELSE 0::float8 END END
$$;

CREATE OR REPLACE FUNCTION tarvex.power_near_limit(x double precision, y double precision)
RETURNS double precision LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
BEGIN
  RETURN pg_catalog.power(x, y);
EXCEPTION WHEN numeric_value_out_of_range THEN
  RETURN tarvex.power_limit(x, y, y * ln(abs(x)) > 0);
END $$;

-- (not declared strict, so that the planner inlines it: a NULL argument gives NULL anyway)
CREATE OR REPLACE FUNCTION tarvex.power(x double precision, y double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$
  SELECT CASE
    WHEN y = 0 OR x = 1 OR x = 'NaN' OR y = 'NaN' THEN pg_catalog.power(x, y)
    WHEN x = 0 THEN tarvex.power_limit(x, y, y < 0)
    WHEN x = '-Infinity' AND y <> trunc(y) THEN tarvex.power_limit(x, y, y > 0)
    WHEN x IN ('Infinity', '-Infinity') OR y IN ('Infinity', '-Infinity')
      THEN pg_catalog.power(x, y)
    WHEN x < 0 AND y <> trunc(y) THEN 'NaN'::float8
    WHEN abs(x) = 1 THEN pg_catalog.power(x, y)
    WHEN abs(y) > 1e300 THEN tarvex.power_limit(x, y, (abs(x) > 1) = (y > 0))
    -- e^709.782712893384 is the largest double, 2^-1075 (e^-745.1332191019412) half the least
    WHEN y * ln(abs(x)) > 709.782712894384 THEN tarvex.power_limit(x, y, true)
    WHEN y * ln(abs(x)) < -745.1332191029412 THEN tarvex.power_limit(x, y, false)
    WHEN y * ln(abs(x)) > 709.782712892384 OR y * ln(abs(x)) < -745.1332191009412
      THEN tarvex.power_near_limit(x, y)
    ELSE pg_catalog.power(x, y) END
$$;

GRANT EXECUTE ON FUNCTION tarvex.sig_round(numeric, integer), tarvex.power(numeric, numeric),
  tarvex.power(double precision, double precision),
  tarvex.power_odd(double precision),
  tarvex.power_limit(double precision, double precision, boolean),
  tarvex.power_near_limit(double precision, double precision) TO PUBLIC;
