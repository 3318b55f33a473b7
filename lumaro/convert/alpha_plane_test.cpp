// Alpha chunk decoding: the four filters' prediction rules, the methods, and cwebp-made planes.
#include "lumaro/convert/alpha_plane.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include "lumaro/convert/testing/webp_fixtures.h"

namespace lumaro {
namespace {

// stored is the filtered input and expected the restored plane, both width x height samples, row
// after row.
struct UnfilterCase {
  const char* name;
  AlphaFilter filter;
  uint32_t width, height;
  std::vector<uint8_t> stored, expected;
};

TEST(AlphaPlane, UnfilterTable) {
  // In the horizontal case 250 + 15 = 265 wraps to 9, and the second row restarts from above with
  // 3 + 10 = 13. In the case clipped high, 200 + 200 - 0 is cut to 255, and 1 + 255 wraps to 0;
  // unclipped it would give 145.
  const UnfilterCase cases[] = {
      {"none", AlphaFilter::none, 3, 2, {10, 5, 250, 3, 4, 100}, {10, 5, 250, 3, 4, 100}},
      // First row from the left (wrapping at 256), first column from above.
      {"horizontal",
       AlphaFilter::horizontal,
       3,
       2,
       {10, 5, 250, 3, 4, 100},
       {10, 15, 9, 13, 17, 117}},
      {"vertical", AlphaFilter::vertical, 3, 2, {10, 5, 250, 3, 4, 100}, {10, 15, 9, 13, 19, 109}},
      {"gradient", AlphaFilter::gradient, 3, 2, {10, 5, 250, 3, 4, 100}, {10, 15, 9, 13, 22, 116}},
      // Gradient predictors are clipped to 0..255 before the addition.
      {"gradient clipped high", AlphaFilter::gradient, 2, 2, {0, 200, 200, 1}, {0, 200, 200, 0}},
      {"gradient clipped low", AlphaFilter::gradient, 2, 2, {200, 56, 56, 7}, {200, 0, 0, 7}},
      {"one column", AlphaFilter::horizontal, 1, 3, {7, 1, 255}, {7, 8, 7}},
      {"one row", AlphaFilter::vertical, 3, 1, {7, 1, 255}, {7, 8, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the filter is undone in place and the table is const.
    std::vector<uint8_t> plane = c.stored;
    unfilterAlpha(c.filter, plane.data(), c.width, c.height);
    EXPECT_EQ(plane, c.expected);
  }
}

TEST(AlphaPlane, MethodsAndHeaderBits) {
  const std::string raw6 = std::string("\x10\x20\x30\x40\x50\x60", 6);
  // expected is compared only when ok is true.
  struct Case {
    const char* name;
    std::string chunk;
    bool ok;
    std::vector<uint8_t> expected;
  };
  // The zero header is built as std::string(1, '\0') because a "\0" literal would convert to an
  // empty string. With the horizontal filter the second row is 0x40 + 0x10 = 0x50, then 0xa0, then
  // 0x100, which wraps to 0.
  const Case cases[] = {
      {"raw, no filter", std::string(1, '\0') + raw6, true, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
      {"raw, horizontal filter", "\x04" + raw6, true, {0x10, 0x30, 0x60, 0x50, 0xa0, 0x00}},
      {"bits 4 to 7 ignored", "\xf4" + raw6, true, {0x10, 0x30, 0x60, 0x50, 0xa0, 0x00}},
      {"raw data beyond the plane ignored",
       std::string(1, '\0') + raw6 + "xyz",
       true,
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
      {"raw data short", std::string(1, '\0') + raw6.substr(0, 5), false, {}},
      {"empty chunk", "", false, {}},
      {"method 2", "\x02" + raw6, false, {}},
      {"method 3", "\x03" + raw6, false, {}},
      {"method 1, damaged stream", "\x01" + raw6, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plane = decodeAlphaPlane(c.chunk, 3, 2);
    // Asserted rather than expected, so that a result without a plane is never dereferenced below.
    ASSERT_EQ(plane.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*plane, c.expected);
    }
  }
}

// cwebp compresses alpha losslessly by default; each filter choice must give
// back the source alpha, as libwebp's own alpha decoding also does.
TEST(AlphaPlane, LosslessPlanesFromCwebp) {
  const auto source = testing::makePhotoLike(45, 31, true, 3);
  // The encoder chooses the actual filter for "fast" and "best", so the test compares restored
  // samples and not the filter bits.
  for (const char* filter : {"none", "fast", "best"}) {
    // Method 0 stores the alpha raw and 1 compresses it losslessly, so both decoding branches are
    // exercised with each filter choice.
    for (const char* method : {"0", "1"}) {
      SCOPED_TRACE(::testing::Message() << "filter " << filter << " method " << method);
      // The quality of 70 applies to the colours only; alpha has its own quality setting, which by
      // default loses nothing, so exact equality can be demanded.
      const std::string file = testing::encodeWithCwebp(
          source, {"-q", "70", "-alpha_filter", filter, "-alpha_method", method});
      ASSERT_FALSE(file.empty());
      const std::string alph = testing::findChunk(file, "ALPH");
      ASSERT_FALSE(alph.empty());
      auto plane = decodeAlphaPlane(alph, source.Width, source.Height);
      ASSERT_TRUE(plane.ok()) << plane.error().message();

      std::vector<uint8_t> sourceAlpha;
      // Alpha is the fourth byte of each RGBA pixel, hence the start at 3 and the step of 4.
      for (size_t i = 3; i < source.Rgba.size(); i += 4) sourceAlpha.push_back(source.Rgba[i]);
      EXPECT_EQ(*plane, sourceAlpha);

      WebPDecoderConfig config;
      ASSERT_TRUE(WebPInitDecoderConfig(&config));
      // YUVA output keeps alpha in a plane of its own, which can be compared directly.
      config.output.colorspace = MODE_YUVA;
      ASSERT_EQ(WebPDecode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &config),
                VP8_STATUS_OK);
      std::vector<uint8_t> libwebpAlpha;
      for (uint32_t y = 0; y < source.Height; ++y) {
        // Rows lie a_stride bytes apart, which may be more than the width, so they are copied one
        // by one without padding.
        const uint8_t* a = config.output.u.YUVA.a + y * config.output.u.YUVA.a_stride;
        libwebpAlpha.insert(libwebpAlpha.end(), a, a + source.Width);
      }
      // Frees the planes WebPDecode allocated, so it has to follow the copying above.
      WebPFreeDecBuffer(&config.output);
      EXPECT_EQ(*plane, libwebpAlpha);
    }
  }
}

}  // namespace
}  // namespace lumaro
