#!/usr/bin/env bash
# Sets everything up, then runs the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
exec "${VEK_HOME:-/opt/vek}/venv/bin/python" "$root/examples/demo.py"
