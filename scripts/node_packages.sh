#!/usr/bin/env bash
# Installs the pinned npm packages the tests drive as real clients into DIR/node_modules
# (from tests/node/package-lock.json); skipped when the lock file has not changed since.
#   scripts/node_packages.sh DIR
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="$1"
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$here/tests/node/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$here/tests/node/package.json" "$here/tests/node/package-lock.json" "$dest/"
# Packages run no install scripts: the SDKs and command-line clients need none (their
# programs come in the packages themselves), and nothing downloaded runs unchecked.
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
