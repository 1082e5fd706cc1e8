#!/usr/bin/env bash
# Checks of the build scripts with stand-ins for the slow tools, so nothing is compiled:
#   1. scripts/run.sh builds the program alone, not the tests (a stand-in cmake records what
#      it is asked to build);
#   2. two build folders of one checkout build the web client at once without touching each
#      other or the source tree (the real cmake with a stand-in npm that records where it runs
#      and fails when another install is running in the same folder).
# Usage: scripts_test.sh <source folder>
set -euo pipefail
SRC=$(cd "$1" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- 1. run.sh ----
mkdir -p "$T/tree/scripts" "$T/bin"
cp "$SRC/scripts/run.sh" "$SRC/scripts/build.sh" "$T/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$T/tree/scripts/setup.sh"
cat >"$T/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_LOG"
if [ "$1" = "--build" ]; then
  printf '#!/bin/sh\necho started\n' >"$2/avto"
  chmod +x "$2/avto"
else
  mkdir -p "$4" && touch "$4/build.ninja"
fi
STUB
chmod +x "$T/bin/cmake"
out=$(cd "$T" && CMAKE_LOG="$T/cmake.log" PATH="$T/bin:$PATH" bash tree/scripts/run.sh)
[ "$out" = "started" ] || fail "run.sh did not start the program: $out"
builds=$(grep -- '--build' "$T/cmake.log")
[ "$builds" = "--build build --target avto" ] || fail "run.sh built: $builds"
rm "$T/bin/cmake"

# ---- 2. two build folders, one web client ----
cat >"$T/bin/npm" <<'STUB'
#!/usr/bin/env bash
echo "$PWD $*" >>"$NPM_LOG"
case "$1" in
  ci)
    [ -f package.json ] && [ -f package-lock.json ] || { echo "no package files" >&2; exit 1; }
    mkdir busy || { echo "npm ci already running in $PWD" >&2; exit 1; }
    mkdir -p node_modules
    sleep 2
    echo '{}' >node_modules/.package-lock.json
    rmdir busy
    ;;
  run)
    [ -f node_modules/.package-lock.json ] || { echo "packages missing in $PWD" >&2; exit 1; }
    [ -f src/main.js ] && [ -f vite.config.js ] || { echo "sources missing in $PWD" >&2; exit 1; }
    mkdir -p "$AVTO_WEB_OUT"
    for f in "$AVTO_WEB_BUNDLE.js" "$AVTO_WEB_BUNDLE.css" axios.min.js; do
      echo "$PWD" >"$AVTO_WEB_OUT/$f"
    done
    ;;
esac
STUB
chmod +x "$T/bin/npm"
export NPM_LOG="$T/npm.log"
for b in b1 b2; do
  cmake -S "$SRC" -B "$T/$b" -G Ninja -DAVTO_BUILD_WEB=ON -DAVTO_BUILD_TESTS=OFF \
    -DAVTO_BUILD_BENCH=OFF -DAVTO_NPM="$T/bin/npm" >"$T/$b.configure.log" 2>&1 ||
    { cat "$T/$b.configure.log" >&2; fail "configure $b"; }
done
cmake --build "$T/b1" --target avto_web >"$T/b1.log" 2>&1 &
p1=$!
cmake --build "$T/b2" --target avto_web >"$T/b2.log" 2>&1 &
p2=$!
wait $p1 || { cat "$T/b1.log" >&2; fail "web client build in b1"; }
wait $p2 || { cat "$T/b2.log" >&2; fail "web client build in b2"; }
for b in b1 b2; do
  grep -qx "$T/$b/web-client ci .*" "$NPM_LOG" || fail "npm ci did not run in $b/web-client"
  grep -qx "$T/$b/web-client run --silent build" "$NPM_LOG" ||
    fail "the client was not built in $b/web-client"
  for f in "$T/$b/web-dist/"*; do
    [ "$(cat "$f")" = "$T/$b/web-client" ] || fail "$b got a file of another build: $f"
  done
done
if grep -v "^$T/b[12]/web-client " "$NPM_LOG"; then
  fail "npm ran outside the build folders"
fi
echo "build scripts: 2 passed, 0 failed"
