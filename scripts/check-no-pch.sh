#!/usr/bin/env bash
# The weekly check that every file includes what it uses: a full build without the precompiled header.
# (It costs a whole build, minutes more than CI should spend on every change.)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build-nopch -G Ninja -DCMAKE_BUILD_TYPE=Check -DTARVO_PCH=OFF -DTARVO_UNITY=OFF -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON
cmake --build build-nopch -j "$JOBS"
