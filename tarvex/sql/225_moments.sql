-- AVG and STDDEV at any magnitude of BINARY_DOUBLE values.
--
-- PostgreSQL's avg() and stddev() of double precision keep a centred sum of squares, which
-- overflows (an error) once the values spread by more than about 1e154, and whose terms
-- vanish below about 1e-154, while the mean and the deviation that Tarvex returns are the
-- doubles nearest the exact ones.  The driver sends AVG(x) and STDDEV(x) as
--
--   tarvex.avg_of(tarvex.avg_low(tarvex.part_low(x)), tarvex.moments(tarvex.part_high(x)))
--   tarvex.stddev_of(tarvex.stddev_low(tarvex.part_mid(x)), tarvex.moments(tarvex.part_small(x)),
--                    tarvex.moments(tarvex.part_high(x)))
--
-- For a double, part_high keeps the values of 2^400 and more in magnitude (and NaN) scaled
-- by 2^-600, part_small those below 2^-400 (but 0) scaled by 2^600, part_low all others
-- and part_mid those that neither keeps; so no part's sum of squares overflows or vanishes.
-- avg_low, stddev_low and moments keep PostgreSQL's own state of double precision (count,
-- sum, centred sum of squares) of their part.  With one part alone the result is
-- PostgreSQL's own, computed from that state as PostgreSQL computes it; with more, the
-- parts are joined in numeric arithmetic and the result rounded to the nearest double
-- (beyond the double range: an infinity).  For NUMBER (and the integer types) part_low and
-- part_mid are the value itself, avg_low and stddev_low PostgreSQL's avg and stddev of
-- numeric, and the other parts always empty: the result is the exact NUMBER one, as before.
SET client_min_messages = warning;

-- the parts of a value
CREATE OR REPLACE FUNCTION tarvex.part_low(x double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN abs(x) < 2.5822498780869086e+120 THEN x END $$;   -- 2^400
CREATE OR REPLACE FUNCTION tarvex.part_high(x double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN NOT abs(x) < 2.5822498780869086e+120 THEN x * 2.409919865102884e-181 END $$;  -- 2^-600
CREATE OR REPLACE FUNCTION tarvex.part_mid(x double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN abs(x) < 2.5822498780869086e+120 AND (abs(x) >= 3.8725919148493183e-121 OR x = 0)
                  THEN x END $$;
CREATE OR REPLACE FUNCTION tarvex.part_small(x double precision)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN abs(x) < 3.8725919148493183e-121 AND x <> 0 THEN x * 4.149515568880993e+180 END $$;  -- 2^-400, 2^600
-- NUMBER and the integer types (and BINARY_FLOAT, whose squares cannot overflow a double):
-- the value itself in the low and middle parts, none in the others
DO $$
DECLARE
  t text;
  r text;
BEGIN
  FOREACH t IN ARRAY ARRAY['numeric', 'bigint', 'integer', 'smallint', 'real'] LOOP
    r := CASE WHEN t = 'real' THEN 'double precision' ELSE 'numeric' END;
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex.part_low(x %s) RETURNS %s '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$ SELECT x::%2$s $f$', t, r);
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex.part_mid(x %s) RETURNS %s '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$ SELECT x::%2$s $f$', t, r);
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex.part_small(x %s) RETURNS %s '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$ SELECT CASE WHEN false THEN x::%2$s END $f$', t, r);
    EXECUTE format('CREATE OR REPLACE FUNCTION tarvex.part_high(x %s) RETURNS %s '
                   'LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $f$ SELECT CASE WHEN false THEN x::%2$s END $f$', t, r);
  END LOOP;
END $$;

-- the state of each part: PostgreSQL's own aggregates (of doubles: the same state under
-- three names, each of which NUMBER gives its own meaning below)
DO $$
DECLARE a text;
BEGIN
  FOREACH a IN ARRAY ARRAY['avg_low', 'stddev_low', 'moments'] LOOP
    EXECUTE format('CREATE OR REPLACE AGGREGATE tarvex.%I(double precision) (SFUNC = float8_accum, '
                   'STYPE = double precision[], INITCOND = ''{0,0,0}'', COMBINEFUNC = float8_combine, '
                   'PARALLEL = SAFE)', a);
  END LOOP;
END $$;
CREATE OR REPLACE AGGREGATE tarvex.avg_low(numeric) (
  SFUNC = numeric_avg_accum, STYPE = internal, FINALFUNC = numeric_avg,
  COMBINEFUNC = numeric_avg_combine, SERIALFUNC = numeric_avg_serialize,
  DESERIALFUNC = numeric_avg_deserialize, PARALLEL = SAFE);
CREATE OR REPLACE AGGREGATE tarvex.stddev_low(numeric) (
  SFUNC = numeric_accum, STYPE = internal, FINALFUNC = numeric_stddev_samp,
  COMBINEFUNC = numeric_combine, SERIALFUNC = numeric_serialize,
  DESERIALFUNC = numeric_deserialize, PARALLEL = SAFE);
-- (the large part of a NUMBER is empty: a NULL of the type, by the cheapest aggregate)
CREATE OR REPLACE AGGREGATE tarvex.moments(numeric) (
  SFUNC = numeric_larger, STYPE = numeric, COMBINEFUNC = numeric_larger, PARALLEL = SAFE);

-- A double's exact value in numeric (its shortest text reads back as the same double).
CREATE OR REPLACE FUNCTION tarvex.exact_numeric(x double precision)
RETURNS numeric LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT x::text::numeric $$;

-- A numeric as the nearest double; beyond the double range an infinity of its sign.
CREATE OR REPLACE FUNCTION tarvex.nearest_double(x numeric)
RETURNS double precision LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$
  SELECT CASE WHEN x = 'NaN' THEN 'NaN'::float8
              WHEN x >= 1.797693134862315709e308 THEN 'Infinity'::float8
              WHEN x <= -1.797693134862315709e308 THEN '-Infinity'::float8
              WHEN abs(x) < 2.4703282292062328e-324 THEN 0::float8
              ELSE x::float8 END
$$;

-- count, mean and centred sum of squares of the parts joined, in numeric: each part's
-- state (count, sum, centred sum of squares) with the power of two that scales its values
-- back (NaN or an infinity in a part: NULL, the caller's double arithmetic takes over)
CREATE OR REPLACE FUNCTION tarvex.moments_joined(parts double precision[], scales integer[],
                                                 OUT n numeric, OUT mean numeric, OUT sxx numeric)
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE
  k integer;
  nk numeric; sk numeric; qk numeric; f numeric; mk numeric;
BEGIN
  IF 'NaN'::float8 = ANY (parts) OR 'Infinity'::float8 = ANY (parts)
     OR '-Infinity'::float8 = ANY (parts) THEN
    RETURN;
  END IF;
  n := 0; sxx := 0;
  FOR k IN 1 .. array_length(scales, 1) LOOP
    nk := parts[3 * k - 2];
    CONTINUE WHEN nk = 0;
    -- (a negative power of two in numeric keeps too few digits: divide by the positive one)
    f := 2::numeric ^ abs(scales[k]);
    sk := tarvex.exact_numeric(parts[3 * k - 1]);
    qk := tarvex.exact_numeric(parts[3 * k]);
    IF scales[k] >= 0 THEN
      sk := sk * f;
      qk := qk * f * f;
    ELSE
      sk := sk / f;
      qk := qk / (f * f);
    END IF;
    mk := sk / nk;
    IF n = 0 THEN
      mean := mk;
    ELSE
      -- two groups joined: the centred squares of both and the spread of their means
      sxx := sxx + n * nk / (n + nk) * (mean - mk) * (mean - mk);
      mean := (mean * n + sk) / (n + nk);
    END IF;
    n := n + nk;
    sxx := sxx + qk;
  END LOOP;
END $$;

CREATE OR REPLACE FUNCTION tarvex.avg_of(low double precision[], high double precision[])
RETURNS double precision LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE j record;
BEGIN
  IF high[1] = 0 THEN
    -- PostgreSQL's avg of double precision, from the same state
    IF low[1] = 0 THEN RETURN NULL; END IF;
    RETURN low[2] / low[1];
  END IF;
  j := tarvex.moments_joined(low || high, ARRAY[0, 600]);
  IF j.n IS NULL THEN
    -- NaN or an infinity: the sum of the parts decides (an infinity, or NaN)
    RETURN CASE WHEN low[2] = 'NaN' OR high[2] = 'NaN' THEN 'NaN'::float8
                WHEN (low[2] = 'Infinity' OR high[2] = 'Infinity')
                     AND (low[2] = '-Infinity' OR high[2] = '-Infinity') THEN 'NaN'::float8
                WHEN low[2] = 'Infinity' OR high[2] = 'Infinity' THEN 'Infinity'::float8
                WHEN low[2] = '-Infinity' OR high[2] = '-Infinity' THEN '-Infinity'::float8
                ELSE tarvex.nearest_double((tarvex.exact_numeric(low[2])
                                            + tarvex.exact_numeric(high[2]) * 2::numeric ^ 600)
                                           / (low[1] + high[1])::numeric) END;
  END IF;
  RETURN tarvex.nearest_double(j.mean);
END $$;

CREATE OR REPLACE FUNCTION tarvex.stddev_of(mid double precision[], small double precision[],
                                            high double precision[])
RETURNS double precision LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE j record;
BEGIN
  IF small[1] = 0 AND high[1] = 0 THEN
    -- PostgreSQL's stddev_samp of double precision, from the same state
    IF mid[1] <= 1 THEN RETURN NULL; END IF;
    IF mid[3] <= 0 THEN RETURN 0; END IF;
    RETURN sqrt(mid[3] / (mid[1] - 1));
  END IF;
  IF mid[1] + small[1] + high[1] <= 1 THEN RETURN NULL; END IF;
  j := tarvex.moments_joined(mid || small || high, ARRAY[0, -600, 600]);
  IF j.n IS NULL THEN
    RETURN 'NaN'::float8;
  END IF;
  IF j.sxx <= 0 THEN RETURN 0; END IF;
  RETURN tarvex.nearest_double(sqrt(j.sxx / (j.n - 1)));
END $$;

-- NUMBER: the exact result of numeric (the large part is empty)
CREATE OR REPLACE FUNCTION tarvex.avg_of(low numeric, high numeric)
RETURNS numeric LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$ SELECT low $$;
CREATE OR REPLACE FUNCTION tarvex.stddev_of(mid numeric, small numeric, high numeric)
RETURNS numeric LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$ SELECT mid $$;

DO $$
DECLARE f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
            WHERE p.pronamespace = 'tarvex'::regnamespace
              AND p.proname IN ('part_low', 'part_mid', 'part_small', 'part_high', 'avg_low', 'stddev_low', 'moments',
                                'exact_numeric', 'nearest_double', 'moments_joined', 'avg_of',
                                'stddev_of')
  LOOP
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO PUBLIC', f);
  END LOOP;
END $$;
