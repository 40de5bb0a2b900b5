#!/usr/bin/env bash
# Builds the benchmarks in Release (their own build folder, build-bench/) and runs them, or only those named
# (bench/<name>.cpp, e.g. `bash scripts/bench.sh startup chat_road`). Each prints its figures beside an
# anchor measured in the same run and exits non-zero when it misses a bound; so does this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON \
  -DTARVO_TEST_MCP_NPM=ON
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for src in bench/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("bench_$n"); done
cmake --build build-bench -j "$JOBS" --target "${targets[@]}" tarvo_web_api tarvo-pwsh-standin
status=0
for n in "${names[@]}"; do
  echo "== bench_$n"
  build-bench/"bench_$n" || { echo "bench_$n: MISSED or failed"; status=1; }
done
exit "$status"
