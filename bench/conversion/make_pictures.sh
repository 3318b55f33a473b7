#!/usr/bin/env bash
# Makes the benchmark's photo-like WebP files in the given directory:
# 2048 x 2048 lossy, lossy with alpha, lossless and lossless with alpha, and
# 256 x 256 lossy and lossless. Needs imagemagick and webp.
#
#   bench/conversion/make_pictures.sh DIR
set -euo pipefail
dir=$1
# ImageMagick's own convert, by full path: another program of that name may
# come first on PATH.
im=/usr/bin/convert
"$im" -size 2048x2048 -seed 7 plasma:fractal "$dir/photo2048.png"
"$im" -size 256x256 -seed 7 plasma:fractal "$dir/photo256.png"
"$im" "$dir/photo2048.png" \( -size 2048x2048 radial-gradient:white-black \) \
  -alpha off -compose CopyOpacity -composite "$dir/photo2048a.png"
cwebp -quiet -q 80 "$dir/photo2048.png" -o "$dir/2048-lossy.webp"
cwebp -quiet -q 80 "$dir/photo2048a.png" -o "$dir/2048-lossy-alpha.webp"
cwebp -quiet -lossless "$dir/photo2048.png" -o "$dir/2048-lossless.webp"
cwebp -quiet -lossless "$dir/photo2048a.png" -o "$dir/2048-lossless-alpha.webp"
cwebp -quiet -q 80 "$dir/photo256.png" -o "$dir/256-lossy.webp"
cwebp -quiet -lossless "$dir/photo256.png" -o "$dir/256-lossless.webp"
rm -f "$dir"/photo*.png
