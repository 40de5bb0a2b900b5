#!/usr/bin/env bash
# Builds the benchmarks in Release (their own build folder, build-bench/ unless BUILD_DIR names another) and
# runs them, or only those named (bench/<name>.cpp, e.g. `bash scripts/bench.sh startup search_tree`; `web`
# names the front end's benchmarks, web/bench, run on the front end built into dist/). Each
# prints its figures beside an anchor measured in the same run, ends with one verdict line per bound
# (`name: figure at load L (<= bound) holds|MISSED`, L the machine's load) and exits non-zero when it misses one. This script prints every
# verdict in one table at the end and exits non-zero if any bound was missed or any benchmark failed.
# Run it by hand on a quiet machine; CI never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/node-env.sh  # the Node.js the set-up laid for the front end, when it laid one
JOBS="${JOBS:-$(nproc)}"
BUILD_DIR="${BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON \
  -DTARVO_TEST_MCP_NPM=ON
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for src in bench/*.cpp; do names+=("$(basename "$src" .cpp)"); done
  names+=(web)
fi
targets=()
for n in "${names[@]}"; do
  if [ "$n" = web ]; then targets+=(tarvo_web tarvo_test_cloud); else targets+=("bench_$n"); fi
done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}" tarvo_web_api tarvo-pwsh-standin tarvo-proxy-relay

build_path="$(realpath "$BUILD_DIR")"  # the web benchmarks start the programs built there
logs="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-logs-XXXXXX")"
trap 'rm -rf "$logs"' EXIT
verdict='^.+: .+ \((<=|>=|required)[^)]*\) (holds|MISSED)$'
status=0
table=()
for n in "${names[@]}"; do
  set +e
  if [ "$n" = web ]; then
    echo "== web/bench"
    (cd web && TARVO_BUILD_DIR="$build_path" npm run --silent bench) 2>&1 | tee "$logs/$n.log"
  else
    echo "== bench_$n"
    "$BUILD_DIR/bench_$n" 2>&1 | tee "$logs/$n.log"
  fi
  code=${PIPESTATUS[0]}
  set -e
  found=0
  while IFS= read -r line; do
    table+=("$(printf '%-22s %s' "$n" "$line")")
    found=1
  done < <(sed 's/\x1b\[[0-9;]*m//g' "$logs/$n.log" | grep -E "$verdict" || true)
  if [ "$code" -ne 0 ]; then
    status=1
    if ! grep -qE ' MISSED$' "$logs/$n.log"; then table+=("$(printf '%-22s %s' "$n" "failed: exit $code")"); fi
  elif [ "$found" -eq 0 ]; then
    status=1
    table+=("$(printf '%-22s %s' "$n" "no verdict printed")")
  fi
done

echo
echo "== verdicts"
printf '%s\n' "${table[@]}"
if [ "$status" -eq 0 ]; then echo "every bound holds"; else echo "bounds MISSED or benchmarks failed"; fi
exit "$status"
