#!/usr/bin/env bash
# Builds a release of Velmora Desktop: the package of the self-update (a .tar.gz of the
# application folder), its minisign signature, the release manifest that an update channel's
# endpoint serves, and a Debian package of the same folder.
#
#   scripts/make-release.sh --build build --key ~/.velmora-release/minisign.key --out dist \
#       [--base-url https://releases.velmora.app/desktop/packages/] [--notes "What changed"] \
#       [--folder <application folder> --version <version>]
#
# Without --folder the build is installed (cmake --install --strip) into a scratch folder first
# and the version is the build's VELMORA_APP_VERSION. The manifest names the package by
# --base-url plus its file name, or by the file name alone (an address relative to the manifest)
# when no base is given. Publish "latest.json" at the channel's endpoint (for the stable channel
# ".../desktop/channels/stable/latest.json") and the package where the manifest says.
#
# The tar.gz also carries share/velmora-desktop/INSTALL.txt (the apt line of the system libraries
# the folder needs) and share/velmora-desktop/install-user.sh (installs the folder for one user).
# The Debian package velmora-desktop_<version>_<arch>.deb installs the folder as /opt/velmora,
# its desktop entry and icon under /usr/share, and marks the folder as managed by the package
# manager (share/velmora-desktop/package-managed), so that it is never self-updated; its
# dependencies are those dpkg-shlibdeps finds for the folder's programs, the interpreters its
# scripts name, and the libraries the program loads on first use (packaging/lazy-libraries). Its
# /usr/share/doc/velmora-desktop holds the copyright file (also share/velmora-desktop/copyright in
# the tar.gz) and a changelog of this version (with the notes), dated $SOURCE_DATE_EPOCH or else
# the time of the repository's last commit, so that the same release makes the same file.
#
# The secret key stays with the release maker: make one with `minisign -G`, and configure the
# build with the base64 of its public key file (-DVELMORA_UPDATER_PUBKEY=...): the program carries
# that key and installs only packages signed with its secret key.
set -euo pipefail

usage() {
  # This comment above, up to its last line.
  sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build="" key="" out="" base_url="" notes="" folder="" version=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --base-url) base_url=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --folder) folder=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ -n $key && -n $out ]] || usage
[[ -n $build || ( -n $folder && -n $version ) ]] || usage
for tool in minisign tar python3 gzip dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "make-release: $tool is missing" >&2; exit 1; }
done
fail() {
  echo "make-release: $*" >&2
  exit 1
}
packaging=$(cd "$(dirname "${BASH_SOURCE[0]}")/../packaging" && pwd)
MAINTAINER="Velmora Desktop developers <desktop@velmora.app>"

umask 022
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

PREFIX=/opt/velmora
ENTRY=share/applications/app.velmora.desktop.desktop
ICON=share/icons/hicolor/512x512/apps/app.velmora.desktop.png
MARKER=share/velmora-desktop/package-managed

# The application folder as released. Its desktop entry names /opt/velmora, the Debian package's
# folder (share/velmora-desktop/install-user.sh points its copies at the folder it installs).
app="$scratch/app"
if [[ -z $folder ]]; then
  version=${version:-$(sed -n 's/^VELMORA_APP_VERSION:STRING=//p' "$build/CMakeCache.txt")}
  [[ -n $version ]] || fail "$build has no VELMORA_APP_VERSION"
  DESTDIR="$scratch/installed" cmake --install "$build" --prefix "$PREFIX" --strip >/dev/null
  mv -T "$scratch/installed$PREFIX" "$app"
else
  [[ -d $folder ]] || fail "$folder is not a folder"
  mkdir "$app"
  cp -a -- "$folder/." "$app/"
fi
for dir in share share/velmora-desktop; do
  [[ ! -L "$app/$dir" ]] || fail "the application folder's $dir is a link"
done
[[ -x "$app/bin/velmora-desktop" ]] || fail "${folder:-the installed build} has no bin/velmora-desktop"
# A folder unpacked from a tar.gz carries the files that this script adds to the tar.gz (below):
# they are written again for the new one, and the Debian package does not carry them.
rm -f -- "$app/share/velmora-desktop/"{INSTALL.txt,install-user.sh,copyright}
if [[ -d "$app/share/velmora-desktop" ]]; then
  rmdir --ignore-fail-on-non-empty -- "$app/share/velmora-desktop"
fi
# The self-update refuses an installation holding anything else.
for entry in "$app"/* "$app"/.[!.]* "$app"/..?*; do
  [[ -e $entry || -L $entry ]] || continue
  case ${entry##*/} in bin | resources | share) ;; *) fail "the application folder holds ${entry##*/}" ;; esac
done
[[ ! -e "$app/$MARKER" ]] || fail "the application folder holds $MARKER"
# The Debian package needs the desktop entry and icon; a folder made without them (a test's) gets
# the tar.gz alone.
with_menu_entry=false
if [[ -f "$app/$ENTRY" && -f "$app/$ICON" ]]; then
  with_menu_entry=true
  sed -i -e "s|^Exec=.*|Exec=\"$PREFIX/bin/velmora-desktop\"|" -e "s|^Icon=.*|Icon=$PREFIX/$ICON|" "$app/$ENTRY"
fi

# The interpreter each script names in its "#!" line (directly or through env), for whoever runs
# the script itself: the package depends on it. sh and bash are essential; another interpreter
# stops the release until its package is named here.
script_interpreters=()
while IFS= read -r -d '' file; do
  cmp -s -n 2 "$file" <(printf '#!') || continue
  IFS=$' \t' read -r -a words < <(head -n 1 -- "$file" | cut -c 3-)
  interpreter=${words[0]:-}
  if [[ ${interpreter##*/} == env ]]; then
    interpreter=${words[1]:-}
  fi
  interpreter=${interpreter##*/}
  if [[ $interpreter =~ ^python3(\.[0-9]+)?$ ]]; then
    script_interpreters+=("$interpreter")
  elif [[ $interpreter != sh && $interpreter != bash ]]; then
    fail "${file#"$app/"} names \"$interpreter\" in its #! line, which the package would not depend on"
  fi
done < <(find "$app" -type f -perm -u=x -print0 | sort -z)

case "$(uname -m)" in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) fail "unknown machine $(uname -m)" ;;
esac
deb_arch=$(dpkg --print-architecture)
# A semantic pre-release ("4.30.0-beta.1") sorts before its release, as "~" does in Debian.
deb_version=${version//-/\~}

# What the folder needs from the system: the packages of the libraries its programs link
# (dpkg-shlibdeps reads every ELF file: the executables and the bundle's Python interpreter), and
# for a bundle whose interpreter is a copy of the system's (a pyvenv.cfg beside it), that
# interpreter's standard library; then the interpreters that the scripts name.
elves=()
while IFS= read -r -d '' file; do
  if cmp -s -n 4 "$file" <(printf '\177ELF'); then
    elves+=("$file")
  fi
done < <(find "$app" -type f -print0 | sort -z)
mkdir -p "$scratch/shlibdeps/debian"
: >"$scratch/shlibdeps/debian/control"
depends=$(cd "$scratch/shlibdeps" && dpkg-shlibdeps -O "${elves[@]}" 2>"$scratch/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p') || { cat "$scratch/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
[[ -n $depends ]] || { cat "$scratch/shlibdeps.log" >&2; fail "dpkg-shlibdeps found no dependencies"; }
depend_on() {
  [[ ", $depends," == *", $1,"* || ", $depends," == *", $1 ("* ]] || depends+=", $1"
}
python="$app/resources/backend/python/bin/python3"
python_version=""
if [[ -f "$app/resources/backend/python/pyvenv.cfg" && -x $python ]]; then
  python_version=$("$python" -I -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  depend_on "python$python_version"
fi
for interpreter in "${script_interpreters[@]}"; do
  depend_on "$interpreter"
done
# The libraries loaded on first use instead of linked, which no ELF file names: their packages as
# packaging/lazy-libraries lists them (the test that keeps them out of the programs' links reads
# the same list).
while read -r library package; do
  [[ -n $library && $library != \#* ]] || continue
  [[ -n $package ]] || fail "packaging/lazy-libraries names no package for $library"
  depends+=", $package"
done <"$packaging/lazy-libraries"
# The same list as one apt line: first alternatives, without versions.
packages=$(sed -e 's/ *([^)]*)//g' -e 's/ *|[^,]*//g' -e 's/, */ /g' <<<"$depends")

# The release's date: $SOURCE_DATE_EPOCH, or the time of the last commit, or now.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$packaging/.." log -1 --format=%ct 2>/dev/null || date +%s)}
[[ $epoch =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH is not a number of seconds: $epoch"
year=$(date -u -d "@$epoch" +%Y)

# The copyright file (machine-readable, copyright-format 1.0): Velmora's own work, and the Python
# interpreter when the backend bundle carries a copy of the system's, with the licence text that
# the interpreter's standard library carries.
years=2026
((year <= years)) || years+="-$year"
sed -e "s|@YEARS@|$years|g" -e "s|@MAINTAINER@|$MAINTAINER|g" "$packaging/copyright.in" >"$scratch/copyright"
if [[ -n $python_version ]]; then
  python_licence=$("$python" -I -c 'import os; print(os.path.join(os.path.dirname(os.__file__), "LICENSE.txt"))')
  [[ -f $python_licence ]] || fail "the bundle's Python has no licence file ($python_licence)"
  python_copyright=$("$python" -I -c 'import sys; print(sys.copyright)' | sed -n 's/^Copyright (c) \(.*\)\.$/\1/p')
  [[ -n $python_copyright ]] || fail "the bundle's Python names no copyright holder"
  {
    echo
    echo "Files: resources/backend/python/bin/python3"
    sed -e '1s/^/Copyright: /' -e '2,$s/^/ /' <<<"$python_copyright"
    echo "License: Python-2.0"
    echo "Comment: A copy of the system's Python $python_version interpreter (Debian's"
    echo " /usr/bin/python$python_version), which runs the demo backend with the standard library of"
    echo " the package python$python_version. The parts built into it and their licences are listed in"
    echo " /usr/share/doc/python$python_version/copyright."
    echo
    echo "License: Python-2.0"
    sed -e 's/[[:space:]]*$//' -e 's/^$/./' -e 's/^/ /' "$python_licence"
  } >>"$scratch/copyright"
fi

# The changelog of this version, in Debian's format.
changelog() {
  echo "velmora-desktop ($deb_version) stable; urgency=medium"
  echo
  echo "  * Velmora Desktop $version."
  if [[ $notes =~ [^[:space:]] ]]; then
    sed '/^[[:space:]]*$/d' <<<"$notes" | fold -s -w 74 | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
  fi
  echo
  echo " -- $MAINTAINER  $(LC_ALL=C date -u -R -d "@$epoch")"
}

# The Debian package: the folder as /opt/velmora with the marker that keeps the self-update away,
# the desktop entry and icon where the desktop finds them, the copyright file and changelog, and
# the lintian overrides that give the reasons of what the package does on purpose.
make_deb() {
  local deb_root="$scratch/deb" installed_size doc="$scratch/deb/usr/share/doc/velmora-desktop"
  mkdir -p "$deb_root/opt" "$deb_root/usr/share/applications" \
    "$deb_root/usr/share/icons/hicolor/512x512/apps" "$deb_root$PREFIX" "$doc" \
    "$deb_root/usr/share/lintian/overrides"
  cp -a -- "$app/." "$deb_root$PREFIX/"
  mkdir -p "$deb_root$PREFIX/${MARKER%/*}"
  echo "This folder belongs to the Debian package velmora-desktop; the package manager updates it." \
    >"$deb_root$PREFIX/$MARKER"
  cp -- "$app/$ENTRY" "$deb_root/usr/share/applications/"
  cp -- "$app/$ICON" "$deb_root/usr/share/icons/hicolor/512x512/apps/"
  install -m 644 "$scratch/copyright" "$doc/copyright"
  changelog | gzip -9n >"$doc/changelog.gz"
  chmod 644 "$doc/changelog.gz"
  install -m 644 "$packaging/lintian-overrides" "$deb_root/usr/share/lintian/overrides/velmora-desktop"
  installed_size=$(du -sk --apparent-size "$deb_root" | cut -f1)
  mkdir "$deb_root/DEBIAN"
  (cd "$deb_root" && find opt usr -type f -print0 | sort -z | xargs -0 md5sum) >"$deb_root/DEBIAN/md5sums"
  cat >"$deb_root/DEBIAN/control" <<CONTROL
Package: velmora-desktop
Version: $deb_version
Architecture: $deb_arch
Maintainer: $MAINTAINER
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Description: desktop application of the local Velmora chatbot service
 Velmora Desktop starts the Velmora backend on this machine, shows its web
 dashboard in a native window and sits in the status bar. Installed in
 /opt/velmora; updated by the package manager.
CONTROL
  mkdir -p "$out"
  deb="$out/velmora-desktop_${deb_version}_${deb_arch}.deb"
  dpkg-deb --root-owner-group -Zxz -z6 --build "$deb_root" "$deb" >/dev/null
}
deb=""
if $with_menu_entry; then
  make_deb
else
  echo "make-release: no Debian package: the folder has no desktop entry and icon" >&2
fi

# The tar.gz carries how to install the folder (the apt line and a script for one user) and the
# copyright file.
mkdir -p "$app/share/velmora-desktop"
install -m 644 "$scratch/copyright" "$app/share/velmora-desktop/copyright"
sed -e "s|@VERSION@|$version|g" -e "s|@DEB_VERSION@|$deb_version|g" -e "s|@ARCH@|$deb_arch|g" \
  -e "s|@PACKAGES@|$packages|g" "$packaging/INSTALL.txt.in" >"$app/share/velmora-desktop/INSTALL.txt"
install -m 755 "$packaging/install-user.sh" "$app/share/velmora-desktop/install-user.sh"
folder=$app

mkdir -p "$out"
name="velmora-desktop-$version-$target.tar.gz"
package="$out/$name"
# Entries relative to the folder ("./bin/velmora-desktop"), owned by nobody in particular, in a
# stable order.
tar --sort=name --owner=0 --group=0 --numeric-owner -czf "$package" -C "$folder" .
rm -f "$package.minisig"
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "velmora-desktop $version $target $name"

python3 - "$out/latest.json" "$version" "$target" "${base_url}${name}" "$package.minisig" "$notes" <<'PY'
import datetime, json, sys
manifest_path, version, target, url, signature_path, notes = sys.argv[1:]
manifest = {
    "version": version,
    "pubDate": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "notes": notes,
    "platforms": {target: {"url": url, "signature": open(signature_path, encoding="utf-8").read()}},
}
with open(manifest_path, "w", encoding="utf-8") as out:
    json.dump(manifest, out, indent=2)
    out.write("\n")
PY
echo "make-release: $package, $package.minisig, $out/latest.json${deb:+ and $deb} (version $version, $target)"
