-- Server packages (README convention 5): a schema of the upper-case package name with
-- upper-case members.  Tarvex functions are functions, Tarvex procedures are procedures
-- (convention 6).  Owned by the superuser, so ALL_PROCEDURES shows them as owned by SYS.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS "DBMS_RANDOM";
CREATE SCHEMA IF NOT EXISTS "DBMS_LOB";
CREATE SCHEMA IF NOT EXISTS "UTL_RAW";

-- DBMS_RANDOM: orafce's generator (Tarvex's ranges; SEED makes the sequence repeatable
-- within the session)
CREATE OR REPLACE FUNCTION "DBMS_RANDOM"."RANDOM"()
RETURNS integer LANGUAGE sql VOLATILE PARALLEL RESTRICTED
AS $$ SELECT dbms_random.random() $$;
CREATE OR REPLACE FUNCTION "DBMS_RANDOM"."VALUE"()
RETURNS double precision LANGUAGE sql VOLATILE PARALLEL RESTRICTED
AS $$ SELECT dbms_random.value() $$;
CREATE OR REPLACE FUNCTION "DBMS_RANDOM"."VALUE"(low double precision, high double precision)
RETURNS double precision LANGUAGE sql VOLATILE PARALLEL RESTRICTED
AS $$ SELECT dbms_random.value(low, high) $$;
CREATE OR REPLACE FUNCTION "DBMS_RANDOM"."NORMAL"()
RETURNS double precision LANGUAGE sql VOLATILE PARALLEL RESTRICTED
AS $$ SELECT dbms_random.normal() $$;
CREATE OR REPLACE FUNCTION "DBMS_RANDOM"."STRING"(opt text, len integer)
RETURNS text LANGUAGE sql VOLATILE PARALLEL RESTRICTED
AS $$ SELECT dbms_random.string(opt, len) $$;
CREATE OR REPLACE PROCEDURE "DBMS_RANDOM"."SEED"(val integer)
LANGUAGE plpgsql AS $$ BEGIN PERFORM dbms_random.seed(val); END $$;
CREATE OR REPLACE PROCEDURE "DBMS_RANDOM"."SEED"(val text)
LANGUAGE plpgsql AS $$ BEGIN PERFORM dbms_random.seed(val); END $$;
CREATE OR REPLACE PROCEDURE "DBMS_RANDOM"."INITIALIZE"(val integer)
LANGUAGE plpgsql AS $$ BEGIN PERFORM dbms_random.seed(val); END $$;
CREATE OR REPLACE PROCEDURE "DBMS_RANDOM"."TERMINATE"()
LANGUAGE plpgsql AS $$ BEGIN NULL; END $$;

-- DBMS_LOB: SUBSTR(lob, amount = 32767, offset = 1) gives RAW for a BLOB (or RAW) and
-- VARCHAR2 for a CLOB (or VARCHAR2); NULL for an amount outside 1..32767 or an offset below
-- 1, as in Tarvex.  GETLENGTH: bytes of a BLOB, characters of a CLOB.
CREATE OR REPLACE FUNCTION "DBMS_LOB"."SUBSTR"(lob_loc bytea, amount integer DEFAULT 32767,
                                              "offset" integer DEFAULT 1)
RETURNS bytea LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN amount BETWEEN 1 AND 32767 AND "offset" >= 1
                  THEN substring(lob_loc FROM "offset" FOR amount) END $$;
CREATE OR REPLACE FUNCTION "DBMS_LOB"."SUBSTR"(lob_loc text, amount integer DEFAULT 32767,
                                              "offset" integer DEFAULT 1)
RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN amount BETWEEN 1 AND 32767 AND "offset" >= 1
                  THEN substring(lob_loc FROM "offset" FOR amount) END $$;
CREATE OR REPLACE FUNCTION "DBMS_LOB"."GETLENGTH"(lob_loc bytea)
RETURNS bigint LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT octet_length(lob_loc)::bigint $$;
CREATE OR REPLACE FUNCTION "DBMS_LOB"."GETLENGTH"(lob_loc text)
RETURNS bigint LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT char_length(lob_loc)::bigint $$;

-- UTL_RAW
CREATE OR REPLACE FUNCTION "UTL_RAW"."LENGTH"(r bytea)
RETURNS bigint LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT octet_length(r)::bigint $$;
CREATE OR REPLACE FUNCTION "UTL_RAW"."CAST_TO_RAW"(c text)
RETURNS bytea LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT convert_to(c, 'UTF8') $$;
CREATE OR REPLACE FUNCTION "UTL_RAW"."CAST_TO_VARCHAR2"(r bytea)
RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT convert_from(r, 'UTF8') $$;

GRANT USAGE ON SCHEMA "DBMS_RANDOM", "DBMS_LOB", "UTL_RAW" TO PUBLIC;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA "DBMS_RANDOM", "DBMS_LOB", "UTL_RAW" TO PUBLIC;
GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA "DBMS_RANDOM", "DBMS_LOB", "UTL_RAW" TO PUBLIC;
