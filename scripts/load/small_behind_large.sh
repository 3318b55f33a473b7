#!/usr/bin/env bash
# Small work behind large work: LARGE requests at once (default 50) convert a
# uniform SIDE x SIDE lossless WebP (default 16383: 38 bytes that decode to
# 1 GiB); DELAY seconds later (default 1) an 8 x 8 WebP conversion and a 1 KiB
# relay are timed while the large ones still wait or run. With a smaller
# SIDE the budget lets more large ones start than there are conversion
# threads, so the rest queue at the threads instead. Runs as root in a network namespace of its own, so that
# port 8080 is free whatever else runs on the machine.
#
#   scripts/load/small_behind_large.sh [LARGE]
# Environment: LUMARO=path of the binary (default build/lumaro/lumaro, built
# if missing); SIDE, DELAY as above.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
large=${1:-50}
lumaro=${LUMARO:-$repo/build/lumaro/lumaro}
upstream=$repo/build/scripts/load/tools/fault_upstream

source "$repo/scripts/load/own_netns.sh"
buildIfMissing "$repo" "$lumaro" "$upstream" -- lumaro fault_upstream
enterOwnNetns "$0" "$@"

work=${BOMB_DIR:-/tmp/lumaro-small-behind-large}
mkdir -p "$work"
side=${SIDE:-16383}
if [[ ! -s $work/large_$side.webp ]]; then
  { printf 'P5\n%d %d\n255\n' $side $side
    head -c $((side * side)) < <(yes "$(printf '\200')" | tr -d '\n')
  } >"$work/grey.pgm"
  cwebp -quiet -lossless -z 0 "$work/grey.pgm" -o "$work/large_$side.webp"
  rm -f "$work/grey.pgm"
fi
if [[ ! -s $work/small.webp ]]; then
  { printf 'P6\n8 8\n255\n'; head -c 192 /dev/urandom; } >"$work/small.ppm"
  cwebp -quiet -lossless "$work/small.ppm" -o "$work/small.webp"
fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fifo=$(mktemp -u)
mkfifo "$fifo"
"$upstream" "$work" 900 >"$fifo" &
pids+=($!)
read -r _ upstreamPort <"$fifo"
rm -f "$fifo"
"$lumaro" &
lumaroPid=$!
pids+=("$lumaroPid")
waitForLumaro

ask() {  # path: prints "status seconds"
  curl -s -o /dev/null --max-time 900 -w '%{http_code} %{time_total}' \
    --data-binary "{\"img\":\"http://127.0.0.1:$upstreamPort$1\"}" http://127.0.0.1:8080/process || true
}

results=$(mktemp -d)
start=$(date +%s%N)
largePids=()
for ((i = 0; i < large; i++)); do
  ( ask "/file/large_$side.webp" >"$results/large$i" ) &
  largePids+=($!)
done
sleep "${DELAY:-1}"
echo "8 x 8 conversion behind $large large ones ($side x $side): $(ask /file/small.webp)"
echo "1 KiB relay behind them:              $(ask /relay/1024)"
for pid in "${largePids[@]}"; do wait "$pid" || true; done
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "all $large large ones answered in $ms ms: $(cut -d' ' -f1 "$results"/large* | sort | uniq -c | tr -s ' ' | paste -sd ';')"
echo "peak RSS $(( $(awk '$1 == "VmHWM:" {print $2}' "/proc/$lumaroPid/status") / 1024 )) MiB"
rm -rf "$results"
