#!/usr/bin/env bash
# Installs pinned npm packages into DIR/node_modules from the package.json and
# package-lock.json of SOURCE (default tests/node: the SDKs and command-line clients the
# tests drive as real clients; frontend: the front end's build and test tools); skipped
# when the lock file has not changed since.
#   scripts/node_packages.sh DIR [SOURCE]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="$1"
source_dir="$here/${2:-tests/node}"
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dest/"
# Packages run no install scripts: the SDKs, command-line clients, esbuild and the type
# checker need none (their programs come in the packages themselves), and nothing
# downloaded runs unchecked (the browser tests use Debian's Chromium, never a download).
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
