#!/usr/bin/env bash
# Installs a release build into this user's versioned layout:
#   $XDG_DATA_HOME/tessary-install/versions/<version>/   bin, data, licences
#   $XDG_DATA_HOME/tessary-install/current -> versions/<version>
#   ~/.local/bin/tessary -> .../current/bin/tessary
#   $XDG_DATA_HOME/applications/app.tessary.desktop.desktop (runs .../current/bin/tessary)
# Usage: scripts/install.sh [PROGRAM]     (default: build/tessary)
# An installed version is never overwritten; `current` is switched in one rename.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/release_layout.sh"

program="${1:-$here/build/tessary}"
version="$(program_version "$program")"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
root="$data_home/tessary-install"
folder="$root/versions/$version"

mkdir -p "$root/versions"
if [ -e "$folder" ]; then
  echo "version $version is already installed in $folder" >&2
  exit 1
fi
staging="$root/versions/.install-$$"
trap 'rm -rf "$staging"' EXIT
make_version_folder "$program" "$staging"
mv -T "$staging" "$folder"
trap - EXIT

ln -s "$folder" "$root/.current-$$"
mv -T "$root/.current-$$" "$root/current"

mkdir -p "$HOME/.local/bin" "$data_home/applications"
ln -sfn "$root/current/bin/tessary" "$HOME/.local/bin/tessary"
sed "s|@EXEC@|$root/current/bin/tessary|" "$folder/data/tessary.desktop" > "$data_home/applications/app.tessary.desktop.desktop"
echo "installed tessary $version in $folder"
