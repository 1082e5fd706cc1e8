#!/usr/bin/env bash
# Configures (once) and builds into build/ (or $AVTO_BUILD_DIR) with CMake and Ninja.
# Extra arguments are passed to the CMake configure step, e.g. -DAVTO_RUN_MODE=1.
# $AVTO_BUILD_TARGETS (space-separated) builds only those targets; everything by default.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${AVTO_BUILD_DIR:-build}
read -r -a TARGETS <<<"${AVTO_BUILD_TARGETS:-}"
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
fi
if [ ${#TARGETS[@]} -gt 0 ]; then
  cmake --build "$BUILD_DIR" --target "${TARGETS[@]}"
else
  cmake --build "$BUILD_DIR"
fi
