#!/usr/bin/env bash
# Builds both tools and runs every test, through the presets of
# CMakePresets.json: a release build (with the benchmarks, so that they keep
# compiling), then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that run the service's threads
# concurrently under ThreadSanitizer. Every suite includes the replay of the
# fuzz corpora and crashers (ctest -L fuzz_replay). The sanitizer options,
# suppressions and the ThreadSanitizer subset live in the presets.
# Then the Kubernetes manifests are rendered and validated offline against
# the API schemas (scripts/check-kubernetes.sh). Last, the Debian packages
# are built, their maintainer scripts traced
# through install, upgrade, remove and purge (scripts/check-packages.sh), and
# the OCI image is built and run in private namespaces
# (scripts/check-image.sh); both are skipped when not root.
# TEST_JOBS overrides the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${TEST_JOBS:-$(nproc)}

run_suite() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
}

echo "== tests: release build =="
run_suite release -DBUILD_BENCHMARKS=ON

echo "== tests: ASan + UBSan build =="
run_suite asan

# The concurrent parts of the service: the server with its I/O threads and
# shared client, conversions through the whole service, and the conversion
# worker pool. Only their test programs are built.
echo "== tests: ThreadSanitizer build, concurrent service tests =="
run_suite tsan

echo "== kubernetes: deploy/kubernetes rendered with kustomize, every object validated offline =="
bash scripts/check-kubernetes.sh

echo "== packages: build, lintian, maintainer scripts through install, upgrade, remove, purge =="
bash scripts/check-packages.sh

echo "== image: build, configuration, relay, conversion and SIGTERM in namespaces =="
bash scripts/check-image.sh
