#!/usr/bin/env bash
# Builds a release of Velmora Desktop for the self-update: the package (a .tar.gz of the
# application folder), its minisign signature, and the release manifest that an update channel's
# endpoint serves.
#
#   scripts/make-release.sh --build build --key ~/.velmora-release/minisign.key --out dist \
#       [--base-url https://releases.velmora.app/desktop/packages/] [--notes "What changed"] \
#       [--folder <application folder> --version <version>]
#
# Without --folder the build is installed (cmake --install) into a scratch folder first and the
# version is the build's VELMORA_APP_VERSION. The manifest names the package by --base-url plus
# its file name, or by the file name alone (an address relative to the manifest) when no base is
# given. Publish "latest.json" at the channel's endpoint (for the stable channel
# ".../desktop/channels/stable/latest.json") and the package where the manifest says.
#
# The secret key stays with the release maker: make one with `minisign -G`, put the base64 of its
# public key file into the application configuration (app_context::UPDATER_PUBKEY).
set -euo pipefail

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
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
for tool in minisign tar python3; do
  command -v "$tool" >/dev/null || { echo "make-release: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [[ -z $folder ]]; then
  version=${version:-$(sed -n 's/^VELMORA_APP_VERSION:STRING=//p' "$build/CMakeCache.txt")}
  [[ -n $version ]] || { echo "make-release: $build has no VELMORA_APP_VERSION" >&2; exit 1; }
  folder="$scratch/Velmora"
  cmake --install "$build" --prefix "$folder" >/dev/null
fi
[[ -x "$folder/bin/velmora-desktop" ]] || {
  echo "make-release: $folder has no bin/velmora-desktop" >&2
  exit 1
}

case "$(uname -m)" in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) echo "make-release: unknown machine $(uname -m)" >&2; exit 1 ;;
esac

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
echo "make-release: $package, $package.minisig and $out/latest.json (version $version, $target)"
