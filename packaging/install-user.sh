#!/usr/bin/env bash
# Installs this Velmora Desktop folder for the user who runs it, or removes that installation:
#
#   share/velmora-desktop/install-user.sh [--prefix <folder>]
#   share/velmora-desktop/install-user.sh --uninstall [--prefix <folder>]
#
# The folder is copied to ~/.local/opt/velmora (or --prefix), where the program updates itself;
# its desktop entry goes to ~/.local/share/applications and its icon to
# ~/.local/share/icons/hicolor (under $XDG_DATA_HOME when that is set). Installing again replaces
# the earlier installation. Nothing outside these three places is written or removed.
set -euo pipefail

ENTRY=share/applications/app.velmora.desktop.desktop
ICON=share/icons/hicolor/512x512/apps/app.velmora.desktop.png
MARKER=share/velmora-desktop/package-managed

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  echo "install-user: $*" >&2
  exit 1
}

uninstall=false prefix=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --uninstall) uninstall=true; shift ;;
    --prefix) [[ $# -ge 2 ]] || usage; prefix=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ ${HOME:-} == /* ]] || fail "HOME does not name a folder"
prefix=${prefix:-$HOME/.local/opt/velmora}
[[ $prefix == /* ]] || prefix="$PWD/$prefix"
while [[ $prefix == */ && $prefix != / ]]; do prefix=${prefix%/}; done
data=${XDG_DATA_HOME:-$HOME/.local/share}
[[ $data == /* ]] || fail "XDG_DATA_HOME is not an absolute path: $data"
# The desktop entry names the folder; keep to names it can hold without escapes.
case $prefix in
  / | *[\"\`\$\\%\|\&\']* | *$'\n'*)
    fail "choose another folder than \"$prefix\" (no quotes, \$, %, \\, | or & in its name)" ;;
esac
entry_file="$data/applications/${ENTRY##*/}"
icon_file="$data/icons/hicolor/512x512/apps/${ICON##*/}"

# A folder this script may replace or remove: a real folder holding the program and nothing beside
# bin, resources and share (what the self-update accepts), not the package manager's.
is_user_installation() {
  local folder=$1 entry
  [[ -d $folder && ! -L $folder && -f $folder/bin/velmora-desktop && ! -e $folder/$MARKER ]] || return 1
  for entry in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
    [[ -e $entry || -L $entry ]] || continue
    case ${entry##*/} in bin | resources | share) ;; *) return 1 ;; esac
  done
}

# Removes the empty folders from `folder` upwards, below the home folder only.
remove_empty_folders() {
  local folder=$1
  while [[ $folder == "$HOME"/* ]] && rmdir -- "$folder" 2>/dev/null; do
    folder=${folder%/*}
  done
}

# Writes `file` through a new file beside it and a rename (never through a link at its name).
write_file() {
  local file=$1 temporary
  mkdir -p -- "${file%/*}"
  temporary=$(mktemp "${file%/*}/.${file##*/}.XXXXXX")
  cat >"$temporary"
  chmod 644 "$temporary"
  mv -f -- "$temporary" "$file"
}

# The folder's desktop entry, pointed at where the folder now is.
entry_text() {
  sed -e "s|^Exec=.*|Exec=\"$prefix/bin/velmora-desktop\"|" -e "s|^Icon=.*|Icon=$prefix/$ICON|" "$prefix/$ENTRY"
}

if $uninstall; then
  if [[ -e $prefix || -L $prefix ]]; then
    is_user_installation "$prefix" ||
      fail "$prefix is not a Velmora Desktop folder that this script installed; it is left alone"
    rm -rf -- "$prefix"
    remove_empty_folders "${prefix%/*}"
  fi
  for file in "$entry_file" "$icon_file"; do
    if [[ -e $file || -L $file ]]; then
      rm -f -- "$file"
      remove_empty_folders "${file%/*}"
    fi
  done
  echo "install-user: Velmora Desktop is removed from $prefix and the menu"
  exit 0
fi

source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
is_user_installation "$source" || fail "$source is not a Velmora Desktop application folder"
[[ -f $source/$ENTRY && -f $source/$ICON ]] || fail "$source has no desktop entry or icon"

if [[ -e $prefix || -L $prefix ]] && [[ $(cd "$prefix" 2>/dev/null && pwd -P) == "$source" ]]; then
  : # run from the installed folder: only the menu entry and the icon are laid again
else
  if [[ -e $prefix || -L $prefix ]]; then
    is_user_installation "$prefix" ||
      fail "$prefix exists and is not a Velmora Desktop folder; remove it or choose another --prefix"
  fi
  parent=${prefix%/*}
  mkdir -p -- "${parent:-/}"
  staging=$(mktemp -d "${parent}/.${prefix##*/}.install-XXXXXX")
  trap 'rm -rf -- "$staging" "$staging.previous"' EXIT
  cp -a -- "$source/." "$staging/"
  chmod 755 "$staging"
  if [[ -e $prefix ]]; then
    mv -T -- "$prefix" "$staging.previous"
  fi
  mv -T -- "$staging" "$prefix"
fi

entry_text | write_file "$prefix/$ENTRY"
entry_text | write_file "$entry_file"
write_file "$icon_file" <"$prefix/$ICON"
echo "install-user: Velmora Desktop is installed in $prefix; its menu entry is $entry_file"
