#!/usr/bin/env bash
# Builds one libFuzzer target of fuzz/targets with clang-14 (ASan+UBSan, coverage) and runs it:
#   bash scripts/fuzz.sh TARGET SECONDS      e.g. bash scripts/fuzz.sh paths 60
# or builds every target and runs none (what CI does, so a target that no longer builds shows at once):
#   bash scripts/fuzz.sh --build-all
# --build-all builds the check flavour in build-fuzz-check/: no optimisation and no instrumentation, only that
# every target compiles and links with clang; a run builds the fuzzing flavour (ASan+UBSan, coverage, -O1) in
# build-fuzz/. Their objects differ, so the compiler cache keeps both.
# Seeds come from fuzz/corpora/TARGET; new inputs collect in build-fuzz/corpus/TARGET; a crashing input is
# written to fuzz/crashes/TARGET/ (commit it: the FuzzReplay tests of the normal build replay every one).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET SECONDS | --build-all (targets: $(cd fuzz/targets && ls *.cpp | sed 's/\.cpp//' | tr '\n' ' '))}"
seconds="${2:-60}"
if [ "$target" != "--build-all" ]; then
  [ -f "fuzz/targets/$target.cpp" ] || { echo "no fuzz target '$target'" >&2; exit 2; }
fi
build=build-fuzz
flavour=fuzz
if [ "$target" = "--build-all" ]; then
  build=build-fuzz-check
  flavour=check
fi
# clang-14 with its libFuzzer and sanitizer runtimes; only this script needs them, so CI does not install them.
if ! command -v clang++-14 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
fi
launcher=()
# Only where ccache can write its cache folder: it fails every compile otherwise (the build's configure says so).
if command -v ccache >/dev/null && ccache_dir="$(ccache -k cache_dir 2>/dev/null)" && mkdir -p "$ccache_dir" 2>/dev/null &&
  [ -w "$ccache_dir" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARVO_FUZZ=ON -DTARVO_FUZZ_FLAVOUR="$flavour" "${launcher[@]}" >/dev/null
if [ "$target" = "--build-all" ]; then
  targets=()
  for f in fuzz/targets/*.cpp; do targets+=("fuzz_$(basename "$f" .cpp)"); done
  cmake --build "$build" -j "${JOBS:-3}" --target "${targets[@]}"
  exit 0
fi
cmake --build "$build" -j "${JOBS:-3}" --target "fuzz_$target"
mkdir -p "fuzz/corpora/$target" "fuzz/crashes/$target" "$build/corpus/$target"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/sanitizers/lsan.supp"
exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=4096 \
  -artifact_prefix="fuzz/crashes/$target/" "$build/corpus/$target" "fuzz/corpora/$target"
