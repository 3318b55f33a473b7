#!/usr/bin/env bash
# Fuzzes the whole conversion with libFuzzer under ASan/UBSan (clang build).
#
#   lumaro/convert/fuzz/run_fuzz.sh [seconds]     (default 120)
#
# New inputs go to a scratch corpus; copy any crasher into fuzz/corpus so it
# replays in every test run.
set -euo pipefail
cd "$(dirname "$0")/../../.."
seconds=${1:-120}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON \
  -DLUMARO_FUZZ=ON -DBUILD_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j6 --target convert_fuzz >/dev/null
scratch=build-fuzz/corpus
mkdir -p "$scratch"
cp lumaro/convert/fuzz/corpus/* "$scratch"/
ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/lumaro/convert/convert_fuzz -max_total_time="$seconds" \
  -max_len=4096 -timeout=10 -rss_limit_mb=4096 "$scratch"
