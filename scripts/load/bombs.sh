#!/usr/bin/env bash
# Decompression bombs against lumaro: tiny WebP files of the largest pictures
# the layouts allow, first one at a time in a fresh service (peak memory of
# each), then CLIENTS at once (default 30). Reports the answers, the peak RSS
# (VmHWM), the lowest MemAvailable of the machine while they ran, and RSS,
# threads and fds before, right after and a while after the load.
#
#   scripts/load/bombs.sh [CLIENTS]
# Environment: ROUNDS=N repeats the CLIENTS batch N times in one service (does
# memory come back to the same level each time?); LUMARO_ENV="NAME=VALUE ..." is passed to the service (allocator
# settings, say); TRIM_PROBE=1 calls malloc_trim(0) in the service through gdb
# after the load, to see what trimming would return; MALLOC_STATS=1 has glibc
# print its totals (in use, mapped) after each round; AS_LIMIT_GB runs the service under an address-space limit so
# that an unbounded build fails inside its own limit instead of pressing the
# whole machine.
set -euo pipefail
source "$(dirname "$0")/common.sh"
clients=${1:-30}
bombDir=${BOMB_DIR:-/tmp/lumaro-bombs}
"$repo/scripts/load/make_bombs.sh" >/dev/null
buildTargets
trap stopStarted EXIT
startUpstream "$bombDir" 1200

kinds=(lossless_16383.webp lossy_16383.webp lossy_alpha_16383.webp lossless_16384.webp)
envArgs=(${LUMARO_ENV:-})

launch() {
  if [[ -n ${AS_LIMIT_GB:-} ]]; then
    startLumaro "${envArgs[@]}" prlimit --as=$((AS_LIMIT_GB * 1024 * 1024 * 1024)) --
  else
    startLumaro "${envArgs[@]}"
  fi
  # prlimit execs the service, so the pid is the service's own.
}

memAvailableMb() { awk '$1 == "MemAvailable:" {print int($2 / 1024)}' /proc/meminfo; }

if [[ -z ${SKIP_SINGLE:-} ]]; then
echo "== one at a time, a fresh service for each"
for kind in "${kinds[@]}"; do
  launch
  start=$(date +%s%N)
  answer=$(ask "/file/$kind" --max-time 300)
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '%-24s answer %-40s %6d ms  peak %6d MiB  rss after %6d MiB\n' "$kind" \
    "$(echo "$answer" | cut -c1-40 | tr -cd '[:print:]')" "$ms" \
    $(( $(hwmKb "$lumaroPid") / 1024 )) $(( $(rssKb "$lumaroPid") / 1024 ))
  stopStarted
  startUpstream "$bombDir" 1200
done
fi

rounds=${ROUNDS:-1}
echo "== $clients clients at once (the four kinds in turn), $rounds round(s) in one service"
launch
snapshot "before" "$lumaroPid"
for ((round = 1; round <= rounds; round++)); do
results=$(mktemp -d)
minAvail=$(memAvailableMb)
start=$(date +%s%N)
pids=()
for ((i = 0; i < clients; i++)); do
  kind=${kinds[$((i % ${#kinds[@]}))]}
  ( ask "/file/$kind" --max-time 600 | cut -c1-40 | tr -cd '[:print:]' >"$results/$i.$kind" ) &
  pids+=($!)
done
# Sample the machine while the clients run; bounded by their --max-time.
while :; do
  running=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
  now=$(memAvailableMb)
  (( now < minAvail )) && minAvail=$now
  kill -0 "$lumaroPid" 2>/dev/null || { echo "lumaro is gone"; break; }
  (( running )) || break
  sleep 0.2
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "all answered in $ms ms; answers by kind:"
for kind in "${kinds[@]}"; do
  for f in "$results"/*."$kind"; do
    [[ -e $f ]] && printf '%s  %s\n' "$kind" "$(cat "$f")"
  done
done | sort | uniq -c
rm -rf "$results"
if kill -0 "$lumaroPid" 2>/dev/null; then
  echo "peak RSS $(( $(hwmKb "$lumaroPid") / 1024 )) MiB; lowest MemAvailable $minAvail MiB"
  snapshot "right after" "$lumaroPid"
  sleep 10
  snapshot "10 s later" "$lumaroPid"
  if [[ -n ${MALLOC_STATS:-} ]]; then
    # glibc's own account, printed on the service's standard error: bytes in
    # use that grow from round to round would be a leak, not retention.
    gdb -q -p "$lumaroPid" -batch -ex 'call (void) malloc_stats()' >/dev/null 2>&1 || true
  fi
  if [[ -n ${TRIM_PROBE:-} ]]; then
    # What trimming would give back, asked of the running process from outside.
    gdb -q -p "$lumaroPid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
    snapshot "after malloc_trim(0)" "$lumaroPid"
  fi
  echo "relay still served: $(ask /relay/10 --max-time 10)"
else
  wait "$lumaroPid" 2>/dev/null; echo "lumaro ended with status $?; lowest MemAvailable $minAvail MiB"
  break
fi
done
