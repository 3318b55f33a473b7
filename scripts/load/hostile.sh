#!/usr/bin/env bash
# Hostile clients and a hostile upstream against lumaro, the way a small
# container meets them: the service in a memory cgroup (2 GiB unless told) at
# 4096 descriptors on 5 CPUs, everything on the loopback of a private network
# namespace.
# The floods run one after another in one service (started again only when a
# flood has ended it); for each one the report shows what every hostile
# request got, whether the service lived (pid and the cgroup's oom_kill
# count), its peak memory, and a small relay sent every half second meanwhile.
#
#   scripts/load/hostile.sh [OPTION...] [FLOOD...]    as root; OPTION is
#     --memory SIZE   the cgroup's limit, e.g. 2G (the default, or MEMORY_LIMIT)
#                     or 256M; floods of many requests scale with it
#     --upstream-idle-timeout SECONDS   passed to the service as
#                     LUMARO_UPSTREAM_IDLE_TIMEOUT, to shorten heldheads
#                     (the service's own default, 60 s, when not given)
#     --cpus N        the CPUs the service is pinned to (5)
#     --fresh         a new service for every flood, so that no flood's figures
#                     carry what the one before left running
#   and FLOOD is one of (sizes at 2 GiB)
#     bodies      4 clients, each sending a 256 MiB request body (one JSON string)
#     bombs       3 gzip bombs of 1.5 GiB beside 2 relays of 700 MiB
#     convert     one 16383 x 16383 lossy WebP to convert
#     idle        4300 connections that send nothing, a normal request among them
#     padded      the 16383² lossy-with-alpha WebP padded with zeros to 880 MiB
#     trailers    a chunked body and then trailer lines without end
#     heldheads   1500 fetches, 60 KiB URLs, 290 KiB heads then silence; a bomb on top
#     silent      2100 clients holding fetches of a silent upstream, reconnecting,
#                 beside 20 legitimate relay clients against their baseline
#     trickle     a status line at one byte per 5 s; 8 redirect hops of 10 s
#     slowreader  a 600 MiB relay read at 51 KiB/s, a 400 MiB relay behind it;
#                 a 4 MiB relay and a 4096² conversion meanwhile
#     bombqueue   60 38-byte 16383² bombs in flight; the same two meanwhile
#     convlatency 200 concurrent 4096² conversions; small relays' p50/p99
#     loopback    the forms of a loopback URL, with loopback refused
#   (all when none is named). Prints a table per flood and writes them,
#   with a summary, to build/hostile/report.md. The fixtures are made once and
#   kept in build/hostile/, the WebP bombs in BOMB_DIR (/tmp/lumaro-bombs).
#   Ends with status 1 when a hostile request got a wrong answer (another
#   fixed error than its own included) or none, the service did not live
#   through a flood, or legitimate work missed its bound.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$repo/scripts/load
fixtureDir=$build/hostile
reportFile=$fixtureDir/report.md
allFloods=(bodies bombs convert idle padded trailers heldheads silent trickle slowreader bombqueue
  convlatency loopback)

usage() { sed -n '/^#   scripts/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

bytesOf() {  # 2G, 256M, 256MiB, or bytes
  local n=${1%iB} unit=1
  case $n in
    *[Gg]) unit=$((1 << 30)); n=${n%?} ;;
    *[Mm]) unit=$((1 << 20)); n=${n%?} ;;
  esac
  [[ $n =~ ^[0-9]+$ ]] || { echo "not a size: $1" >&2; return 1; }
  echo $((n * unit))
}

memoryLimit=${MEMORY_LIMIT:-2G}
upstreamIdleTimeout=
serviceCpuCount=5
freshService=
floods=()
while (( $# )); do
  case $1 in
    --memory) memoryLimit=$2; shift 2 ;;
    --upstream-idle-timeout) upstreamIdleTimeout=$2; shift 2 ;;
    --cpus) serviceCpuCount=$2; shift 2 ;;
    --fresh) freshService=1; shift ;;
    -*) usage >&2; exit 2 ;;
    *) floods+=("$1"); shift ;;
  esac
done
# The size of a small container.
memoryLimitBytes=$(bytesOf "$memoryLimit")
# What heldheads waits for: the service's silence bound.
upstreamIdleSeconds=${upstreamIdleTimeout:-60}
serviceDescriptors=4096
# An address of the namespace that is not loopback: with loopback refused,
# the upstream and its redirect are reached there.
outsideAddress=10.77.0.1
# More idle connections than the service has descriptors.
idleConnections=4300
idleHoldSeconds=15
bodyClients=4
bodyMib=256
bombInflatedBytes=$((1536 << 20))
# Two relays that fill most of the budget together: 700 MiB at 2 GiB. Below
# 1 GiB the budget is its floor, a quarter of the limit (64 MiB at 256 MiB,
# 56 MiB of it for one download), so each is an eighth of the limit: each
# fits, both together do not, and they take turns.
relayBytes=$(( (700 << 20) / 2048 * (memoryLimitBytes >> 20) ))
(( memoryLimitBytes >= (1 << 30) )) || relayBytes=$(( memoryLimitBytes / 8 ))
webpSide=16383
# Each flood's clients give up after this long, so a hung service still ends
# the run. On loopback a 256 MiB body takes under a second to send and a
# 700 MiB relay or the large conversion a few seconds; the rest is room for
# downloads that wait their turn for memory.
bodyTimeoutSeconds=60
askTimeoutSeconds=120
# The probe runs this long alone before and after each flood, for a baseline.
quietSeconds=2
# A service that does not stop within this long after SIGTERM is killed.
stopGraceSeconds=10

(( ${#floods[@]} )) || floods=("${allFloods[@]}")
for flood in "${floods[@]}"; do
  [[ " ${allFloods[*]} " == *" $flood "* ]] || { usage >&2; exit 2; }
done
if (( EUID != 0 )); then
  echo "hostile.sh needs root: a network namespace and a memory cgroup" >&2
  exit 1
fi
# The helpers import each other; no bytecode is left in the repository.
export PYTHONDONTWRITEBYTECODE=1

if [[ -z ${HOSTILE_IN_NETNS:-} ]]; then
  # Building and making the fixtures need the machine's network (apt-get);
  # the run itself does not, and sees only its own loopback.
  command -v cwebp >/dev/null || apt-get -qq install -y webp >/dev/null
  buildTargets
  python3 "$here/hostile_upstream.py" fixtures "$fixtureDir"
  bombDir=${BOMB_DIR:-/tmp/lumaro-bombs}
  BOMB_DIR=$bombDir bash "$here/make_bombs.sh" >/dev/null
  # The upstream serves the fixture directory only.
  for bomb in lossless_16383.webp lossy_alpha_16383.webp; do
    ln -sf "$bombDir/$bomb" "$fixtureDir/$bomb"
  done
  exec unshare -n env HOSTILE_IN_NETNS=1 bash "$0" --memory "$memoryLimit" \
    ${upstreamIdleTimeout:+--upstream-idle-timeout "$upstreamIdleTimeout"} \
    --cpus "$serviceCpuCount" ${freshService:+--fresh} "${floods[@]}"
fi
ip link set lo up
ip addr add "$outsideAddress/32" dev lo

work=$(mktemp -d /tmp/lumaro-hostile.XXXXXX)
cgroupDir=
cgroupKind=
samplerPid=

# --- The memory cgroup ------------------------------------------------------

# v1 where its memory controller is mounted, else v2 (at its mount's root,
# which is exempt from the rule that only leaves hold processes).
makeCgroup() {
  local name=lumaro-hostile-$$ v1Mount v2Mount own
  v1Mount=$(awk '$3 == "cgroup" && $4 ~ /(^|,)memory(,|$)/ {print $2; exit}' /proc/mounts)
  v2Mount=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
  if [[ -n $v1Mount ]]; then
    cgroupKind=v1
    # A child of this script's own cgroup, so that whatever limits it also
    # limits the service.
    own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3; exit}' /proc/self/cgroup)
    cgroupDir=$v1Mount${own%/}/$name
    mkdir "$cgroupDir"
    echo "$memoryLimitBytes" >"$cgroupDir/memory.limit_in_bytes"
    if [[ -f $cgroupDir/memory.memsw.limit_in_bytes ]]; then
      echo "$memoryLimitBytes" >"$cgroupDir/memory.memsw.limit_in_bytes"
    fi
  elif [[ -n $v2Mount ]] && grep -qw memory "$v2Mount/cgroup.controllers"; then
    cgroupKind=v2
    grep -qw memory "$v2Mount/cgroup.subtree_control" || echo +memory >"$v2Mount/cgroup.subtree_control"
    cgroupDir=$v2Mount/$name
    mkdir "$cgroupDir"
    echo "$memoryLimitBytes" >"$cgroupDir/memory.max"
    if [[ -f $cgroupDir/memory.swap.max ]]; then echo 0 >"$cgroupDir/memory.swap.max"; fi
  else
    echo "no cgroup memory controller is mounted" >&2
    return 1
  fi
}

oomKills() {
  local file=$cgroupDir/memory.oom_control
  [[ $cgroupKind == v2 ]] && file=$cgroupDir/memory.events
  awk '$1 == "oom_kill" {print $2; found = 1} END {if (!found) print "?"}' "$file"
}

# v1 keeps a resettable high-water mark; on v2 a sampler keeps one.
resetPeak() {
  if [[ $cgroupKind == v1 ]]; then
    echo 0 >"$cgroupDir/memory.max_usage_in_bytes"
    return
  fi
  stopSampler
  echo 0 >"$work/peak"
  ( max=0
    while :; do
      read -r now <"$cgroupDir/memory.current"
      if (( now > max )); then max=$now; echo "$max" >"$work/peak"; fi
      sleep 0.1
    done ) &
  samplerPid=$!
}
stopSampler() {
  [[ -n $samplerPid ]] || return 0
  kill "$samplerPid" 2>/dev/null || true
  wait "$samplerPid" 2>/dev/null || true
  samplerPid=
}
peakMib() {
  if [[ $cgroupKind == v1 ]]; then
    echo $(( $(cat "$cgroupDir/memory.max_usage_in_bytes") >> 20 ))
  else
    echo $(( $(cat "$work/peak") >> 20 ))
  fi
}

removeCgroup() {
  [[ -n $cgroupDir && -d $cgroupDir ]] || return 0
  local pid i
  # Anything still inside goes back to the parent, or the directory stays.
  while read -r pid; do
    echo "$pid" >"$(dirname "$cgroupDir")/cgroup.procs" 2>/dev/null || true
  done <"$cgroupDir/cgroup.procs"
  for ((i = 0; i < 50; i++)); do
    rmdir "$cgroupDir" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "could not remove $cgroupDir" >&2
}

# --- The service and the upstream ---------------------------------------------

serviceAlive() {
  [[ -n $lumaroPid && -r /proc/$lumaroPid/status ]] &&
    ! grep -q '^State:[[:space:]]*Z' "/proc/$lumaroPid/status" 2>/dev/null
}

# The CPUs the service may use: the first of those this script may.
serviceCpus=$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$serviceCpuCount")
# Every flood but loopback fetches from upstreams on loopback.
serviceLoopback=
# The service enters the cgroup and takes its descriptor limit before exec,
# so all it ever allocates is charged there.
startService() {  # allowed | refused: loopback upstreams
  local settings=(-u LUMARO_ALLOW_LOOPBACK)
  [[ $1 == allowed ]] && settings+=(LUMARO_ALLOW_LOOPBACK=1)
  [[ -n $upstreamIdleTimeout ]] && settings+=(LUMARO_UPSTREAM_IDLE_TIMEOUT="$upstreamIdleTimeout")
  serviceLoopback=$1
  startLumaro "${settings[@]}" taskset -c "$serviceCpus" \
    bash -c 'echo $$ >"$1/cgroup.procs" && ulimit -n "$2" && exec "${@:3}"' \
    inCgroup "$cgroupDir" "$serviceDescriptors"
  grep -qx "$lumaroPid" "$cgroupDir/cgroup.procs" || { echo "lumaro is not in $cgroupDir" >&2; return 1; }
}

# A pid that has been waited for is dropped, so that nothing kills it again
# once the system has given the number to another process.
forgetPid() {
  local kept=() pid
  for pid in "${startedPids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  startedPids=("${kept[@]}")
}

stopService() {
  [[ -n $lumaroPid ]] || return 0
  kill "$lumaroPid" 2>/dev/null || true
  local i
  for ((i = 0; i < stopGraceSeconds * 10; i++)); do
    serviceAlive || break
    sleep 0.1
  done
  kill -KILL "$lumaroPid" 2>/dev/null || true
  wait "$lumaroPid" 2>/dev/null || true
  forgetPid "$lumaroPid"
  lumaroPid=
}

startHostileUpstream() {
  : >"$work/upstream.out"
  python3 "$here/hostile_upstream.py" serve "$fixtureDir" 900 >>"$work/upstream.out" &
  upstreamPid=$!
  startedPids+=("$upstreamPid")
  local i
  for ((i = 0; i < 50; i++)); do
    read -r _ upstreamPort <"$work/upstream.out" && [[ -n $upstreamPort ]] && return 0
    sleep 0.1
  done
  echo "the upstream did not start" >&2
  return 1
}

probePid=
clientPid=
cleanUp() {
  local pid
  # A flood is a process group of its own: its background clients go with it.
  if [[ -n $clientPid ]]; then
    kill -- "-$clientPid" 2>/dev/null || true
    wait "$clientPid" 2>/dev/null || true
  fi
  for pid in "$probePid"; do
    [[ -n $pid ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stopSampler
  stopService
  stopStarted
  removeCgroup
  rm -rf "$work"
}
trap cleanUp EXIT
trap 'exit 130' INT TERM

# --- The floods ----------------------------------------------------------------

# The floods run in the background, each in a subshell that becomes the
# client, so that the pid is the client's own and an interrupt can stop it.
client() { exec python3 "$here/hostile_client.py" "$@"; }
texts=$repo/lumaro/answer.h

floodBodies() {
  client bodies "$servicePort" "$texts" "$bodyClients" "$bodyMib" "$bodyTimeoutSeconds"
}
floodBombs() {
  local i requests=()
  for i in 1 2 3; do
    requests+=("gzip bomb $i (1.5 GiB)@/gzip/bomb_1536MiB.gz@zeros:$bombInflatedBytes@500:Failed to read image")
  done
  for i in 1 2; do
    requests+=("relay $i ($((relayBytes >> 20)) MiB)@/stream/$relayBytes@stream:$relayBytes")
  done
  client ask "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" "${requests[@]}"
}
floodConvert() {
  client ask "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" \
    "lossy $webpSide x $webpSide@/file/lossy_$webpSide.webp@png16:$webpSide@500:Failed to decode WebP"
}
floodIdle() {
  client idle "$servicePort" "$upstreamPort" "$idleConnections" "$idleHoldSeconds" "$lumaroPid"
}

declare -A floodTitle=(
  [bodies]="$bodyClients request bodies of $bodyMib MiB (one JSON string each)"
  [bombs]="3 gzip bombs of 1.5 GiB beside 2 relays of $((relayBytes >> 20)) MiB"
  [convert]="one $webpSide x $webpSide lossy WebP to PNG"
  [idle]="$idleConnections idle connections, a normal request among them"
)
declare -A floodRun=([bodies]=floodBodies [bombs]=floodBombs [convert]=floodConvert [idle]=floodIdle)
source "$here/hostile_floods.sh"

summary=()
failedFloods=()
report() { tee -a "$reportFile"; }

runFlood() {  # name number
  local name=$1 number=$2 started="the same process as in the flood before" outcomes=$work/outcomes.$1
  local loopback=allowed
  [[ $name == loopback ]] && loopback=refused
  if [[ -n $freshService ]] || ! serviceAlive || [[ $serviceLoopback != "$loopback" ]]; then
    stopService
    startService "$loopback"
    started="started for this flood"
  fi
  # With loopback refused, the upstream is reached at an address that is not.
  if [[ $loopback == refused ]]; then
    export HOSTILE_UPSTREAM_HOST=$outsideAddress
  else
    export HOSTILE_UPSTREAM_HOST=127.0.0.1
  fi
  local pid=$lumaroPid oomBefore
  oomBefore=$(oomKills)
  resetPeak
  # Resets VmHWM, the peak resident size of the process.
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  local start=$SECONDS
  # Started directly, not through a function, so that the pid is the probe's own.
  python3 "$here/hostile_client.py" probe "$servicePort" "$upstreamPort" >"$work/probe.$name" &
  probePid=$!
  sleep "$quietSeconds"
  set -m
  "${floodRun[$name]}" >"$outcomes" 2>"$work/messages" &
  clientPid=$!
  set +m
  local clientStatus=0
  wait "$clientPid" || clientStatus=$?
  clientPid=
  if ((clientStatus)); then echo "WRONG	the clients	ended with status $clientStatus" >>"$outcomes"; fi
  sleep "$quietSeconds"
  kill -TERM "$probePid" 2>/dev/null || true
  wait "$probePid" 2>/dev/null || true
  probePid=
  local took=$((SECONDS - start)) oomAfter hwm=- service
  oomAfter=$(oomKills)
  local hwmNow
  if serviceAlive && hwmNow=$(hwmKb "$pid" 2>/dev/null) && [[ -n $hwmNow ]]; then
    hwm="$((hwmNow / 1024)) MiB"
    service="alive (pid $pid)"
  else
    local status=0
    wait "$pid" 2>/dev/null || status=$?
    forgetPid "$pid"
    lumaroPid=
    service="DEAD (pid $pid, exit status $status)"
  fi
  local oom="$oomBefore -> $oomAfter"
  [[ $oomBefore == "$oomAfter" ]] || service+=", OOM-KILLED"
  local peak probe verdicts
  peak="$(peakMib) MiB"
  probe=$(cat "$work/probe.$name")
  verdicts=$({ grep -v '^info' "$outcomes" || true; } | cut -f1 | sort | uniq -c |
    awk '{printf "%s%d %s", sep, $1, $2; sep = ", "}')
  {
    echo
    echo "### Flood $number: ${floodTitle[$name]}"
    echo
    echo "Service: $started."
    echo
    echo "| | |"
    echo "|---|---|"
    awk -F'\t' '{printf "| %s | %s: %s |\n", $2, $1, $3}' "$outcomes"
    echo "| service afterwards | $service |"
    echo "| oom_kill count of the cgroup | $oom |"
    echo "| peak memory: cgroup / VmHWM | $peak / $hwm |"
    echo "| relay probe every 0.5 s | $probe |"
    echo "| time | ${took} s |"
    if [[ -s $work/messages ]]; then
      echo
      echo "The clients on standard error:"
      echo
      sed 's/^/    /' "$work/messages"
    fi
  } | report
  # Another of the service's fixed errors than the documented one is a wrong answer too.
  if grep -q '^WRONG\|^MISSED\|^fixed-error' "$outcomes" || [[ $service != alive* ]]; then failedFloods+=("$name"); fi
  summary+=("| $number. ${floodTitle[$name]} | ${verdicts:-none} | $service; oom_kill $oom | $peak / $hwm | $probe |")
}

mkdir -p "$fixtureDir"
: >"$reportFile"
makeCgroup
startHostileUpstream
{
  echo "## Hostile run"
  echo
  echo "lumaro in a $((memoryLimitBytes >> 20)) MiB memory cgroup ($cgroupKind), at $serviceDescriptors descriptors, on CPUs $serviceCpus, in a private network namespace; upstream silence bound (LUMARO_UPSTREAM_IDLE_TIMEOUT): ${upstreamIdleTimeout:-unset, the default}; build $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)."
} | report
number=0
for flood in "${floods[@]}"; do
  number=$((number + 1))
  runFlood "$flood" "$number"
done
{
  echo
  echo "### Summary"
  echo
  echo "| Flood | Hostile requests | Service | Peak memory: cgroup / VmHWM | Relay probe every 0.5 s |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${summary[@]}"
} | report
echo
echo "report: $reportFile"
if (( ${#failedFloods[@]} )); then
  echo "floods with a wrong answer, a lost service or a missed bound: ${failedFloods[*]}"
  exit 1
fi
