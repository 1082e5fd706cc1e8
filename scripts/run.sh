#!/usr/bin/env bash
# Sets everything up, builds and starts the program (desktop mode by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh "$@"
exec "${AVTO_BUILD_DIR:-build}/avto"
