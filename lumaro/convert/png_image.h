// The picture a PNG is made of, as the encoder and its band workers both
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lumaro {

enum class PngColourType : uint8_t { truecolour = 2, truecolourAlpha = 6 };

// A picture described by the bytes of its unfiltered rows, produced on
// demand so that no whole copy of them is ever held.
struct PngImage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 8;  // 8 or 16
  PngColourType ColourType = PngColourType::truecolour;
  // Writes the unfiltered bytes of one row (16-bit samples big-endian) to
  // out, rowBytes() of them. Called from several threads at once. What it
  // throws makes the encoding fail.
  std::function<void(uint32_t row, uint8_t* out)> WriteRow;

  size_t pixelBytes() const {
    return (ColourType == PngColourType::truecolourAlpha ? 4u : 3u) * (BitDepth / 8u);
  }
  size_t rowBytes() const { return pixelBytes() * Width; }
};

}  // namespace lumaro
