// Full-range YCbCr to 16-bit RGB in fixed point, the premultiply-and-restore of alpha, and
// lossless RGBA rows as 8-bit PNG samples.
#pragma once

#include <cstdint>

#include "lumaro/convert/webp_bitstream.h"

namespace lumaro {

struct Rgb16 {
  uint16_t R;
  uint16_t G;
  uint16_t B;
};

// The JFIF equations in 16.16 fixed point with the chroma of the pixel's own
// 2 x 2 block; each result is clamped to 0..65535.
inline Rgb16 convertYcbcr(uint8_t y, uint8_t cb, uint8_t cr) {
  // 65793 = 0x10101 turns neutral chroma into exactly Y x 257.
  const int32_t yy = int32_t{y} * 65793;
  const int32_t dcb = int32_t{cb} - 128;
  const int32_t dcr = int32_t{cr} - 128;
  auto toSample = [](int32_t v) -> uint16_t {
    // 16777216 = 65536 << 8, the first value whose 16-bit sample overflows.
    return v < 0 ? 0 : v >= 16777216 ? 65535 : static_cast<uint16_t>(v >> 8);
  };
  return {toSample(yy + 91881 * dcr), toSample(yy - 22554 * dcb - 46802 * dcr),
          toSample(yy + 116130 * dcb)};
}

// A colour sample premultiplied by a (= A x 257) and divided out again, both
// steps rounding down; a must be 1..65534.
inline uint16_t premultiplyAndRestore(uint16_t sample, uint32_t a) {
  const uint32_t p = uint32_t{sample} * a / 65535;
  return static_cast<uint16_t>(p * 65535 / a);
}

// Writes row `row` of the picture as big-endian 16-bit R, G, B samples, or
// R, G, B, A when withAlpha is set (colour premultiplied and restored, alpha
// = A x 257). The picture must carry an alpha plane when withAlpha is set.
void writeYuvRow16(const YuvPicture& picture, uint32_t row, bool withAlpha, uint8_t* out);

// True when every alpha sample is 255 (or there is no alpha plane).
bool isOpaque(const YuvPicture& picture);

// Writes `width` RGBA pixels as 8-bit R, G, B, A samples exactly as they
// are, or as R, G, B with A dropped when withAlpha is not set. Returns
// whether some A is below 255, found in the same pass.
bool writeRgbaRow8(const uint8_t* rgba, uint32_t width, bool withAlpha, uint8_t* out);

}  // namespace lumaro
