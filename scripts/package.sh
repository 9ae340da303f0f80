#!/usr/bin/env bash
# Makes a release of a build: the archive of one version folder and the signed release
# document that announces it.
# Usage: scripts/package.sh --program PATH --key KEY.pem --key-id ID --url-base URL --out DIR
#                           [--arch x64|arm64] [--notes TEXT] [--date TEXT]
#   KEY.pem   the Ed25519 release key (PKCS#8 PEM); the public half must be in the key
#             set the installed builds trust (TESSARY_RELEASE_KEYS)
#   URL       where DIR's files will be served; the archive is announced as URL/<name>
# Writes DIR/Tessary-linux-<arch>.tar.zst and DIR/release.json.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/release_layout.sh"

arch=x64
case "$(uname -m)" in aarch64|arm64) arch=arm64 ;; esac
notes="" date="$(date -u +%Y-%m-%dT%H:%M:%SZ)" program="" key="" key_id="" url_base="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2" ;; --key) key="$2" ;; --key-id) key_id="$2" ;;
    --url-base) url_base="${2%/}" ;; --out) out="$2" ;; --arch) arch="$2" ;;
    --notes) notes="$2" ;; --date) date="$2" ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
for name in program key key_id url_base out; do
  [ -n "${!name}" ] || { echo "missing --${name//_/-}" >&2; exit 2; }
done

# JSON string of a text: backslashes, quotes and control characters escaped.
json_text() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' | awk 'BEGIN{ORS=""} NR>1{print "\\n"} {print}'
}

version="$(program_version "$program")"
name="Tessary-linux-$arch.tar.zst"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
make_version_folder "$program" "$work/folder"
mkdir -p "$out"
tar --format=ustar --owner=0 --group=0 --numeric-owner -C "$work/folder" -cf - . | zstd -q -3 -T0 -o "$out/$name" -f
size="$(stat -c %s "$out/$name")"
sha="$(sha256sum "$out/$name" | cut -d' ' -f1)"

printf '{"changelog":"%s","channel":"release","files":[{"arch":"%s","kind":"tar.zst","name":"%s","platform":"linux","sha256":"%s","size":%s,"url":"%s"}],"publishedAt":"%s","releaseSeries":"native-v1","schemaVersion":1,"tag":"v%s","version":"%s"}' \
  "$(json_text "$notes")" "$arch" "$name" "$sha" "$size" "$(json_text "$url_base/$name")" "$(json_text "$date")" \
  "$version" "$version" > "$work/payload"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/payload" -out "$work/signature"
printf '{"algorithm":"Ed25519","keyId":"%s","payload":"%s","schemaVersion":1,"signature":"%s"}\n' \
  "$(json_text "$key_id")" "$(base64 -w0 "$work/payload")" "$(base64 -w0 "$work/signature")" > "$out/release.json"
echo "packaged tessary $version: $out/$name and $out/release.json"
