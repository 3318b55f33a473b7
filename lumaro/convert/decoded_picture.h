// The decoded picture in the form the bitstream gave it, before any colour conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace lumaro {

// Lossy data: 8-bit luma per pixel, 4:2:0 chroma, optionally a separate 8-bit
// alpha plane (width bytes per row, no gaps). Width or height may be 0.
struct YuvPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;  // Cb, ceil(width / 2) x ceil(height / 2)
  uint8_t* v = nullptr;  // Cr, same layout as u
  size_t yStride = 0;
  size_t uStride = 0;
  size_t vStride = 0;
  std::vector<uint8_t> alpha;    // empty when the file had no alpha chunk
  std::shared_ptr<void> planes;  // keeps the decoder's buffers alive
};

// Lossless data: R, G, B, A bytes per pixel, not premultiplied.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* rgba = nullptr;
  size_t stride = 0;
  std::shared_ptr<void> pixels;  // keeps the decoder's buffer alive
};

using DecodedPicture = std::variant<YuvPicture, RgbaPicture>;

}  // namespace lumaro
