// Row-by-row conversion of decoded pictures into PNG samples: lossy into 16-bit, lossless into
// 8-bit.
#include "lumaro/convert/colour_conversion.h"

#include <algorithm>
#include <cstring>

namespace lumaro {
namespace {

// Turns one row of decoded samples at a time into the bytes that the PNG encoder filters. Lossy
// rows go through the fixed-point conversion and are stored high byte first, as PNG requires;
// lossless rows are copied. No state is kept between calls, so rows can be written in any order
// once their source samples are decoded.
inline void putBe16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

}  // namespace

void writeYuvRow16(const YuvPicture& picture, uint32_t row, bool withAlpha, uint8_t* out) {
  const uint8_t* yRow = picture.Y + row * picture.YStride;
  // Halving rounds down, so rows 0 and 1 share chroma row 0, and an odd last row has its own.
  const uint8_t* uRow = picture.U + (row / 2) * picture.UStride;
  const uint8_t* vRow = picture.V + (row / 2) * picture.VStride;
  const uint32_t width = picture.Width;
  if (!withAlpha) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb16 c = convertYcbcr(yRow[x], uRow[x / 2], vRow[x / 2]);
      putBe16(out + 6 * x, c.R);
      putBe16(out + 6 * x + 2, c.G);
      putBe16(out + 6 * x + 4, c.B);
    }
    return;
  }
  const uint8_t* aRow = picture.Alpha.data() + size_t{row} * width;
  for (uint32_t x = 0; x < width; ++x) {
    uint8_t* px = out + 8 * x;
    const uint8_t alpha = aRow[x];
    // Handled apart because premultiplyAndRestore divides by the alpha.
    if (alpha == 0) {
      std::fill(px, px + 8, uint8_t{0});
      continue;
    }
    Rgb16 c = convertYcbcr(yRow[x], uRow[x / 2], vRow[x / 2]);
    const uint32_t a = uint32_t{alpha} * 257;
    // Full alpha scales to 255 x 257 = 65535, where the round trip would change nothing.
    if (alpha != 255) {
      c.R = premultiplyAndRestore(c.R, a);
      c.G = premultiplyAndRestore(c.G, a);
      c.B = premultiplyAndRestore(c.B, a);
    }
    putBe16(px, c.R);
    putBe16(px + 2, c.G);
    putBe16(px + 4, c.B);
    putBe16(px + 6, static_cast<uint16_t>(a));
  }
}

bool isOpaque(const YuvPicture& picture) {
  return std::all_of(picture.Alpha.begin(), picture.Alpha.end(),
                     [](uint8_t a) { return a == 255; });
}

bool writeRgbaRow8(const uint8_t* rgba, uint32_t width, bool withAlpha, uint8_t* out) {
  // All alpha samples ANDed together are 255 only when each is; unlike an
  // early exit, the reduction vectorises alongside the copy.
  uint8_t allAlpha = 255;
  if (withAlpha) {
    for (uint32_t x = 0; x < width; ++x) allAlpha &= rgba[4 * x + 3];
    std::memcpy(out, rgba, size_t{width} * 4);
    return allAlpha != 255;
  }
  // Alpha is gathered even though it is dropped: convertLossless encodes again as RGBA when a row
  // reports transparency here.
  for (uint32_t x = 0; x < width; ++x) {
    out[3 * x] = rgba[4 * x];
    out[3 * x + 1] = rgba[4 * x + 1];
    out[3 * x + 2] = rgba[4 * x + 2];
    allAlpha &= rgba[4 * x + 3];
  }
  return allAlpha != 255;
}

}  // namespace lumaro
