#!/usr/bin/env bash
# Installs the dependencies, builds a Release with the web front end and runs the console server serving it;
# the environment is passed through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target tarvo_web_api tarvo tarvo_web
# The console server serves the front end that the build put into dist/, unless told another folder.
export TARVO_WEB_ROOT="${TARVO_WEB_ROOT:-$PWD/dist}"
exec build/tarvo_web_api "$@"
