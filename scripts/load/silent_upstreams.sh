#!/usr/bin/env bash
# Silent upstreams against legitimate relays, at a low descriptor limit.
#
# lumaro runs with DESCRIPTORS (default 4096) descriptors. First 20 clients
# relay 2 KiB from a local upstream alone, in 10 s slices; then HOLDERS
# (default 2100) clients each hold a fetch to an upstream that never answers
# and start another at once when theirs is cut, and the same 20 clients
# relay on beside them for SLICES (default 6) slices. Each slice prints the
# relays that got their expected answer. Needs root: it runs in a network
# namespace of its own.
#
#   scripts/load/silent_upstreams.sh [HOLDERS] [DESCRIPTORS] [SLICES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/own_netns.sh"
enterOwnNetns "$0" "$@"
source "$here/common.sh"
holders=${1:-2100}
descriptors=${2:-4096}
slices=${3:-6}
legitimate=20
sliceSeconds=10

buildTargets
trap stopStarted EXIT
work=$(mktemp -d)

startUpstream "$work" 900
relayPort=$upstreamPort
startUpstream "$work" 900
silentPort=$upstreamPort
startLumaro LUMARO_ALLOW_LOOPBACK=1 prlimit --nofile="$descriptors:$descriptors"
echo "lumaro at $descriptors descriptors: $(awk '/open files/ {print $4}' "/proc/$lumaroPid/limits")"

relaySlice() {  # label
  local out
  out=$(UPSTREAM="127.0.0.1:$relayPort" ONLY=relay wrk -t"$legitimate" -c"$legitimate" \
    -d"${sliceSeconds}s" --timeout 10s -s "$repo/scripts/load/mix.lua" \
    "http://127.0.0.1:$servicePort")
  printf '%-22s relays answered as expected %7s, otherwise %5s   fds %5d\n' "$1" \
    "$(awk '/^relay / {print $3}' <<<"$out")" "$(awk '/^relay / {print $4}' <<<"$out")" \
    "$(fdCount "$lumaroPid")"
  grep '^first unexpected' <<<"$out" || true
}

echo "== $legitimate legitimate clients alone"
relaySlice "alone 1"
relaySlice "alone 2"

echo "== $holders holders of silent fetches beside them"
python3 "$here/silent_holders.py" "$servicePort" "$holders" 900 \
  "{\"img\":\"http://127.0.0.1:$silentPort/hang/600\"}" >"$work/holders.txt" &
holdersPid=$!
startedPids+=("$holdersPid")
for ((i = 0; i < 300; i++)); do
  (( $(fdCount "$lumaroPid") >= descriptors * 9 / 10 )) && break
  sleep 0.1
done
echo "held after $((i / 10)) s: $(ss -Htn state established "dport = :$silentPort" | wc -l)" \
  "upstream connections, lumaro fds $(fdCount "$lumaroPid")"
for ((s = 1; s <= slices; s++)); do relaySlice "with holders $s"; done
kill "$holdersPid"
wait "$holdersPid" || true
cat "$work/holders.txt"
snapshot "at the end" "$lumaroPid"
