#!/usr/bin/env bash
# Installs what is missing, creates the test accounts, builds and runs every test.
#   scripts/test.sh              release build with debug info, in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer, in build-tsan/, the tests of the libraries that
#                                start threads (agent, trigger, control, session, network, server) only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
select=()
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DVESSOLIN_SANITIZE=ON -DVESSOLIN_BENCH=OFF) ;;
  --tsan)
    build=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSOLIN_TSAN=ON -DVESSOLIN_BENCH=OFF)
    # The libraries that start threads; their test binaries and what they run.
    tsan_libs=(agent trigger control session network server ldap search)
    for lib in "${tsan_libs[@]}"; do targets+=(--target "vessolin_${lib}_tests"); done
    targets+=(--target vessolin.connector) ;;
esac

bash scripts/install-deps.sh
bash scripts/make-fixtures.sh

# Cache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Thread leaks are not reported: every thread has an owner that joins it, but
# an owner joins an ended thread only at its next start or at its stop, and
# some owners are never stopped before the process ends: the agent's devices
# and trigger managers (the agent leaves through _exit without stopping
# them) and the default sender of remote responses that the trigger tests
# use. The thread-count tests check that owners join.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$top/scripts/tsan.supp}
if [ "${1:-}" = "--tsan" ]; then
  # The ThreadSanitizer build names each test "<library>.<test>".
  pattern="^vessolin_($(IFS='|'; echo "${tsan_libs[*]}"))\\."
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -R "$pattern"
  exit
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
