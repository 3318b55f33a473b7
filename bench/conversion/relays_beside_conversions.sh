#!/usr/bin/env bash
# Small relays while conversions take every CPU: CLIENTS clients (default
# 200) each convert a 4096 x 4096 lossy WebP again and again, and once they
# are all under way one client times RELAYS 1 KiB relays one after another
# (default 300): their median, p99 and slowest, and how the conversions were
# answered. The service is pinned to CPUS (default 0-4), the upstream and the
# clients to the other CPUs, so that they do not take the service's cores.
# Runs as root in a network namespace of its own, so that port 8080 is free
# whatever else runs on the machine.
#
#   bench/conversion/relays_beside_conversions.sh [CLIENTS] [RELAYS]
# Environment: LUMARO=path of the binary (default build/lumaro/lumaro, built
# if missing), so that an older build runs in the same harness; CPUS,
# CLIENT_CPUS (default: the rest) as above.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
clients=${1:-200}
relays=${2:-300}
lumaro=${LUMARO:-$repo/build/lumaro/lumaro}
upstream=$repo/build/scripts/load/tools/fault_upstream
serviceCpus=${CPUS:-0-4}
clientCpus=${CLIENT_CPUS:-5-$(( $(nproc --all) - 1 ))}

bash "$repo/bench/conversion/install_tools.sh" imagemagick webp curl
source "$repo/scripts/load/own_netns.sh"
buildIfMissing "$repo" "$lumaro" "$upstream" -- lumaro fault_upstream
enterOwnNetns "$0" "$@"

work=${PICTURE_DIR:-/tmp/lumaro-relays-beside-conversions}
mkdir -p "$work"
if [[ ! -s $work/photo4096.webp ]]; then
  /usr/bin/convert -size 4096x4096 -seed 7 plasma:fractal "$work/photo4096.png"
  cwebp -quiet -q 80 "$work/photo4096.png" -o "$work/photo4096.webp"
  rm -f "$work/photo4096.png"
fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fifo=$(mktemp -u)
mkfifo "$fifo"
taskset -c "$clientCpus" "$upstream" "$work" 3600 >"$fifo" &
pids+=($!)
read -r _ upstreamPort <"$fifo"
rm -f "$fifo"
LUMARO_ALLOW_LOOPBACK=1 taskset -c "$serviceCpus" "$lumaro" &
lumaroPid=$!
pids+=("$lumaroPid")
waitForLumaro
echo "service on CPUs $serviceCpus: $(ls "/proc/$lumaroPid/task" | wc -l) threads"

ask() {  # path: prints "status seconds"
  curl -s -o /dev/null --max-time 900 -w '%{http_code} %{time_total}\n' \
    --data-binary "{\"img\":\"http://127.0.0.1:$upstreamPort$1\"}" http://127.0.0.1:8080/process || true
}

results=$(mktemp -d)
stop=$results/stop
for ((i = 0; i < clients; i++)); do
  ( while [[ ! -e $stop ]]; do ask /file/photo4096.webp >>"$results/conversion$i"; done ) &
  pids+=($!)
done
# Every client's first conversion is in the service by then.
sleep 5
for ((i = 0; i < relays; i++)); do ask /relay/1024 >>"$results/relays"; done
touch "$stop"
echo "$relays 1 KiB relays beside $clients clients converting 4096 x 4096 lossy:"
awk '{ print $2 * 1000 }' "$results/relays" | sort -n | awk '
  { ms[NR] = $1 }
  END {
    p99 = int(NR * 0.99 + 0.999); if (p99 > NR) p99 = NR
    printf "  relay ms: median %.1f, p99 %.1f, slowest %.1f\n", ms[int((NR + 1) / 2)], ms[p99], ms[NR]
  }'
echo "  relay statuses: $(cut -d' ' -f1 "$results/relays" | sort | uniq -c | tr -s ' ' | paste -sd ';')"
echo "  conversions answered while relays ran: $(cat "$results"/conversion* | cut -d' ' -f1 | sort | uniq -c | tr -s ' ' | paste -sd ';')"
echo "  peak RSS $(( $(awk '$1 == "VmHWM:" {print $2}' "/proc/$lumaroPid/status") / 1024 )) MiB"
kill -KILL "$lumaroPid"
rm -rf "$results"
