#!/usr/bin/env bash
# Installs what is missing, builds Velmora Desktop and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: set DISPLAY (X11) or WAYLAND_DISPLAY to show Velmora Desktop" >&2
  exit 1
fi

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF
cmake --build "$root/build" -j "$(nproc)" --target velmora-desktop
exec "$root/build/src/velmora-desktop"
