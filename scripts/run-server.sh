#!/usr/bin/env bash
# Installs the dependencies, builds a Release with the web front end and runs the console server serving it;
# the environment is passed through.
#   --local-cloud  also builds the project's loopback cloud (tests/support/test_cloud_main.cc), starts it on a
#                  free loopback port beside the server (stopped with it), points TARVO_CLOUD_TENANT_URL and
#                  TARVO_CLOUD_OPS_URL at it and lays stand-in managed runtimes when none are installed, so
#                  sign-in, chat, tools, employees and schedules can be tried without the maker's cloud.
#                  The cloud keeps its accounts, sessions and synced items in local-cloud/ of the data home
#                  (TARVO_HOME, else ~/.vostrand), so a restart keeps the user signed in and the sync intact.
set -euo pipefail
cd "$(dirname "$0")/.."
local_cloud=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--local-cloud" ]; then local_cloud=1; else args+=("$arg"); fi
done
bash scripts/install-deps.sh
. scripts/node-env.sh  # the Node.js the set-up laid for the front end, when it laid one
# A build folder of its own (build-release/), so that running it after the tests rebuilds nothing of theirs.
JOBS="${JOBS:-$(nproc)}"
targets=(tarvo_web_api tarvo tarvo-pwsh-standin tarvo-proxy-relay tarvo_web)
tests=OFF
if [ "$local_cloud" = 1 ]; then
  # The loopback cloud is one of the test programs: only it is built, no test.
  tests=ON
  targets+=(tarvo_test_cloud)
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS="$tests" -DTARVO_BUILD_BENCH=OFF
cmake --build build-release -j "$JOBS" --target "${targets[@]}"
# The console server serves the front end that the build put into dist/, unless told another folder.
export TARVO_WEB_ROOT="${TARVO_WEB_ROOT:-$PWD/dist}"

if [ "$local_cloud" = 0 ]; then
  if [ -z "${TARVO_CLOUD_TENANT_URL:-}" ] || [ -z "${TARVO_CLOUD_OPS_URL:-}" ]; then
    echo "Signing in needs the cloud's address: set TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL," >&2
    echo "or run 'bash scripts/run-server.sh --local-cloud' to try everything on the project's loopback cloud." >&2
  fi
  exec build-release/tarvo_web_api "${args[@]}"
fi

# A port another program listens on is told before anything starts, in the console server's own words.
port="${TARVO_WEB_API_PORT:-18891}"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "[web-api] failed to start: port $port of 127.0.0.1 is already in use by another program (another console server?): stop it, or choose a free port with TARVO_WEB_API_PORT" >&2
  exit 1
fi

# The loopback cloud prints its base URL on its first line and runs until it is sent SIGTERM.
cloud_out="$(mktemp)"
cloud_state="${TARVO_HOME:-$HOME/.vostrand}/local-cloud"
build-release/tarvo_test_cloud --state "$cloud_state" >"$cloud_out" &
cloud_pid=$!
trap 'kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true; rm -f "$cloud_out"' EXIT
cloud_url=""
for _ in $(seq 1 300); do
  cloud_url="$(head -n 1 "$cloud_out")"
  [ -n "$cloud_url" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || { echo "the loopback cloud did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$cloud_url" ] || { echo "the loopback cloud printed no address within 30 s" >&2; exit 1; }
export TARVO_CLOUD_TENANT_URL="$cloud_url" TARVO_CLOUD_OPS_URL="$cloud_url"

# A chat turn needs Node, Python and uv: stand-ins over this machine's node and python3 when none are installed.
runtimes="${XDG_DATA_HOME:-$HOME/.local/share}/vostrand-runtimes"
if [ ! -e "$runtimes/vostrand-primary-runtime/current" ]; then
  sh tests/support/make_runtime_tree.sh "$runtimes" local-cloud
  echo "Laid stand-in managed runtimes in $runtimes/vostrand-primary-runtime"
fi

echo "Loopback cloud at $cloud_url: sign in as alice with the password pw (its model answers \"Hello world\")."
# The page's address is told once the server listens on it; a server that could not start has said why.
# (A program started in the background of a script ignores Ctrl+C: the interrupt is handed on to it.)
build-release/tarvo_web_api "${args[@]}" &
server_pid=$!
trap 'kill -INT "$server_pid" 2>/dev/null || true' INT TERM
trap 'kill "$server_pid" 2>/dev/null || true; kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true; rm -f "$cloud_out"' EXIT
for _ in $(seq 1 600); do
  kill -0 "$server_pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Open http://127.0.0.1:$port/ ; Ctrl+C stops the server and the cloud."
    break
  fi
  sleep 0.1
done
# An interrupt ends a wait early: the server is waited for until it has stopped, and its status is the one.
while :; do
  if wait "$server_pid"; then status=0; else status=$?; fi
  kill -0 "$server_pid" 2>/dev/null || break
done
exit "$status"
