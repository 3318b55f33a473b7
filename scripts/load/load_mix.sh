#!/usr/bin/env bash
# Load on lumaro: wrk for DURATION (default 60s) with CONNECTIONS (default
# 256) connections, a mix of relays, small conversions, malformed bodies and
# upstream errors from a local upstream, every answer checked against its
# request. Then HELD (default 1000) requests whose upstream never answers are
# held open while relay latency is measured. RSS, threads and fds are
# reported before, right after and once the idle upstream connections have
# timed out.
#
#   scripts/load/load_mix.sh [DURATION] [CONNECTIONS] [HELD]
set -euo pipefail
source "$(dirname "$0")/common.sh"
duration=${1:-60s}
connections=${2:-256}
held=${3:-1000}
idleSettleSeconds=${IDLE_SETTLE_SECONDS:-95}
# Sequential relay requests timed with and without the held requests.
latencySamples=200

command -v wrk >/dev/null || apt-get -qq install -y wrk >/dev/null
command -v cwebp >/dev/null || apt-get -qq install -y webp >/dev/null
buildTargets
trap stopStarted EXIT

work=$(mktemp -d)
python3 - "$work" <<'PY'
import sys
w = h = 128
pixels = bytes((x * 2 + y) % 256 for y in range(h) for x in range(w) for _ in range(3))
open(sys.argv[1] + "/small.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + pixels)
# The marker is present, the container is not: the decode must fail.
open(sys.argv[1] + "/broken.webp", "wb").write(b"RIFF\x20\x00\x00\x00WEBPVP8 \x10\x00\x00\x00" + b"\x00" * 20)
PY
cwebp -quiet -q 80 "$work/small.ppm" -o "$work/small_lossy.webp"
cwebp -quiet -lossless "$work/small.ppm" -o "$work/small_lossless.webp"

startUpstream "$work" 900
startLumaro
snapshot "start" "$lumaroPid"
startFds=$(fdCount "$lumaroPid")

echo "== wrk: $duration, $connections connections, one per thread"
UPSTREAM="127.0.0.1:$upstreamPort" wrk -t"$connections" -c"$connections" -d"$duration" \
  --timeout 10s -s "$repo/scripts/load/mix.lua" "http://127.0.0.1:$servicePort" \
  | sed -n '/^kind/,$p'
snapshot "right after wrk" "$lumaroPid"

relayLatencies() {  # prints p50 p99 max in ms of latencySamples relays
  local i
  for ((i = 0; i < latencySamples; i++)); do
    curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 -H 'Content-Type: application/json' \
      --data-binary "$(imgBody /relay/2048)" "http://127.0.0.1:$servicePort/process"
  done | sort -n | awk '{v[NR] = $1 * 1000} END {
    printf "p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", v[int(NR * 0.5)], v[int(NR * 0.99)], v[NR] }'
}

echo "== relay latency, $latencySamples requests one after another"
echo "alone:                 $(relayLatencies)"
# Long enough to cover the latency probe. libcurl sends a request that met a
# reused connection closing without an answer once more on another
# connection, up to four times, so the held fetches end within about four
# times this, well inside the idle wait below.
holdSeconds=20
python3 "$repo/scripts/load/hold_requests.py" "$held" "$servicePort" "$holdSeconds" \
  "$(imgBody /hang/$holdSeconds)" >"$work/held.txt" &
holderPid=$!
startedPids+=("$holderPid")
for ((i = 0; i < 300; i++)); do
  grep -q '^held' "$work/held.txt" 2>/dev/null && \
    (( $(ss -Htn state established "dport = :$upstreamPort" | wc -l) >= held )) && break
  sleep 0.1
done
echo "held: $(head -n 1 "$work/held.txt"), upstream connections open: $(ss -Htn state established "dport = :$upstreamPort" | wc -l)"
snapshot "with $held held" "$lumaroPid"
echo "with $held held:      $(relayLatencies)"
kill "$holderPid" 2>/dev/null || true
wait "$holderPid" 2>/dev/null || true
sleep 5
snapshot "5 s after release" "$lumaroPid"
echo "sockets: $(socketStates "$lumaroPid")"
sleep "$idleSettleSeconds"
snapshot "after ${idleSettleSeconds} s idle" "$lumaroPid"
upstreamSockets() { ss -Htn state established "dport = :$upstreamPort" | wc -l; }
echo "sockets: $(socketStates "$lumaroPid")"
# libcurl drops connections past their idle age only when a transfer looks
# into its pool, so one more request shows whether they go.
curl -s -o /dev/null --max-time 10 --data-binary "$(imgBody /relay/10)" "http://127.0.0.1:$servicePort/process"
snapshot "after one more relay" "$lumaroPid"
echo "sockets: $(socketStates "$lumaroPid")"
echo "fds $startFds -> $(fdCount "$lumaroPid") (of them $(upstreamSockets) to the upstream)"
rm -rf "$work"
