#!/usr/bin/env bash
# Sets everything up, then runs all tests: pytest against the stand-in server, and the
# GoogleTest suite of the pure C++ code through ctest.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VEK_HOME:-/opt/vek}/venv
bash "$root/scripts/setup.sh" || exit 1
export PATH="$VENV/bin:$PATH"

cd "$root"
rc=0
cmake -S . -B build/cpp-tests -G Ninja -DVEK_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build build/cpp-tests >/dev/null &&
  ctest --test-dir build/cpp-tests --output-on-failure || rc=1

# pytest in parallel workers (each test has a server user of its own), the slowest tests
# listed at the end; VEK_TEST_WORKERS sets the number of workers. By default two per CPU
# that this process may use, at most 8: many tests wait on the server, on their budgets or
# on programs they run, and the waits of one worker overlap with the work of another; more
# than two per CPU only makes them wait for the CPU (and the timing tests miss their bounds).
cpus=$(nproc 2>/dev/null || echo 2)
workers=$(( cpus * 2 ))
[ "$workers" -gt 8 ] && workers=8
# (an idle worker takes tests still queued on a busy one: the long tests at the end do not
# wait one after another behind each other)
python -m pytest -n "${VEK_TEST_WORKERS:-$workers}" --dist worksteal --durations=25 "$@"
prc=$?
# no test collected is not a failure of the run
[ $prc -eq 0 ] || [ $prc -eq 5 ] || rc=1
exit $rc
