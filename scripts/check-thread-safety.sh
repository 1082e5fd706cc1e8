#!/usr/bin/env bash
# Builds the libraries with clang and its thread-safety analysis (the annotations of
# src/core/mutex.h) into build-clang/ (or $AVTO_CLANG_DIR). Any warning of the analysis is an
# error and fails the run. Needs only Debian's clang (scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_CLANG_DIR:-build-clang}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: run scripts/setup.sh" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_THREAD_SAFETY=ON \
    -DAVTO_BUILD_TESTS=OFF -DAVTO_BUILD_BENCH=OFF -DAVTO_BUILD_WEB=OFF
fi
# The top layer links every layer below it, so this builds every library.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
cmake --build "$BUILD_DIR" --target avto_app 2>&1 | tee "$log" || status=$?
# A warning of the analysis that slipped past -Werror (a flag of its group turned off) fails too.
if grep -q -- '-Wthread-safety' "$log"; then
  echo "thread-safety analysis reported problems" >&2
  exit 1
fi
exit "$status"
