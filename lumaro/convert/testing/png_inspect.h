// Test-only reading of PNG files: chunk list, IHDR, inflated image data and samples via libspng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::testing {

struct InspectedPng {
  std::vector<std::string> ChunkTypes;  // in file order
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 0;
  uint8_t ColourType = 0;
  uint8_t Compression = 0;
  uint8_t FilterMethod = 0;
  uint8_t Interlace = 0;
  std::vector<uint8_t> ImageData;  // the inflated IDAT stream: filter byte + filtered row, per row
  std::vector<uint16_t> Samples;   // decoded by libspng, row after row, channel after channel
  std::string ReadError;           // empty when everything above could be read
};

// Reads the PNG with libspng (which checks chunk CRCs) and inflates the joined
// IDAT data with zlib (which checks the Adler-32 trailer).
InspectedPng inspectPng(std::string_view png);

// A plain, unoptimised row filter chooser, kept apart from the encoder's: the
// filter type (0 to 4) with the lowest score for `row` given the row above.
uint8_t referenceFilterChoice(const std::vector<uint8_t>& row, const std::vector<uint8_t>& above,
                              size_t pixelBytes);

// Undoes the PNG filters of an inflated image data stream, giving the raw rows.
std::vector<std::vector<uint8_t>> unfilterImageData(const std::vector<uint8_t>& data,
                                                    size_t rowBytes, size_t pixelBytes,
                                                    uint32_t height);

}  // namespace lumaro::testing
