#!/usr/bin/env bash
# Fuzzes every libFuzzer target in fuzz/ (or the ones named) for a number of seconds
# each and prints, per target, the executions, the coverage and the crashes found.
#   scripts/fuzz.sh [seconds per target] [target...]
# Environment: FUZZ_JOBS targets at a time (default 2), FUZZ_BUILD build directory
# (default build-fuzz). Each target fuzzes a working copy of its seed corpus under the
# build directory, so new inputs never land in the repository by themselves; a crash,
# hang or out-of-memory input is kept as <build>/fuzz-out/<target>/crash-* (and friends)
# and belongs in fuzz/corpus/<target>/ once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
jobs="${FUZZ_JOBS:-2}"
build="${FUZZ_BUILD:-$here/build-fuzz}"

# Debian's clang and its runtime (libFuzzer, sanitizers), only when fuzzing is asked for.
packages=(clang libclang-rt-14-dev libtomlplusplus-dev)  # toml++: reference reader of the TOML target
bash "$here/scripts/install_packages.sh" "${packages[@]}"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARY_FUZZ=ON -DTESSARY_TESTS=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$here"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

run_one() {
  local target="$1"
  local work="$build/fuzz-corpus/$target" out="$build/fuzz-out/$target"
  mkdir -p "$work" "$out"
  rm -f "$out"/crash-* "$out"/timeout-* "$out"/oom-* "$out"/leak-* "$out"/slow-unit-*
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$out/")
  # The target's own fuzz/<target>.dict, or the shared one it names in a
  # "// Dictionary:" line.
  local dict
  dict=$(sed -n 's|^// Dictionary: *||p' "$here/fuzz/$target.cpp" | head -1)
  if [ -f "$here/fuzz/$target.dict" ]; then
    args+=(-dict="$here/fuzz/$target.dict")
  elif [ -n "$dict" ]; then
    args+=(-dict="$here/$dict")
  fi
  nice -n 10 "$build/fuzz_$target" "${args[@]}" "$work" "$here/fuzz/corpus/$target" \
    >"$out/log.txt" 2>&1 || true
}
export -f run_one
export build here seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

printf '%-24s %12s %8s %8s %10s %s\n' target executions exec/s cov features crashes
status=0
for target in "${targets[@]}"; do
  out="$build/fuzz-out/$target"
  log="$out/log.txt"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o ' cov: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  ft=$(grep -o ' ft: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  found=$(find "$out" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  [ "$found" -eq 0 ] || status=1
  printf '%-24s %12s %8s %8s %10s %s\n' "$target" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    find "$out" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) -printf '    %p\n'
  fi
done
exit "$status"
