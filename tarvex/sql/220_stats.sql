-- Statistical aggregates of Tarvex SQL that PostgreSQL lacks (README convention 4).
--
-- STATS_ONE_WAY_ANOVA(group, value, 'F_RATIO'): the F-ratio of a one-way analysis of
-- variance of value grouped by group. Rows with a NULL group or value are left out. From
-- the per-group count n_g, mean m_g and population variance v_g:
--   N = sum n_g, k = groups with a value, M = sum n_g m_g / N,
--   between = sum n_g (m_g - M)^2, within = sum n_g v_g,
--   F = (between / (k - 1)) / (within / (N - k)).
-- NULL when it is undefined (fewer than two groups, no more rows than groups, or no
-- variance at all); +Infinity when the groups differ but no group varies within itself.
--
-- The driver sends a query level whose aggregates are all STATS_ONE_WAY_ANOVA over one
-- group as one grouped sub-query (per group: count, mean and population variance of every
-- value, by the server's own aggregates: exact for NUMBER) and tarvex.anova_f_ratio over
-- its rows; the aggregate below (per-group count, sum and sum of squares, in NUMBER)
-- serves any other query.
--
-- CORR is PostgreSQL's own: NUMBER and BINARY_DOUBLE arguments are taken as double
-- precision; a text argument has no such function and fails.
SET client_min_messages = warning;

-- F-ratio from per-group counts n, means m and population variances v. (An older form
-- took sums; dropping it drops the aggregate over it, made again below.)
DO $$ BEGIN
  IF EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace s ON s.oid = p.pronamespace
             WHERE s.nspname = 'tarvex' AND p.proname = 'anova_f_ratio'
               AND p.proargnames[2] <> 'm') THEN
    DROP FUNCTION tarvex.anova_f_ratio(numeric[], numeric[], numeric[]) CASCADE;
  END IF;
END $$;
CREATE OR REPLACE FUNCTION tarvex.anova_f_ratio(n numeric[], m numeric[], v numeric[])
RETURNS double precision LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE
  big_n numeric := 0; k integer := 0; total numeric := 0; grand numeric;
  between numeric := 0; within numeric := 0;
BEGIN
  IF n IS NULL THEN RETURN NULL; END IF;
  FOR i IN 1 .. coalesce(array_length(n, 1), 0) LOOP
    IF n[i] IS NOT NULL AND n[i] > 0 THEN
      IF m[i] = 'NaN'::numeric OR v[i] = 'NaN'::numeric THEN
        RETURN 'NaN'::double precision;
      END IF;
      big_n := big_n + n[i];
      k := k + 1;
      total := total + n[i] * m[i];
      within := within + n[i] * v[i];
    END IF;
  END LOOP;
  IF k < 2 OR big_n <= k THEN RETURN NULL; END IF;
  grand := total / big_n;
  FOR i IN 1 .. array_length(n, 1) LOOP
    IF n[i] IS NOT NULL AND n[i] > 0 THEN
      between := between + n[i] * (m[i] - grand) * (m[i] - grand);
    END IF;
  END LOOP;
  IF within <= 0 THEN
    IF between > 0 THEN RETURN 'Infinity'::double precision; END IF;
    RETURN NULL;
  END IF;
  RETURN ((between / (k - 1)) / (within / (big_n - k)))::double precision;
END $$;

DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
                 WHERE n.nspname = 'tarvex' AND t.typname = 'anova_state') THEN
    CREATE TYPE tarvex.anova_state AS (g text[], n numeric[], s numeric[], q numeric[], what text);
  END IF;
END $$;

CREATE OR REPLACE FUNCTION tarvex.anova_step(st tarvex.anova_state, grp anyelement, val numeric,
                                             what text)
RETURNS tarvex.anova_state LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE
AS $$
DECLARE
  key text := grp::text;
  i integer;
BEGIN
  IF st IS NULL THEN
    IF upper(coalesce(what, '')) <> 'F_RATIO' THEN
      RAISE EXCEPTION 'STATS_ONE_WAY_ANOVA: statistic % is not supported', what
        USING ERRCODE = '22023';
    END IF;
    st := ROW(ARRAY[]::text[], ARRAY[]::numeric[], ARRAY[]::numeric[], ARRAY[]::numeric[],
              what)::tarvex.anova_state;
  END IF;
  IF key IS NULL OR val IS NULL THEN RETURN st; END IF;
  i := array_position(st.g, key);
  IF i IS NULL THEN
    st.g := st.g || key;
    st.n := st.n || 1::numeric;
    st.s := st.s || val;
    st.q := st.q || val * val;
  ELSE
    st.n[i] := st.n[i] + 1;
    st.s[i] := st.s[i] + val;
    st.q[i] := st.q[i] + val * val;
  END IF;
  RETURN st;
END $$;

CREATE OR REPLACE FUNCTION tarvex.anova_step(st tarvex.anova_state, grp anyelement,
                                             val double precision, what text)
RETURNS tarvex.anova_state LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT tarvex.anova_step(st, grp, val::numeric, what) $$;

CREATE OR REPLACE FUNCTION tarvex.anova_final(st tarvex.anova_state)
RETURNS double precision LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$
  SELECT tarvex.anova_f_ratio(
    (st).n,
    ARRAY(SELECT s / n FROM unnest((st).n, (st).s) AS u(n, s)),
    ARRAY(SELECT q / n - (s / n) * (s / n) FROM unnest((st).n, (st).s, (st).q) AS u(n, s, q)))
$$;

CREATE OR REPLACE AGGREGATE tarvex.stats_one_way_anova(anyelement, numeric, text) (
  SFUNC = tarvex.anova_step, STYPE = tarvex.anova_state, FINALFUNC = tarvex.anova_final);
CREATE OR REPLACE AGGREGATE tarvex.stats_one_way_anova(anyelement, double precision, text) (
  SFUNC = tarvex.anova_step, STYPE = tarvex.anova_state, FINALFUNC = tarvex.anova_final);

GRANT EXECUTE ON FUNCTION tarvex.anova_f_ratio(numeric[], numeric[], numeric[]) TO PUBLIC;
GRANT USAGE ON TYPE tarvex.anova_state TO PUBLIC;
