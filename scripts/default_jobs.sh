#!/usr/bin/env bash
# Prints the number of parallel jobs: TESSARY_JOBS when set, else one per core, but no
# more than the free memory holds at the largest job's peak.
#   scripts/default_jobs.sh         compile jobs: a unity batch of the sanitized build
#                                   takes up to about 4 GiB
#   scripts/default_jobs.sh test    test jobs: one more than the cores, since many
#                                   tests spend much of their time waiting on the
#                                   processes and servers they start
set -euo pipefail
if [ -n "${TESSARY_JOBS:-}" ]; then
  echo "$TESSARY_JOBS"
  exit 0
fi
if [ "${1:-}" = "test" ]; then
  per_job_kib=$((2 * 1024 * 1024))
  jobs=$(($(nproc) + 1))
else
  per_job_kib=$((4 * 1024 * 1024))
  jobs=$(nproc)
fi
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
by_memory=$((available_kib / per_job_kib))
((by_memory < jobs)) && jobs=$by_memory
((jobs < 1)) && jobs=1
echo "$jobs"
