#!/usr/bin/env bash
# Installs what is missing, creates the test accounts, builds and runs every test.
#   scripts/test.sh              release build with debug info, in build/: every test
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/: every
#                                test but the end-to-end runs of the built programs listed below
#   scripts/test.sh --tsan       ThreadSanitizer, in build-tsan/, the tests of the libraries that
#                                start threads (common, resource, agent, trigger, control, session,
#                                network, server, ldap, search) only
#   JOBS=<n> scripts/test.sh ... at most n build jobs at once (default: every CPU); tests run
#                                twice that many at once
#   TEST_JOBS=<n>                at most n tests at once instead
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
    flags=(-DCMAKE_BUILD_TYPE=Debug -DVESSOLIN_SANITIZE=ON -DVESSOLIN_BENCH=OFF)
    # The sanitizers judge memory and undefined behaviour: every parser,
    # buffer, data path and lifetime runs here through the libraries' unit and
    # component tests. Left out are the end-to-end runs of the built programs
    # that compare what the agent or the updater says on the wire and in its
    # files, at the programs' real timing; the code they drive runs here
    # through those tests already, and the release pass runs them all. The
    # process tests of start-up, signals and shutdown (lifetimes) stay. The
    # source checks (layering, lifetimes) read the tree, the same in any build.
    end_to_end=(WatchdogProcessTest AdminOriginProcess AdminServerProcess AdminPageBrowser ChannelProcess
                StatusProcess SessionProcess NetworkSessionProcess TransferProcess DataTransferProcess
                WakeProcess DeviceStartupProcess AgentSilenceTest LayeringCheck LifetimeCheck)
    asan_skip="^([A-Za-z]+/)?($(IFS='|'; echo "${end_to_end[*]}"))\\." ;;
  --tsan)
    build=build-tsan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSOLIN_TSAN=ON -DVESSOLIN_BENCH=OFF)
    # The libraries that start threads; their test binaries and what they run.
    # resource describes a long listing's page on two threads. common holds
    # the logger, the thread owner, the idle watchdog and the HTTPS client
    # that other threads close. Left out of it are the suites of its sources
    # that start no thread and are not shared between threads: parsers,
    # request and response exchanges with a peer (whose only other thread is
    # the name lookup of a connect, which the client's own suites run here),
    # files, text and time tools.
    tsan_libs=(common resource agent trigger control session network server ldap search)
    single_threaded=(Base64 RandomBytes RandomStrings ChunkedBodyTest FileToolsReplaceFile FileToolsTest
                     HTTPProxyMachine HTTPProxyPeer HTTPSocketThroughProxy HTTPExchangeTest RequestBytesTest
                     ResponseShapeTest SimpleReaderHeadTest SimpleReaderTest SimpleReaderFailureTest
                     ResponseHeadTest InterfaceNamespaceTest InterfaceParseTest InterfaceRecordTest
                     InterfaceResolveTest GetterTable JsonContainers JsonEscape JsonGetters JsonSplice JsonWriter
                     MimeTypeMapTest OwnProcessCheckCases OwnProcessCheckTest PasswordObfuscation
                     HTTPSocketThroughRealProxy ProxyInterop SquidInterop ReadIniDuplicate ReadIniDuplicateErrors
                     RegularFileTest RunCommandTest RunForkedCases RunForkedTest StringToolsTest TimeToolsTest
                     URLBuildTest URLParseTest URLTest UtilitiesBundleTest UtilitiesDigestTest)
    tsan_skip="^vessolin_common\\.([A-Za-z]+/)?($(IFS='|'; echo "${single_threaded[*]}"))\\."
    for lib in "${tsan_libs[@]}"; do targets+=(--target "vessolin_${lib}_tests"); done
    targets+=(--target vessolin.connector) ;;
esac

bash scripts/install-deps.sh
bash scripts/make-fixtures.sh

# The tests' peers and tools are the system's, as installed above: its Python
# (with the packages the peers import) and its ImageMagick, ahead of any
# interpreter shim or stand-in earlier in PATH, which may cost seconds per
# start on a busy machine.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:$PATH"

# Cache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
# JOBS=<n> caps the build's parallelism on a shared machine, and through it the tests'.
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp}
# Most tests wait (on peers, child processes, time-outs) rather than compute:
# twice as many run at once as there are build jobs.
test_jobs=${TEST_JOBS:-$(( jobs * 2 ))}
# A fresh build has no record of how long each test took, and ctest then
# starts the tests in the order they are listed: one that waits out a real
# minute-long limit and is listed late ends the pass alone. The slow ones
# (scripts/slow-tests.txt) start first; from the second run on, ctest's own
# record of the last run decides.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  { awk '!/^#/ && NF == 2 {print $1, 1, $2}' scripts/slow-tests.txt; echo ---; } > "$costs"
fi
run_tests=(ctest --test-dir "$build" --output-on-failure -j "$test_jobs")
if [ "${1:-}" = "--tsan" ]; then
  # The ThreadSanitizer build names each test "<library>.<test>".
  pattern="^vessolin_($(IFS='|'; echo "${tsan_libs[*]}"))\\."
  "${run_tests[@]}" --timeout 900 -R "$pattern" -E "$tsan_skip"
  exit
fi
if [ "${1:-}" = "--sanitize" ]; then
  "${run_tests[@]}" --timeout 600 -E "$asan_skip"
  exit
fi
"${run_tests[@]}" --timeout 600
