#!/usr/bin/env bash
# Several lumaro instances behind HAProxy on one machine, under load.
#
# Three network namespaces on a private bridge (10.213.0.0/24, which exists
# only on that bridge and in those namespaces; no namespace has a route
# anywhere else), one lumaro each on :8080 pinned to its own third of the
# cores, an upstream in a fourth namespace, and HAProxy with
# deploy/haproxy.cfg on the bridge's host address. wrk sends a checked mix
# (scripts/load/scale-out/check.lua: relays and conversions compared byte for byte,
# error answers by their text) through HAProxy while
#   (a) each instance in turn is stopped with SIGTERM and started again, the
#       next one only once HAProxy sees the last one healthy;
#   (b) one instance is killed with SIGKILL and started again;
# and prints the unexpected answers of each phase. Last, the conversion
# throughput of one instance against three.
#
#   sudo scripts/scale-out.sh
#   BUILD_DIR  a build tree to build lumaro in (default build/)
#
# Everything it starts is stopped and removed on exit, however it exits.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
demo=$repo/scripts/load/scale-out

if [[ $(id -u) -ne 0 ]]; then
  echo "scale-out: needs root (network namespaces, a bridge)" >&2
  exit 1
fi
for tool in haproxy:haproxy wrk:wrk cwebp:webp curl:curl ip:iproute2; do
  command -v "${tool%%:*}" >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${tool#*:}" >/dev/null
done

# Every address here is local to the bridge: no proxy for curl or lumaro.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

subnet=10.213.0
bridge=lsc-br0
frontend=$subnet.1:8088
stats="http://$subnet.1:8089/stats;csv"
upstream=$subnet.20:8000
instances=(1 2 3)
pictureSize=1024
# Upper bounds, so that a run that goes wrong still ends.
upstreamLifetime=600
healthWaitSeconds=${HEALTH_WAIT_SECONDS:-20}
loadLimitSeconds=120

if ip -4 -o addr | grep -q " $subnet\." || ip link show "$bridge" >/dev/null 2>&1; then
  echo "scale-out: $subnet.0/24 or $bridge is already in use here; not touching it" >&2
  exit 1
fi

work=$(mktemp -d)
declare -A lumaroPid
otherPids=()
cleanup() {
  local pid
  for pid in "${lumaroPid[@]}" "${otherPids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${instances[@]/#/lsc-}" lsc-up; do ip netns del "$ns" 2>/dev/null || true; done
  ip link del "$bridge" 2>/dev/null || true
  rm -f /run/haproxy-lumaro.sock
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ -f $build/CMakeCache.txt ]] || cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target lumaro >/dev/null

mkdir "$work/data"
python3 "$demo/make_data.py" "$work/data" "$pictureSize"
cwebp -quiet -q 80 "$work/data/picture.ppm" -o "$work/data/lossy.webp"
cwebp -quiet -lossless "$work/data/picture.ppm" -o "$work/data/lossless.webp"
rm "$work/data/picture.ppm"

# The bridge and one veth pair per namespace; no default route anywhere.
ip link add "$bridge" type bridge
ip addr add "$subnet.1/24" dev "$bridge"
ip link set "$bridge" up
addNamespace() {  # name address
  ip netns add "$1"
  ip link add "v$1" type veth peer name eth0 netns "$1"
  ip link set "v$1" master "$bridge" up
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
  ip -n "$1" link set lo up
}
for i in "${instances[@]}"; do addNamespace "lsc-$i" "$subnet.1$i"; done
addNamespace lsc-up "${upstream%:*}"

ip netns exec lsc-up python3 "$demo/upstream.py" "${upstream%:*}" "${upstream#*:}" \
  "$work/data" "$upstreamLifetime" >"$work/upstream.log" 2>&1 &
otherPids+=($!)

cores=$(nproc)
third=$((cores / 3))
if ((third == 0)); then
  echo "scale-out: needs at least 3 cores, one third each instance" >&2
  exit 1
fi
coresOf() { echo "$(((${1} - 1) * third))-$((${1} * third - 1))"; }
# Each instance runs in a session of its own. With the kernel's autogroup
# scheduling, CPU time is shared between sessions first, so three instances
# in the script's one session would get one session's share between them;
# apart, each gets its own, as separate services in their own cgroups do.
startInstance() {  # i
  ip netns exec "lsc-$1" setsid taskset -c "$(coresOf "$1")" "$build/lumaro/lumaro" &
  lumaroPid[$1]=$!
}
# HAProxy's view of one server: UP, DOWN, "UP 1/2", ... (column 18 of the CSV).
serverField() {  # name column
  curl -s --max-time 1 "$stats" | awk -F, -v s="$1" -v c="$2" '$1 == "lumaro" && $2 == s {print $c}'
}
waitForState() {  # name state
  local i
  for ((i = 0; i < healthWaitSeconds * 10; i++)); do
    [[ $(serverField "$1" 18) == "$2" ]] && return 0
    sleep 0.1
  done
  echo "scale-out: $1 not $2 in HAProxy after ${healthWaitSeconds}s; HAProxy says:" >&2
  curl -s --max-time 1 "$stats" | cut -d, -f1,2,18,37 >&2 || true
  cat "$work/haproxy.log" >&2
  return 1
}

for i in "${instances[@]}"; do startInstance "$i"; done
haproxy -db -f "$repo/deploy/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
otherPids+=($!)
for ((t = 0; t < 100; t++)); do
  curl -s -o /dev/null --max-time 1 "http://$upstream/status/200" && break
  sleep 0.1
done
for i in "${instances[@]}"; do waitForState "lumaro$i" UP; done
echo "three instances up: cores $(coresOf 1), $(coresOf 2), $(coresOf 3) of $cores"

# Reference conversions, fetched once through HAProxy, must come out the same
# from every instance (no instance keeps anything that changes an answer).
for kind in lossy lossless; do
  body="{\"img\":\"http://$upstream/file/$kind.webp\"}"
  curl -s --max-time 60 --data-binary "$body" -o "$work/data/$kind.png" "http://$frontend/process"
  for i in "${instances[@]}"; do
    curl -s --max-time 60 --data-binary "$body" -o "$work/direct.png" "http://$subnet.1$i:8080/process"
    cmp -s "$work/data/$kind.png" "$work/direct.png" || {
      echo "scale-out: lumaro$i converts $kind.webp differently" >&2
      exit 1
    }
  done
done
python3 - "$work/data" <<'PY'
import struct, sys
for kind, depth in (("lossy", 16), ("lossless", 8)):
    png = open(f"{sys.argv[1]}/{kind}.png", "rb").read()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR", kind
    width, height, bits, colour = struct.unpack(">IIBB", png[16:26])
    assert (bits, colour) == (depth, 2), (kind, bits, colour)
    print(f"reference {kind}: {width} x {height}, {bits}-bit RGB, {len(png)} bytes")
PY

results=()
loadPid=
startLoad() {  # phase kinds connections
  DATA=$work/data UPSTREAM=$upstream KINDS=$2 \
    wrk -t"$3" -c"$3" -d"${loadLimitSeconds}s" --timeout 60s -s "$demo/check.lua" \
    "http://$frontend" >"$work/$1.txt" 2>&1 &
  loadPid=$!
  otherPids+=("$loadPid")
  retriesBefore=$(backendRetries)
}
# Requests HAProxy sent again (column 16) and sent again elsewhere (17).
backendRetries() { echo "$(serverField BACKEND 16) $(serverField BACKEND 17)"; }
retriesBefore=

stopLoad() {  # phase
  kill -INT "$loadPid"
  wait "$loadPid" || true
  local line
  line=$(grep '^result ' "$work/$1.txt") || {
    cat "$work/$1.txt" >&2
    echo "scale-out: no result from wrk in phase $1" >&2
    exit 1
  }
  local before=($retriesBefore) after=($(backendRetries))
  line+=" haproxy_retries=$((after[0] - before[0])) redispatches=$((after[1] - before[1]))"
  results+=("$(printf '%-12s %s' "$1" "${line#result }")")
  echo "  $1: ${line#result }"
  grep -a '^first unexpected' "$work/$1.txt" | sed 's/^/    /' || true
}
# CPU time of the running instances in clock ticks (user + system), so that
# the throughput can be told apart from what other work on the machine takes.
cpuTicks() {
  local pid total=0
  for pid in "${lumaroPid[@]}"; do
    if [[ -r /proc/$pid/stat ]]; then
      total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    fi
  done
  echo "$total"
}
stopInstance() {  # i signal; prints how it ended
  local status=0 started=$SECONDS
  kill "-$2" "${lumaroPid[$1]}"
  # (the shell's own "Killed" notice is not wanted in the report)
  wait "${lumaroPid[$1]}" 2>/dev/null || status=$?
  echo "    lumaro$1: $2, exit status $status after $((SECONDS - started)) s"
}
mixConnections=32

echo "== steady: 8 s of the mix, nothing restarted"
startLoad steady all "$mixConnections"
sleep 8
stopLoad steady

echo "== rolling restart: SIGTERM, start, healthy again, next"
startLoad rolling all "$mixConnections"
sleep 3
for i in "${instances[@]}"; do
  echo "    lumaro$i: $(serverField "lumaro$i" 5) requests in flight on it"
  stopInstance "$i" TERM
  startInstance "$i"
  waitForState "lumaro$i" UP
  sleep 1
done
sleep 2
stopLoad rolling

echo "== SIGKILL of lumaro2, then started again"
startLoad sigkill all "$mixConnections"
sleep 3
echo "    lumaro2: $(serverField lumaro2 5) requests in flight on it"
stopInstance 2 KILL
sleep 1
startInstance 2
waitForState lumaro2 UP
sleep 2
stopLoad sigkill

# The same number of connections for both: four per core, so that even three
# instances never wait for work (two per core left a quarter of their cores
# idle while one instance was kept busy).
throughputConnections=$((cores * 4))
throughputSeconds=15
measureConversions() {  # phase
  local ticks
  ticks=$(cpuTicks)
  echo "    load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  startLoad "$1" convert "$throughputConnections"
  sleep "$throughputSeconds"
  ticks=$(($(cpuTicks) - ticks))
  local clientTicks
  clientTicks=$(awk '{print $14 + $15}' "/proc/$loadPid/stat")
  stopLoad "$1"
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$throughputSeconds" \
    -v n="$(grep -o 'answered=[0-9]*' "$work/$1.txt" | cut -d= -f2)" -v c="$clientTicks" \
    'BEGIN { printf "    lumaro CPU %.1f s in %d s (%.1f cores busy), %.0f ms per answer; wrk CPU %.1f s\n",
             t / hz, s, t / hz / s, 1000 * t / hz / n, c / hz }'
}
# Three, one, one, three: other work on the machine that rises or falls
# during the run then weighs on both sides alike.
echo "== conversions only: three instances, one, one, three (lumaro1 on cores $(coresOf 1))"
measureConversions three-a
stopInstance 2 TERM
stopInstance 3 TERM
waitForState lumaro2 DOWN
waitForState lumaro3 DOWN
measureConversions one-a
measureConversions one-b
startInstance 2
startInstance 3
waitForState lumaro2 UP
waitForState lumaro3 UP
measureConversions three-b

rate() { grep -o 'conversions_per_s=[0-9.]*' "$work/$1.txt" | cut -d= -f2; }
echo "== summary"
printf '%s\n' "${results[@]}"
awk -v o1="$(rate one-a)" -v o2="$(rate one-b)" -v t1="$(rate three-a)" -v t2="$(rate three-b)" \
  'BEGIN { printf "conversions/s: one instance %.1f, three %.1f, ratio %.2f\n",
           (o1 + o2) / 2, (t1 + t2) / 2, (t1 + t2) / (o1 + o2) }'
# Only the killed instance may cost answers; anywhere else one is a fault.
for phase in steady rolling one-a one-b three-a three-b; do
  if ! grep -q 'unexpected=0 socket_errors=0' "$work/$phase.txt"; then
    echo "scale-out: unexpected answers in phase $phase" >&2
    exit 1
  fi
done
