#!/usr/bin/env bash
# Gzip bombs against lumaro: CLIENTS requests at once (default 10) for a body
# of about 1 MiB that inflates to 1 GiB of zeros ("Content-Encoding: gzip"),
# served by a loopback upstream. Prints the answers (status, size, first
# line), lumaro's peak RSS (VmHWM) and, in a cgroup, its peak usage and OOM
# kills. Runs as root in a network namespace of its own, so that port 8080
# is free whatever else runs on the machine.
#
#   scripts/load/gzip_bomb_rss.sh [CLIENTS]
# Environment: LUMARO=path of the binary (default build/lumaro/lumaro, built
# if missing); CGROUP_MB=N runs lumaro in a new v1 memory cgroup of N MiB,
# removed afterwards.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
clients=${1:-10}
lumaro=${LUMARO:-$repo/build/lumaro/lumaro}

source "$repo/scripts/load/own_netns.sh"
buildIfMissing "$repo" "$lumaro" -- lumaro
enterOwnNetns "$0" "$@"

work=${BOMB_DIR:-/tmp/lumaro-gzip-bomb}
mkdir -p "$work"
bomb="$work/zeros-1GiB.gz"
if [[ ! -s $bomb ]]; then
  head -c $((1 << 30)) /dev/zero | gzip -9 >"$bomb.tmp"
  mv "$bomb.tmp" "$bomb"
fi

pids=()
cgroup=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $cgroup ]]; then rmdir "$cgroup" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The upstream: every GET gets the bomb, gzip-encoded, with its length.
portFile=$(mktemp)
python3 - "$bomb" "$portFile" <<'PY' &
import http.server, socketserver, sys
body = open(sys.argv[1], "rb").read()
class Bomb(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/x-zeros")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Bomb)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [[ -s $portFile ]] && break; sleep 0.1; done
upstreamPort=$(cat "$portFile")
rm -f "$portFile"

if [[ -n ${CGROUP_MB:-} ]]; then
  cgroup=/sys/fs/cgroup/memory/lumaro-gzip-bomb-$$
  mkdir "$cgroup"
  echo $((CGROUP_MB << 20)) >"$cgroup/memory.limit_in_bytes"
  sh -c 'echo $$ > "$1/cgroup.procs" && exec "$2"' sh "$cgroup" "$lumaro" &
else
  "$lumaro" &
fi
lumaroPid=$!
pids+=("$lumaroPid")
waitForLumaro

results=$(mktemp -d)
start=$(date +%s%N)
clientPids=()
for ((i = 0; i < clients; i++)); do
  (
    head=$results/head$i
    code=$(curl -s --max-time 600 -w '%{http_code} %{size_download}' \
      -o >(head -c 60 | tr -cd '[:print:]' >"$head"; cat >/dev/null) \
      --data-binary "{\"img\":\"http://127.0.0.1:$upstreamPort/bomb\"}" \
      http://127.0.0.1:8080/process || true)
    sleep 0.2  # lets the head file be written
    echo "$code $(cat "$head" 2>/dev/null)" >"$results/answer$i"
  ) &
  clientPids+=($!)
done
for pid in "${clientPids[@]}"; do wait "$pid" || true; done
ms=$(( ($(date +%s%N) - start) / 1000000 ))

echo "== $clients gzip bombs ($(stat -c %s "$bomb") bytes, 1 GiB inflated) in $ms ms; answers (status bytes first-line):"
cat "$results"/answer* | sed 's/^\([0-9]*\) \([0-9]*\) \(.\{0,40\}\).*/\1 \2 \3/' | sort | uniq -c
rm -rf "$results"
if kill -0 "$lumaroPid" 2>/dev/null; then
  echo "lumaro alive; peak RSS $(( $(awk '$1 == "VmHWM:" {print $2}' "/proc/$lumaroPid/status") / 1024 )) MiB"
else
  echo "lumaro is gone"
fi
if [[ -n $cgroup ]]; then
  echo "cgroup of $CGROUP_MB MiB: peak usage $(( $(cat "$cgroup/memory.max_usage_in_bytes") >> 20 )) MiB," \
    "$(awk '$1 == "oom_kill" {print "oom kills " $2}' "$cgroup/memory.oom_control")"
fi
