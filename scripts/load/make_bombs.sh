#!/usr/bin/env bash
# Makes the largest WebP pictures the container layouts allow, from uniform
# planes, so that a tiny download decodes to gigabytes of samples. The files
# are cached outside the repository (BOMB_DIR) because cwebp needs minutes.
set -euo pipefail

bombDir=${BOMB_DIR:-/tmp/lumaro-bombs}
# 16383 is the largest width/height a lossy frame can carry (14 bits) and
# also libwebp's encoder ceiling, so all three files share it.
side=${BOMB_SIDE:-16383}
mkdir -p "$bombDir"

if ! command -v cwebp >/dev/null; then
  apt-get -qq install -y webp >/dev/null
fi

greyPgm="$bombDir/grey_${side}.pgm"
greyPam="$bombDir/grey_alpha_${side}.pam"

writePlane() {  # header, bytes per pixel, value per channel (octal), output
  local header=$1 bpp=$2 pattern=$3 out=$4
  [[ -s $out ]] && return 0
  { printf '%b' "$header"
    head -c $((side * side * bpp)) < <(yes "$(printf '%b' "$pattern")" | tr -d '\n')
  } > "$out.tmp"
  mv "$out.tmp" "$out"
}

writePlane "P5\n$side $side\n255\n" 1 '\200' "$greyPgm"
# Alpha 128 everywhere: cwebp drops an alpha plane that is fully opaque, and a
# translucent one also drives the premultiply path of the converter.
writePlane "P7\nWIDTH $side\nHEIGHT $side\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" 4 \
  '\200\200\200\200' "$greyPam"

encode() {  # output, cwebp options...
  local out=$1; shift
  [[ -s $out ]] && { echo "cached $out ($(stat -c %s "$out") bytes)"; return 0; }
  echo "encoding $out"
  cwebp -quiet "$@" -o "$out.tmp"
  mv "$out.tmp" "$out"
  echo "made $out ($(stat -c %s "$out") bytes)"
}

# One segment and the full partition limit keep the first partition of a
# picture this large under its 512 KiB ceiling.
lossyOpts=(-q 10 -m 0 -segments 1 -partition_limit 100 -sns 0 -f 0)
encode "$bombDir/lossy_${side}.webp" "${lossyOpts[@]}" "$greyPgm"
encode "$bombDir/lossless_${side}.webp" -lossless -z 0 "$greyPgm"
encode "$bombDir/lossy_alpha_${side}.webp" "${lossyOpts[@]}" -alpha_q 100 "$greyPam"
# libwebp's encoder stops at 16383, while a lossless header can say 16384:
# the uniform picture's bitstream does not depend on its size, so raising the
# two 14-bit fields of the header gives a valid 16384 x 16384 file.
big="$bombDir/lossless_16384.webp"
if [[ ! -s $big ]]; then
  python3 - "$bombDir/lossless_${side}.webp" "$big" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
bits = struct.unpack_from("<I", data, 21)[0]
struct.pack_into("<I", data, 21, (bits & ~0xFFFFFFF) | 16383 | (16383 << 14))
open(sys.argv[2], "wb").write(data)
PY
fi
ls -la "$bombDir"
