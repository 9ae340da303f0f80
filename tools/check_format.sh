#!/usr/bin/env bash
# Fails, naming the files, when a C++ file under src tests bench tools fuzz is not laid
# out as .clang-format says. Fix with (from the checkout):
#   find src tests bench tools fuzz \( -name node_modules -o -path tests/data \) -prune -o \
#     \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -type f -print0 | xargs -0 clang-format -i
# Without clang-format the check cannot run: it says so and counts as skipped.
set -euo pipefail
root=${1:?usage: check_format.sh <checkout>}
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed: the format check is skipped (scripts/setup.sh --test installs it)"
  exit 77
fi
mapfile -d '' files < <(find src tests bench tools fuzz \( -name node_modules -o -path tests/data \) -prune \
  -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -type f -print0 | sort -z)
status=0
clang-format --dry-run --Werror "${files[@]}" || status=1
[ "$status" -eq 0 ] && echo "${#files[@]} files formatted"
exit "$status"
