#!/usr/bin/env bash
# Sets up a machine for vek, idempotently: Debian packages, the Python environment
# (/opt/vek/venv, shared with the stand-in server's PL/Python), the build and install of
# the package, and the Tarvex stand-in server. Run as root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VEK_HOME=${VEK_HOME:-/opt/vek}
VENV=$VEK_HOME/venv

log() { printf 'setup: %s\n' "$*" >&2; }

need=()
# (nftables: the tests that drop a connection's packets to lose its link)
for p in python3.11 python3.11-venv python3.11-dev g++ ccache libgtest-dev nftables; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -x "$VENV/bin/python" ]; then
  log "creating $VENV"
  mkdir -p "$VEK_HOME"
  /usr/bin/python3.11 -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
fi
chmod a+rx "$VEK_HOME"
# pip's own status decides (a failed install or build fails the set-up); only its noise is cut
pip_quiet() { "$VENV/bin/pip" "$@" 2>&1 | { grep -v '^WARNING: Location' || true; }; }
pip_quiet install -q --disable-pip-version-check -r "$root/requirements.txt"

log "building and installing vek"
cd "$root"
PATH="$VENV/bin:$PATH" pip_quiet install -q --disable-pip-version-check --no-build-isolation --no-deps .
"$VENV/bin/python" -c "import vek" >/dev/null
# the algorithm-selection meta-models, fitted from the committed training rows (seconds)
"$VENV/bin/python" -m vek.automl.metafeatures.train --if-stale >/dev/null
# the subset-size meta-models of feature selection, likewise
"$VENV/bin/python" -m vek.automl.metafeatures.fs_family train >/dev/null

bash "$root/tarvex/standin.sh" up
