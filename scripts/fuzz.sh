#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) in build-fuzz and runs every target for the
# given number of seconds, all at the same time, each with its own corpus under fuzz-out/.
# Exits non-zero when a target crashes or fails its property check (the input that did it is
# kept in fuzz-out/<target>/crashes/).
#
#   scripts/fuzz.sh 300            every target for five minutes
#   scripts/fuzz.sh 60 json_fuzz   only the named targets
#
# The fuzz build needs clang 16 (clang 14 cannot compile libstdc++ 12's std::expected); set
# VELMORA_FUZZ_CXX to use another clang++.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds per target> [target...]" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=${VELMORA_FUZZ_CXX:-clang++-16}
cc=${cxx/clang++/clang}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing: install it with 'sudo apt-get install clang-16 libclang-rt-16-dev'" >&2
  exit 2
fi

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
cmake --build "$build" --target "${targets[@]}"

declare -A pids
for target in "${targets[@]}"; do
  out="$root/fuzz-out/$target"
  mkdir -p "$out/corpus" "$out/crashes"
  seeds=()
  if [[ -d "$root/fuzz/seeds/$target" ]]; then
    seeds=("$root/fuzz/seeds/$target")
  fi
  echo "== $target for ${seconds}s (log: $out/log)"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/crashes/" "$out/corpus" "${seeds[@]}" \
    >"$out/log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$root/fuzz-out/$target/log" | grep -Eo '[0-9]+$' || echo '?')
    echo "ok     $target: $runs runs in ${seconds}s, no crash"
  else
    failed=1
    echo "FAILED $target: see $root/fuzz-out/$target/log and $root/fuzz-out/$target/crashes/" >&2
    tail -n 30 "$root/fuzz-out/$target/log" >&2
  fi
done
exit $failed
