// The five PNG filters, each scored as the sum of min(v, 256 - v) over its bytes.
#include "lumaro/convert/png_filter.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Each filter as its byte at i: `first` for the bytes of the first pixel,
// which have no left neighbour, `one` for the others, and (with SSE2)
// `sixteen` for the 16 bytes from i on, all with left neighbours. The
// filters read only unfiltered bytes, so every byte is independent.
struct NoneFilter {
  static uint8_t first(const uint8_t* row, const uint8_t*, size_t i) { return row[i]; }
  static uint8_t one(const uint8_t* row, const uint8_t*, size_t i, size_t) { return row[i]; }
#if defined(__SSE2__)
  static __m128i sixteen(const uint8_t* row, const uint8_t*, size_t i, size_t) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
  }
#endif
};

struct SubFilter {
  static uint8_t first(const uint8_t* row, const uint8_t*, size_t i) { return row[i]; }
  static uint8_t one(const uint8_t* row, const uint8_t*, size_t i, size_t bpp) {
    return static_cast<uint8_t>(row[i] - row[i - bpp]);
  }
#if defined(__SSE2__)
  static __m128i sixteen(const uint8_t* row, const uint8_t*, size_t i, size_t bpp) {
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp)));
  }
#endif
};

struct UpFilter {
  static uint8_t first(const uint8_t* row, const uint8_t* above, size_t i) {
    return static_cast<uint8_t>(row[i] - above[i]);
  }
  static uint8_t one(const uint8_t* row, const uint8_t* above, size_t i, size_t) {
    return first(row, above, i);
  }
#if defined(__SSE2__)
  static __m128i sixteen(const uint8_t* row, const uint8_t* above, size_t i, size_t) {
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i)));
  }
#endif
};

struct AverageFilter {
  static uint8_t first(const uint8_t* row, const uint8_t* above, size_t i) {
    return static_cast<uint8_t>(row[i] - (above[i] >> 1));
  }
  static uint8_t one(const uint8_t* row, const uint8_t* above, size_t i, size_t bpp) {
    return static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
  }
#if defined(__SSE2__)
  static __m128i sixteen(const uint8_t* row, const uint8_t* above, size_t i, size_t bpp) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    // pavgb rounds up; the low bit of left ^ up is what it added.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, up),
                                      _mm_and_si128(_mm_xor_si128(left, up), _mm_set1_epi8(1)));
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), mean);
  }
#endif
};

#if defined(__SSE2__)
inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// paethPredictor on eight bytes widened to 16 bits.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i useC = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(useC, b), _mm_and_si128(useC, c));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}
#endif

struct PaethFilter {
  // Without a left neighbour Paeth predicts from the byte above.
  static uint8_t first(const uint8_t* row, const uint8_t* above, size_t i) {
    return static_cast<uint8_t>(row[i] - above[i]);
  }
  static uint8_t one(const uint8_t* row, const uint8_t* above, size_t i, size_t bpp) {
    return static_cast<uint8_t>(row[i] - paethPredictor(row[i - bpp], above[i], above[i - bpp]));
  }
#if defined(__SSE2__)
  static __m128i sixteen(const uint8_t* row, const uint8_t* above, size_t i, size_t bpp) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i - bpp));
    const __m128i low =
        paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high =
        paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)),
                        _mm_packus_epi16(low, high));
  }
#endif
};

// The filter's score over the row; with store, its bytes are written to out
// as well. Scoring alone lets the five candidates be tried without writing
// four rows that are thrown away.
template <class Filter, bool store>
uint32_t applyFilter(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  uint32_t score = 0;
  size_t i = 0;
  for (const size_t head = std::min(n, bpp); i < head; ++i) {
    const uint8_t v = Filter::first(row, above, i);
    score += cost(v);
    if constexpr (store) out[i] = v;
  }
#if defined(__SSE2__)
  // min(v, 256 - v) as unsigned bytes, summed eight at a time by psadbw.
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = Filter::sixteen(row, above, i, bpp);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    if constexpr (store) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  score += static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
  for (; i < n; ++i) {
    const uint8_t v = Filter::one(row, above, i, bpp);
    score += cost(v);
    if constexpr (store) out[i] = v;
  }
  return score;
}

template <bool store>
uint32_t applyFilter(PngFilter filter, const uint8_t* row, const uint8_t* above, size_t n,
                     size_t bpp, uint8_t* out) {
  switch (filter) {
    case PngFilter::none:
      return applyFilter<NoneFilter, store>(row, above, n, bpp, out);
    case PngFilter::sub:
      return applyFilter<SubFilter, store>(row, above, n, bpp, out);
    case PngFilter::up:
      return applyFilter<UpFilter, store>(row, above, n, bpp, out);
    case PngFilter::average:
      return applyFilter<AverageFilter, store>(row, above, n, bpp, out);
    case PngFilter::paeth:
      break;
  }
  return applyFilter<PaethFilter, store>(row, above, n, bpp, out);
}

}  // namespace

RowFilter::RowFilter(size_t rowBytes, size_t pixelBytes)
    : rowBytes_(rowBytes), pixelBytes_(pixelBytes) {}

void RowFilter::filterRowInto(const uint8_t* row, const uint8_t* above, uint8_t* out) const {
  PngFilter best = filterTrialOrder[0];
  uint32_t bestScore = 0;
  for (size_t i = 0; i < std::size(filterTrialOrder); ++i) {
    const PngFilter filter = filterTrialOrder[i];
    const uint32_t score = applyFilter<false>(filter, row, above, rowBytes_, pixelBytes_, nullptr);
    if (i == 0 || score < bestScore) {
      best = filter;
      bestScore = score;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  applyFilter<true>(best, row, above, rowBytes_, pixelBytes_, out + 1);
}

}  // namespace lumaro
