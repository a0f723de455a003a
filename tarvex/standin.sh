#!/usr/bin/env bash
# The Tarvex stand-in server: a PostgreSQL cluster on loopback, provisioned with the
# catalog views, types, functions and packages that vek calls.
#
#   standin.sh up         install what is missing, provision, start (idempotent)
#   standin.sh install    Debian packages only
#   standin.sh provision  (re)create roles, users, database objects; rewrite credentials;
#                         restart the embedded Python engine with the new server code
#   standin.sh start|stop|status   the server and its embedded Python engine together
#
# Credentials of the generated users go to $VEK_HOME/credentials.json (mode 600).
#
# The embedded Python engine (tarvex/server/vekembed/service.py) runs user functions for the
# server, under a supervisor that starts it again when it ends.  The service is root's; each
# call runs in a sandbox of its own: the uid $ENGINE_UID_BASE + its slot (a range reserved
# per cluster through the system user $ENGINE_USER), PID, mount, IPC, cgroup and network
# namespaces, cgroup limits, a system-call filter (tarvex/README.md).  The server reaches it
# through a Unix socket in $ENGINE_DIR (root, group postgres, mode 750).  Each call gets at
# most $VEK_ENGINE_TIME_LIMIT seconds (default 600), $VEK_ENGINE_MEMORY MB (default 8192,
# the call with all its processes), $VEK_ENGINE_CPUS CPUs (default 2),
# $VEK_ENGINE_PROCESSES processes (default 256) and $VEK_ENGINE_MAX_ANSWER MB of answer
# (default 256); all calls together at most $VEK_ENGINE_TOTAL_MEMORY MB and
# $VEK_ENGINE_TOTAL_CPUS CPUs (default: three quarters of the machine's), shared by at most
# $VEK_ENGINE_LOGINS logins at once (default 4), each with an equal share.  A call's network
# is its own loopback alone, unless VEK_ENGINE_NETWORK=host gives calls the host's network.
# Calls see neither the engine's run directory nor the server's socket directories.
#
# Each login that the stand-in makes may hold at most $VEK_LOGIN_CONNECTIONS connections
# (default 64); each client (a local user) may have a bounded number of logins in progress,
# and a login not through within 10 s ends (tarvex/README.md).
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
# the engine: one OS user, socket directory and service per cluster
ENGINE_USER=$(printf 'vekeng_%s' "$CLUSTER" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9_\n-' '_' | cut -c1-32)
ENGINE_DIR=/run/vek-engine/$CLUSTER
ENGINE_SOCK=$ENGINE_DIR/engine.sock
ENGINE_PID=$ENGINE_DIR/engine.pid
ENGINE_LIMIT=${VEK_ENGINE_TIME_LIMIT:-600}
ENGINE_MEMORY=${VEK_ENGINE_MEMORY:-8192}
ENGINE_PROCESSES=${VEK_ENGINE_PROCESSES:-256}
ENGINE_MAX_ANSWER=${VEK_ENGINE_MAX_ANSWER:-256}
ENGINE_CPUS=${VEK_ENGINE_CPUS:-2}
ENGINE_LOGINS=${VEK_ENGINE_LOGINS:-4}
ENGINE_TOTAL_MEMORY=${VEK_ENGINE_TOTAL_MEMORY:-}
ENGINE_TOTAL_CPUS=${VEK_ENGINE_TOTAL_CPUS:-}
ENGINE_NETWORK=${VEK_ENGINE_NETWORK:-loopback}
ENGINE_SERVICE_PID=$ENGINE_DIR/service.pid
# the connection limit of each login that the stand-in makes (tarvex.create_user)
LOGIN_CONNECTIONS=${VEK_LOGIN_CONNECTIONS:-64}
# the session sweeper: one per cluster, as the server's user
SWEEPER_PID=/var/run/postgresql/vek-sweeper-$CLUSTER.pid
SWEEPER_SUP_PID=/var/run/postgresql/vek-sweeper-$CLUSTER.supervisor.pid
SWEEPER_LOG=/var/log/postgresql/vek-sweeper-$CLUSTER.log

log() { printf 'standin: %s\n' "$*" >&2; }

# The numeric libraries of the server's Python pick their kernels by the CPU, and the kernels
# of AVX-512 round otherwise than those of AVX2 (OpenBLAS's products and sums, numpy's exp,
# log and others): on a CPU of the AVX2 and FMA level (x86-64-v3) or above, both are held to
# that level's kernels, so that a model is trained to the same numbers on any such CPU.
NUMERIC_PINS=()
if grep -qw avx2 /proc/cpuinfo 2>/dev/null && grep -qw fma /proc/cpuinfo; then
  NUMERIC_PINS=(OPENBLAS_CORETYPE=Haswell
    "NPY_DISABLE_CPU_FEATURES=AVX512F AVX512CD AVX512_KNL AVX512_KNM AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL AVX512_SPR")
fi

as_pg() { runuser -u postgres -- "$@"; }
psql_admin() { as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -h 127.0.0.1 "$@"; }

install() {
  local need=()
  # bubblewrap and util-linux: the sandboxes of the embedded engine's calls (tarvex/README.md);
  # the server's headers and gcc: the login delay (ext/login_delay.c)
  for p in postgresql-$PGVER postgresql-plpython3-$PGVER postgresql-$PGVER-orafce bubblewrap \
           util-linux postgresql-server-dev-$PGVER libkrb5-dev gcc; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

# the server's library that throttles refused logins, built from its source into this
# stand-in's own directory when it differs from the one there: each cluster preloads its own
# build by its path, so that stand-ins of other versions on the same machine never load it
# (nor this one theirs)
LOGIN_DELAY=$VEK_HOME/lib/login_delay
login_delay_build() {
  local pgc=/usr/lib/postgresql/$PGVER/bin/pg_config lib=$LOGIN_DELAY.so tmp
  mkdir -p "$VEK_HOME/lib"
  chmod 755 "$VEK_HOME" "$VEK_HOME/lib"
  tmp=$(mktemp -d)
  gcc -O2 -Wall -fPIC -shared -I"$("$pgc" --includedir-server)" \
      -o "$tmp/login_delay.so" "$here/ext/login_delay.c"
  if ! cmp -s "$tmp/login_delay.so" "$lib"; then
    cp "$tmp/login_delay.so" "$lib.new" && chmod 0755 "$lib.new" && mv -f "$lib.new" "$lib"
  fi
  rm -rf "$tmp"
}

# whether the running server maps a library file that has since been replaced
stale_libraries() {
  local pid
  pid=$(head -1 "/var/lib/postgresql/$PGVER/$CLUSTER/postmaster.pid" 2>/dev/null) || return 1
  grep -q '\.so (deleted)$' "/proc/$pid/maps" 2>/dev/null
}

cluster_exists() { pg_lsclusters -h 2>/dev/null | awk '{print $1" "$2}' | grep -qx "$PGVER $CLUSTER"; }

create_cluster() {
  login_delay_build
  if ! cluster_exists; then
    log "creating cluster $PGVER/$CLUSTER on port $PORT"
    pg_createcluster "$PGVER" "$CLUSTER" -p "$PORT" -- --auth-local=peer --auth-host=scram-sha-256 >/dev/null
  fi
  local conf=/etc/postgresql/$PGVER/$CLUSTER conf_before
  conf_before=$(cat "$conf/conf.d/vek.conf" 2>/dev/null || true)
  # loopback only; the embedded Python engine finds the shared site-packages and our server code.
  # A client whose link is lost without a word (its packets dropped) is given up after about
  # 70 s: keepalive probes after 60 idle seconds, and 60 s for what is sent and not answered;
  # its backend then ends, and the session sweeper drops what the session registered.
  # Refused logins are throttled per user and client (login_delay: a budget of logins whose
  # refused ones come back after a second), so that passwords cannot be guessed at speed;
  # each login may hold at most $LOGIN_CONNECTIONS connections (tarvex.create_user gives
  # each user that limit).  A client may have a bounded number of logins in progress at
  # once (login_delay sees each connection arrive as the server logs it: log_connections),
  # and a login not through within 10 s ends, so that no local program holds the server's
  # processes and slots with connections that never log in.
  cat > "$conf/conf.d/vek.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PORT
max_connections = 300
shared_preload_libraries = '$LOGIN_DELAY'
login_delay.milliseconds = 1000
log_connections = on
authentication_timeout = 10s
tarvex.connections_per_login = $LOGIN_CONNECTIONS
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
tcp_keepalives_idle = 60
tcp_keepalives_interval = 10
tcp_keepalives_count = 6
tcp_user_timeout = 60000
CONF
  if pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    [ "$conf_before" = "$(cat "$conf/conf.d/vek.conf")" ] || pg_ctlcluster "$PGVER" "$CLUSTER" reload
    # a setting read only at the server's start (a preloaded library) needs a restart: the
    # files as they are now, read by the server, say which of their settings it could not
    # apply (asked each time: an earlier run may have written them and not got to restart);
    # a preloaded library built anew is loaded by a start too
    if stale_libraries || \
       [ "$(as_pg psql -X -qAt -p "$PORT" -d postgres \
            -c "SELECT count(*) FROM pg_file_settings WHERE NOT applied AND error IS NOT NULL")" \
         != 0 ]; then
      log "restarting $PGVER/$CLUSTER for its new settings"
      pg_ctlcluster "$PGVER" "$CLUSTER" restart
    fi
  fi
  local env_before
  env_before=$(cat "$conf/environment" 2>/dev/null || true)
  cat > "$conf/environment" <<ENV
PYTHONPATH = '$SERVER_PY:$VENV/lib/python3.11/site-packages'
OPENBLAS_NUM_THREADS = '1'
OMP_NUM_THREADS = '1'
VEK_ENGINE_SOCKET = '$ENGINE_SOCK'
ENV
  local pin
  for pin in "${NUMERIC_PINS[@]}"; do
    printf "%s = '%s'\n" "${pin%%=*}" "${pin#*=}" >> "$conf/environment"
  done
  # a running server reads its environment only when it starts
  if [ "$env_before" != "$(cat "$conf/environment")" ] && \
     pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    log "restarting $PGVER/$CLUSTER for its new environment"
    pg_ctlcluster "$PGVER" "$CLUSTER" restart
  fi
  # only loopback, only scram; the local socket only for the server's own user (the
  # provisioning and the session sweeper), by its uid
  local hba_before
  hba_before=$(cat "$conf/pg_hba.conf" 2>/dev/null || true)
  cat > "$conf/pg_hba.conf" <<HBA
local   all   postgres                 peer
host    all   all      127.0.0.1/32    scram-sha-256
host    all   all      ::1/128         scram-sha-256
HBA
  if [ "$hba_before" != "$(cat "$conf/pg_hba.conf")" ] && \
     pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    pg_ctlcluster "$PGVER" "$CLUSTER" reload
  fi
}

start() {
  create_cluster
  if ! pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    log "starting $PGVER/$CLUSTER"
    pg_ctlcluster "$PGVER" "$CLUSTER" start
  fi
  for _ in $(seq 1 50); do
    if as_pg pg_isready -q -p "$PORT" -h 127.0.0.1; then
      # the engine needs the installed package; before the first provisioning there is none
      # (provisioning starts it itself, with the new code)
      if [ -z "${ENGINE_DEFER:-}" ] && [ -d "$SERVER_PY/vekembed" ]; then
        engine_start; sweeper_start
      fi
      return 0
    fi
    sleep 0.2
  done
  log "server did not come up"; return 1
}

stop() {
  sweeper_stop
  engine_stop
  cluster_exists && pg_ctlcluster "$PGVER" "$CLUSTER" stop || true
}

status() {
  if cluster_exists && pg_ctlcluster "$PGVER" "$CLUSTER" status >/dev/null 2>&1; then
    echo "running: 127.0.0.1:$PORT database $DB, credentials $CRED"
    if engine_pid >/dev/null; then
      echo "engine: running, socket $ENGINE_SOCK; $(grep 'sandbox:' "$ENGINE_DIR/engine.log" | tail -1)"
    else
      echo "engine: stopped"
    fi
    if sweeper_pid >/dev/null; then echo "sweeper: running"; else echo "sweeper: stopped"; fi
  else
    echo "stopped"; return 3
  fi
}

# --- the embedded Python engine ------------------------------------------------------------

engine_user() {
  # the system user reserves this cluster's range of call uids; nothing runs under it
  if ! id -u "$ENGINE_USER" >/dev/null 2>&1; then
    log "creating the engine user $ENGINE_USER"
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$ENGINE_USER"
  fi
  ENGINE_UID_BASE=$(( 1000000 + $(id -u "$ENGINE_USER") * 1000 ))
  mkdir -p /run/vek-engine
  chown root:root /run/vek-engine
  chmod 755 /run/vek-engine
  mkdir -p "$ENGINE_DIR"
  # root's; the server (group postgres) may reach the socket; nobody else
  chown root:postgres "$ENGINE_DIR"
  chmod u=rwx,g=rx,o=,g-s "$ENGINE_DIR"
  mkdir -p "$ENGINE_DIR/mpl" "$ENGINE_DIR/log"
  chown root:root "$ENGINE_DIR/mpl" "$ENGINE_DIR/log"
  chmod 700 "$ENGINE_DIR/mpl" "$ENGINE_DIR/log"
  touch "$ENGINE_DIR/engine.log"
  chown root:root "$ENGINE_DIR/engine.log"
  chmod 600 "$ENGINE_DIR/engine.log"
}

# running_pid PIDFILE WORDS: the pid in the file when that process runs with WORDS in its
# command line
running_pid() {
  local pid
  [ -r "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$2" || return 1
  echo "$pid"
}

# the pid of this cluster's running engine service, if there is one
engine_pid() { running_pid "$ENGINE_PID" "vekembed.supervisor --pidfile $ENGINE_PID"; }

# the server's socket directories (every cluster of the machine has its socket there too):
# calls see them empty, as they see the engine's run directory
socket_dirs() {
  local dirs d
  dirs=$(as_pg psql -X -qAt -p "$PORT" -d postgres -c "SHOW unix_socket_directories") || return 1
  tr ',' '\n' <<< "$dirs" | while read -r d; do
    d=$(printf '%s' "$d" | sed 's/^ *//; s/ *$//')
    case "$d" in /*) readlink -f -- "$d" ;; esac
  done
}

engine_start() {
  engine_user
  engine_pid >/dev/null && return 0
  local hide=(--hide /run/vek-engine) dirs d
  # (asked of the running server; its packaged default where it cannot be asked)
  dirs=$(socket_dirs || true)
  [ -n "$dirs" ] || dirs=$(readlink -f /var/run/postgresql)
  for d in $dirs; do hide+=(--hide "$d"); done
  log "starting the embedded Python engine"
  rm -f "$ENGINE_SOCK" "$ENGINE_PID" "$ENGINE_SERVICE_PID"
  env -i PATH=/usr/bin:/bin HOME=/nonexistent LANG=C.UTF-8 \
    PYTHONPATH="$SERVER_PY" MPLBACKEND=Agg MPLCONFIGDIR="$ENGINE_DIR/mpl" \
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "${NUMERIC_PINS[@]}" \
    setsid "$VENV/bin/python" -m vekembed.supervisor --pidfile "$ENGINE_PID" -- \
      --socket "$ENGINE_SOCK" --pidfile "$ENGINE_SERVICE_PID" --time-limit "$ENGINE_LIMIT" \
      --memory "$ENGINE_MEMORY" --processes "$ENGINE_PROCESSES" --cpus "$ENGINE_CPUS" \
      --logins "$ENGINE_LOGINS" \
      ${ENGINE_TOTAL_MEMORY:+--total-memory "$ENGINE_TOTAL_MEMORY"} \
      ${ENGINE_TOTAL_CPUS:+--total-cpus "$ENGINE_TOTAL_CPUS"} --network "$ENGINE_NETWORK" \
      --max-answer "$ENGINE_MAX_ANSWER" --uid-base "$ENGINE_UID_BASE" \
      "${hide[@]}" --log-dir "$ENGINE_DIR/log" --cgroup-name "vek-engine-$CLUSTER" \
    >> "$ENGINE_DIR/engine.log" 2>&1 < /dev/null &
  for _ in $(seq 1 300); do
    [ -S "$ENGINE_SOCK" ] && engine_pid >/dev/null && return 0
    sleep 0.2
  done
  log "the engine did not come up; see $ENGINE_DIR/engine.log"
  tail -20 "$ENGINE_DIR/engine.log" >&2 || true
  return 1
}

engine_stop() {
  local pid
  pid=$(engine_pid) || return 0
  log "stopping the embedded Python engine ($pid)"
  end_process "$pid"
  rm -f "$ENGINE_SOCK" "$ENGINE_PID" "$ENGINE_SERVICE_PID"
}

# end_process PID: SIGTERM, and SIGKILL when it still runs after 5 s
end_process() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do
    [ -d "/proc/$1" ] || break
    sleep 0.1
  done
  [ -d "/proc/$1" ] && kill -KILL "$1" 2>/dev/null || true
}

# --- the session sweeper (tarvex/server/vekembed/sweeper.py) --------------------------------
# It runs under a supervisor of its own (the engine's, with --module) that starts it again
# within a second when it ends; both run as the server's user.

sweeper_pid() { running_pid "$SWEEPER_SUP_PID" "vekembed.supervisor --pidfile $SWEEPER_SUP_PID"; }

sweeper_start() {
  sweeper_pid >/dev/null && return 0
  # a sweeper of an earlier set-up that runs without a supervisor
  local old
  old=$(running_pid "$SWEEPER_PID" "vekembed.sweeper --port $PORT ") && end_process "$old"
  log "starting the session sweeper"
  rm -f "$SWEEPER_PID" "$SWEEPER_SUP_PID"
  runuser -u postgres -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 PYTHONPATH="$SERVER_PY" \
    setsid "$VENV/bin/python" -m vekembed.supervisor --pidfile "$SWEEPER_SUP_PID" \
      --module vekembed.sweeper -- --port "$PORT" --dbname "$DB" --pidfile "$SWEEPER_PID" \
    >> "$SWEEPER_LOG" 2>&1 < /dev/null &
  for _ in $(seq 1 50); do
    sweeper_pid >/dev/null && running_pid "$SWEEPER_PID" "vekembed.sweeper --port $PORT " \
      >/dev/null && return 0
    sleep 0.2
  done
  log "the session sweeper did not come up; see $SWEEPER_LOG"
  return 1
}

sweeper_stop() {
  local pid
  # the supervisor ends the sweeper with itself; a sweeper without one is ended alone
  if pid=$(sweeper_pid); then
    end_process "$pid"
  elif pid=$(running_pid "$SWEEPER_PID" "vekembed.sweeper --port $PORT "); then
    end_process "$pid"
  fi
  rm -f "$SWEEPER_PID" "$SWEEPER_SUP_PID"
}

genpw() { python3 -c 'import secrets; print(secrets.token_urlsafe(24))'; }

provision() {
  # the server's Python code, where PL/Python finds it
  mkdir -p "$SERVER_PY"
  rm -rf "${SERVER_PY:?}"/*
  cp -r "$here/server/." "$SERVER_PY/" 2>/dev/null || true
  chmod -R a+rX "$SERVER_PY"
  # the engine runs the new server code
  engine_stop
  engine_start
  sweeper_stop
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
  # the demo user runs Python functions in the database's embedded engine
  as_pg psql -X -q -v ON_ERROR_STOP=1 -p "$PORT" -d "$DB" >/dev/null <<'SQL'
SET client_min_messages = warning;
GRANT "ZEQADMIN" TO "VEK_DEMO";
SQL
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
  sweeper_start
  log "provisioned; credentials in $CRED"
}

case "${1:-up}" in
  up) install; ENGINE_DEFER=1 start; provision ;;
  install) install ;;
  provision) ENGINE_DEFER=1 start; provision ;;
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 {up|install|provision|start|stop|status}" >&2; exit 2 ;;
esac
