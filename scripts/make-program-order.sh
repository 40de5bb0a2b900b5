#!/usr/bin/env bash
# Writes cmake/program-order.txt: the functions of tarvo_web_api that a start, half a minute of idling and then
# a signed-in user's first message (against the loopback test cloud) run, in the order they first run.
# Release links the programs with their sections in this order, so the code a start touches sits together
# and the idle server keeps a few megabytes of its program resident instead of pages spread over all of it.
# Run it again after large changes to the start-up path; a stale list only lays out less well, it never
# breaks a build. Needs valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --target tarvo_web_api tarvo_test_cloud
program="$(realpath "$BUILD_DIR/tarvo_web_api")"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-order-XXXXXX")"
cloud_pid=""
trap '[ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/profile" "$work/data"
# The loopback cloud signs "alice" in and answers the model; a ready managed-runtime tree lets the run start.
"$BUILD_DIR/tarvo_test_cloud" >"$work/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do [ -s "$work/cloud.out" ] && break; sleep 0.1; done
cloud="$(head -n 1 "$work/cloud.out")"
sh tests/support/make_runtime_tree.sh "$work/profile/.local/share/vostrand-runtimes" t1 >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
api() { curl -fsS -H "Host: 127.0.0.1:$port" -H 'Content-Type: application/json' "$@"; }
run() {
  HOME="$work/profile" XDG_DATA_HOME="$work/profile/.local/share" TARVO_HOME="$work/data" \
    TARVO_WEB_API_PORT="$port" TARVO_CLOUD_TENANT_URL="$cloud" TARVO_CLOUD_OPS_URL="$cloud" \
    env -u TARVO_WEB_ROOT "$@" >"$work/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    if curl -fs -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/health" >/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "the program did not answer /api/health" >&2
  cat "$work/out.log" >&2
  exit 1
}
# The first start makes the master key and the data version; the profiled one is an ordinary start.
run "$program"
kill -INT "$pid"
wait "$pid" || true
run valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile.out" "$program"
sleep 30
api -X POST -d '{"username":"alice","password":"pw"}' "$base/api/v1/account/session" >/dev/null
conversation=$(api -X POST -d '{}' "$base/api/v1/conversations" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
run_id=$(api -X POST -d '{"content":"hello"}' "$base/api/v1/conversations/$conversation/runs" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["runId"])')
for _ in $(seq 1 600); do
  status=$(api "$base/api/v1/runs/$run_id" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("status",""))')
  [ "$status" = running ] || [ "$status" = cancelling ] || break
  sleep 0.2
done
[ "$status" = succeeded ] || { echo "the profiled run ended $status" >&2; exit 1; }
kill -INT "$pid"
wait "$pid" || true
python3 - "$work/profile.out" "$program" cmake/program-order.txt <<'PY'
import re, sys
profile, program, out = sys.argv[1:]
lines = open(profile, errors="replace").read().split("\n")
objects, functions = {}, {}
for line in lines:
    m = re.match(r"^c?(ob|fn)=\((\d+)\) (.*)$", line)
    if m:
        (objects if m.group(1) == "ob" else functions)[m.group(2)] = m.group(3)
current, order, seen = None, [], set()
for line in lines:
    m = re.match(r"^ob=\((\d+)\)", line)
    if m:
        current = objects.get(m.group(1))
        continue
    m = re.match(r"^fn=\((\d+)\)", line)
    if m and current == program:
        name = functions[m.group(1)]
        # Only symbols: unnamed addresses and the loader's entry points have nothing to order.
        if re.match(r"^[A-Za-z_][\w.$]*$", name) and name not in seen:
            seen.add(name)
            order.append(name)
open(out, "w").write("\n".join(order) + "\n")
print(f"{out}: {len(order)} functions")
PY
