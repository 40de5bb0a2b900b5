#!/usr/bin/env bash
# Installs the dependencies, builds a Release and runs the console server; the environment is passed through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target tarvo_web_api tarvo
exec build/tarvo_web_api "$@"
