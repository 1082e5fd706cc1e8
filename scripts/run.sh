#!/usr/bin/env bash
# Sets everything up, builds the program alone (not the tests) and starts it (desktop mode by
# default). Extra arguments are passed to the CMake configure step, as for build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
AVTO_BUILD_TARGETS=avto bash scripts/build.sh "$@"
exec "${AVTO_BUILD_DIR:-build}/avto"
