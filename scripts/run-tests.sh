#!/usr/bin/env bash
# Installs the dependencies, builds everything in the fast-compiling test configuration with AddressSanitizer
# and UndefinedBehaviorSanitizer (one build) and runs every test under them.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
bash scripts/install-deps.sh
. scripts/node-env.sh  # the Node.js the set-up laid for the front end, when it laid one
t1=$(date +%s)
# Coroutines take their parameters by value: a new const&, && or view parameter fails the run here.
python3 scripts/check-coroutine-params.py src
JOBS="${JOBS:-$(nproc)}"
# While process $1 runs, every 30 s: label $2, the seconds it has run and the last line of file $3 that
# matches $4 (when one is given), so that no step of the command is silent for longer.
say_while() {
  local pid="$1" label="$2" log="${3:-}" pattern="${4:-}" start last now at
  start=$(date +%s)
  last=$start
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    now=$(date +%s)
    if ((now - last >= 30)); then
      last=$now
      at=""
      if [ -n "$pattern" ]; then at=$(grep -aE "$pattern" "$log" 2>/dev/null | tail -n 1 | cut -c1-140 || true); fi
      echo "$label: $((now - start))s${at:+, at $at}"
    fi
  done
}
# The front end's bundle beside the compiler from the start: in the build it is a custom step, which ninja
# starts only after every compile step, so it was the build's last half minute. The build's own step waits on
# the same lock and then finds the bundle current (or builds it, and fails with its output, if this one failed).
cmake -DWEB_DIR="$PWD/web" -DDIST="$PWD/dist" -DBUNDLE_ONLY=ON -P cmake/web_build.cmake >/dev/null 2>&1 &
web_build_pid=$!
# TARVO_TEST_MCP_NPM: the npm MCP reference servers, installed into build/test-mcp with `npm ci` from
# tests/fixtures/mcp/npm/package-lock.json (a few seconds with the registry; without it the build goes on and
# their tests fail). The benchmarks are compiled, not linked: they
# run in Release through scripts/bench.sh.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON \
  -DTARVO_BENCH_COMPILE_ONLY=ON -DTARVO_SANITIZE=address,undefined -DTARVO_TEST_MCP_NPM=ON
cmake --build build -j "$JOBS"
wait "$web_build_pid" || true
t2=$(date +%s)
# Stop at the first report, leak checking on; the suppressions cover caches of system libraries only.
supp="$PWD/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
status=0
# Every fuzz target builds with clang-14 (through ccache) beside the tests, at a lower priority: the tests
# leave cores idle while they wait on their children and sockets, and a target that no longer builds still
# fails the run. Half the jobs, so that the compilers' memory leaves room for the tests and the browsers;
# what is left when the browser tests end is built with every core. Their corpora and crash files are
# replayed by the FuzzReplay tests below.
fuzz_jobs="${FUZZ_JOBS:-$(( JOBS > 1 ? JOBS / 2 : 1 ))}"
fuzz_log="$(mktemp)"
fs=$(date +%s)
# A process group of its own, so that the rest of its build can be handed to the foreground at once.
setsid bash -c 's=$(date +%s); JOBS="$1" nice -n 10 bash scripts/fuzz.sh --build-all; rc=$?
  echo "$rc $(( $(date +%s) - s ))" >"$2"' _ "$fuzz_jobs" \
  "$fuzz_log.done" >"$fuzz_log" 2>&1 &
fuzz_pid=$!
# Each source file compiles on its own, without the precompiled header (a unit of several files or the header
# can hide a missing include): a syntax check per file beside the tests, at a lower priority, with a record of
# what passed kept outside the checkout, so that a later run checks only the files whose inputs changed.
incl_jobs=$(( JOBS > 3 ? JOBS / 4 : 1 ))
incl_log="$(mktemp)"
is=$(date +%s)
# Its progress lines would only fill the log it prints at the end; a record folder it cannot write is said at
# once, on the terminal (stderr).
setsid bash -c 'nice -n 15 python3 scripts/check-includes.py build --jobs "$1" --progress 0; echo "$?" >"$2"' _ \
  "$incl_jobs" "$incl_log.done" >"$incl_log" 2> >(tee "$incl_log.err" >&2) &
incl_pid=$!
# The web front end's typecheck and unit tables beside the unit tests, which leave cores idle while they
# wait on their children and sockets; its output is printed after theirs, in one piece. The browser tests
# come after the unit tests: beside them, the largest workbook's preview was not ready within four
# minutes in two runs of two.
web_log="$(mktemp)"
(
  set +e
  w0=$(date +%s)
  (cd web && npm test)
  echo "$? $(( $(date +%s) - w0 ))" >"$web_log.done"
) >"$web_log" 2>&1 &
web_pid=$!
# A test that fails is run once more before it fails the command: under the sanitizers and every core busy, a
# rare timing fault of a test's own (a child's start, a detached write at tear-down) is not a fault of the
# program; one that fails twice is. The first failure stays in the output above the retry.
# A fresh build starts from the recorded lengths of the slowest tests, so that they begin first instead of
# holding the last minute alone; ctest keeps its own record of every test after the first run.
if [[ ! -f build/Testing/Temporary/CTestCostData.txt ]]; then
  mkdir -p build/Testing/Temporary
  cp tests/ctest-cost-data.txt build/Testing/Temporary/CTestCostData.txt
fi
(cd build && ctest --output-on-failure --repeat until-pass:2 -j "$JOBS" "$@") || status=$?
t3=$(date +%s)
say_while "$web_pid" "Waiting for the web unit tests (npm test), run beside the unit tests"
wait "$web_pid" || true
echo "---- web: npm test (run beside the unit tests) ----"
cat "$web_log"
web_status=1
web_time=0
if [ -f "$web_log.done" ]; then
  read -r web_status web_time <"$web_log.done" || web_status=1
fi
if [ "$web_status" -ne 0 ]; then
  status=$web_status
fi
rm -f "$web_log" "$web_log.done"
t3w=$(date +%s)
# The browser tests against the binaries just built (dist/ came with the build). Each browser test file has
# its own server, home, port and browser: half the cores run files side by side.
e2e_jobs=$((JOBS / 2))
((e2e_jobs >= 1)) || e2e_jobs=1
((e2e_jobs <= 8)) || e2e_jobs=8
# As with the unit tests, a browser test file that fails is run once more, alone, before it fails the command
# (its first failure stays in the output above).
e2e_log="$(mktemp)"
set +e
(cd web && TARVO_BUILD_DIR="$PWD/../build" TARVO_E2E_JOBS="$e2e_jobs" npm run e2e) 2>&1 | tee "$e2e_log"
e2e_status=${PIPESTATUS[0]}
set -e
if [ "$e2e_status" -ne 0 ]; then
  mapfile -t failed < <(grep -oE "location: '[^']*/web/e2e/[^/':]+[.]test[.]mjs" "$e2e_log" | sed -E "s#.*/web/##" | sort -u)
  if [ "${#failed[@]}" -gt 0 ]; then
    echo "Running the failed browser test files once more: ${failed[*]}"
    (cd web && TARVO_BUILD_DIR="$PWD/../build" TARVO_E2E_JOBS=1 node e2e/run.mjs "${failed[@]}") || status=$?
  else
    status=$e2e_status
  fi
fi
rm -f "$e2e_log"
t4=$(date +%s)
fuzz_status=0
fuzz_time=""
if [ -f "$fuzz_log.done" ]; then
  wait "$fuzz_pid" 2>/dev/null || true
  read -r fuzz_status fuzz_time <"$fuzz_log.done" || fuzz_status=1
else
  kill -INT -- "-$fuzz_pid" 2>/dev/null || true
  wait "$fuzz_pid" 2>/dev/null || true
  echo "Building the rest of the fuzz targets with $JOBS jobs"
  JOBS="$JOBS" bash scripts/fuzz.sh --build-all >>"$fuzz_log" 2>&1 &
  fuzz_rest_pid=$!
  say_while "$fuzz_rest_pid" "Building the fuzz targets" "$fuzz_log" '^\[[0-9]+/[0-9]+\]'
  wait "$fuzz_rest_pid" || fuzz_status=$?
fi
t5=$(date +%s)
fuzz_time="${fuzz_time:-$((t5 - fs))}"
# Its warnings always, its end when it failed.
grep -E "(warning|error):" "$fuzz_log" || true
if [ "$fuzz_status" -ne 0 ]; then
  tail -n 60 "$fuzz_log"
  echo "The fuzz targets did not build (above)."
  status=$fuzz_status
fi
rm -f "$fuzz_log" "$fuzz_log.done"
# What is left of the include check gets every core (what it checked already is on record); it prints the
# files done of all every 30 s.
if [ ! -f "$incl_log.done" ]; then
  kill -TERM -- "-$incl_pid" 2>/dev/null || true
  wait "$incl_pid" 2>/dev/null || true
  echo "The include check goes on with $JOBS jobs"
  incl_rc=0
  python3 scripts/check-includes.py build --jobs "$JOBS" || incl_rc=$?
  echo "$incl_rc" >"$incl_log.done"
  : >"$incl_log"  # what it said is above
fi
wait "$incl_pid" 2>/dev/null || true
t6=$(date +%s)
# No status on record means the check ended without saying: that is no verdict on a source file.
incl_status=3
read -r incl_status <"$incl_log.done" || incl_status=3
cat "$incl_log"
if [ "$incl_status" -gt 1 ]; then cat "$incl_log.err" 2>/dev/null || true; fi
if [ "$incl_status" -eq 1 ]; then
  echo "A source file does not compile on its own (above): include what it uses."
  status=$incl_status
elif [ "$incl_status" -eq 2 ]; then
  echo "The include check could not run (the line above says why); no source file was found at fault."
  status=$incl_status
elif [ "$incl_status" -ne 0 ]; then
  echo "The include check did not run to its end (above)."
  status=$incl_status
fi
rm -f "$incl_log" "$incl_log.done" "$incl_log.err"
echo "timing: install $((t1 - t0))s, build $((t2 - t1))s, tests $((t3 - t2))s (web unit tests ${web_time}s beside" \
  "them, waited $((t3w - t3))s after), browser tests $((t4 - t3w))s, fuzz build ${fuzz_time}s beside them" \
  "(waited $((t5 - t4))s after), include check beside them (waited $((t6 - t5))s after), total $((t6 - t0))s"
exit "$status"
