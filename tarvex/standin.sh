#!/usr/bin/env bash
# The Tarvex stand-in server: a PostgreSQL cluster on loopback, provisioned with the
# catalog views, types, functions and packages that vek calls.
#
#   standin.sh up         install what is missing, provision, start (idempotent)
#   standin.sh install    Debian packages only
#   standin.sh provision  (re)create roles, users, database objects; rewrite credentials
#   standin.sh start|stop|status
#
# Credentials of the generated users go to $VEK_HOME/credentials.json (mode 600).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VEK_HOME=${VEK_HOME:-/opt/vek}
PGVER=15
CLUSTER=${VEK_CLUSTER:-vek}
PORT=${VEK_PGPORT:-55432}
DB=vekpdb
VENV=$VEK_HOME/venv
SERVER_PY=$VEK_HOME/server
CRED=$VEK_HOME/credentials.json

log() { printf 'standin: %s\n' "$*" >&2; }

as_pg() { runuser -u postgres -- "$@"; }
psql_admin() { as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -h 127.0.0.1 "$@"; }

install() {
  local need=()
  for p in postgresql-$PGVER postgresql-plpython3-$PGVER postgresql-$PGVER-orafce; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

cluster_exists() { pg_lsclusters -h 2>/dev/null | awk '{print $1" "$2}' | grep -qx "$PGVER $CLUSTER"; }

create_cluster() {
  if ! cluster_exists; then
    log "creating cluster $PGVER/$CLUSTER on port $PORT"
    pg_createcluster "$PGVER" "$CLUSTER" -p "$PORT" -- --auth-local=peer --auth-host=scram-sha-256 >/dev/null
  fi
  local conf=/etc/postgresql/$PGVER/$CLUSTER
  # loopback only; the embedded Python engine finds the shared site-packages and our server code
  cat > "$conf/conf.d/vek.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PORT
max_connections = 300
shared_preload_libraries = ''
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  cat > "$conf/environment" <<ENV
PYTHONPATH = '$SERVER_PY:$VENV/lib/python3.11/site-packages'
OPENBLAS_NUM_THREADS = '1'
OMP_NUM_THREADS = '1'
ENV
  # only loopback, only scram
  cat > "$conf/pg_hba.conf" <<HBA
local   all   postgres                 peer
local   all   all                      scram-sha-256
host    all   all      127.0.0.1/32    scram-sha-256
host    all   all      ::1/128         scram-sha-256
HBA
}

start() {
  create_cluster
  if ! pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    log "starting $PGVER/$CLUSTER"
    pg_ctlcluster "$PGVER" "$CLUSTER" start
  fi
  for _ in $(seq 1 50); do
    as_pg pg_isready -q -p "$PORT" -h 127.0.0.1 && return 0
    sleep 0.2
  done
  log "server did not come up"; return 1
}

stop() { cluster_exists && pg_ctlcluster "$PGVER" "$CLUSTER" stop || true; }

status() {
  if cluster_exists && pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    echo "running: 127.0.0.1:$PORT database $DB, credentials $CRED"
  else
    echo "stopped"; return 3
  fi
}

genpw() { python3 -c 'import secrets; print(secrets.token_urlsafe(24))'; }

provision() {
  # the server's Python code, where PL/Python finds it
  mkdir -p "$SERVER_PY"
  rm -rf "${SERVER_PY:?}"/*
  cp -r "$here/server/." "$SERVER_PY/" 2>/dev/null || true
  chmod -R a+rX "$SERVER_PY"
  # the admin login: a superuser with a generated password, used by provisioning of test users
  local admin_pw test_pw demo_pw
  # keep the passwords of an earlier provisioning: running sessions and tests go on working
  if [ -r "$CRED" ]; then
    read -r admin_pw test_pw demo_pw < <(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c["admin"]["password"], c["test"]["password"], c["demo"]["password"])' "$CRED")
  fi
  [ -n "${admin_pw:-}" ] || admin_pw=$(genpw)
  [ -n "${test_pw:-}" ] || test_pw=$(genpw)
  [ -n "${demo_pw:-}" ] || demo_pw=$(genpw)
  as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -d postgres -v pw="$admin_pw" <<'SQL'
SELECT format('CREATE ROLE "VEKADMIN" LOGIN SUPERUSER PASSWORD %L', :'pw')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'VEKADMIN') \gexec
ALTER ROLE "VEKADMIN" PASSWORD :'pw';
SELECT 'CREATE DATABASE vekpdb' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'vekpdb') \gexec
SQL
  # database objects, in file order, as the superuser
  local f
  for f in "$here"/sql/*.sql; do
    [ -e "$f" ] || continue
    as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -d "$DB" -f "$f" >/dev/null
  done
  # the two standing users
  for u in VEK_TEST VEK_DEMO; do
    local pw; [ "$u" = VEK_TEST ] && pw=$test_pw || pw=$demo_pw
    # (psql interpolates :'var' only in input read from a file or stdin, not in -c)
    if [ "$(as_pg psql -X -qAt -p "$PORT" -d "$DB" \
            -c "SELECT to_regprocedure('tarvex.create_user(text,text)') IS NOT NULL")" = t ]; then
      as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -d "$DB" -v u="$u" -v pw="$pw" >/dev/null <<'SQL'
SELECT tarvex.create_user(:'u', :'pw');
SQL
      continue
    fi
    as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -d "$DB" -v u="$u" -v pw="$pw" <<'SQL'
SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', :'u', :'pw')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'u') \gexec
SELECT format('ALTER ROLE %I PASSWORD %L', :'u', :'pw') \gexec
SELECT format('CREATE SCHEMA IF NOT EXISTS %I AUTHORIZATION %I', :'u', :'u') \gexec
SELECT format('ALTER ROLE %I SET search_path = %I, tarvex, public', :'u', :'u') \gexec
SQL
  done
  umask 077
  mkdir -p "$VEK_HOME"
  python3 - "$CRED" "$PORT" "$DB" "$admin_pw" "$test_pw" "$demo_pw" <<'PY'
import json, os, sys
path, port, db, admin, test, demo = sys.argv[1:]
data = {"host": "127.0.0.1", "port": int(port), "service_name": db,
        "admin": {"user": "VEKADMIN", "password": admin},
        "test": {"user": "VEK_TEST", "password": test},
        "demo": {"user": "VEK_DEMO", "password": demo}}
tmp = path + ".tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(data, f, indent=1)
os.replace(tmp, path)
PY
  log "provisioned; credentials in $CRED"
}

case "${1:-up}" in
  up) install; start; provision ;;
  install) install ;;
  provision) start; provision ;;
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 {up|install|provision|start|stop|status}" >&2; exit 2 ;;
esac
