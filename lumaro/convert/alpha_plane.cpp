// Decoding of the alpha chunk: raw or lossless samples, then the prediction filter undone.
#include "lumaro/convert/alpha_plane.h"

#include "lumaro/convert/webp_bitstream.h"

namespace lumaro {
namespace {

// The chunk's first byte holds the method in bits 0 and 1 and the filter in bits 2 and 3: 0x04 is
// raw data with the horizontal filter.
constexpr uint8_t methodMask = 0x03;
constexpr uint8_t methodRaw = 0;
constexpr uint8_t methodLossless = 1;
constexpr int filterShift = 2;
constexpr uint8_t filterMask = 0x03;

// Takes an int because left + above - above-left ranges from -255 to 510.
uint8_t clampToByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// Works from top to bottom and left to right, because each predictor is read from samples already
// restored in the same buffer.
void unfilterAlpha(AlphaFilter filter, uint8_t* plane, uint32_t width, uint32_t height) {
  // Without this return, the first-row and first-column sums below would alter an unfiltered
  // plane, and an empty one would be accessed at row[0].
  if (filter == AlphaFilter::none || width == 0 || height == 0) return;
  // First row: the top-left sample is predicted by 0, the others by their
  // left neighbour, for every filter.
  for (uint32_t x = 1; x < width; ++x) plane[x] = static_cast<uint8_t>(plane[x] + plane[x - 1]);
  for (uint32_t y = 1; y < height; ++y) {
    uint8_t* row = plane + size_t{y} * width;
    const uint8_t* above = row - width;
    // First column: predicted by the sample above, for every filter.
    row[0] = static_cast<uint8_t>(row[0] + above[0]);
    switch (filter) {
      case AlphaFilter::horizontal:
        for (uint32_t x = 1; x < width; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 1]);
        break;
      case AlphaFilter::vertical:
        for (uint32_t x = 1; x < width; ++x) row[x] = static_cast<uint8_t>(row[x] + above[x]);
        break;
      case AlphaFilter::gradient:
        for (uint32_t x = 1; x < width; ++x) {
          // With 10, 15 above and 13 to the left, the predictor is 13 + 15 - 10 = 18, so a stored
          // 4 becomes 22.
          const int predictor = clampToByte(row[x - 1] + above[x] - above[x - 1]);
          row[x] = static_cast<uint8_t>(row[x] + predictor);
        }
        break;
      case AlphaFilter::none:
        break;
    }
  }
}

Result<std::vector<uint8_t>> decodeAlphaPlane(std::string_view chunk, uint32_t width,
                                              uint32_t height) {
  if (chunk.empty()) return Error("alpha chunk has no header byte");
  const auto header = static_cast<uint8_t>(chunk[0]);
  const uint8_t method = header & methodMask;
  const auto filter = static_cast<AlphaFilter>((header >> filterShift) & filterMask);
  const std::string_view data = chunk.substr(1);
  // Widened before multiplying, so that large dimensions do not wrap at 32 bits.
  const size_t planeSize = size_t{width} * height;

  std::vector<uint8_t> plane;
  if (method == methodRaw) {
    // Must come before the copy, which reads planeSize bytes; any bytes beyond them are ignored.
    if (data.size() < planeSize) return Error("raw alpha data shorter than the canvas");
    plane.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(planeSize));
  } else if (method == methodLossless) {
    // A lossless chunk carries the alpha samples in the green channel of its stream, still
    // filtered.
    auto green = decodeLosslessGreen(data, width, height);
    if (!green) return green.error();
    plane = std::move(*green);
  } else {
    return Error("unsupported alpha compression method");
  }
  // Filtering is independent of the method, so both branches meet here.
  unfilterAlpha(filter, plane.data(), width, height);
  return plane;
}

// Follows the branches of decodeAlphaPlane: a raw chunk needs only its plane, and chunks rejected
// by their header need nothing.
uint64_t alphaPlaneDecodingBytes(std::string_view chunk, uint32_t width, uint32_t height) {
  if (chunk.empty()) return 0;
  const uint8_t method = static_cast<uint8_t>(chunk[0]) & methodMask;
  if (method == methodRaw) return uint64_t{width} * height;
  // The header byte is not part of the stream; the subtraction cannot wrap because an empty chunk
  // has already returned.
  if (method == methodLossless) return losslessGreenDecodingBytes(chunk.size() - 1, width, height);
  return 0;
}

}  // namespace lumaro
