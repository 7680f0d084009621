#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs every fuzz_* target for
# FUZZ_SECONDS (20) from a copy of its seed corpus, nproc of them at a time.
# A crash, a leak or a broken property fails the run; the reproducer stays in
# build-fuzz/fuzz-runs/<name>/.
#   scripts/fuzz.sh [name...]    only the named targets
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
build=build-fuzz

export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESSOLIN_FUZZ=ON -DVESSOLIN_TESTS=OFF -DVESSOLIN_BENCH=OFF > /dev/null

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for source in fuzz/*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Inputs per second a target should reach on one core: the decoders of whole
# images and archives do more per input than the parsers.
aim() {
  case "$1" in
    jthumb|archive_extract) echo 300 ;;
    *) echo 1000 ;;
  esac
}

# Seconds one input may take before it counts as a hang: a decoder of whole
# images and archives may take several on a large but valid picture (tens of
# megapixels) under the sanitizers on a busy machine.
input_limit() {
  case "$1" in
    jthumb|archive_extract) echo 30 ;;
    *) echo 10 ;;
  esac
}

# One target: its corpus copied (the run adds to the copy, not the
# repository), bounded by time, its output kept beside the reproducers.
run_one() {
  local name=$1 dir="$runs/$1"
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  if (cd "$dir" && timeout $((seconds + 60)) "$top/$build/fuzz/fuzz_$name" -max_total_time="$seconds" \
        -timeout="$(input_limit "$name")" -rss_limit_mb=2048 -print_final_stats=1 corpus > output.txt 2>&1); then
    echo ok > "$dir/result"
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/output.txt" | grep -o '[0-9]*$')
    # Inputs per second beside the aim, so that a target that barely runs shows.
    echo "fuzz_$name: ok (${runs:-0} runs, $(( ${runs:-0} / seconds )) per second, aim $(aim "$name"))"
  else
    echo failed > "$dir/result"
    echo "fuzz_$name: FAILED, see $dir/output.txt"
    tail -n 40 "$dir/output.txt"
  fi
}

for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_one "$name" &
done
wait
failed=0
for name in "${names[@]}"; do
  [ "$(cat "$runs/$name/result" 2>/dev/null)" = ok ] || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault"
  exit 1
fi
echo "every fuzz target ran ${seconds}s without a fault"
