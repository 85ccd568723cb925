#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the display-free suites of the
# ThreadSanitizer build. Warnings are errors in all three. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

jobs=$(nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# GTK, WebKit and Mesa write into the home and cache folders: keep them in a scratch folder.
export HOME="$scratch/home" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# An empty address keeps WebKit's web processes off the accessibility bus: starting its registry
# on a loaded machine can stall a page for two minutes, and no test needs it.
export WEBKIT_A11Y_BUS_ADDRESS=

run_suites() {
  local build_dir=$1
  echo "== display-free tests ($build_dir)"
  ctest --test-dir "$build_dir" -L unit -j "$jobs" --output-on-failure --timeout 300
  echo "== GTK tests under Xvfb and a private D-Bus session ($build_dir)"
  # -noreset: without it the server resets whenever its last client leaves, and a test that
  # connects during that reset is dropped without a word ("cannot open the display").
  xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" dbus-run-session -- \
    ctest --test-dir "$build_dir" -L gui -j 4 --output-on-failure --timeout 300
}

build() {
  local build_dir=$1; shift
  cmake -S "$root" -B "$build_dir" -G Ninja -DVELMORA_WERROR=ON "$@"
  cmake --build "$build_dir" -j "$jobs"
}

build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suites "$root/build"
echo "== release packages: the Debian package installed, run and removed; the tar.gz's user install"
"$root/scripts/test-package.sh" "$root/build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF
run_suites "$root/build-asan"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# ThreadSanitizer: the display-free suites (GTK and WebKit are not built with it, so their own
# threads would only report noise).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
build "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON -DVELMORA_BENCH=OFF
echo "== display-free tests under ThreadSanitizer"
ctest --test-dir "$root/build-tsan" -L unit -j "$jobs" --output-on-failure --timeout 300

echo "test.sh: every suite passed"
