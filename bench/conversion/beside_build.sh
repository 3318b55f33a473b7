#!/usr/bin/env bash
# Conversions through two builds of the service side by side: an older
# build on :8080 (it may predate LUMARO_LISTEN) and this one on a port of
# its own, both pinned to the same CPUs, inside a private network namespace
# with a local upstream serving DIR. Each round runs PER conversions of each
# FILE one after another through one build, then the other, alternating;
# it prints each round's wall times and the median ratio old / new.
#
#   bench/conversion/beside_build.sh OLD_BINARY NEW_BINARY DIR [ROUNDS] [PER] [FILE...]
#   (root; defaults: 7 rounds, 10 conversions, 2048-lossy.webp and
#   2048-lossless.webp, as bench/conversion/make_pictures.sh DIR makes them)
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  exec unshare -n "$0" --inside "$@"
fi
shift
old=$1 new=$2 dir=$3 rounds=${4:-7} per=${5:-10}
shift $(( $# < 5 ? $# : 5 ))
files=("$@")
(( ${#files[@]} )) || files=(2048-lossy.webp 2048-lossless.webp)
cpus=${SERVICE_CPUS:-0-4}
ip link set lo up
(cd "$dir" && exec python3 -m http.server 19101 --bind 127.0.0.1 >/dev/null 2>&1) &
upstream=$!
taskset -c "$cpus" env LUMARO_ALLOW_LOOPBACK=1 "$old" >/dev/null 2>&1 &
oldPid=$!
taskset -c "$cpus" env LUMARO_ALLOW_LOOPBACK=1 LUMARO_LISTEN=127.0.0.1:19103 "$new" >/dev/null 2>&1 &
newPid=$!
trap 'kill $upstream $oldPid $newPid 2>/dev/null || true' EXIT
sleep 1.5

# Wall milliseconds of PER conversions of one file through one port.
timed() {
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < per; i++)); do
    curl -s -o /dev/null -w '%{http_code}' -XPOST "http://127.0.0.1:$1/process" \
      -d "{\"img\":\"http://127.0.0.1:19101/$2\"}" | grep -qx 200 || { echo "not 200 on $1" >&2; exit 1; }
  done
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

for file in "${files[@]}"; do
  timed 8080 "$file" >/dev/null; timed 19103 "$file" >/dev/null  # warm-up
  ratios=()
  for ((r = 1; r <= rounds; r++)); do
    a=$(timed 8080 "$file"); b=$(timed 19103 "$file")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
    echo "$file round $r: old $a ms, new $b ms"
  done
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v f="$file" '{ v[NR] = $1 } END { printf "%s: median old / new %s (%s to %s)\n", f, v[int((NR + 1) / 2)], v[1], v[NR] }'
done
