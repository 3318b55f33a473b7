#!/usr/bin/env bash
# Benchmarks the WebP-to-PNG conversion against `dwebp -png` and `vips copy`
# on the same photo-like pictures: in-memory conversion time, then wall time
# and peak memory of one whole file-to-file run per tool, as ratios.
#
#   bench/conversion/run_bench.sh [build-dir]   (default: build)
#
# The machine may be shared: every figure is the median of several runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=7

# Benchmark-only tools; the project's own set-up does not need them.
bash bench/conversion/install_tools.sh imagemagick libvips-tools webp

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j6 --target convert_bench >/dev/null
bench="$build/bench/conversion/convert_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash bench/conversion/make_pictures.sh "$work"
files=(2048-lossy 2048-lossy-alpha 2048-lossless 256-lossy 256-lossless)

echo "== in-memory conversion (decode + colour conversion + filter + deflate), $(nproc) cores =="
for f in "${files[@]}"; do "$bench" --runs 15 "$work/$f.webp"; done

# Median wall seconds and median peak resident kilobytes of a command.
measure() {
  local walls=() rss=()
  for ((i = 0; i < runs; i++)); do
    read -r w m < <(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1)
    walls+=("$w")
    rss+=("$m")
  done
  printf '%s %s\n' "$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")" \
    "$(printf '%s\n' "${rss[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")"
}

echo
echo "== whole process, file to file: median of $runs runs =="
printf '%-18s %14s %14s %14s %12s %12s\n' file "ours s / MiB" "dwebp s / MiB" "vips s / MiB" \
  "vs dwebp" "vs vips"
for f in "${files[@]}"; do
  in="$work/$f.webp"
  read -r ow om < <(measure "$bench" --to-png "$in" "$work/ours.png")
  # PNG is dwebp's default output (this version has no -png switch).
  read -r dw dm < <(measure dwebp -quiet "$in" -o "$work/dwebp.png")
  read -r vw vm < <(measure vips copy "$in" "$work/vips.png")
  awk -v f="$f" -v ow="$ow" -v om="$om" -v dw="$dw" -v dm="$dm" -v vw="$vw" -v vm="$vm" 'BEGIN {
    printf "%-18s %6.2f / %5.0f %6.2f / %5.0f %6.2f / %5.0f   t %4.2f m %4.2f   t %4.2f m %4.2f\n",
      f, ow, om / 1024, dw, dm / 1024, vw, vm / 1024,
      (dw > 0 ? ow / dw : 0), om / dm, (vw > 0 ? ow / vw : 0), om / vm }'
done
echo "(t: wall-time ratio ours / theirs, m: peak-memory ratio; below 1 means ours is less)"
