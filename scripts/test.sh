#!/usr/bin/env bash
# Installs what is missing, creates the test accounts, builds and runs every test.
#   scripts/test.sh              release build with debug info, in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DVESSOLIN_SANITIZE=ON -DVESSOLIN_BENCH=OFF)
fi

bash scripts/install-deps.sh
bash scripts/make-fixtures.sh

# Cache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
