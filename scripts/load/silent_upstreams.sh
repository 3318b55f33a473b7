#!/usr/bin/env bash
# Silent upstreams against legitimate relays, at a low descriptor limit.
#
# lumaro runs with DESCRIPTORS (default 4096) descriptors on the CPUs
# LUMARO_CPUS (default 0-4); the legitimate clients and their upstream on
# CLIENT_CPUS (default 5-9), the attack and its upstream on ATTACK_CPUS
# (default 10-14), so that the attack's own clients take no CPU from the
# legitimate ones.
# 20 clients relay 2 KiB from a local upstream in 10 s slices: one to warm
# up, two alone;
# then SLICES (default 6) while HOLDERS (default 2100) clients each hold a
# fetch to an upstream that never answers and start another at once when
# theirs is cut; then two alone again. Each slice prints the relays that got
# their expected answer; the end, the relays per slice with the holders
# against those alone. Needs root: it runs in a network namespace of its own.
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
lumaroCpus=${LUMARO_CPUS:-0-4}
clientCpus=${CLIENT_CPUS:-5-9}
attackCpus=${ATTACK_CPUS:-10-14}
legitimate=20
sliceSeconds=10

buildTargets
trap stopStarted EXIT
work=$(mktemp -d)
taskset -pc "$attackCpus" $$ >/dev/null
startUpstream "$work" 900
silentPort=$upstreamPort
taskset -pc "$clientCpus" $$ >/dev/null
startUpstream "$work" 900
relayPort=$upstreamPort
startLumaro LUMARO_ALLOW_LOOPBACK=1 taskset -c "$lumaroCpus" prlimit --nofile="$descriptors:$descriptors"
echo "lumaro at $(awk '/open files/ {print $4}' "/proc/$lumaroPid/limits") descriptors" \
  "on CPUs $lumaroCpus; legitimate clients on $clientCpus, the attack on $attackCpus"

aloneTotal=0
aloneSlices=0
heldTotal=0
cpuTicks() { awk '{print $14 + $15}' "/proc/$lumaroPid/stat"; }
relaySlice() {  # label
  local out good ticks
  ticks=$(cpuTicks)
  out=$(UPSTREAM="127.0.0.1:$relayPort" ONLY=relay wrk -t"$legitimate" -c"$legitimate" \
    -d"${sliceSeconds}s" --timeout 10s -s "$repo/scripts/load/mix.lua" \
    "http://127.0.0.1:$servicePort")
  good=$(awk '/^relay / {print $3}' <<<"$out")
  printf '%-16s relays answered as expected %7s, otherwise %5s   lumaro fds %5d, CPUs busy %.1f\n' \
    "$1" "$good" "$(awk '/^relay / {print $4}' <<<"$out")" "$(fdCount "$lumaroPid")" \
    "$(( ($(cpuTicks) - ticks) * 10 / sliceSeconds / $(getconf CLK_TCK) ))e-1"
  grep '^first unexpected' <<<"$out" || true
  if [[ $1 == warm-up ]]; then
    :
  elif [[ $1 == alone* ]]; then
    aloneTotal=$((aloneTotal + good))
    aloneSlices=$((aloneSlices + 1))
  else
    heldTotal=$((heldTotal + good))
  fi
}

echo "== $legitimate legitimate clients alone (a first slice to warm up, not counted)"
relaySlice "warm-up"
relaySlice "alone"
relaySlice "alone"

echo "== $holders holders of silent fetches beside them"
taskset -c "$attackCpus" python3 "$here/silent_holders.py" "$servicePort" "$holders" 900 \
  "{\"img\":\"http://127.0.0.1:$silentPort/hang/600\"}" >"$work/holders.txt" &
holdersPid=$!
startedPids+=("$holdersPid")
for ((i = 0; i < 300; i++)); do
  (( $(fdCount "$lumaroPid") >= descriptors * 9 / 10 )) && break
  sleep 0.1
done
echo "after $((i / 10)) s: $(ss -Htn state established "dport = :$silentPort" | wc -l)" \
  "upstream connections held, lumaro fds $(fdCount "$lumaroPid")"
for ((s = 1; s <= slices; s++)); do relaySlice "with holders"; done
kill "$holdersPid"
wait "$holdersPid" || true
cat "$work/holders.txt"

echo "== alone again"
for ((i = 0; i < 100; i++)); do
  (( $(fdCount "$lumaroPid") < descriptors / 2 )) && break
  sleep 0.1
done
relaySlice "alone"
relaySlice "alone"
snapshot "at the end" "$lumaroPid"
awk -v a="$aloneTotal" -v na="$aloneSlices" -v h="$heldTotal" -v nh="$slices" 'BEGIN {
  printf "relays per slice: alone %.0f, with holders %.0f: %.0f %%\n", a / na, h / nh, 100 * (h / nh) / (a / na) }'
