#!/usr/bin/env bash
# Fuzzes one target of fuzz/ with libFuzzer (clang 16, AddressSanitizer and UBSan), or every
# target one after another when none is named:
#
#   scripts/fuzz.sh [target] [seconds]      e.g. scripts/fuzz.sh states 600
#
# Targets: body tmpl config states zip schema gui; seconds per target default to 300.
# The build goes to build-fuzz/ (or $AVTO_FUZZ_DIR). New inputs that reach new code are kept in
# build-fuzz/corpus/<target>, beside the committed seeds of fuzz/corpus/<target>, which are
# left alone; a crash is written to build-fuzz/crash-<target>-*: add it to the seeds once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS=(body tmpl config states zip schema gui)
BUILD_DIR=${AVTO_FUZZ_DIR:-build-fuzz}
SECONDS_PER_TARGET=${2:-300}
if [ $# -gt 0 ] && [ -n "$1" ]; then
  TARGETS=("$1")
fi

bash scripts/setup.sh
# clang 16: clang 14 cannot compile std::source_location of g++ 12's library.
if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    clang-16 libclang-rt-16-dev
fi

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD_DIR" -G Ninja -DAVTO_FUZZ=ON \
    -DAVTO_BUILD_WEB=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD_DIR/corpus/$t"
  echo "== fuzz_$t for ${SECONDS_PER_TARGET} s"
  "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD_DIR/crash-$t-" -print_final_stats=1 \
    "$BUILD_DIR/corpus/$t" "fuzz/corpus/$t"
done
