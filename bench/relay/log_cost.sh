#!/usr/bin/env bash
# What LUMARO_LOG=access costs a 10 KiB relay, beside LUMARO_LOG=off.
#
# Two lumaro_relay_server processes, one logging every answer to a file and
# one not, relay the same 10 KiB file from a local nginx; wrk drives them in
# turn, round after round, with keep-alive and 64 connections. Besides each
# run's requests per second, the CPU time each server used (utime + stime
# from /proc) divided by the requests it answered gives the CPU cost of a
# request, which load from elsewhere on the machine disturbs far less than
# throughput. Run it inside `unshare -n` (loopback up) so the fixed ports meet
# nothing else.
#
# Usage: bench/relay/log_cost.sh [seconds per run] [rounds]   (needs wrk, nginx-light, build-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-5}
rounds=${2:-5}
upstream_port=18191
off_port=18192
access_port=18193
server=build-bench/bench/relay/lumaro_relay_server
[[ -x $server ]] || { echo "build $server first (bench/relay/relay_bench.sh does)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/www" "$work/up"
head -c 10240 /dev/zero | tr '\0' 'a' >"$work/www/10k.bin"
chmod 644 "$work/www/10k.bin"
cat >"$work/up/nginx.conf" <<CONF
worker_processes auto; pid $work/up/nginx.pid; error_log $work/up/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$upstream_port; root $work/www; }
}
CONF
cleanup() {
  [[ -n ${off_pid:-} ]] && kill "$off_pid" 2>/dev/null || true
  [[ -n ${access_pid:-} ]] && kill "$access_pid" 2>/dev/null || true
  [[ -f $work/up/nginx.pid ]] && kill "$(cat "$work/up/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

nginx -p "$work/up" -c "$work/up/nginx.conf"
LUMARO_LOG=off "$server" "$off_port" &
off_pid=$!
LUMARO_LOG=access "$server" "$access_port" 2>"$work/access.log" &
access_pid=$!
sleep 1
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"img":"http://127.0.0.1:$upstream_port/10k.bin"}'
wrk.headers["Content-Type"] = "application/json"
LUA

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# One run against port with the server pid: "requests/s CPU-µs-per-request".
run() {
  local before after requests
  before=$(ticks "$2")
  requests=$(wrk -t4 -c64 -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$1/process" |
    awk '/requests in/ { print $1 }')
  after=$(ticks "$2")
  awk -v r="$requests" -v t=$((after - before)) -v hz="$hz" -v d="$duration" \
    'BEGIN { printf "%.0f %.2f\n", r / d, t / hz * 1e6 / r }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run "$off_port" "$off_pid" >/dev/null  # warm both pools
run "$access_port" "$access_pid" >/dev/null
echo "round  off_rps  access_rps  rps_access/off  off_cpu_us  access_cpu_us  cpu_access/off"
rps_ratios=()
cpu_ratios=()
for round in $(seq "$rounds"); do
  read -r off_rps off_cpu < <(run "$off_port" "$off_pid")
  read -r access_rps access_cpu < <(run "$access_port" "$access_pid")
  rps_ratios+=("$(awk -v a="$access_rps" -v b="$off_rps" 'BEGIN { printf "%.3f", a / b }')")
  cpu_ratios+=("$(awk -v a="$access_cpu" -v b="$off_cpu" 'BEGIN { printf "%.3f", a / b }')")
  printf "%-6s %-8s %-11s %-15s %-11s %-14s %s\n" "$round" "$off_rps" "$access_rps" \
    "${rps_ratios[-1]}" "$off_cpu" "$access_cpu" "${cpu_ratios[-1]}"
done
echo "median access/off: requests/s $(printf "%s\n" "${rps_ratios[@]}" | median)," \
  "CPU per request $(printf "%s\n" "${cpu_ratios[@]}" | median)"
echo "access log: $(wc -l <"$work/access.log") lines, $(du -h "$work/access.log" | cut -f1)"
