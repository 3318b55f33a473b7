#!/usr/bin/env bash
# WebP-to-PNG conversions through the whole service beside `vips copy` on the
# same 2048 x 2048 files, in one run so that the ratios hold on a shared
# machine:
#   1. latency: one request at a time, ours and vips alternating, medians;
#      each of our requests split into download, fetch + conversion and
#      sending as the client sees them;
#   2. CPU time per conversion: the service's own user + system time around
#      a batch, beside vips's;
#   3. throughput: conversions per second with many clients at once, beside
#      as many `vips copy` processes at once.
# The service runs on a loopback port of its own with a local upstream;
# nothing leaves 127.0.0.1. The upstream is scripts/load/tools/fault_upstream (a thread
# per connection); UPSTREAM=python uses python3 -m http.server instead, whose
# one interpreter lock holds 30 downloads back enough to leave cores idle.
#
#   bench/conversion/service_bench.sh [build-dir] [rounds] [clients] [per-client]
#   (defaults: build 9 30 4; SERVICE=path runs another build of the service,
#   an older one say, in the same harness)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${2:-9}
clients=${3:-30}
perClient=${4:-4}
cpuBatch=10
upstreamPort=18291
servicePort=18292

bash bench/conversion/install_tools.sh imagemagick libvips-tools webp curl python3

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j6 --target lumaro_relay_server fault_upstream >/dev/null
service=${SERVICE:-$build/bench/relay/lumaro_relay_server}

# In memory, so that vips's output file and the upstream's reads cost no disk.
work=$(mktemp -d -p /dev/shm)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash bench/conversion/make_pictures.sh "$work"
kinds=(lossy lossless)

if [ "${UPSTREAM:-}" = python ]; then
  python3 -m http.server --bind 127.0.0.1 --directory "$work" "$upstreamPort" >/dev/null 2>&1 &
  pids+=($!)
  filePath=
else
  "$build/scripts/load/tools/fault_upstream" "$work" >"$work/upstream.txt" &
  pids+=($!)
  for _ in $(seq 50); do grep -q '^port ' "$work/upstream.txt" && break; sleep 0.1; done
  upstreamPort=$(awk '/^port / { print $2 }' "$work/upstream.txt")
  filePath=file/
fi
"$service" "$servicePort" &
servicePid=$!
pids+=($servicePid)
vmstat 1 >"$work/vmstat.txt" &
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$upstreamPort/${filePath}2048-lossy.webp" && curl -s -o /dev/null \
    "http://127.0.0.1:$servicePort/" && break
  sleep 0.1
done

url() { echo "http://127.0.0.1:$upstreamPort/${filePath}2048-$1.webp"; }
# One conversion through the service: "starttransfer total" seconds.
ours() {
  curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' \
    -d "{\"img\":\"$(url "$1")\"}" "http://127.0.0.1:$servicePort/process"
}
vipsOnce() { vips copy "$work/2048-$1.webp" "$work/vips-$2.png"; }
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", e - s }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# User + system seconds of a running process.
cpuOf() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"; }

# Warm up both (page cache, the service's workers, the upstream).
for k in "${kinds[@]}"; do ours "$k" >/dev/null; vipsOnce "$k" 0; done

echo "== latency, one request at a time: medians of $rounds alternating rounds, $(nproc) cores =="
printf '%-9s %9s %9s %9s %9s %9s %9s\n' kind download "fetch+conv" sending "ours s" "vips s" "vips/ours"
for k in "${kinds[@]}"; do
  : >"$work/$k.ours" >"$work/$k.vips" >"$work/$k.down"
  for ((r = 0; r < rounds; r++)); do
    curl -s -o /dev/null -w '%{time_total}\n' "$(url "$k")" >>"$work/$k.down"
    ours "$k" >>"$work/$k.ours"
    seconds vipsOnce "$k" 0 >>"$work/$k.vips"
  done
  down=$(median <"$work/$k.down")
  first=$(awk '{ print $1 }' "$work/$k.ours" | median)
  send=$(awk '{ print $2 - $1 }' "$work/$k.ours" | median)
  total=$(awk '{ print $2 }' "$work/$k.ours" | median)
  vips=$(median <"$work/$k.vips")
  awk -v k="$k" -v d="$down" -v f="$first" -v s="$send" -v t="$total" -v v="$vips" \
    'BEGIN { printf "%-9s %9.4f %9.4f %9.4f %9.4f %9.4f %9.2f\n", k, d, f, s, t, v, v / t }'
done
echo "(download: the same file fetched from the upstream alone; fetch+conv: request sent to"
echo " first byte of the PNG, so download and conversion; sending: first to last byte)"

echo
echo "== CPU seconds per conversion: service user+system around $cpuBatch in a row, vips user+system =="
printf '%-9s %9s %9s\n' kind ours vips
for k in "${kinds[@]}"; do
  before=$(cpuOf "$servicePid")
  for ((i = 0; i < cpuBatch; i++)); do ours "$k" >/dev/null; done
  after=$(cpuOf "$servicePid")
  vcpu=$(for ((i = 0; i < cpuBatch; i++)); do
    /usr/bin/time -f '%U %S' vips copy "$work/2048-$k.webp" "$work/vips-0.png" 2>&1 >/dev/null |
      tail -1
  done | awk '{ s += $1 + $2 } END { printf "%.3f", s / NR }')
  awk -v k="$k" -v b="$before" -v a="$after" -v n="$cpuBatch" -v v="$vcpu" \
    'BEGIN { printf "%-9s %9.3f %9.3f\n", k, (a - b) / n, v }'
done

echo
echo "== throughput: $clients clients at once, $perClient conversions each; medians of 3 alternating rounds =="
oursLoop() { for ((i = 0; i < perClient; i++)); do ours "$1" >/dev/null; done; }
vipsLoop() { for ((i = 0; i < perClient; i++)); do vipsOnce "$1" "$2"; done; }
together() {
  local what=$1 k=$2 c running=()
  for ((c = 0; c < clients; c++)); do
    "$what" "$k" "$c" &
    running+=($!)
  done
  wait "${running[@]}"
}
printf '%-9s %12s %12s %9s\n' kind "ours conv/s" "vips conv/s" ours/vips
for k in "${kinds[@]}"; do
  : >"$work/$k.tours" >"$work/$k.tvips"
  for r in 1 2 3; do
    seconds together oursLoop "$k" >>"$work/$k.tours"
    seconds together vipsLoop "$k" >>"$work/$k.tvips"
  done
  to=$(median <"$work/$k.tours")
  tv=$(median <"$work/$k.tvips")
  awk -v k="$k" -v to="$to" -v tv="$tv" -v n="$((clients * perClient))" \
    'BEGIN { printf "%-9s %12.2f %12.2f %9.2f\n", k, n / to, n / tv, tv / to }'
done

awk 'NR > 2 { s += $17; n++ } END { if (n) printf "\n(vmstat over the run: mean steal %.1f %%, %d samples)\n", s / n, n }' \
  "$work/vmstat.txt"
