#!/usr/bin/env bash
# Several lumaro instances behind HAProxy on one machine, under load.
#
# The whole run lives in private namespaces of its own (network, mount and
# pid): the script starts itself again under unshare, so that its bridge,
# its 10.213.0.0/24 addresses and the namespaces inside never exist in the
# caller's network namespace, and everything it started ends with it. In
# there: three network namespaces on a private bridge, one lumaro each on
# :8080 pinned to its own third of the cores, an upstream in a fourth
# namespace, and HAProxy with deploy/haproxy.cfg as it is (its user, chroot,
# access log on standard output and Prometheus exporter on 127.0.0.1:8405).
# wrk sends a checked mix (scripts/load/scale-out/check.lua: relays and
# conversions compared byte for byte, error answers by their text) through
# HAProxy while
#   (a) each instance in turn is stopped with SIGTERM and started again, the
#       next one only once HAProxy sees the last one healthy;
#   (b) one instance is killed with SIGKILL and started again;
# and prints the unexpected answers of each phase. Around each phase it
# scrapes the exporter and counts the access log: HAProxy's count of
# requests and of answers by status class, and the log's lines, must equal
# what wrk sent and got. Last, the conversion throughput of one instance
# against three.
#
#   sudo scripts/scale-out.sh
#   BUILD_DIR       a build tree to build lumaro in (default build/)
#   HAPROXY_CONFIG  another HAProxy configuration to run, to compare one
#                   setting against deploy/haproxy.cfg under the same load
#   STEADY_SECONDS  how long the steady phase of the mix runs (default 8)
#
# Every wait is bounded; whatever it starts is stopped on exit, however it
# exits, and the namespaces go with the last of its processes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
demo=$repo/scripts/load/scale-out

if [[ -z ${SCALE_OUT_INSIDE:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "scale-out: needs root (namespaces, a bridge)" >&2
    exit 1
  fi
  # What needs the caller's network comes first: packages, then the build.
  for tool in haproxy:haproxy wrk:wrk cwebp:webp curl:curl ip:iproute2 unshare:util-linux; do
    command -v "${tool%%:*}" >/dev/null ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${tool#*:}" >/dev/null
  done
  [[ -f $build/CMakeCache.txt ]] || cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${JOBS:-6}" --target lumaro >/dev/null
  # The script is PID 1 of the new pid namespace: when it ends, the kernel
  # ends every process left in there, and with them the namespaces.
  SCALE_OUT_INSIDE=1 exec unshare --net --mount --propagation private --pid --fork --mount-proc \
    "$0" "$@"
fi

# Inside: a network namespace with only a loopback device, and a mount
# namespace in which the named namespaces and HAProxy's admin socket live
# on file systems of their own, unseen outside.
ip link set lo up
mkdir -p /run/netns /run/haproxy
mount -t tmpfs scale-out-netns /run/netns
mount -t tmpfs -o mode=0775 scale-out-haproxy /run/haproxy

# Every address here is local to the bridge: no proxy for curl or lumaro.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

subnet=10.213.0
bridge=lsc-br0
frontend=$subnet.1:8088
stats="http://127.0.0.1:8405/stats;csv"
metrics=http://127.0.0.1:8405/metrics
upstream=$subnet.20:8000
# Where deploy/haproxy.cfg checks each instance's readiness.
adminPort=9464
instances=(1 2 3)
pictureSize=1024
# Upper bounds, so that a run that goes wrong still ends.
upstreamLifetime=600
healthWaitSeconds=${HEALTH_WAIT_SECONDS:-20}
loadLimitSeconds=120
stopWaitSeconds=90

work=$(mktemp -d)
declare -A lumaroPid
otherPids=()
cleanup() {
  local pid
  for pid in "${lumaroPid[@]}" "${otherPids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/data"
python3 "$demo/make_data.py" "$work/data" "$pictureSize"
cwebp -quiet -q 80 "$work/data/picture.ppm" -o "$work/data/lossy.webp"
cwebp -quiet -lossless "$work/data/picture.ppm" -o "$work/data/lossless.webp"
rm "$work/data/picture.ppm"

# The bridge and one veth pair per namespace, all inside this script's own
# network namespace; no default route anywhere.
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

# The CPUs this process may run on (its affinity, which taskset or a
# cgroup's cpuset may have narrowed to any set, not always from CPU 0), in
# three equal groups, one an instance, each written as taskset -c reads it.
# A CPU left over when they do not divide by three goes unused.
read -r cores cpuGroups < <(python3 "$demo/cpu_groups.py" \
  "$(awk '/^Cpus_allowed_list:/ {print $2}' "/proc/$$/status")")
read -ra cpuGroups <<<"$cpuGroups"
if [[ ${cpuGroups[0]} == - ]]; then
  echo "scale-out: needs at least 3 CPUs, one third each instance; this process may use $cores" >&2
  exit 1
fi
coresOf() { echo "${cpuGroups[$1 - 1]}"; }
# Each instance runs in a session of its own. With the kernel's autogroup
# scheduling, CPU time is shared between sessions first, so three instances
# in the script's one session would get one session's share between them;
# apart, each gets its own, as separate services in their own cgroups do.
# Each runs with the packaged unit's settings, but its admin listener is on
# the namespace's own address, where HAProxy's health check reaches it; its
# error log is kept beside the access log.
startInstance() {  # i
  ip netns exec "lsc-$1" setsid env LUMARO_LOG=error LUMARO_ADMIN_LISTEN=":$adminPort" \
    taskset -c "$(coresOf "$1")" "$build/lumaro/lumaro" 2>>"$work/lumaro$1.log" &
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
  grep -v ' lumaro_front ' "$work/access.log" >&2 || true
  return 1
}

for i in "${instances[@]}"; do startInstance "$i"; done
# The production configuration as it is. Its log goes to standard output:
# the access log, one line a request, and the servers' state changes.
haproxy -db -f "${HAPROXY_CONFIG:-$repo/deploy/haproxy.cfg}" >"$work/access.log" 2>"$work/haproxy.log" &
haproxyPid=$!
otherPids+=("$haproxyPid")
for ((t = 0; t < 100; t++)); do
  curl -s -o /dev/null --max-time 1 "http://$upstream/status/200" && break
  sleep 0.1
done
for i in "${instances[@]}"; do waitForState "lumaro$i" UP; done
echo "three instances up: cores $(coresOf 1), $(coresOf 2), $(coresOf 3) of $cores"
# The configuration's user and chroot took effect.
haproxyUser=$(ps -o user= -p "$haproxyPid")
haproxyRoot=$(readlink "/proc/$haproxyPid/root")
echo "HAProxy runs as $haproxyUser in $haproxyRoot"
if [[ $haproxyUser != haproxy || $haproxyRoot != /var/lib/haproxy ]]; then
  echo "scale-out: HAProxy should run as haproxy in /var/lib/haproxy" >&2
  exit 1
fi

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

# One value of the exporter's text: metric NAME with exactly LABELS (none
# when empty).
metric() {  # file name labels
  local key=$2
  [[ -z $3 ]] || key+="{$3}"
  awk -v key="$key" '$1 == key {print $2; found = 1} END {if (!found) print 0}' "$1"
}
scrape() { curl -s --max-time 5 "$metrics" >"$1"; }
# Access log lines of client requests, in all and by status class; then
# those of answers that the server cut off after they had begun (termination
# state SD: the server side ended in the data phase), in all and by class.
accessCounts() {
  awk '$3 == "lumaro_front" {n++; c[substr($6, 1, 1)]++}
       $3 == "lumaro_front" && $10 ~ /^SD/ {cut++; k[substr($6, 1, 1)]++}
       END {printf "%d %d %d %d %d %d %d %d\n", n, c["2"], c["4"], c["5"],
                   cut, k["2"], k["4"], k["5"]}' "$work/access.log"
}

results=()
countFailures=()
loadPid=
startLoad() {  # phase kinds connections
  scrape "$work/$1.before"
  read -ra logBefore < <(accessCounts)
  loadStarted=$(date +%s.%N)
  DATA=$work/data UPSTREAM=$upstream KINDS=$2 STOP=$work/$1.stop \
    wrk -t"$3" -c"$3" -d"${loadLimitSeconds}s" --timeout 60s -s "$demo/check.lua" \
    "http://$frontend" >"$work/$1.txt" 2>&1 &
  loadPid=$!
  loadThreads=$3
  otherPids+=("$loadPid")
}
logBefore=()
loadStarted=
loadThreads=

# Asks every wrk thread to stop after its next answer, waits until all have,
# then ends wrk: nothing is in flight, so every request sent was answered.
# The exporter is also read at the moment of asking: the phase's window.
stopLoad() {  # phase [cut-offs-allowed]
  touch "$work/$1.stop"
  local window
  window=$(awk -v a="$loadStarted" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  scrape "$work/$1.window"
  local t stopped=0
  for ((t = 0; t < stopWaitSeconds * 10; t++)); do
    stopped=$(find "$work" -maxdepth 1 -name "$1.stop.*" | wc -l)
    ((stopped == loadThreads)) && break
    sleep 0.1
  done
  kill -INT "$loadPid"
  wait "$loadPid" || true
  scrape "$work/$1.after"
  local line classes
  if ! line=$(grep '^result ' "$work/$1.txt") || ! classes=$(grep '^classes ' "$work/$1.txt"); then
    cat "$work/$1.txt" >&2
    echo "scale-out: no result from wrk in phase $1" >&2
    exit 1
  fi
  ((stopped == loadThreads)) || line+=" stopped_threads=$stopped/$loadThreads"
  local retries redispatches
  retries=$(delta "$1" haproxy_backend_retry_warnings_total 'proxy="lumaro"')
  redispatches=$(delta "$1" haproxy_backend_redispatch_warnings_total 'proxy="lumaro"')
  line+=" haproxy_retries=$retries redispatches=$redispatches"
  results+=("$(printf '%-8s %s' "$1" "${line#result }")")
  echo "  $1: ${line#result }"
  grep -a '^first unexpected' "$work/$1.txt" | sed 's/^/    /' || true
  compareCounts "$1" "$classes" "${2:-}"
  phaseWindow[$1]=$window
}
declare -A phaseWindow
delta() {  # phase name labels: after minus before
  echo $(($(metric "$work/$1.after" "$2" "$3") - $(metric "$work/$1.before" "$2" "$3")))
}
# wrk's requests and its answers by status class, against HAProxy's counters
# (requests received by the frontend, answers by class from the backend;
# health checks count in neither) and against the access log's lines. HAProxy
# drops a log line rather than wait to write it, and counts it; such lines
# are added back, and shown.
#
# The one exception, in a phase that kills an instance: an answer that had
# begun when its instance died is cut off (docs/deployment.md). HAProxy then
# counted the request and the answer's status and logged it with termination
# state SD, and closed the client's connection, which wrk counts as a read
# error and not as an answer. Such answers are added to wrk's side, class by
# class, and shown; in any other phase one is a mismatch.
compareCounts() {  # phase "classes requests=N 2xx=N 4xx=N 5xx=N other=N" [cut-offs-allowed]
  local requests c2 c4 c5 other
  read -r requests c2 c4 c5 other < <(echo "$2" | sed 's/[a-z0-9]*=//g; s/^classes //')
  local front b2 b4 b5 b1 b3 bo
  front=$(delta "$1" haproxy_frontend_http_requests_total 'proxy="lumaro_front"')
  b1=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="1xx"')
  b2=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="2xx"')
  b3=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="3xx"')
  b4=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="4xx"')
  b5=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="5xx"')
  bo=$(delta "$1" haproxy_backend_http_responses_total 'proxy="lumaro",code="other"')
  local dropped
  dropped=$(delta "$1" haproxy_process_dropped_logs_total '')
  # A log line is written when its request has ended; give the last ones a
  # moment to land.
  local t logged
  for ((t = 0; t < 20; t++)); do
    read -ra logged < <(accessCounts)
    ((logged[0] - logBefore[0] - (logged[4] - logBefore[4]) + dropped >= requests)) && break
    sleep 0.1
  done
  local l=$((logged[0] - logBefore[0])) l2=$((logged[1] - logBefore[1]))
  local l4=$((logged[2] - logBefore[2])) l5=$((logged[3] - logBefore[3]))
  local cut=$((logged[4] - logBefore[4])) k2=$((logged[5] - logBefore[5]))
  local k4=$((logged[6] - logBefore[6])) k5=$((logged[7] - logBefore[7]))
  phaseCut[$1]=$cut
  # Every request HAProxy saw ended as an answer wrk got or as a cut-off.
  local all=$((requests + cut)) a2=$((c2 + k2)) a4=$((c4 + k4)) a5=$((c5 + k5))
  # Each dropped line is one answer of some class missing from the log.
  local verdict=match
  if ((front != all || b2 != a2 || b4 != a4 || b5 != a5 || b1 + b3 + bo != other ||
       l + dropped != all || l2 > a2 || l4 > a4 || l5 > a5 ||
       (a2 - l2) + (a4 - l4) + (a5 - l5) != dropped)) || [[ $cut -gt 0 && -z $3 ]]; then
    verdict=MISMATCH
    countFailures+=("$1")
  fi
  local cutNote=
  [[ -z $3 ]] || cutNote=", $cut cut off by the kill (2xx $k2, 4xx $k4, 5xx $k5)"
  printf '    counted: wrk %d (2xx %d, 4xx %d, 5xx %d)%s; HAProxy frontend %d, backend 2xx %d, 4xx %d, 5xx %d; access log %d (2xx %d, 4xx %d, 5xx %d), %d dropped: %s\n' \
    "$requests" "$c2" "$c4" "$c5" "$cutNote" "$front" "$b2" "$b4" "$b5" "$l" "$l2" "$l4" "$l5" "$dropped" "$verdict"
}
declare -A phaseCut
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

steadySeconds=${STEADY_SECONDS:-8}
echo "== steady: $steadySeconds s of the mix, nothing restarted"
startLoad steady all "$mixConnections"
sleep "$steadySeconds"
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
stopLoad sigkill cut-offs-allowed

# The same number of connections for both: four per core, so that even three
# instances never wait for work (two per core left a quarter of their cores
# idle while one instance was kept busy).
throughputConnections=$((cores * 4))
throughputSeconds=15
declare -A conversionRate
# Conversions per second: the PNG answers HAProxy counted between the start
# of the load and the moment wrk was asked to stop, over that time. Every
# answer of these phases is a PNG, checked byte for byte by wrk.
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
  local pngs
  pngs=$(($(metric "$work/$1.window" haproxy_backend_http_responses_total 'proxy="lumaro",code="2xx"') -
    $(metric "$work/$1.before" haproxy_backend_http_responses_total 'proxy="lumaro",code="2xx"')))
  conversionRate[$1]=$(awk -v n="$pngs" -v s="${phaseWindow[$1]}" 'BEGIN {printf "%.1f", n / s}')
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$throughputSeconds" -v n="$pngs" \
    -v w="${phaseWindow[$1]}" -v c="$clientTicks" -v r="${conversionRate[$1]}" \
    'BEGIN { printf "    %d PNGs in %.2f s: %.1f conversions/s; lumaro CPU %.1f s in %d s (%.1f cores busy), %.0f ms per answer; wrk CPU %.1f s\n",
             n, w, r, t / hz, s, t / hz / s, 1000 * t / hz / n, c / hz }'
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

echo "== summary"
printf '%s\n' "${results[@]}"
awk -v o1="${conversionRate[one-a]}" -v o2="${conversionRate[one-b]}" \
  -v t1="${conversionRate[three-a]}" -v t2="${conversionRate[three-b]}" \
  'BEGIN { printf "conversions/s: one instance %.1f, three %.1f, ratio %.2f\n",
           (o1 + o2) / 2, (t1 + t2) / 2, (t1 + t2) / (o1 + o2) }'
echo "access log: $(awk '$3 == "lumaro_front"' "$work/access.log" | wc -l) request lines in all; first:"
awk '$3 == "lumaro_front" {print "  " $0; exit}' "$work/access.log"
status=0
if ((${#countFailures[@]} > 0)); then
  echo "scale-out: HAProxy's counts or its access log differ from wrk's in: ${countFailures[*]}" >&2
  status=1
fi
# No answer may be wrong anywhere. Only the killed instance may cut answers
# off, each one a read error at wrk; anywhere else a socket error is a fault.
for phase in steady rolling sigkill one-a one-b three-a three-b; do
  if ! grep -q "unexpected=0 socket_errors=${phaseCut[$phase]:-0} " "$work/$phase.txt"; then
    echo "scale-out: unexpected answers or socket errors in phase $phase" >&2
    status=1
  fi
done
exit "$status"
