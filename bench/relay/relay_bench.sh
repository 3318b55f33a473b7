#!/usr/bin/env bash
# Relay throughput of lumaro beside nginx proxying the same local upstream.
#
# A local nginx serves a 10 KiB and a 1 MiB file (the upstream). wrk then
# drives, with keep-alive and 64 connections, (a) a second nginx that proxies
# GETs to that upstream over pooled connections, and (b) lumaro, POSTing
# {"img": upstream URL} to /process. The figure that matters is lumaro's
# requests per second as a fraction of nginx's.
#
# Each run also reports wrk's 99th percentile latency and the server's CPU
# time per request (user + system from /proc, microseconds; for nginx the
# proxy's master and workers, not the shared upstream); a round's ratios are
# lumaro/nginx for requests per second (higher is better) and for p99 and
# CPU per request (lower is better).
#
# With BASELINE=path/to/another/lumaro_relay_server, that build runs beside
# this one in every round, so a change is measured against what it replaces.
#
# IO_THREADS=N runs lumaro (and the baseline) with N I/O threads instead of
# one per hardware thread; PROXY_WORKERS=N gives the proxying nginx N workers
# instead of auto (the upstream keeps auto).
#
# Usage: [BASELINE=...] [IO_THREADS=N] [PROXY_WORKERS=N] bench/relay/relay_bench.sh [seconds per run] [rounds]
#        (needs wrk, nginx-light)
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-5}
rounds=${2:-3}
connections=64
wrk_threads=4
upstream_port=18181
proxy_port=18182
lumaro_port=18183
baseline_port=18184
baseline=${BASELINE:-}
io_threads=${IO_THREADS:-}
proxy_workers=${PROXY_WORKERS:-auto}

bash scripts/setup.sh
# Benchmark-only tools stay out of the build and test set-up. policy-rc.d keeps
# the package from starting a system nginx on port 80 while it installs.
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk nginx-light >/dev/null
  if ((made_policy)); then rm -f /usr/sbin/policy-rc.d; fi
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j6 --target lumaro_relay_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/www" "$work/up" "$work/proxy"
head -c 10240 /dev/zero | tr '\0' 'a' >"$work/www/10k.bin"
head -c 1048576 /dev/zero | tr '\0' 'b' >"$work/www/1m.bin"
chmod 644 "$work/www/"*

common="worker_processes auto; pid PIDFILE; error_log ERRLOG warn; events { worker_connections 4096; }"
cat >"$work/up/nginx.conf" <<CONF
${common//PIDFILE/$work/up/nginx.pid}
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$upstream_port; root $work/www; }
}
CONF
sed -i "s|ERRLOG|$work/up/error.log|" "$work/up/nginx.conf"
proxy_common=${common//PIDFILE/$work/proxy/nginx.pid}
cat >"$work/proxy/nginx.conf" <<CONF
${proxy_common/worker_processes auto/worker_processes $proxy_workers}
http {
  access_log off;
  keepalive_requests 1000000;
  upstream images { server 127.0.0.1:$upstream_port; keepalive 100; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://images;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffers 64 16k;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
sed -i "s|ERRLOG|$work/proxy/error.log|" "$work/proxy/nginx.conf"

cleanup() {
  [[ -n ${lumaro_pid:-} ]] && kill "$lumaro_pid" 2>/dev/null || true
  [[ -n ${baseline_pid:-} ]] && kill "$baseline_pid" 2>/dev/null || true
  for d in up proxy; do
    [[ -f $work/$d/nginx.pid ]] && kill "$(cat "$work/$d/nginx.pid")" 2>/dev/null || true
  done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

nginx -p "$work/up" -c "$work/up/nginx.conf"
nginx -p "$work/proxy" -c "$work/proxy/nginx.conf"
build-bench/bench/relay/lumaro_relay_server "$lumaro_port" $io_threads &
lumaro_pid=$!
if [[ -n $baseline ]]; then
  "$baseline" "$baseline_port" $io_threads &
  baseline_pid=$!
fi
sleep 1

# CPU clock ticks (user + system) used so far by the given processes.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The command name may hold spaces; the fields after it are fixed.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# The proxy nginx's master and its workers.
nginx_pids() {
  local master
  master=$(cat "$work/proxy/nginx.pid")
  echo "$master" $(pgrep -P "$master")
}

# Requests per second, p99 latency in milliseconds and CPU microseconds per
# request of one wrk run; the first argument lists the server's processes.
measure() {
  local pids=$1 before report after
  shift
  before=$(cpu_ticks $pids)
  report=$(wrk --latency "$@")
  after=$(cpu_ticks $pids)
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /Requests\/sec/ { rps = $2 }
    /^ *[0-9]+ requests in/ { requests = $1 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = v * (unit == "us" ? 0.001 : unit == "s" ? 1000 : 1)
    }
    END { printf "%s %.2f %.1f\n", rps, p99, ticks * 1e6 / hz / requests }' <<<"$report"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs alternate between the two so that load from elsewhere on the machine
# hits both alike; the figures reported are the medians of the rounds' ratios.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "size  round  nginx_rps  lumaro_rps  rps_ratio  nginx_p99_ms  lumaro_p99_ms  p99_ratio  nginx_cpu_us  lumaro_cpu_us  cpu_ratio${baseline:+  baseline_rps  baseline_rps_ratio  baseline_p99_ratio  baseline_cpu_ratio}"
for file in 10k.bin 1m.bin; do
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"img":"http://127.0.0.1:$upstream_port/$file"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  # Warm both paths' connection pools before measuring.
  wrk -t1 -c$connections -d1s "http://127.0.0.1:$proxy_port/$file" >/dev/null
  wrk -t1 -c$connections -d1s -s "$work/post.lua" "http://127.0.0.1:$lumaro_port/process" >/dev/null
  if [[ -n $baseline ]]; then
    wrk -t1 -c$connections -d1s -s "$work/post.lua" "http://127.0.0.1:$baseline_port/process" >/dev/null
  fi
  rps_ratios=()
  p99_ratios=()
  cpu_ratios=()
  baseline_rps_ratios=()
  baseline_p99_ratios=()
  baseline_cpu_ratios=()
  for round in $(seq "$rounds"); do
    read -r nginx_rps nginx_p99 nginx_cpu < <(measure "$(nginx_pids)" -t$wrk_threads \
      -c$connections -d"${duration}s" "http://127.0.0.1:$proxy_port/$file")
    read -r lumaro_rps lumaro_p99 lumaro_cpu < <(measure "$lumaro_pid" -t$wrk_threads \
      -c$connections -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$lumaro_port/process")
    rps_ratios+=("$(ratio "$lumaro_rps" "$nginx_rps")")
    p99_ratios+=("$(ratio "$lumaro_p99" "$nginx_p99")")
    cpu_ratios+=("$(ratio "$lumaro_cpu" "$nginx_cpu")")
    baseline_columns=""
    if [[ -n $baseline ]]; then
      read -r baseline_rps baseline_p99 baseline_cpu < <(measure "$baseline_pid" -t$wrk_threads \
        -c$connections -d"${duration}s" -s "$work/post.lua" \
        "http://127.0.0.1:$baseline_port/process")
      baseline_rps_ratios+=("$(ratio "$baseline_rps" "$nginx_rps")")
      baseline_p99_ratios+=("$(ratio "$baseline_p99" "$nginx_p99")")
      baseline_cpu_ratios+=("$(ratio "$baseline_cpu" "$nginx_cpu")")
      baseline_columns=$(printf "  %-13s %-19s %-19s %s" "$baseline_rps" "${baseline_rps_ratios[-1]}" \
        "${baseline_p99_ratios[-1]}" "${baseline_cpu_ratios[-1]}")
    fi
    printf "%-5s %-6s %-10s %-11s %-10s %-13s %-14s %-10s %-13s %-14s %s%s\n" "${file%.bin}" \
      "$round" "$nginx_rps" "$lumaro_rps" "${rps_ratios[-1]}" "$nginx_p99" "$lumaro_p99" \
      "${p99_ratios[-1]}" "$nginx_cpu" "$lumaro_cpu" "${cpu_ratios[-1]}" "$baseline_columns"
  done
  echo "${file%.bin}: median lumaro/nginx requests/s $(printf "%s\n" "${rps_ratios[@]}" | median)," \
    "p99 $(printf "%s\n" "${p99_ratios[@]}" | median)," \
    "CPU per request $(printf "%s\n" "${cpu_ratios[@]}" | median)"
  if [[ -n $baseline ]]; then
    echo "${file%.bin}: median baseline/nginx requests/s" \
      "$(printf "%s\n" "${baseline_rps_ratios[@]}" | median)," \
      "p99 $(printf "%s\n" "${baseline_p99_ratios[@]}" | median)," \
      "CPU per request $(printf "%s\n" "${baseline_cpu_ratios[@]}" | median)"
  fi
done
