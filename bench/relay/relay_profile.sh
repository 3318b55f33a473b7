#!/usr/bin/env bash
# Instructions and system calls per relayed request, for one build of the
# relay server (and, for comparison, for nginx proxying the same upstream).
#
# A local nginx serves a 10 KiB file. One keep-alive client sends N requests
# one after another; the server runs with one I/O thread under
# `valgrind --tool=callgrind` (user-space instructions) or `strace -c -f`
# (system calls). Each figure is the difference between a run of LONG and a
# run of SHORT requests, divided by LONG - SHORT, so start-up and warm-up
# cancel out.
#
# Usage: bench/relay/relay_profile.sh SERVER_BINARY [SHORT LONG]
#        bench/relay/relay_profile.sh nginx [SHORT LONG]
# (needs nginx-light, valgrind, strace, python3; relay_bench.sh installs nginx)
set -euo pipefail
cd "$(dirname "$0")/../.."

server=$1
short=${2:-500}
long=${3:-3500}
upstream_port=18191
server_port=18192

work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/www" "$work/up" "$work/proxy"
head -c 10240 /dev/zero | tr '\0' 'a' >"$work/www/10k.bin"
chmod 644 "$work/www/10k.bin"
cat >"$work/up/nginx.conf" <<CONF
worker_processes 1; pid $work/up/nginx.pid; error_log $work/up/error.log warn;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$upstream_port; root $work/www; } }
CONF
cat >"$work/proxy/nginx.conf" <<CONF
worker_processes 1; daemon off; master_process off; pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log warn;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000;
  upstream images { server 127.0.0.1:$upstream_port; keepalive 100; }
  server { listen 127.0.0.1:$server_port;
    location / { proxy_pass http://images; proxy_http_version 1.1;
      proxy_set_header Connection ""; proxy_buffers 64 16k; proxy_max_temp_file_size 0; } } }
CONF

cleanup() {
  [[ -f $work/up/nginx.pid ]] && kill "$(cat "$work/up/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT
nginx -p "$work/up" -c "$work/up/nginx.conf"

# Sends count requests on one connection: POSTs for lumaro, GETs for nginx.
client() {
  python3 - "$1" "$server" "$server_port" "$upstream_port" <<'PY'
import http.client, sys, time
count, server, port, upstream = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
for _ in range(600):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port); conn.connect(); break
    except OSError:
        time.sleep(0.05)
body = '{"img":"http://127.0.0.1:%s/10k.bin"}' % upstream
for _ in range(count):
    if server == "nginx":
        conn.request("GET", "/10k.bin")
    else:
        conn.request("POST", "/process", body, {"Content-Type": "application/json"})
    reply = conn.getresponse(); data = reply.read()
    assert reply.status == 200 and len(data) == 10240, (reply.status, len(data))
PY
}

# Runs the server under tool ($@) while count requests are sent; prints the
# tool's output file.
run() {
  local count=$1 out=$2
  shift 2
  if [[ $server == nginx ]]; then
    "$@" nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" &
  else
    "$@" "$server" "$server_port" 1 &
  fi
  local pid=$!
  client "$count"
  # SIGTERM stops either server gracefully, so that callgrind and strace
  # write out (a background job ignores SIGINT). strace's child is the
  # server; under valgrind the server is the process itself.
  pkill -TERM -P "$pid" 2>/dev/null || kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  cat "$out"
}

instructions() {
  run "$1" "$work/cg.$1" valgrind --tool=callgrind --callgrind-out-file="$work/cg.$1" \
    2>/dev/null | awk '/^(summary|totals):/ && !seen { print $2; seen = 1 }'
}
syscalls() {
  run "$1" "$work/st.$1" strace -c -f -o "$work/st.$1" 2>/dev/null
}

ir_short=$(instructions "$short")
ir_long=$(instructions "$long")
n=$((long - short))
syscalls "$short" >/dev/null
syscalls "$long" >/dev/null
awk -v a="$ir_short" -v b="$ir_long" -v n="$n" -v s="$server" \
  'BEGIN { printf "%s: %.1f K instructions per request\n", s, (b - a) / n / 1000 }'
# strace -c's table: calls are the 4th field; a call that failed some of
# the time has an errors column, so the name is always the last field.
awk -v n="$n" '
  FNR == 1 { file++ }
  $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] += (file == 1 ? -$4 : $4) }
  END {
    for (name in calls) if (calls[name] / n >= 0.05 || name == "total")
      printf "  %-16s %.2f per request\n", name, calls[name] / n
  }' "$work/st.$short" "$work/st.$long" | sort -k2 -rn
