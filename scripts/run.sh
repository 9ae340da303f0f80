#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
exec "$here/build/tessary" "$@"
