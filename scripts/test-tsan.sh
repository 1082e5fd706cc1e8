#!/usr/bin/env bash
# Builds the tests of concurrent code (the pool, per-user states, tasks, the timer, the logs, the
# database layer and the load test) with ThreadSanitizer, into build-tsan/ (or
# $AVTO_TSAN_DIR) without the web client and the benchmarks, and runs them. Any report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${AVTO_TSAN_DIR:-build-tsan}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_SANITIZE_THREAD=ON -DAVTO_BUILD_WEB=OFF \
    -DAVTO_BUILD_BENCH=OFF -DAVTO_WERROR="${AVTO_WERROR:-OFF}"
fi
cmake --build "$BUILD_DIR" --target avto_tests
cd "$BUILD_DIR"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"
ctest --output-on-failure -j2 --timeout 900
