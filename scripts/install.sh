#!/usr/bin/env bash
# Installs a release build into this user's versioned layout:
#   $XDG_DATA_HOME/tessary-install/versions/<version>/   bin, data, licences
#   $XDG_DATA_HOME/tessary-install/current -> versions/<version>
#   $XDG_DATA_HOME/tessary-install/confirmed -> versions/<version>
#   $XDG_DATA_HOME/tessary-install/tessary   the launcher (scripts/launcher.sh)
#   ~/.local/bin/tessary -> .../tessary-install/tessary
#   $XDG_DATA_HOME/applications/app.tessary.desktop.desktop (runs the launcher)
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

# Installed by hand, the version counts as confirmed: the launcher keeps it.
for link in confirmed current; do
  ln -s "$folder" "$root/.$link-$$"
  mv -T "$root/.$link-$$" "$root/$link"
done
install -m 0755 "$folder/data/tessary-launcher" "$root/.tessary-$$"
mv -T "$root/.tessary-$$" "$root/tessary"

mkdir -p "$HOME/.local/bin" "$data_home/applications"
ln -sfn "$root/tessary" "$HOME/.local/bin/tessary"
sed "s|@EXEC@|$root/tessary|" "$folder/data/tessary.desktop" > "$data_home/applications/app.tessary.desktop.desktop"
echo "installed tessary $version in $folder"
