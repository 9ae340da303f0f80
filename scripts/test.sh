#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh" --test
cd "$here/build-test"
ctest --output-on-failure -j "$(bash "$here/scripts/default_jobs.sh" test)" --timeout 300
