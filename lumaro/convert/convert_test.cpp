// Whole conversions of cwebp-made and byte-built files, checked sample by sample against libwebp's
// raw output.
#include "lumaro/convert/convert.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <random>
#include <thread>
#include <tuple>

#include "lumaro/convert/colour_conversion.h"
#include "lumaro/convert/testing/png_inspect.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/convert/testing/worked_colours.h"

namespace lumaro {
namespace {

using testing::chunk;
using testing::encodeFlatLossy;
using testing::encodeWithCwebp;
using testing::extendedHeader;
using testing::findChunk;
using testing::InspectedPng;
using testing::inspectPng;
using testing::makePhotoLike;
using testing::riff;

// The raw planes that libwebp itself decodes from a whole (valid) file.
struct RawPlanes {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v, a;  // a empty without alpha
};

RawPlanes libwebpPlanes(const std::string& file) {
  RawPlanes planes;
  WebPDecoderConfig config;
  WebPInitDecoderConfig(&config);
  config.output.colorspace = MODE_YUVA;
  if (WebPDecode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &config) !=
      VP8_STATUS_OK) {
    return planes;
  }
  const auto& b = config.output.u.YUVA;
  const int w = config.output.width, h = config.output.height;
  planes.width = w;
  planes.height = h;
  for (int y = 0; y < h; ++y) {
    planes.y.insert(planes.y.end(), b.y + y * b.y_stride, b.y + y * b.y_stride + w);
    if (b.a) planes.a.insert(planes.a.end(), b.a + y * b.a_stride, b.a + y * b.a_stride + w);
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    planes.u.insert(planes.u.end(), b.u + y * b.u_stride, b.u + y * b.u_stride + (w + 1) / 2);
    planes.v.insert(planes.v.end(), b.v + y * b.v_stride, b.v + y * b.v_stride + (w + 1) / 2);
  }
  WebPFreeDecBuffer(&config.output);
  return planes;
}

// The samples of a whole picture from libwebp's own planes: each pixel with
// the chroma of its 2 x 2 block, through the colour conversion and, with
// alpha, the premultiply-and-restore. Their arithmetic is checked with worked
// values in colour_conversion_test.cpp (and below, through whole files); what
// this checks is that every sample of a real file reaches the PNG, in place.
std::vector<uint16_t> samplesOfPlanes(const RawPlanes& p, bool withAlpha) {
  std::vector<uint16_t> out;
  const int cw = (p.width + 1) / 2;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const size_t block = static_cast<size_t>((y / 2) * cw + x / 2);
      const Rgb16 c = convertYcbcr(p.y[y * p.width + x], p.u[block], p.v[block]);
      const uint8_t alpha = p.a.empty() ? 255 : p.a[y * p.width + x];
      for (uint16_t s : {c.R, c.G, c.B}) {
        if (withAlpha && alpha == 0) s = 0;
        if (withAlpha && alpha > 0 && alpha < 255) s = premultiplyAndRestore(s, alpha * 257u);
        out.push_back(s);
      }
      if (withAlpha) out.push_back(static_cast<uint16_t>(alpha * 257));
    }
  }
  return out;
}

// Every row's filter byte against the plain rule applied to the unfiltered rows.
void expectFilterBytesFollowTheRule(const InspectedPng& png) {
  const size_t pixelBytes = (png.ColourType == 6 ? 4 : 3) * png.BitDepth / 8;
  const size_t rowBytes = pixelBytes * png.Width;
  const auto rows = testing::unfilterImageData(png.ImageData, rowBytes, pixelBytes, png.Height);
  ASSERT_EQ(rows.size(), png.Height);
  std::vector<uint8_t> zeros(rowBytes, 0);
  for (uint32_t y = 0; y < png.Height; ++y) {
    ASSERT_EQ(png.ImageData[y * (rowBytes + 1)],
              testing::referenceFilterChoice(rows[y], y == 0 ? zeros : rows[y - 1], pixelBytes))
        << "row " << y;
  }
}

InspectedPng convertAndInspect(const std::string& file) {
  const auto result = convertWebpToPng(file);
  EXPECT_FALSE(result.Failure.has_value());
  auto png = inspectPng(result.Png);
  EXPECT_EQ(png.ReadError, "");
  EXPECT_EQ(png.ChunkTypes.front(), "IHDR");
  EXPECT_EQ(png.ChunkTypes.back(), "IEND");
  for (size_t i = 1; i + 1 < png.ChunkTypes.size(); ++i) EXPECT_EQ(png.ChunkTypes[i], "IDAT");
  EXPECT_EQ(png.Compression, 0);
  EXPECT_EQ(png.FilterMethod, 0);
  EXPECT_EQ(png.Interlace, 0);
  return png;
}

TEST(Sniff, MarkerWithinTheFirst32Bytes) {
  const std::string pad28(28, 'x');
  const struct {
    std::string body;
    bool webp;
  } cases[] = {
      {"", false},
      {"WEB", false},
      {"WEBP", true},
      {pad28 + "WEBP", true},                  // bytes 28 to 31
      {pad28 + "xWEBP", false},                // starts at 29: only "WEB" is inside
      {"RIFF\x10\x00\x00\x00webp", false},     // case-sensitive
      {"<p>WEBP pictures</p>", true},          // text counts too
      {std::string(40, 'x') + "WEBP", false},  // beyond the span
  };
  for (const auto& c : cases) EXPECT_EQ(sniffWebp(c.body), c.webp) << c.body;
}

TEST(Convert, LossyWithoutAlpha) {
  const auto source = makePhotoLike(37, 23, false);
  const std::string file = encodeWithCwebp(source, {"-q", "75"});
  ASSERT_FALSE(file.empty());
  const auto png = convertAndInspect(file);
  EXPECT_EQ(png.ColourType, 2);
  EXPECT_EQ(png.BitDepth, 16);
  EXPECT_EQ(png.Width, 37u);
  EXPECT_EQ(png.Height, 23u);
  EXPECT_EQ(png.Samples, samplesOfPlanes(libwebpPlanes(file), false));
  expectFilterBytesFollowTheRule(png);
}

TEST(Convert, LossyWithPartialAlpha) {
  const auto source = makePhotoLike(41, 18, true);
  const std::string file = encodeWithCwebp(source, {"-q", "75"});
  ASSERT_FALSE(findChunk(file, "ALPH").empty());
  const auto planes = libwebpPlanes(file);
  ASSERT_FALSE(planes.a.empty());
  const auto png = convertAndInspect(file);
  EXPECT_EQ(png.ColourType, 6);
  EXPECT_EQ(png.BitDepth, 16);
  EXPECT_EQ(png.Samples, samplesOfPlanes(planes, true));
  expectFilterBytesFollowTheRule(png);
}

// A raw alpha chunk of all 255 is opaque: the alpha is dropped. One sample
// below 255 keeps it.
// Files big enough that rows are compressed while later ones are still being
// decoded, in many bands: still every sample as libwebp decodes it whole.
TEST(Convert, LargerPicturesDecodedInSteps) {
  const auto opaque = makePhotoLike(700, 500, false, 31);
  const auto alpha = makePhotoLike(700, 500, true, 32);
  for (const auto& [name, file, withAlpha] :
       {std::tuple{"lossy", encodeWithCwebp(opaque, {"-q", "98"}), false},
        std::tuple{"lossy with alpha", encodeWithCwebp(alpha, {"-q", "98"}), true}}) {
    SCOPED_TRACE(name);
    ASSERT_GT(file.size(), size_t{100000}) << "too small to be fed in several steps";
    const auto png = convertAndInspect(file);
    EXPECT_EQ(png.Samples, samplesOfPlanes(libwebpPlanes(file), withAlpha));
    EXPECT_GT(png.ChunkTypes.size(), 4u) << "expected several bands";
  }
  const std::string lossless = encodeWithCwebp(alpha, {"-lossless", "-exact", "-z", "0"});
  ASSERT_GT(lossless.size(), size_t{100000});
  const auto png = convertAndInspect(lossless);
  EXPECT_EQ(png.ColourType, 6);
  EXPECT_EQ(png.Samples, std::vector<uint16_t>(alpha.Rgba.begin(), alpha.Rgba.end()));
}

// The colour conversion's worked values through whole files: flat pictures
// whose planes libwebp decodes to exactly the values asked for, each pixel
// then the same three 16-bit samples.
TEST(Convert, WorkedSamplesOfFlatLossyPictures) {
  for (const auto& c : testing::workedColours) {
    SCOPED_TRACE(::testing::Message()
                 << "Y=" << int(c.Y) << " Cb=" << int(c.Cb) << " Cr=" << int(c.Cr));
    // An odd size, so that the last column and row have chroma of their own.
    const std::string file = encodeFlatLossy(19, 13, c.Y, c.Cb, c.Cr);
    const RawPlanes planes = libwebpPlanes(file);
    ASSERT_EQ(planes.y, std::vector<uint8_t>(19 * 13, c.Y));
    ASSERT_EQ(planes.u, std::vector<uint8_t>(10 * 7, c.Cb));
    ASSERT_EQ(planes.v, std::vector<uint8_t>(10 * 7, c.Cr));
    const auto png = convertAndInspect(file);
    EXPECT_EQ(png.ColourType, 2);
    EXPECT_EQ(png.BitDepth, 16);
    std::vector<uint16_t> expected;
    for (int i = 0; i < 19 * 13; ++i) expected.insert(expected.end(), {c.R, c.G, c.B});
    EXPECT_EQ(png.Samples, expected);
  }
}

// Alpha over a flat Y = Cb = Cr = 127 (32280, 32910, 32185), from a raw alpha
// chunk: 0 gives four zeros, 255 the colour unchanged, and values between
// the colour premultiplied and restored, each step rounding down, with the
// alpha times 257. For A = 128 (a = 32896): 32280 x 32896 / 65535 = 16203,
// 16203 x 65535 / 32896 = 32279. For A = 1 (a = 257): 32910 gives 129, then
// 32895.
TEST(Convert, WorkedSamplesOfLossyAlpha) {
  const std::string frame = findChunk(encodeFlatLossy(4, 2, 127, 127, 127), "VP8 ");
  ASSERT_FALSE(frame.empty());
  const struct {
    uint8_t alpha;
    uint16_t r, g, b, a;
  } worked[] = {
      {255, 32280, 32910, 32185, 65535}, {128, 32279, 32908, 32183, 32896}, {0, 0, 0, 0, 0},
      {1, 32130, 32895, 32130, 257},     {254, 32279, 32909, 32184, 65278},
  };
  // Eight pixels, the five cases and the first three again.
  std::string alpha(1, '\0');  // raw, unfiltered
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < 8; ++i) {
    const auto& w = worked[i % std::size(worked)];
    alpha.push_back(static_cast<char>(w.alpha));
    expected.insert(expected.end(), {w.r, w.g, w.b, w.a});
  }
  const std::string file =
      riff({extendedHeader(0x10, 4, 2), chunk("ALPH", alpha), chunk("VP8 ", frame)});
  const auto png = convertAndInspect(file);
  EXPECT_EQ(png.ColourType, 6);
  EXPECT_EQ(png.BitDepth, 16);
  EXPECT_EQ(png.Samples, expected);
}

TEST(Convert, LossyAlphaDecidedBySamples) {
  const auto source = makePhotoLike(6, 4, false);
  const std::string frame = findChunk(encodeWithCwebp(source, {"-q", "90"}), "VP8 ");
  ASSERT_FALSE(frame.empty());
  for (uint8_t last : {uint8_t{255}, uint8_t{254}}) {
    std::string alpha(1 + 24, '\xff');
    alpha[0] = 0;  // raw, unfiltered
    alpha[24] = static_cast<char>(last);
    const std::string file =
        riff({extendedHeader(0x10, 6, 4), chunk("ALPH", alpha), chunk("VP8 ", frame)});
    SCOPED_TRACE(int(last));
    const auto png = convertAndInspect(file);
    const bool opaque = last == 255;
    EXPECT_EQ(png.ColourType, opaque ? 2 : 6);
    EXPECT_EQ(png.BitDepth, 16);
    RawPlanes planes = libwebpPlanes(riff({chunk("VP8 ", frame)}));
    planes.a.assign(24, 255);
    planes.a[23] = last;
    EXPECT_EQ(png.Samples, samplesOfPlanes(planes, !opaque));
  }
}

TEST(Convert, LosslessOpaqueAndTransparent) {
  for (bool withAlpha : {false, true}) {
    SCOPED_TRACE(withAlpha);
    const auto source = makePhotoLike(33, 21, withAlpha, 9);
    // -exact keeps the colour under fully transparent pixels.
    const std::string file = encodeWithCwebp(source, {"-lossless", "-exact"});
    ASSERT_FALSE(file.empty());
    const auto png = convertAndInspect(file);
    EXPECT_EQ(png.ColourType, withAlpha ? 6 : 2);
    EXPECT_EQ(png.BitDepth, 8);
    std::vector<uint16_t> expected;
    for (size_t i = 0; i < source.Rgba.size(); ++i) {
      if (withAlpha || i % 4 != 3) expected.push_back(source.Rgba[i]);
    }
    EXPECT_EQ(png.Samples, expected);
    expectFilterBytesFollowTheRule(png);
  }
}

// The lossless header's alpha hint, set wrongly either way, changes nothing:
// only the decoded A samples decide the colour type.
TEST(Convert, LosslessAlphaHintDoesNotDecide) {
  constexpr char alphaHint = 0x10;  // bit 28 of the header's 32 bits
  for (bool withAlpha : {false, true}) {
    SCOPED_TRACE(withAlpha);
    const auto source = makePhotoLike(19, 11, withAlpha, 14);
    std::string bitstream = findChunk(encodeWithCwebp(source, {"-lossless", "-exact"}), "VP8L");
    ASSERT_GE(bitstream.size(), 5u);
    ASSERT_EQ((bitstream[4] & alphaHint) != 0, withAlpha) << "cwebp set the hint from the samples";
    bitstream[4] ^= alphaHint;
    const auto png = convertAndInspect(riff({chunk("VP8L", bitstream)}));
    EXPECT_EQ(png.ColourType, withAlpha ? 6 : 2);
    std::vector<uint16_t> expected;
    for (size_t i = 0; i < source.Rgba.size(); ++i) {
      if (withAlpha || i % 4 != 3) expected.push_back(source.Rgba[i]);
    }
    EXPECT_EQ(png.Samples, expected);
  }
}

TEST(Convert, LosslessInExtendedFileWithAlphaFlagAndNoAlphaChunk) {
  const auto source = makePhotoLike(9, 7, true, 4);
  const std::string simple = encodeWithCwebp(source, {"-lossless", "-exact"});
  const std::string file = riff({extendedHeader(0x10, 9, 7), chunk("ICCP", "ignored"),
                                 chunk("VP8L", findChunk(simple, "VP8L"))});
  const auto png = convertAndInspect(file);
  EXPECT_EQ(png.ColourType, 6);
  EXPECT_EQ(png.Samples, convertAndInspect(simple).Samples);
}

// Whatever follows the image chunk, and bytes beyond the RIFF length, leave
// the PNG exactly as it is without them.
TEST(Convert, NothingAfterTheImageChunkIsRead) {
  const auto source = makePhotoLike(12, 10, true, 6);
  const std::string plain = encodeWithCwebp(source, {"-q", "60"});
  const std::string withMetadata = encodeWithCwebp(source, {"-q", "60", "-metadata", "all"});
  const std::string file = plain.substr(0, plain.size()) + "\x01\x02trailing bytes";
  const std::string extra =
      riff({extendedHeader(0x10, 12, 10), chunk("ALPH", findChunk(plain, "ALPH")),
            chunk("VP8 ", findChunk(plain, "VP8 ")), chunk("EXIF", "exif"), "junk!"});
  const auto want = convertWebpToPng(plain);
  ASSERT_FALSE(want.Failure);
  for (const auto& variant : {file, extra}) EXPECT_EQ(convertWebpToPng(variant).Png, want.Png);
  (void)withMetadata;
}

TEST(Convert, FixedFailures) {
  const auto source = makePhotoLike(8, 8, false);
  const std::string frame = findChunk(encodeWithCwebp(source, {"-q", "80"}), "VP8 ");
  std::string zeroWidth = frame;
  zeroWidth[6] = 0;
  zeroWidth[7] = 0;
  std::string damaged = frame;
  for (size_t i = 10; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xff);
  const auto animated =
      testing::encodeAnimation({makePhotoLike(8, 8, false, 1), makePhotoLike(8, 8, false, 2)});
  ASSERT_FALSE(findChunk(animated, "ANMF").empty());
  const struct {
    const char* name;
    std::string file;
    ConversionFailure failure;
    const char* message;  // the refusing step's own error, kept for tests and logs of our own
  } cases[] = {
      {"text mentioning WEBP", "<html>WEBP</html>", ConversionFailure::decodeWebp,
       "not a RIFF WEBP file"},
      {"header without chunks", riff({}), ConversionFailure::decodeWebp, "no image chunk"},
      {"animated", animated, ConversionFailure::decodeWebp, "no image chunk"},
      {"damaged lossy data", riff({chunk("VP8 ", damaged)}), ConversionFailure::decodeWebp,
       "decoding lossy frame: bitstream error"},
      {"damaged lossless data",
       riff({chunk("VP8L", std::string("\x2f\x07\xc0\x01\x00\xff\xff\xff", 8))}),
       ConversionFailure::decodeWebp, "decoding lossless image: bitstream error"},
      {"zero-width key frame", riff({chunk("VP8 ", zeroWidth)}), ConversionFailure::encodePng,
       "picture has no pixels"},
      {"zero width, frame data cut to its header", riff({chunk("VP8 ", zeroWidth.substr(0, 10))}),
       ConversionFailure::encodePng, "picture has no pixels"},
      {"alpha chunk of method 2",
       riff({extendedHeader(0x10, 8, 8), chunk("ALPH", "\x02" + std::string(64, 'a')),
             chunk("VP8 ", frame)}),
       ConversionFailure::decodeWebp, "unsupported alpha compression method"},
      {"raw alpha chunk too short",
       riff({extendedHeader(0x10, 8, 8), chunk("ALPH", std::string(64, '\0')),
             chunk("VP8 ", frame)}),
       ConversionFailure::decodeWebp, "raw alpha data shorter than the canvas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = convertWebpToPng(c.file);
    ASSERT_TRUE(result.Failure.has_value());
    EXPECT_EQ(*result.Failure, c.failure);
    EXPECT_TRUE(result.Png.empty());
    EXPECT_EQ(result.Message, c.message);
  }
}

// Every cut of a small file fails to decode, and random bit flips give one of
// the fixed outcomes; a PNG that comes out is always a readable one.
TEST(Convert, TruncationsAndBitFlips) {
  const std::string files[] = {
      encodeWithCwebp(makePhotoLike(20, 13, true, 11), {"-q", "50", "-alpha_method", "1"}),
      encodeWithCwebp(makePhotoLike(20, 13, true, 12),
                      {"-q", "50", "-alpha_method", "0", "-alpha_filter", "best"}),
      encodeWithCwebp(makePhotoLike(20, 13, true, 13), {"-lossless"}),
  };
  std::mt19937 rng(42);
  for (const auto& file : files) {
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(convertWebpToPng(file).Failure);
    for (size_t n = 0; n < file.size(); ++n) {
      const auto result = convertWebpToPng(file.substr(0, n));
      ASSERT_EQ(result.Failure, ConversionFailure::decodeWebp) << "cut at " << n;
    }
    for (int trial = 0; trial < 400; ++trial) {
      std::string flipped = file;
      for (int k = 0; k < 1 + trial % 3; ++k) {
        flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
      }
      const auto result = convertWebpToPng(flipped);
      if (!result.Failure) {
        EXPECT_EQ(inspectPng(result.Png).ReadError, "") << "trial " << trial;
      } else {
        EXPECT_TRUE(result.Png.empty());
      }
    }
  }
}

TEST(Convert, ConcurrentConversionsAgree) {
  const std::string file = encodeWithCwebp(makePhotoLike(300, 200, true, 8), {"-q", "80"});
  const auto want = convertWebpToPng(file);
  ASSERT_FALSE(want.Failure);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = convertWebpToPng(file).Png; });
  }
  for (auto& t : threads) t.join();
  for (const auto& png : got) EXPECT_EQ(png, want.Png);
}

// The estimate follows the picture that the headers declare, not the size
// of the file, and covers at least the decoded samples and the PNG twice
// over, as large as its raw rows (bands and the joined copy). How close it
// comes to the real peak is measured in conversion_peak_test.cpp.
TEST(ConversionPeakBytesTest, FollowsThePictureTheHeadersDeclareNotTheFileSize) {
  const std::string lossless = encodeWithCwebp(makePhotoLike(32, 32, false), {"-lossless"});
  const std::string lossy = encodeWithCwebp(makePhotoLike(32, 32, false), {"-q", "80"});
  const std::string lossyAlpha = encodeWithCwebp(makePhotoLike(32, 32, true), {"-q", "80"});
  ASSERT_FALSE(lossless.empty() || lossy.empty() || lossyAlpha.empty());
  ASSERT_EQ(lossless.substr(12, 4), "VP8L");
  // The largest lossless picture: the same bytes with both 14-bit size fields
  // of the lossless header raised to their top, 16384 x 16384.
  std::string largest = lossless;
  largest[21] = '\xff';
  largest[22] = '\xff';
  largest[23] = '\xff';
  largest[24] = static_cast<char>((static_cast<uint8_t>(largest[24]) & 0xf0) | 0x0f);
  struct Case {
    const char* name;
    const std::string& file;
    uint64_t side;  // every picture here is square
    // Decoded bytes per pixel, in halves (RGBA 4; lossy planes 1.5, alpha 1),
    // and the PNG's bytes per pixel in its widest colour type.
    uint64_t sampleHalves;
    uint64_t pngPixelBytes;
  } cases[] = {
      {"lossless", lossless, 32, 8, 4},
      {"lossy", lossy, 32, 3, 6},
      {"lossy with alpha", lossyAlpha, 32, 5, 8},
      {"16384 x 16384 lossless in a few hundred bytes", largest, 16384, 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t rawRows = (c.side * c.pngPixelBytes + 1) * c.side;
    EXPECT_GE(conversionPeakBytes(c.file), c.side * c.side * c.sampleHalves / 2 + 2 * rawRows);
  }
  EXPECT_GT(conversionPeakBytes(largest), 1000 * conversionPeakBytes(lossless));
  EXPECT_EQ(conversionPeakBytes(riff({chunk("JUNK", "x")})), 0u);
  EXPECT_EQ(conversionPeakBytes(""), 0u);
}

}  // namespace
}  // namespace lumaro
