#!/usr/bin/env bash
# Builds velmora-desktop and the bare WebKitGTK reference window, then reports the whole-process
# start-up figures (bench/startup_figures.py) in one run on a private X server and D-Bus session.
#   bench/startup_figures.sh [build folder] [-- options of startup_figures.py, e.g. --runs 11]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build"}
shift || true
[ "${1:-}" = "--" ] && shift

cmake -S "$root" -B "$build" -G Ninja -DVELMORA_BENCH=ON >/dev/null
# Figures of an unoptimised or instrumented build say nothing about the program users run.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
build_type=$(cache_value CMAKE_BUILD_TYPE)
if [ "$build_type" = "Debug" ] || [ "$(cache_value VELMORA_SANITIZE)" = "ON" ] || [ "$(cache_value VELMORA_TSAN)" = "ON" ]; then
  echo "startup_figures: $build is a ${build_type:-default} build with sanitizers $(cache_value VELMORA_SANITIZE)/$(cache_value VELMORA_TSAN);" \
       "measure an optimised build (RelWithDebInfo or Release, no sanitizers)" >&2
  exit 1
fi
cmake --build "$build" --target velmora-desktop bench_bare_webview
exe=$(find "$build/src" -maxdepth 1 -name velmora-desktop -type f | head -n 1)
if [ -z "$exe" ]; then
  echo "startup_figures: $build/src/velmora-desktop was not built" >&2
  exit 1
fi
exec dbus-run-session -- python3 "$root/bench/startup_figures.py" \
  --exe "$exe" --bare "$build/bench/bench_bare_webview" --ui "$root/ui" "$@"
