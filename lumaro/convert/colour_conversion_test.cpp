// The colour conversion's worked numbers, its clamping, and the 2 x 2 chroma and alpha handling of
// rows.
#include "lumaro/convert/colour_conversion.h"

#include <gtest/gtest.h>

#include <vector>

#include "lumaro/convert/testing/worked_colours.h"

namespace lumaro {
namespace {

TEST(ColourConversion, FixedPointSamples) {
  for (const auto& c : testing::workedColours) {
    SCOPED_TRACE(::testing::Message()
                 << "Y=" << int(c.Y) << " Cb=" << int(c.Cb) << " Cr=" << int(c.Cr));
    const Rgb16 out = convertYcbcr(c.Y, c.Cb, c.Cr);
    EXPECT_EQ(out.R, c.R);
    EXPECT_EQ(out.G, c.G);
    EXPECT_EQ(out.B, c.B);
  }
}

TEST(ColourConversion, PremultiplyAndRestore) {
  struct Case {
    uint16_t sample;
    uint8_t alpha;
    uint16_t expected;
  };
  const Case cases[] = {
      {32896, 128, 32895}, {1000, 3, 935}, {0, 1, 0},   {65535, 1, 65535},
      {65535, 254, 65535}, {257, 1, 255},  {254, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sample << " at alpha " << int(c.alpha));
    EXPECT_EQ(premultiplyAndRestore(c.sample, uint32_t{c.alpha} * 257), c.expected);
  }
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A 3 x 3 picture: the odd last column and row have chroma blocks of their own.
struct SmallPicture {
  uint8_t y[9] = {10, 60, 110, 160, 210, 240, 30, 90, 150};
  uint8_t u[4] = {90, 200, 128, 40};
  uint8_t v[4] = {170, 60, 128, 220};
  YuvPicture picture() {
    YuvPicture p;
    p.Width = 3;
    p.Height = 3;
    p.Y = y;
    p.U = u;
    p.V = v;
    p.YStride = 3;
    p.UStride = 2;
    p.VStride = 2;
    return p;
  }
};

TEST(ColourConversion, RowsUseTheChromaOfTheirBlockBigEndian) {
  SmallPicture source;
  const YuvPicture picture = source.picture();
  for (uint32_t row = 0; row < 3; ++row) {
    uint8_t out[18];
    writeYuvRow16(picture, row, false, out);
    for (uint32_t x = 0; x < 3; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << row);
      const size_t block = (row / 2) * 2 + x / 2;
      const Rgb16 want = convertYcbcr(source.y[row * 3 + x], source.u[block], source.v[block]);
      EXPECT_EQ(be16(out + 6 * x), want.R);
      EXPECT_EQ(be16(out + 6 * x + 2), want.G);
      EXPECT_EQ(be16(out + 6 * x + 4), want.B);
    }
  }
}

TEST(ColourConversion, RowsWithAlpha) {
  SmallPicture source;
  YuvPicture picture = source.picture();
  picture.Alpha = {0, 128, 255, 1, 254, 3, 255, 255, 255};
  EXPECT_FALSE(isOpaque(picture));
  for (uint32_t row = 0; row < 3; ++row) {
    uint8_t out[24];
    writeYuvRow16(picture, row, true, out);
    for (uint32_t x = 0; x < 3; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << row);
      const uint8_t alpha = picture.Alpha[row * 3 + x];
      const size_t block = (row / 2) * 2 + x / 2;
      const Rgb16 c = convertYcbcr(source.y[row * 3 + x], source.u[block], source.v[block]);
      const uint16_t colour[3] = {c.R, c.G, c.B};
      for (int i = 0; i < 3; ++i) {
        uint16_t want = colour[i];
        if (alpha == 0) want = 0;
        // Its arithmetic has worked values of its own, in PremultiplyAndRestore.
        if (alpha != 0 && alpha != 255) want = premultiplyAndRestore(colour[i], alpha * 257u);
        EXPECT_EQ(be16(out + 8 * x + 2 * i), want) << "channel " << i;
      }
      EXPECT_EQ(be16(out + 8 * x + 6), alpha * 257);
    }
  }
}

TEST(ColourConversion, OpaqueOnlyWhenEverySampleIs255) {
  YuvPicture yuv;
  EXPECT_TRUE(isOpaque(yuv));  // no alpha plane at all
  yuv.Alpha = {255, 255, 255};
  EXPECT_TRUE(isOpaque(yuv));
  yuv.Alpha[2] = 254;
  EXPECT_FALSE(isOpaque(yuv));
}

// Lossless rows: samples as decoded (transparent pixels keep their colour),
// A dropped without alpha, and any A below 255 reported from either mode.
// 37 pixels, so that a vectorised loop also has a tail to finish.
TEST(ColourConversion, RgbaRowsAsEightBitSamples) {
  constexpr uint32_t width = 37;
  const struct {
    const char* name;
    uint32_t pixel;  // where an alpha below 255 goes, or width for none
    uint8_t alpha;
    bool transparent;
  } cases[] = {
      {"opaque", width, 255, false},
      {"first pixel 254", 0, 254, true},
      {"last pixel 0", width - 1, 0, true},
      {"middle pixel 1", 20, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba(4 * width);
    for (uint32_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t x = 0; x < width; ++x) rgba[4 * x + 3] = x == c.pixel ? c.alpha : 255;

    std::vector<uint8_t> withAlpha(4 * width, 0xee);
    EXPECT_EQ(writeRgbaRow8(rgba.data(), width, true, withAlpha.data()), c.transparent);
    EXPECT_EQ(withAlpha, rgba);

    std::vector<uint8_t> rgb(3 * width + 1, 0xee);
    EXPECT_EQ(writeRgbaRow8(rgba.data(), width, false, rgb.data()), c.transparent);
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t s = 0; s < 3; ++s) ASSERT_EQ(rgb[3 * x + s], rgba[4 * x + s]) << x;
    }
    EXPECT_EQ(rgb.back(), 0xee);  // nothing past the row
  }
}

}  // namespace
}  // namespace lumaro
