#!/usr/bin/env bash
# Faults around lumaro: a local upstream that misbehaves in each way, and
# clients that go away mid-request and mid-answer. Counts the answers of each
# case, then compares open fds, threads and RSS with the start, once right
# after and once after the idle upstream connections have timed out.
#
#   scripts/load/faults_service.sh [REPEATS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
repeats=${1:-20}
# The shared client keeps idle upstream connections for 90 s; waiting a bit
# longer shows whether anything else stays open.
idleSettleSeconds=${IDLE_SETTLE_SECONDS:-95}
buildTargets
trap stopStarted EXIT
work=$(mktemp -d)
startUpstream "$work" 900
startLumaro
snapshot "start" "$lumaroPid"
startFds=$(fdCount "$lumaroPid")
startThreads=$(threadCount "$lumaroPid")

upstreamSockets() { ss -Htn state established "dport = :$upstreamPort" | wc -l; }

# Runs one case REPEATS times, CONCURRENCY at once; prints the answers seen.
runCase() {  # label concurrency path expected [curl options...]
  local label=$1 concurrency=$2 path=$3 expected=$4; shift 4
  local i out pids=()
  out=$(mktemp)
  for ((i = 0; i < repeats; i++)); do
    ask "$path" "$@" >>"$out" &
    pids+=($!)
    if (( (i + 1) % concurrency == 0 )); then wait "${pids[@]}"; pids=(); fi
  done
  (( ${#pids[@]} == 0 )) || wait "${pids[@]}"
  local seen verdict=ok
  seen=$(cut -c1-44 "$out" | sort | uniq -c | sed 's/^ *//' | paste -sd ';')
  grep -qvxF "$expected" "$out" && verdict=UNEXPECTED
  printf '%-28s x%-3d expected "%s": %s [%s]\n' "$label" "$repeats" "${expected:0:34}" "$seen" "$verdict"
  rm -f "$out"
}

echo "== upstream faults"
runCase "reset before headers" 10 /reset-before-headers "400 Failed to fetch image" --max-time 30
runCase "reset mid-body" 10 /reset-mid-body "500 Failed to read image" --max-time 30
runCase "broken gzip" 10 /bad-gzip "500 Failed to read image" --max-time 30
runCase "announces 1000, sends 10" 10 /short "500 Failed to read image" --max-time 30
runCase "drips 5 bytes, 1 byte/s" "$repeats" /drip/5 "200 ddddd" --max-time 30
runCase "upstream 503" 10 /status/503 "400 Image URL returned non-200" --max-time 30
runCase "good gzip (control)" 10 /gzip "200 $(printf 'z%.0s' $(seq 1 4096) | cut -c1-200)" --max-time 30
snapshot "after upstream faults" "$lumaroPid"

echo "== clients that go away"
# A client gives up on a drip after one second: the fetch runs to its end and
# the answer then has nowhere to go.
runCase "client leaves during drip" "$repeats" /drip/3 "000 " --max-time 1
runCase "client leaves during hang" "$repeats" /hang/3 "000 " --max-time 1

sendAndLeave() {  # bytes to send, bytes of answer to read before leaving
  exec {sock}<>/dev/tcp/127.0.0.1/$servicePort
  printf '%b' "$1" >&"$sock" || true
  if (( $2 > 0 )); then head -c "$2" <&"$sock" >/dev/null || true; fi
  exec {sock}>&-
}
body=$(imgBody /relay/10)
bigBody=$(imgBody /relay/50000000)
left=0
for ((i = 0; i < repeats; i++)); do
  sendAndLeave "POST /process HTTP/1.1\r\nHost: x\r\nContent-Le" 0
  sendAndLeave "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"img\":" 0
  sendAndLeave "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: ${#body}\r\n\r\n$body" 0
  sendAndLeave "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: ${#bigBody}\r\n\r\n$bigBody" 65536
  left=$((left + 4))
done
echo "clients gone mid-head, mid-body, before the answer, after 64 KiB of a 50 MB answer: $left"
echo "relay afterwards: $(ask /relay/10 --max-time 10)"
sleep 5
snapshot "5 s after the faults" "$lumaroPid"
echo "sockets: $(socketStates "$lumaroPid")"
sleep "$idleSettleSeconds"
snapshot "after ${idleSettleSeconds} s idle" "$lumaroPid"
echo "sockets: $(socketStates "$lumaroPid")"
# libcurl drops connections past their idle age only when a transfer looks
# into its pool, so one more request shows whether they go.
echo "one more relay: $(ask /relay/10 --max-time 10)"
snapshot "after that relay" "$lumaroPid"
echo "sockets: $(socketStates "$lumaroPid")"
endFds=$(fdCount "$lumaroPid")
endThreads=$(threadCount "$lumaroPid")
echo "fds $startFds -> $endFds (of them $(upstreamSockets) to the upstream), threads $startThreads -> $endThreads"
rm -rf "$work"
