#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Velmora Desktop needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ clang cmake ninja-build pkg-config make
  # web view, windows and the status-bar icon
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  # a small CJK font, so the startup page's Chinese text renders (in screenshots too)
  fonts-wqy-microhei
  # libraries
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libarchive-dev
  libbrotli-dev libicu-dev libasio-dev libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  xvfb xauth xdotool dbus dbus-x11 at-spi2-core x11-apps imagemagick
  # bsdtar: the extraction benchmark's reference (libarchive in one process)
  libarchive-tools
  # a small window manager: the GUI tests that minimise, maximise and pick a folder run under it
  openbox x11-utils
  # the demo backend, the tests' helpers and tools (python3-gi: the status-bar host of the quit
  # harness)
  python3 python3-gi gir1.2-glib-2.0 minisign openssl procps
  # the release packages: dpkg-shlibdeps finds what the Debian package depends on; the package
  # test validates its desktop entries and checks the package with lintian
  dpkg-dev desktop-file-utils lintian
)

# Node.js may come from outside Debian's packages (with its own npm); install Debian's only when
# there is no node at all.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: these packages are missing and this user is not root and has no sudo:" >&2
  echo "  ${missing[*]}" >&2
  echo "install-deps: run this script as root, or install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! "${SUDO[@]}" apt-get update -qq; then
  echo "install-deps: apt-get update failed; check the network and the package sources" >&2
  exit 1
fi
if ! "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "install-deps: apt-get install failed for: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: done"
