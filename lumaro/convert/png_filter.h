// PNG row filtering: every filter tried on a row, the lowest-scoring one kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaro {

enum class PngFilter : uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// The filters in the order they are tried; on equal scores the earlier wins.
inline constexpr PngFilter filterTrialOrder[] = {PngFilter::up, PngFilter::paeth, PngFilter::none,
                                                 PngFilter::sub, PngFilter::average};

// Chooses and applies a filter per row. Every candidate is scored without
// being written; only the chosen one is written out, so filtering allocates
// nothing per row.
class RowFilter {
 public:
  // rowBytes: bytes of one unfiltered row; pixelBytes: bytes per whole pixel,
  // the distance to the left neighbour.
  RowFilter(size_t rowBytes, size_t pixelBytes);

  // Filters `row` given the unfiltered row above it (all zeros for the first
  // row): writes the filter-type byte followed by the filtered bytes,
  // rowBytes + 1 in all, to out.
  void filterRowInto(const uint8_t* row, const uint8_t* above, uint8_t* out) const;

 private:
  size_t rowBytes_;
  size_t pixelBytes_;
};

}  // namespace lumaro
