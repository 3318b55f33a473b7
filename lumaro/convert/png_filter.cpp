// The five PNG filters, each scored as the sum of min(v, 256 - v) over its bytes.
#include "lumaro/convert/png_filter.h"

#include <cstdlib>

namespace lumaro {
namespace {

// min(v, 256 - v) is the magnitude of v read as a signed byte.
inline uint32_t cost(uint8_t v) { return static_cast<uint32_t>(std::abs(static_cast<int8_t>(v))); }

inline uint8_t paethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

uint32_t filterNone(const uint8_t* row, size_t n, uint8_t* out) {
  uint32_t score = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = row[i];
    score += cost(row[i]);
  }
  return score;
}

uint32_t filterSub(const uint8_t* row, size_t n, size_t bpp, uint8_t* out) {
  uint32_t score = 0;
  for (size_t i = 0; i < bpp && i < n; ++i) {
    out[i] = row[i];
    score += cost(row[i]);
  }
  for (size_t i = bpp; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
    score += cost(out[i]);
  }
  return score;
}

uint32_t filterUp(const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
  uint32_t score = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - above[i]);
    score += cost(out[i]);
  }
  return score;
}

uint32_t filterAverage(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                       uint8_t* out) {
  uint32_t score = 0;
  for (size_t i = 0; i < bpp && i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
    score += cost(out[i]);
  }
  for (size_t i = bpp; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
    score += cost(out[i]);
  }
  return score;
}

uint32_t filterPaeth(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  uint32_t score = 0;
  // Without a left neighbour Paeth predicts from the byte above.
  for (size_t i = 0; i < bpp && i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - above[i]);
    score += cost(out[i]);
  }
  for (size_t i = bpp; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - paethPredictor(row[i - bpp], above[i], above[i - bpp]));
    score += cost(out[i]);
  }
  return score;
}

}  // namespace

RowFilter::RowFilter(size_t rowBytes, size_t pixelBytes)
    : rowBytes_(rowBytes), pixelBytes_(pixelBytes) {
  for (size_t i = 0; i < 5; ++i) {
    candidates_[i].resize(rowBytes + 1);
    candidates_[i][0] = static_cast<uint8_t>(filterTrialOrder[i]);
  }
}

std::span<const uint8_t> RowFilter::filterRow(const uint8_t* row, const uint8_t* above) {
  size_t best = 0;
  uint32_t bestScore = 0;
  for (size_t i = 0; i < 5; ++i) {
    uint8_t* out = candidates_[i].data() + 1;
    uint32_t score = 0;
    switch (filterTrialOrder[i]) {
      case PngFilter::none:
        score = filterNone(row, rowBytes_, out);
        break;
      case PngFilter::sub:
        score = filterSub(row, rowBytes_, pixelBytes_, out);
        break;
      case PngFilter::up:
        score = filterUp(row, above, rowBytes_, out);
        break;
      case PngFilter::average:
        score = filterAverage(row, above, rowBytes_, pixelBytes_, out);
        break;
      case PngFilter::paeth:
        score = filterPaeth(row, above, rowBytes_, pixelBytes_, out);
        break;
    }
    if (i == 0 || score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return candidates_[best];
}

}  // namespace lumaro
