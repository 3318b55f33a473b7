// The filter choice against a plain statement of the rule, ties included, and filtered bytes that
// undo.
#include "lumaro/convert/png_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

#include "lumaro/convert/testing/png_inspect.h"

namespace lumaro {
namespace {

using testing::referenceFilterChoice;

// Undoes the filter the encoder chose for one row, to compare with the input.
std::vector<uint8_t> unfilterOne(std::span<const uint8_t> filtered,
                                 const std::vector<uint8_t>& above, size_t pixelBytes) {
  // Unfilter a two-row stream whose first row is the real row above, stored
  // unfiltered (type 0).
  std::vector<uint8_t> two;
  two.reserve(above.size() + filtered.size() + 1);
  two.push_back(0);
  two.insert(two.end(), above.begin(), above.end());
  two.insert(two.end(), filtered.begin(), filtered.end());
  const auto rows = testing::unfilterImageData(two, above.size(), pixelBytes, 2);
  return rows.at(1);
}

TEST(PngFilter, ChoiceMatchesTheRuleOnRandomAndSmoothRows) {
  std::mt19937 rng(7);
  for (size_t pixelBytes : {3, 4, 6, 8}) {
    // 37 and 64 pixels: rows long enough for 16 bytes at a time, with and
    // without bytes left over.
    for (size_t pixels : {1, 2, 5, 37, 64}) {
      const size_t n = pixels * pixelBytes;
      RowFilter filter(n, pixelBytes);
      for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(::testing::Message()
                     << "bpp " << pixelBytes << " pixels " << pixels << " trial " << trial);
        std::vector<uint8_t> above(n), row(n);
        // Mix noisy rows with smooth ones, where the filters score close together.
        const int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 8 : 2;
        const int base = static_cast<int>(rng() % 256);
        for (size_t i = 0; i < n; ++i) {
          above[i] = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
          row[i] = static_cast<uint8_t>(base + static_cast<int>(rng() % spread));
        }
        // One byte more than the filter may write, to see that it stops at n + 1.
        std::vector<uint8_t> out(n + 2, 0xa5);
        filter.filterRowInto(row.data(), above.data(), out.data());
        ASSERT_EQ(out[n + 1], 0xa5) << "wrote past the filter-type byte and the row";
        const std::span<const uint8_t> filtered(out.data(), n + 1);
        EXPECT_EQ(filtered[0], referenceFilterChoice(row, above, pixelBytes));
        EXPECT_EQ(unfilterOne(filtered, above, pixelBytes), row);
      }
    }
  }
}

TEST(PngFilter, TiesGoToTheEarlierFilter) {
  struct Case {
    const char* name;
    std::vector<uint8_t> row, above;
    size_t pixelBytes;
    PngFilter expected;
  };
  const Case cases[] = {
      // Every filter scores 0: Up is tried first.
      {"all zero", std::vector<uint8_t>(6, 0), std::vector<uint8_t>(6, 0), 3, PngFilter::up},
      // Constant row over zeros: Paeth and Sub both leave only the first pixel;
      // Paeth comes earlier.
      {"constant over zeros", std::vector<uint8_t>(12, 5), std::vector<uint8_t>(12, 0), 3,
       PngFilter::paeth},
      // Row equal to the one above: Up and Paeth score 0, Up wins.
      {"same as above", {9, 8, 7, 6, 5, 4}, {9, 8, 7, 6, 5, 4}, 3, PngFilter::up},
      // Bytes of 128 score 128 whichever sign they are read with.
      {"128 against zeros", std::vector<uint8_t>(3, 128), std::vector<uint8_t>(3, 0), 3,
       PngFilter::up},
      // Left neighbour is one whole pixel back: with 6-byte pixels Sub sees
      // the repeat of the first pixel and wins outright.
      {"whole-pixel left neighbour",
       {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6},
       {90, 10, 90, 10, 90, 10, 200, 30, 40, 50, 60, 70},
       6,
       PngFilter::sub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowFilter filter(c.row.size(), c.pixelBytes);
    std::vector<uint8_t> filtered(c.row.size() + 1);
    filter.filterRowInto(c.row.data(), c.above.data(), filtered.data());
    EXPECT_EQ(filtered[0], static_cast<uint8_t>(c.expected));
    EXPECT_EQ(filtered[0], referenceFilterChoice(c.row, c.above, c.pixelBytes));
  }
}

}  // namespace
}  // namespace lumaro
