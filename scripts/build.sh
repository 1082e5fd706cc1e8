#!/usr/bin/env bash
# Configures (once) and builds into build/ (or $AVTO_BUILD_DIR) with CMake and Ninja.
# Extra arguments are passed to the CMake configure step, e.g. -DAVTO_RUN_MODE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
fi
cmake --build "$BUILD_DIR"
