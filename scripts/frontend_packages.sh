#!/usr/bin/env bash
# Installs the front end's pinned npm packages (esbuild, Preact, the fonts and the browser
# test driver, from frontend/package-lock.json) into DIR/node_modules; skipped when the
# lock file has not changed since.
#   scripts/frontend_packages.sh DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="$1"
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$here/frontend/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$here/frontend/package.json" "$here/frontend/package-lock.json" "$dest/"
# No install scripts run: esbuild and the type checker come as prebuilt packages of their
# own, and nothing downloaded runs unchecked (the browser is Debian's, never a download).
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
