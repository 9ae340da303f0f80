#!/usr/bin/env bash
# Prints the number of parallel build and test jobs: TESSARY_JOBS when set, else one per
# core, but no more than the free memory holds at the largest compile's peak (a unity
# batch of the sanitized build takes up to about 3 GiB).
set -euo pipefail
if [ -n "${TESSARY_JOBS:-}" ]; then
  echo "$TESSARY_JOBS"
  exit 0
fi
per_job_kib=$((3 * 1024 * 1024))
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
by_memory=$((available_kib / per_job_kib))
jobs=$(nproc)
((by_memory < jobs)) && jobs=$by_memory
((jobs < 1)) && jobs=1
echo "$jobs"
