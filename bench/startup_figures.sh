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
cmake --build "$build" --target velmora-desktop bench_bare_webview
exe=$(find "$build/src" -maxdepth 1 -name velmora-desktop -type f | head -n 1)
if [ -z "$exe" ]; then
  echo "startup_figures: $build/src/velmora-desktop was not built" >&2
  exit 1
fi
exec dbus-run-session -- python3 "$root/bench/startup_figures.py" \
  --exe "$exe" --bare "$build/bench/bench_bare_webview" --ui "$root/ui" "$@"
