#!/usr/bin/env bash
# A real Prometheus scrapes lumaro's admin listener while requests run, and
# its query API shows the request counter and the memory budget's held bytes
# move; then SIGTERM turns /readyz to 503 while a slow request is still
# answered, and the process exits 0. Everything runs in a network namespace
# of its own (root only), so the fixed ports below meet nothing else on the
# machine.
#
# Usage: prometheus_scrape_test.sh path/to/lumaro
# Exit status 77 (skipped) without root or without prometheus.
set -euo pipefail

lumaro=${1:?usage: $0 path/to/lumaro}
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: a private network namespace needs root"
  exit 77
fi
if ! command -v prometheus >/dev/null || ! command -v curl >/dev/null; then
  echo "skipped: prometheus or curl is not installed (scripts/setup.sh installs them)"
  exit 77
fi
if [[ -z ${LUMARO_SCRAPE_NETNS:-} ]]; then
  exec unshare -n env LUMARO_SCRAPE_NETNS=1 "$0" "$@"
fi

ip link set lo up
# The upstream stands on a private address (on the loopback device):
# loopback upstreams may be refused by the address guard, private ones are
# allowed by default.
ip addr add 10.77.0.1/32 dev lo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# /small.gif answers at once; /slow.bin declares 8 MiB and sends it over
# about three seconds, so its charge stays on the memory budget meanwhile.
cat >"$work/upstream.py" <<'PY'
import http.server, time
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path == "/slow.bin":
            size = 8 << 20
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            piece = b"s" * (size // 30)
            for _ in range(30):
                self.wfile.write(piece); self.wfile.flush(); time.sleep(0.1)
            self.wfile.write(b"s" * (size - 30 * len(piece)))
            return
        body = b"GIF89a-small"
        self.send_response(200)
        self.send_header("Content-Type", "image/gif")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("10.77.0.1", 8000), Handler).serve_forever()
PY
python3 "$work/upstream.py" &
pids+=($!)

LUMARO_LOG=error LUMARO_ADMIN_LISTEN=127.0.0.1:9464 "$lumaro" 2>"$work/lumaro.log" &
lumaro_pid=$!
pids+=($lumaro_pid)

cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: lumaro
    static_configs:
      - targets: ["127.0.0.1:9464"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &
pids+=($!)

# The first value of a PromQL query's result, or empty.
query() {
  curl -sf --get --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
# Waits up to 30 s for command to succeed.
within30s() {
  for _ in $(seq 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
ready() { curl -sf http://127.0.0.1:9464/readyz >/dev/null; }
scraped() { [[ $(query 'up{job="lumaro"}' 2>/dev/null) == 1 ]]; }
relays() { query 'sum(lumaro_requests_total{outcome="relay"})' 2>/dev/null; }
post() {
  curl -s -o /dev/null -X POST --data "{\"img\":\"http://10.77.0.1:8000/$1\"}" \
    http://127.0.0.1:8080/process
}

within30s ready || { echo "lumaro never became ready"; cat "$work/lumaro.log"; exit 1; }
within30s scraped || { echo "prometheus never scraped lumaro"; tail "$work/prometheus.log"; exit 1; }
# The text Prometheus scrapes passes its own linter.
curl -sf http://127.0.0.1:9464/metrics | promtool check metrics
before=$(relays)
echo "relays seen by prometheus before: $before"

# A slow download holds the budget while small ones run beside it.
post slow.bin &
slow=$!
for _ in $(seq 20); do post small.gif; done
wait "$slow"
# shellcheck disable=SC2016
grew() { [[ $(relays) == "$((${before%.*} + 21))" ]]; }
within30s grew || { echo "the request counter did not reach $((before + 21)): $(relays)"; exit 1; }
held=$(query 'max_over_time(lumaro_memory_budget_held_bytes[5m])')
echo "relays after: $(relays); most budget held: $held bytes"
if ! awk -v held="$held" 'BEGIN { exit !(held >= 8 * 1048576) }'; then
  echo "the budget gauge never showed the slow download's 8 MiB: $held"
  exit 1
fi
now=$(query 'lumaro_memory_budget_held_bytes')
echo "budget held now: $now bytes"
capacity=$(query 'lumaro_memory_budget_capacity_bytes')
[[ -n $capacity && $capacity != 0 ]] || { echo "no budget capacity: $capacity"; exit 1; }

# A graceful stop: readiness turns first, the slow request is still answered.
curl -s -o "$work/slow.out" -w '%{http_code}' -X POST \
  --data '{"img":"http://10.77.0.1:8000/slow.bin"}' http://127.0.0.1:8080/process >"$work/slow.code" &
slow=$!
held() { [[ $(curl -s http://127.0.0.1:9464/metrics | awk '$1 == "lumaro_requests_in_flight" { print $2 }') == 1 ]]; }
within30s held || { echo "the slow request never started"; exit 1; }
kill -TERM "$lumaro_pid"
unready() { [[ $(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9464/readyz) == 503 ]]; }
within30s unready || { echo "/readyz never turned 503 after SIGTERM"; exit 1; }
if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/; then
  echo "the service port still accepts after readiness turned"
  exit 1
fi
echo "after SIGTERM: /readyz 503, /healthz $(curl -s http://127.0.0.1:9464/healthz)"
wait "$slow"
[[ $(cat "$work/slow.code") == 200 ]] || { echo "the slow request got $(cat "$work/slow.code")"; exit 1; }
status=0
wait "$lumaro_pid" || status=$?
[[ $status == 0 ]] || { echo "lumaro exited $status"; exit 1; }
grep -q '"event":"stop","outcome":"drained"' "$work/lumaro.log" || { echo "no drained stop line"; cat "$work/lumaro.log"; exit 1; }
echo "slow request answered 200 during the drain; lumaro exited 0 with: $(grep '"event":"stop"' "$work/lumaro.log")"
echo "ok"
