#!/usr/bin/env bash
# Installs the dependencies, builds everything in the fast-compiling test configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
bash scripts/install-deps.sh
t1=$(date +%s)
# Coroutines take their parameters by value: a new const&, && or view parameter fails the run here.
python3 scripts/check-coroutine-params.py src
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON
cmake --build build -j "$JOBS"
t2=$(date +%s)
status=0
(cd build && ctest --output-on-failure -j "$JOBS" "$@") || status=$?
t3=$(date +%s)
echo "timing: install $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s"
exit "$status"
