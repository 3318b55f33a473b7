// Test-only worked values of the colour conversion, worked out by hand: the unit's test and the
// whole-file test check the same numbers.
#pragma once

#include <cstdint>

namespace lumaro::testing {

struct WorkedColour {
  uint8_t Y, Cb, Cr;
  uint16_t R, G, B;
};

inline constexpr WorkedColour workedColours[] = {
    // Neutral chroma gives Y x 257 in all three samples, with no studio-range expansion.
    {128, 128, 128, 32896, 32896, 32896},
    {16, 128, 128, 16 * 257, 16 * 257, 16 * 257},
    {235, 128, 128, 235 * 257, 235 * 257, 235 * 257},
    {0, 128, 128, 0, 0, 0},
    {255, 128, 128, 65535, 65535, 65535},
    // 127 x 65793 = 8355711; r - 91881, g + 22554 + 46802, b - 116130, each / 256.
    {127, 127, 127, 32280, 32910, 32185},
    // Overflow clamps to 65535 and negatives to 0.
    {255, 128, 255, 65535, 42317, 65535},
    {0, 128, 0, 0, 23401, 0},
    {0, 0, 128, 0, 11277, 0},
    // yy = 3947580, cb = 72, cr = -88: r = -4137948 clamps to 0,
    // g = 6442268 / 256, b = 12308940 / 256.
    {60, 200, 40, 0, 25165, 48081},
    // yy = 13158600, cb = -68, cr = 52: r = 17936412 clamps to 65535,
    // g = 12258568 / 256, b = 5261760 / 256.
    {200, 60, 180, 65535, 47885, 20553},
};

}  // namespace lumaro::testing
