# Shared pieces of the load and fault scripts: build, start and watch the
# service and the local upstream, and clean up whatever was started.
# Sourced, not run. Every process started here is stopped by its own pid.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The local upstream listens on loopback, which lumaro refuses unless
# allowed; a run that attacks the guard itself sets 0.
export LUMARO_ALLOW_LOOPBACK=${LUMARO_ALLOW_LOOPBACK:-1}
build=${BUILD_DIR:-$repo/build}
servicePort=8080
upstreamPid=
lumaroPid=
upstreamPort=
startedPids=()

buildTargets() {
  cmake -S "$repo" --preset release -B "$build" >/dev/null
  cmake --build "$build" -j"${JOBS:-6}" --target lumaro fault_upstream "$@" >/dev/null
}

stopStarted() {
  local pid
  for pid in "${startedPids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  startedPids=()
}

# Serves DIR on a free loopback port for at most LIFETIME seconds.
startUpstream() {  # dir lifetime
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$build/scripts/load/tools/fault_upstream" "$1" "${2:-900}" >"$fifo" &
  upstreamPid=$!
  startedPids+=("$upstreamPid")
  read -r _ upstreamPort <"$fifo"
  rm -f "$fifo"
}

portBusy() { ss -Hltn "sport = :$servicePort" | grep -q .; }

# Another checkout's tests may hold port 8080 for a moment: wait, bounded.
waitForFreePort() {
  local i
  for ((i = 0; i < 120; i++)); do
    portBusy || return 0
    sleep 1
  done
  echo "port $servicePort stayed busy for two minutes" >&2
  return 1
}

startLumaro() {  # [env assignments...]
  waitForFreePort
  env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy \
    "$@" "$build/lumaro/lumaro" &
  lumaroPid=$!
  startedPids+=("$lumaroPid")
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$servicePort/none"; then return 0; fi
    if ! kill -0 "$lumaroPid" 2>/dev/null; then
      echo "lumaro exited at start (port taken?)" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "lumaro did not answer" >&2
  return 1
}

statusField() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
rssKb() { statusField "$1" VmRSS; }
hwmKb() { statusField "$1" VmHWM; }
threadCount() { statusField "$1" Threads; }
fdCount() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
snapshot() {  # label pid
  printf '%-28s rss %7d MiB  hwm %7d MiB  threads %4d  fds %5d\n' "$1" \
    $(( $(rssKb "$2") / 1024 )) $(( $(hwmKb "$2") / 1024 )) "$(threadCount "$2")" "$(fdCount "$2")"
}

imgBody() { printf '{"img":"http://127.0.0.1:%s%s"}' "$upstreamPort" "$1"; }

# Posts a request for upstream PATH; prints "status body" (body's first line).
ask() {  # path [curl options...]
  local path=$1; shift
  local out
  out=$(mktemp)
  local code
  code=$(curl -s -o "$out" -w '%{http_code}' "$@" -H 'Content-Type: application/json' \
    --data-binary "$(imgBody "$path")" "http://127.0.0.1:$servicePort/process" || true)
  printf '%s %s\n' "$code" "$(head -c 200 "$out" | tr -d '\0' | head -n 1)"
  rm -f "$out"
}

# The service's TCP sockets by state and peer: upstream, client or other.
socketStates() {  # pid
  ss -tanp 2>/dev/null | grep "pid=$1," | awk -v up=":$upstreamPort" -v svc=":$servicePort" '
    { peer = ($5 ~ up "$") ? "upstream" : (($4 ~ svc "$") ? "client" : "other"); print $1, peer }' |
    sort | uniq -c | sed 's/^ *//' | paste -sd ';'
}
