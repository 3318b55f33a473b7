// Fuzz target for the whole conversion: container parsing, bitstream decoding,
// colour conversion and PNG encoding. Any body ends in a PNG or a failure; a
// PNG must read back (libspng, zlib) with the declared size, and its samples
// must equal those that libwebp's one-shot decoder gives for the same
// bitstream in a plain container.
#include <webp/decode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "lumaro/convert/colour_conversion.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/png_inspect.h"
#include "lumaro/convert/webp_container.h"

namespace {

// Bodies that declare more pixels than this are not converted: the fuzzer's
// own memory and time limits would report them as out-of-memory or slow
// units, which finds nothing but the absence of a size bound, a question of
// load rather than of parsing.
constexpr std::uint64_t maxFuzzPixels = 1 << 16;

constexpr std::uint8_t extendedAlphaFlag = 0x10;
// The alpha header's compression method (bits 0-1) and filter (bits 2-3).
constexpr std::uint8_t alphaHeaderUsedBits = 0x0f;

void appendLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void appendChunk(std::string& out, std::string_view id, std::string_view data) {
  out.append(id);
  appendLe(out, static_cast<std::uint32_t>(data.size()), 4);
  out.append(data);
  if (data.size() % 2 == 1) out.push_back('\0');
}

// The same picture in the most ordinary file libwebp knows.
std::string canonicalFile(const lumaro::WebpLayout& layout) {
  std::string chunks;
  if (layout.Alpha) {
    std::string header(1, static_cast<char>(extendedAlphaFlag));
    header.append(3, '\0');
    appendLe(header, layout.Width - 1, 3);
    appendLe(header, layout.Height - 1, 3);
    appendChunk(chunks, "VP8X", header);
    // Bits 4 to 7 of the alpha header are reserved and the conversion
    // ignores them; libwebp refuses some of their values, so they are
    // cleared for it.
    std::string alpha(*layout.Alpha);
    if (!alpha.empty()) alpha[0] = static_cast<char>(alpha[0] & alphaHeaderUsedBits);
    appendChunk(chunks, "ALPH", alpha);
  }
  appendChunk(chunks, layout.Kind == lumaro::BitstreamKind::lossy ? "VP8 " : "VP8L",
              layout.Bitstream);
  std::string file = "RIFF";
  appendLe(file, static_cast<std::uint32_t>(4 + chunks.size()), 4);
  file += "WEBP";
  return file + chunks;
}

struct Reference {
  WebPDecBuffer buffer;
  bool ok = false;
  Reference(const std::string& file, WEBP_CSP_MODE mode) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) fuzzing::fail("libwebp version mismatch");
    config.output.colorspace = mode;
    ok = WebPDecode(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &config) ==
         VP8_STATUS_OK;
    buffer = config.output;
  }
  ~Reference() { WebPFreeDecBuffer(&buffer); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
};

// The colour conversion and the premultiply-and-restore are the library's
// own, whose arithmetic has worked values in colour_conversion_test.cpp;
// what this harness checks is that every sample of the picture reaches the
// PNG, in place, with the alpha rule applied.
std::uint16_t withAlphaRule(std::uint16_t s, std::uint8_t alpha) {
  if (alpha == 0) return 0;
  if (alpha == 255) return s;
  return lumaro::premultiplyAndRestore(s, alpha * 257u);
}

void checkLossy(const lumaro::WebpLayout& layout, const lumaro::testing::InspectedPng& png) {
  fuzzing::check(png.BitDepth == 16, "lossy picture not written with 16-bit samples");
  const Reference ref(canonicalFile(layout), layout.Alpha ? MODE_YUVA : MODE_YUV);
  fuzzing::check(ref.ok, "converted a lossy picture that libwebp cannot decode");
  const WebPYUVABuffer& planes = ref.buffer.u.YUVA;
  bool opaque = true;
  if (layout.Alpha) {
    for (std::uint32_t row = 0; row < layout.Height; ++row)
      for (std::uint32_t x = 0; x < layout.Width; ++x)
        opaque &= planes.a[row * planes.a_stride + x] == 255;
  }
  fuzzing::check(png.ColourType == (opaque ? 2 : 6), "colour type does not follow the alpha");
  const std::size_t channels = opaque ? 3 : 4;
  for (std::uint32_t row = 0; row < layout.Height; ++row) {
    for (std::uint32_t x = 0; x < layout.Width; ++x) {
      const lumaro::Rgb16 colour = lumaro::convertYcbcr(
          planes.y[row * planes.y_stride + x], planes.u[row / 2 * planes.u_stride + x / 2],
          planes.v[row / 2 * planes.v_stride + x / 2]);
      const std::uint16_t rgb[3] = {colour.R, colour.G, colour.B};
      const std::uint16_t* got = &png.Samples[(std::size_t{row} * layout.Width + x) * channels];
      if (opaque) {
        for (int c = 0; c < 3; ++c) fuzzing::check(got[c] == rgb[c], "lossy sample differs");
        continue;
      }
      const std::uint8_t alpha = planes.a[row * planes.a_stride + x];
      for (int c = 0; c < 3; ++c)
        fuzzing::check(got[c] == withAlphaRule(rgb[c], alpha), "lossy sample with alpha differs");
      fuzzing::check(got[3] == alpha * 257, "alpha sample differs");
    }
  }
}

void checkLossless(const lumaro::WebpLayout& layout, const lumaro::testing::InspectedPng& png) {
  fuzzing::check(png.BitDepth == 8, "lossless picture not written with 8-bit samples");
  const Reference ref(canonicalFile(layout), MODE_RGBA);
  fuzzing::check(ref.ok, "converted a lossless picture that libwebp cannot decode");
  const WebPRGBABuffer& rgba = ref.buffer.u.RGBA;
  bool opaque = true;
  for (std::uint32_t row = 0; row < layout.Height; ++row)
    for (std::uint32_t x = 0; x < layout.Width; ++x)
      opaque &= rgba.rgba[row * rgba.stride + 4 * x + 3] == 255;
  fuzzing::check(png.ColourType == (opaque ? 2 : 6), "colour type does not follow the alpha");
  const std::size_t channels = opaque ? 3 : 4;
  for (std::uint32_t row = 0; row < layout.Height; ++row) {
    for (std::uint32_t x = 0; x < layout.Width; ++x) {
      const std::uint8_t* want = &rgba.rgba[row * rgba.stride + 4 * x];
      const std::uint16_t* got = &png.Samples[(std::size_t{row} * layout.Width + x) * channels];
      for (std::size_t c = 0; c < channels; ++c)
        fuzzing::check(got[c] == want[c], "lossless sample differs");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto layout = lumaro::parseWebpContainer(body);
  if (!layout) {
    const lumaro::ConversionResult result = lumaro::convertWebpToPng(body);
    fuzzing::check(result.Failure == lumaro::ConversionFailure::decodeWebp && result.Png.empty(),
                   "container refused, but the conversion did not fail to decode");
    return 0;
  }
  if (std::uint64_t{layout->Width} * layout->Height > maxFuzzPixels) return 0;

  const lumaro::ConversionResult result = lumaro::convertWebpToPng(body);
  if (result.Failure) {
    fuzzing::check(result.Png.empty(), "a failed conversion still produced bytes");
    if (layout->Width == 0 || layout->Height == 0)
      fuzzing::check(*result.Failure == lumaro::ConversionFailure::encodePng,
                     "an empty picture did not fail in the encoder");
    return 0;
  }
  fuzzing::check(layout->Width > 0 && layout->Height > 0, "an empty picture was encoded");

  const lumaro::testing::InspectedPng png = lumaro::testing::inspectPng(result.Png);
  fuzzing::check(png.ReadError.empty(), "the PNG does not read back");
  fuzzing::check(png.Width == layout->Width && png.Height == layout->Height,
                 "the PNG's size differs from the picture's");
  fuzzing::check(png.Compression == 0 && png.FilterMethod == 0 && png.Interlace == 0,
                 "IHDR methods are not 0");
  fuzzing::check(png.ChunkTypes.size() >= 3 && png.ChunkTypes.front() == "IHDR" &&
                     png.ChunkTypes.back() == "IEND",
                 "the PNG does not run from IHDR to IEND");
  for (std::size_t i = 1; i + 1 < png.ChunkTypes.size(); ++i)
    fuzzing::check(png.ChunkTypes[i] == "IDAT", "a chunk other than IDAT between IHDR and IEND");

  if (layout->Kind == lumaro::BitstreamKind::lossy) {
    checkLossy(*layout, png);
  } else {
    checkLossless(*layout, png);
  }
  return 0;
}
