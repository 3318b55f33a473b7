#!/usr/bin/env bash
# Builds both tools and runs every test: a normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests that
# run the service's threads concurrently under ThreadSanitizer. Every suite
# includes the replay of the fuzz corpora and crashers (ctest -L fuzz_replay).
# Last, the Debian packages are built, installed and removed again
# (scripts/check-packages.sh; skipped when not root).
# TEST_JOBS overrides the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${TEST_JOBS:-$(nproc)}

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== tests: release build =="
run_suite build

echo "== tests: ASan + UBSan build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:suppressions=$PWD/scripts/asan_suppressions.txt \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF

# The concurrent parts of the service: the server with its I/O threads and
# shared client, conversions through the whole service, and the conversion
# worker pool. Only their test programs are built.
echo "== tests: ThreadSanitizer build, concurrent service tests =="
tsan_targets=(lumaro_test lumaro_convert_tests lumaro_convert_service_tests)
tsan_tests='^(ServiceTest|ProxyTest|GracefulStopTest|ConversionServiceTest|WorkerPool)\.|^Convert\.(ConcurrentConversionsAgree|LargerPicturesDecodedInSteps)$'
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE_THREAD=ON \
  -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --no-tests=error -R "$tsan_tests"

echo "== packages: build, lintian, install, verify, remove =="
bash scripts/check-packages.sh
