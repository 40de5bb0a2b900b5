#!/usr/bin/env bash
# Installs the dependencies, builds a Release with the web front end and runs the console server serving it;
# the environment is passed through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build folder of its own (build-release/), so that running it after the tests rebuilds nothing of theirs.
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF
cmake --build build-release -j "$JOBS" --target tarvo_web_api tarvo tarvo-pwsh-standin tarvo_web
# The console server serves the front end that the build put into dist/, unless told another folder.
export TARVO_WEB_ROOT="${TARVO_WEB_ROOT:-$PWD/dist}"
exec build-release/tarvo_web_api "$@"
