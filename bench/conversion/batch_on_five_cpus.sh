#!/usr/bin/env bash
# Conversion throughput with the service pinned to CPUS (default 0-4): COUNT
# clients at once (default 40) each convert the 4096 x 4096 lossy WebP of
# relays_beside_conversions.sh once; prints the wall time until the last is
# answered. CGROUP=name runs the service in a v1 cpu cgroup of that name of
# its own (made and removed here), as a unit or a container would. Runs as
# root in a network namespace of its own, so that port 8080 is free.
#
#   bench/conversion/batch_on_five_cpus.sh [COUNT]
# Environment: LUMARO=path of the binary (default build/lumaro/lumaro);
# CPUS, CLIENT_CPUS (default: the rest), CGROUP as above.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-40}
lumaro=${LUMARO:-$repo/build/lumaro/lumaro}
upstream=$repo/build/scripts/load/tools/fault_upstream
serviceCpus=${CPUS:-0-4}
clientCpus=${CLIENT_CPUS:-5-$(( $(nproc --all) - 1 ))}
picture=${PICTURE_DIR:-/tmp/lumaro-relays-beside-conversions}/photo4096.webp
[[ -s $picture ]] || { echo "run relays_beside_conversions.sh once to make $picture" >&2; exit 1; }

source "$repo/scripts/load/own_netns.sh"
buildIfMissing "$repo" "$lumaro" "$upstream" -- lumaro fault_upstream
enterOwnNetns "$0" "$@"

pids=()
cgroupDir=${CGROUP:+/sys/fs/cgroup/cpu/$CGROUP}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $cgroupDir ]]; then rmdir "$cgroupDir" 2>/dev/null || true; fi
}
trap cleanup EXIT

fifo=$(mktemp -u)
mkfifo "$fifo"
taskset -c "$clientCpus" "$upstream" "$(dirname "$picture")" 600 >"$fifo" &
pids+=($!)
read -r _ upstreamPort <"$fifo"
rm -f "$fifo"
if [[ -n $cgroupDir ]]; then mkdir -p "$cgroupDir"; fi
(
  if [[ -n $cgroupDir ]]; then echo "$BASHPID" >"$cgroupDir/cgroup.procs"; fi
  LUMARO_ALLOW_LOOPBACK=1 exec taskset -c "$serviceCpus" "$lumaro"
) &
pids+=($!)
waitForLumaro

results=$(mktemp -d)
clients=()
start=$(date +%s%N)
for ((i = 0; i < count; i++)); do
  taskset -c "$clientCpus" curl -s -o /dev/null -w '%{http_code}\n' --max-time 900 \
    --data-binary "{\"img\":\"http://127.0.0.1:$upstreamPort/file/$(basename "$picture")\"}" \
    http://127.0.0.1:8080/process >"$results/$i" &
  clients+=($!)
done
wait "${clients[@]}"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "$count conversions at once on CPUs $serviceCpus: $ms ms, statuses $(cat "$results"/* | sort | uniq -c | tr -s ' ' | paste -sd ';')"
rm -rf "$results"
