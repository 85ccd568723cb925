#!/usr/bin/env bash
# The release packages of a build, made by scripts/make-release.sh and tried on this machine:
#
#   scripts/test-package.sh <build folder>
#
# - the Debian package declares the package of every library its programs link, holds files only
#   under /opt/velmora and the desktop's, documentation's and lintian's folders in /usr/share,
#   owned by root, names no path of the build, carries a valid desktop entry for /opt/velmora and
#   the marker that keeps the self-update away, a changelog of its version (with the notes, dated
#   by $SOURCE_DATE_EPOCH) and the copyright file; lintian reports nothing that the package's
#   overrides do not explain; a script naming an interpreter that the package would not depend on
#   stops the release;
# - the tar.gz holds only what the self-update accepts (bin, resources, share), no marker, an
#   INSTALL.txt whose apt line names the Debian package's dependencies, and an install-user.sh
#   that installs the folder, its menu entry and icon into a scratch home and removes them again;
# - apt installs the package (this needs root: it runs apt-get as root or through sudo, and
#   refuses a machine where velmora-desktop is installed already); the installed program reaches
#   its dashboard under Xvfb, its update check says that the package manager updates it, and it
#   quits with 0; apt removes the package, and nothing of it is left. The package is removed
#   also when a step fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $# -eq 1 && -f $1/CMakeCache.txt ]] || { sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd -P)

PACKAGE=velmora-desktop
PREFIX=/opt/velmora
ENTRY=share/applications/app.velmora.desktop.desktop
ICON=share/icons/hicolor/512x512/apps/app.velmora.desktop.png
MARKER=share/velmora-desktop/package-managed

fail() {
  echo "test-package: FAILED: $*" >&2
  exit 1
}
step() {
  echo "test-package: $*"
}
if [[ $(id -u) -eq 0 ]]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
else
  fail "installing the package needs root or sudo"
fi
package_status() {
  dpkg-query -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null || true
}
installed() {
  [[ $(package_status) == installed ]]
}

[[ -z $(package_status) || $(package_status) == not-installed ]] ||
  fail "$PACKAGE is on this machine already ($(package_status)); the test would replace it"
[[ -e $PREFIX || -L $PREFIX ]] && fail "$PREFIX exists on this machine; the test would replace it"

scratch=$(mktemp -d)
chmod 755 "$scratch" # apt reads the package as its own user
installing=false
cleanup() {
  if $installing && [[ -n $(package_status) && $(package_status) != not-installed ]]; then
    "${SUDO[@]}" dpkg --purge "$PACKAGE" >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
started=$SECONDS

# --- the packages ---------------------------------------------------------------------------------
minisign -G -W -p "$scratch/key.pub" -s "$scratch/key.sec" >/dev/null
"$root/scripts/make-release.sh" --build "$build" --key "$scratch/key.sec" --out "$scratch/dist" >/dev/null
version=$(sed -n 's/^VELMORA_APP_VERSION:STRING=//p' "$build/CMakeCache.txt")
debs=("$scratch/dist/${PACKAGE}_"*.deb)
tarballs=("$scratch/dist/$PACKAGE-$version-linux-"*.tar.gz)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} && ${#tarballs[@]} -eq 1 && -f ${tarballs[0]} ]] ||
  fail "make-release made: $(ls "$scratch/dist")"
deb=${debs[0]} tarball=${tarballs[0]}
[[ ${deb##*/} == "${PACKAGE}_${version//-/\~}_$(dpkg --print-architecture).deb" ]] ||
  fail "the package is named ${deb##*/}"
[[ $(dpkg-deb -f "$deb" Package) == "$PACKAGE" ]] || fail "the package is called $(dpkg-deb -f "$deb" Package)"
step "made ${deb##*/} and ${tarball##*/}"

# Declared dependencies: the first alternatives' names.
depends=$(dpkg-deb -f "$deb" Depends)
declared=$(sed -e 's/ *([^)]*)//g' -e 's/ *|[^,]*//g' -e 's/, */\n/g' <<<"$depends" | sort -u)

# Files: only under the application folder and the desktop's folders, all owned by root.
dpkg-deb --fsys-tarfile "$deb" | tar --numeric-owner -tvf - >"$scratch/deb-listing"
awk '$2 != "0/0"' "$scratch/deb-listing" | grep . && fail "files of the package not owned by root"
dpkg-deb --fsys-tarfile "$deb" | tar -tf - | sed -e 's|^\./|/|' -e 's|/$||' -e 's|^$|/|' | sort >"$scratch/deb-files"
outside=$(grep -Ev "^(/|/opt|/usr|/usr/share|$PREFIX(/.*)?|/usr/share/(applications|icons|doc|lintian)(/.*)?)$" \
  "$scratch/deb-files" || true)
[[ -z $outside ]] || fail "the package holds files outside its folders: $outside"
grep -qxF "$PREFIX/$MARKER" "$scratch/deb-files" || fail "the package has no $MARKER"

mkdir "$scratch/deb-tree"
dpkg-deb -x "$deb" "$scratch/deb-tree"
# Every library a program of the package links comes from a package it declares.
"$(command -v ldconfig || echo /sbin/ldconfig)" -p >"$scratch/libraries"
while IFS= read -r -d '' file; do
  cmp -s -n 4 "$file" <(printf '\177ELF') || continue
  for soname in $(objdump -p "$file" | awk '$1 == "NEEDED" {print $2}'); do
    library=$(awk -v name="$soname" '$1 == name {print $NF; exit}' "$scratch/libraries")
    [[ -n $library ]] || fail "${file#"$scratch/deb-tree"} links $soname, which this machine does not have"
    owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(readlink -f "$library")" 2>/dev/null ||
      dpkg -S "${library#/usr}" 2>/dev/null) || fail "no package holds $library"
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$declared" ||
      fail "${file#"$scratch/deb-tree"} links $soname of $owner, which Depends lacks: $depends"
  done
done < <(find "$scratch/deb-tree" -type f -print0)

# The desktop entry runs the installed program and shows its icon; no text file names the build.
for entry in "$scratch/deb-tree/usr/$ENTRY" "$scratch/deb-tree$PREFIX/$ENTRY"; do
  desktop-file-validate "$entry" || fail "${entry#"$scratch/deb-tree"} is not a valid desktop entry"
  grep -qxF "Exec=\"$PREFIX/bin/velmora-desktop\"" "$entry" && grep -qxF "Icon=$PREFIX/$ICON" "$entry" ||
    fail "${entry#"$scratch/deb-tree"} reads: $(cat "$entry")"
done
cmp -s "$scratch/deb-tree/usr/$ICON" "$scratch/deb-tree$PREFIX/$ICON" || fail "the desktop's icon is not the program's"
mkdir "$scratch/tar-tree"
tar -xzf "$tarball" -C "$scratch/tar-tree"
named=$(grep -rIl -e "$root" -e "$build" -e "${TMPDIR:-/tmp}/" "$scratch/deb-tree" "$scratch/tar-tree" || true)
[[ -z $named ]] || fail "these files name the build or a scratch folder: $named"
step "the package's dependencies, files and desktop entry are right"

# What a Debian user expects of a package: lintian finds nothing beyond what the overrides
# explain (their comments give the reasons), at the levels it shows by default and "info".
lintian_report() {
  lintian --display-info --fail-on error,warning,info "$@" >"$scratch/lintian" 2>"$scratch/lintian.log" ||
    fail "lintian reports on ${*##*/}:$(printf '\n'; cat "$scratch/lintian" "$scratch/lintian.log")"
}
lintian_report "$deb"
doc=$scratch/deb-tree/usr/share/doc/$PACKAGE
[[ $(zcat "$doc/changelog.gz" | head -n 1) == "$PACKAGE ($(dpkg-deb -f "$deb" Version)) "* ]] ||
  fail "the changelog's first entry is not this version: $(zcat "$doc/changelog.gz" | head -n 1)"
grep -qxF "Files: resources/backend/python/bin/python3" "$doc/copyright" ||
  fail "the copyright file does not name the bundle's Python interpreter"
step "lintian reports nothing that an override does not explain; the changelog and copyright are right"

# --- the tar.gz and its user installation ------------------------------------------------------
top=$(find "$scratch/tar-tree" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
[[ $top == "bin resources share " ]] || fail "the tar.gz holds $top"
[[ ! -e "$scratch/tar-tree/$MARKER" ]] || fail "the tar.gz holds $MARKER"
apt_lines=$(grep -E '^ *sudo apt install [a-z0-9]' "$scratch/tar-tree/share/velmora-desktop/INSTALL.txt" || true)
[[ -n $apt_lines && $(wc -l <<<"$apt_lines") -eq 1 ]] || fail "INSTALL.txt has no single apt line: $apt_lines"
[[ $(sed 's/^ *sudo apt install //' <<<"$apt_lines" | tr ' ' '\n' | sort -u) == "$declared" ]] ||
  fail "INSTALL.txt names \"$apt_lines\", the package depends on $depends"

cmp -s "$scratch/tar-tree/share/velmora-desktop/copyright" "$scratch/deb-tree/usr/share/doc/$PACKAGE/copyright" ||
  fail "the tar.gz's copyright file is not the package's"

# A pre-release sorts before its release in Debian too. Its changelog carries the notes and the
# date of $SOURCE_DATE_EPOCH (2028-01-01), which also ends the copyright's years.
notes="A pre-release for testers: the notes are long enough to be folded into the changelog's lines, which Debian keeps under 80 columns."
SOURCE_DATE_EPOCH=1830297600 "$root/scripts/make-release.sh" --folder "$scratch/tar-tree" --version "${version}-rc.1" \
  --notes "$notes" --key "$scratch/key.sec" --out "$scratch/prerelease" >/dev/null ||
  fail "make-release of a pre-release failed"
prerelease_deb=("$scratch/prerelease/${PACKAGE}_${version}~rc.1_"*.deb)
prerelease=$(dpkg-deb -f "${prerelease_deb[0]}" Version) || fail "the pre-release's package: $(ls "$scratch/prerelease")"
dpkg --compare-versions "$prerelease" lt "$version" || fail "the pre-release $prerelease sorts after $version"
mkdir "$scratch/prerelease-tree"
dpkg-deb -x "${prerelease_deb[0]}" "$scratch/prerelease-tree"
changelog=$(zcat "$scratch/prerelease-tree/usr/share/doc/$PACKAGE/changelog.gz")
[[ $(tr -d '\n' <<<"$changelog" | tr -s ' ') == *"* ${notes}"* &&
  $changelog == *" -- "*">  Sat, 01 Jan 2028 00:00:00 +0000" ]] || fail "the pre-release's changelog reads: $changelog"
grep -qxF "Copyright: 2026-2028 Velmora" "$scratch/prerelease-tree/usr/share/doc/$PACKAGE/copyright" ||
  fail "the pre-release's copyright file: $(grep '^Copyright: .*Velmora' "$scratch/prerelease-tree/usr/share/doc/$PACKAGE/copyright")"
lintian_report "${prerelease_deb[0]}"

# A script whose interpreter the package would not bring stops the release.
cp -a "$scratch/tar-tree" "$scratch/node-tree"
printf '#!/usr/bin/env node\n' >"$scratch/node-tree/resources/backend/tool.js"
chmod 755 "$scratch/node-tree/resources/backend/tool.js"
if "$root/scripts/make-release.sh" --folder "$scratch/node-tree" --version "$version" --key "$scratch/key.sec" \
  --out "$scratch/node" >/dev/null 2>"$scratch/node.log"; then
  fail "make-release packed a script whose interpreter (node) the package does not depend on"
fi
grep -qF 'resources/backend/tool.js names "node" in its #! line' "$scratch/node.log" ||
  fail "make-release refused the node script with: $(cat "$scratch/node.log")"

(
  export HOME="$scratch/user"
  unset XDG_DATA_HOME
  mkdir -p "$HOME/.local/share/applications" "$scratch/elsewhere"
  installer="$scratch/tar-tree/share/velmora-desktop/install-user.sh"
  installation="$HOME/.local/opt/velmora"
  entry="$HOME/.local/share/applications/app.velmora.desktop.desktop"
  icon="$HOME/.local/share/icons/hicolor/512x512/apps/app.velmora.desktop.png"
  # A link where the entry goes is replaced, not written through.
  echo "someone else's" >"$scratch/elsewhere/file"
  ln -s "$scratch/elsewhere/file" "$entry"
  "$installer" >/dev/null
  "$installer" >/dev/null # again: replaces the installation
  [[ -x $installation/bin/velmora-desktop && ! -L $entry ]] || fail "the user installation is incomplete"
  [[ $(cat "$scratch/elsewhere/file") == "someone else's" ]] || fail "the user installation wrote through a link"
  grep -qxF "Exec=\"$installation/bin/velmora-desktop\"" "$entry" && grep -qxF "Icon=$installation/$ICON" "$entry" ||
    fail "the user's desktop entry reads: $(cat "$entry")"
  desktop-file-validate "$entry" || fail "the user's desktop entry is not valid"
  cmp -s "$icon" "$scratch/tar-tree/$ICON" || fail "the user's icon is missing"
  diff <(cd "$scratch/tar-tree" && find . | sort) <(cd "$installation" && find . | sort) ||
    fail "the installed folder differs from the tar.gz"
  [[ $(ls -A "$HOME/.local/opt") == velmora ]] || fail "left beside the installation: $(ls -A "$HOME/.local/opt")"
  # A folder that is not an installation is left alone.
  touch "$scratch/user/.local/opt/velmora/notes"
  if "$installer" --uninstall 2>/dev/null; then fail "the uninstall removed a folder holding other files"; fi
  [[ -e $installation/notes && -e $installation/bin/velmora-desktop ]] || fail "the refused uninstall removed files"
  rm "$installation/notes"
  "$installation/share/velmora-desktop/install-user.sh" --uninstall >/dev/null
  left=$(find "$HOME" -mindepth 1)
  [[ -z $left ]] || fail "the user uninstall left: $left"
)
step "the tar.gz's INSTALL.txt and install-user.sh work"

# --- install, run, remove -------------------------------------------------------------------------
# The package's paths that exist before (the shared folders): after the removal, exactly these.
existing() {
  local path
  while IFS= read -r path; do
    if [[ -e $path || -L $path ]]; then echo "$path"; fi
  done <"$scratch/deb-files"
}
existing >"$scratch/before"
installing=true
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null ||
  fail "apt-get install $deb failed"
installed || fail "apt-get did not install $PACKAGE"
diff <(dpkg -L "$PACKAGE" | sed 's|^/\.$|/|' | sort) "$scratch/deb-files" ||
  fail "dpkg lists other files (<) than the package holds (>)"
step "installed with apt-get"
dbus-run-session -- python3 "$root/tests/e2e/package_e2e.py" --exe "$PREFIX/bin/velmora-desktop" --version "$version" ||
  fail "the installed program"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$PACKAGE" >/dev/null ||
  fail "apt-get remove failed"
[[ -z $(package_status) || $(package_status) == not-installed ]] ||
  fail "$PACKAGE is $(package_status) after apt-get remove"
diff "$scratch/before" <(existing) || fail "the removal left the paths above (> lines)"
[[ ! -e $PREFIX ]] || fail "$PREFIX is left: $(find "$PREFIX")"
step "removed with apt-get, nothing left"
echo "test-package: passed in $((SECONDS - started)) s"
