#!/usr/bin/env bash
# Builds the HTTP benchmark into build/ (or $AVTO_BUILD_DIR) with the benchmarks switched on
# and runs it; arguments go to the program, e.g. --duration=3 or --only=page1,form.
# The generated workspace is shared with build/bench/avto_bench (build/bench-data, or
# $AVTO_BENCH_DATA).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_BUILD_DIR:-build}
if ! command -v wrk >/dev/null; then
  echo "bench-http: wrk is not installed (apt-get install wrk)" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] ||
  ! grep -q '^AVTO_BUILD_BENCH:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_BUILD_BENCH=ON
fi
cmake --build "$BUILD_DIR" --target avto_http_bench
exec "$BUILD_DIR/bench/avto_http_bench" "$@"
