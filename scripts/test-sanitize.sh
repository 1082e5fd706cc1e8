#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UBSan (into build-asan/, or $AVTO_ASAN_DIR,
# without the web client) and runs them all, with the replays of the fuzz targets' seed corpora.
# Any report of the sanitizers fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_ASAN_DIR:-build-asan}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_SANITIZE=ON -DAVTO_BUILD_WEB=OFF -DAVTO_BUILD_BENCH=OFF \
    -DAVTO_WERROR="${AVTO_WERROR:-OFF}"
fi
cmake --build "$BUILD_DIR" --target avto avto_tests avto_fuzz_replay
cd "$BUILD_DIR"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure -j2 --timeout 600
