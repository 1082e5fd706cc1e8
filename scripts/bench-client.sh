#!/usr/bin/env bash
# Runs the client benchmark (tests/browser/bench/client-bench.js): the gzip size of the built
# client against its budget, and in headless Chromium on the generated 100 000-car workspace
# the time to open the vehicles page and to redraw it for the next page and a sort.
# The test server build/bench/avto_webserve (or $AVTO_BUILD_DIR) is built when missing; the
# generated workspace is build/bench-data (or $AVTO_BENCH_DATA), shared with the other
# benchmarks and generated on its first use. The client is built with Vite into a temporary
# folder unless AVTO_WEB_DIST names a built one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_BUILD_DIR:-build}
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$PWD/$BUILD_DIR ;; esac
export AVTO_WEBSERVE=${AVTO_WEBSERVE:-$BUILD_DIR/bench/avto_webserve}
export AVTO_BENCH_DATA=${AVTO_BENCH_DATA:-$BUILD_DIR/bench-data}
if [ ! -x "$AVTO_WEBSERVE" ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ] ||
    ! grep -q '^AVTO_BUILD_BENCH:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_BUILD_BENCH=ON
  fi
  cmake --build "$BUILD_DIR" --target avto_webserve
fi
[ -d web/client/node_modules ] || (cd web/client && npm ci --no-audit --no-fund)
[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund)
exec node tests/browser/bench/client-bench.js "$@"
