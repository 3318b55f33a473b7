#!/usr/bin/env bash
# Times whole crawls of the local listing service: builds the release
# binaries, starts the service once, runs tessik RUNS times (default 10) in a
# fresh directory each, and prints the wall time of each run and the median.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-10}
set --  # the listing service runs without flags
# shellcheck source=scripts/listing-service.sh
source scripts/listing-service.sh

times=()
for ((i = 1; i <= runs; i++)); do
  dir="$work/run$i"
  mkdir "$dir"
  start=$(date +%s%N)
  (cd "$dir" && env -u http_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY -u all_proxy \
    HTTP_PROXY="http://127.0.0.1:$port" "$repo/build/tessik/tessik" >/dev/null 2>"$dir/err")
  end=$(date +%s%N)
  if [[ -s $dir/err ]]; then echo "run $i logged problems:" >&2; cat "$dir/err" >&2; exit 1; fi
  ms=$(((end - start) / 1000000))
  times+=("$ms")
  echo "run $i: ${ms} ms, $(wc -l <"$dir/primes.txt") primes"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
echo "whole crawl, $runs runs: median ${median} ms (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) ms, max $(printf '%s\n' "${times[@]}" | sort -n | tail -1) ms)"
