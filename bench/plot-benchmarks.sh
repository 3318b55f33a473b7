#!/usr/bin/env bash
# Draws the charts of docs/benchmarks.md from the figures written below, with
# gnuplot (installed from Debian when missing). Run after changing a figure:
#   bench/plot-benchmarks.sh      -> docs/conversion-wall-time.png
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v gnuplot >/dev/null; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
fi

data=$(mktemp)
trap 'rm -f "$data"' EXIT
# Whole process, file to file, median of 7 runs, seconds
# (bench/conversion/run_bench.sh; the table in docs/benchmarks.md).
cat >"$data" <<'FIGURES'
file              lumaro  dwebp  vips
2048-lossy        0.36    2.85   1.18
2048-lossy-alpha  0.37    2.59   1.11
2048-lossless     0.39    1.38   1.14
256-lossy         0.04    0.07   0.21
256-lossless      0.03    0.04   0.18
FIGURES

gnuplot <<GNUPLOT
set terminal pngcairo size 800,420 font "sans,11"
set output "docs/conversion-wall-time.png"
set title "WebP file to PNG file, whole process (median of 7 runs)"
set ylabel "seconds"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set grid ytics
set yrange [0:*]
set xtics nomirror
plot "$data" using 2:xtic(1) title columnheader(2), \
     "" using 3 title columnheader(3), \
     "" using 4 title columnheader(4)
GNUPLOT
echo "wrote docs/conversion-wall-time.png"
