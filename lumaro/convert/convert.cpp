// The conversion of a downloaded WebP body: container, bitstream, colour type and depth, PNG.
#include "lumaro/convert/convert.h"

#include <algorithm>
#include <atomic>

#include "lumaro/convert/alpha_plane.h"
#include "lumaro/convert/colour_conversion.h"
#include "lumaro/convert/png_encoder.h"
#include "lumaro/convert/stage_timing.h"
#include "lumaro/convert/webp_bitstream.h"
#include "lumaro/convert/webp_container.h"

namespace lumaro {
namespace {

// The sniff looks only at this many leading bytes.
constexpr size_t sniffSpan = 32;
// The rounding of the large blocks a conversion allocates (pages, for those
// that are mapped): fewer than 16 of them, at most 4 KiB each.
constexpr uint64_t blockRoundingBytes = 64 * 1024;
// The lossless header's alpha hint: bit 28 of its 32 bits after the signature.
constexpr uint8_t losslessAlphaHintBit = 0x10;

PngImage describeForPng(const YuvPicture& picture) {
  const bool withAlpha = !isOpaque(picture);
  PngImage image;
  image.Width = picture.Width;
  image.Height = picture.Height;
  image.BitDepth = 16;
  image.ColourType = withAlpha ? PngColourType::truecolourAlpha : PngColourType::truecolour;
  image.WriteRow = [&picture, withAlpha](uint32_t row, uint8_t* out) {
    writeYuvRow16(picture, row, withAlpha, out);
  };
  return image;
}

// Rows of an RGBA picture as 8-bit RGB or RGBA. Whether some alpha sample is
// below 255 is recorded in sawTransparency as the rows are written.
PngImage describeForPng(const RgbaPicture& picture, bool withAlpha,
                        std::atomic<bool>& sawTransparency) {
  PngImage image;
  image.Width = picture.Width;
  image.Height = picture.Height;
  image.BitDepth = 8;
  image.ColourType = withAlpha ? PngColourType::truecolourAlpha : PngColourType::truecolour;
  image.WriteRow = [&picture, withAlpha, &sawTransparency](uint32_t row, uint8_t* out) {
    if (writeRgbaRow8(picture.Rgba + row * picture.Stride, picture.Width, withAlpha, out)) {
      sawTransparency.store(true, std::memory_order_relaxed);
    }
  };
  return image;
}

ConversionResult failed(ConversionFailure failure, const Error& error) {
  return {{}, failure, error.message()};
}

// Runs a decoding step; what it throws (std::bad_alloc, when the memory left
// is too short for the picture) becomes its error.
template <typename Step>
Status decodeStep(const Step& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

ConversionResult pngResult(Result<std::string> png) {
  if (!png) return failed(ConversionFailure::encodePng, png.error());
  return {std::move(*png), std::nullopt, {}};
}

ConversionResult convertLossy(const WebpLayout& layout) {
  // A frame that declares no pixels has nothing to decode (and the decoder
  // would refuse it); it is an empty picture, which the encoder refuses.
  if (layout.Width == 0 || layout.Height == 0) {
    YuvPicture empty;
    empty.Width = layout.Width;
    empty.Height = layout.Height;
    return pngResult(encodePng(describeForPng(empty), WorkerPool::shared()));
  }
  // The alpha plane comes first in the file, so whether the PNG keeps alpha
  // (some sample below 255) is known before the frame is decoded, and rows
  // can be compressed as they appear.
  std::vector<uint8_t> alpha;
  if (layout.Alpha) {
    const StageTimer timer(Stage::decode);
    auto plane = decodeAlphaPlane(*layout.Alpha, layout.Width, layout.Height);
    if (!plane) return failed(ConversionFailure::decodeWebp, plane.error());
    alpha = std::move(*plane);
  }
  YuvPicture picture = allocateYuvPicture(layout.Width, layout.Height);
  picture.Alpha = std::move(alpha);
  Status decodeError;
  auto png = encodePngWhileProducing(
      describeForPng(picture), WorkerPool::shared(), [&](const RowsReady& ready) -> Status {
        const StageTimer timer(Stage::decode);
        decodeError = decodeStep([&] { return decodeLossyInto(layout.Bitstream, picture, ready); });
        return decodeError;
      });
  if (!decodeError.ok()) return failed(ConversionFailure::decodeWebp, decodeError.error());
  return pngResult(std::move(png));
}

ConversionResult convertLossless(const WebpLayout& layout) {
  RgbaPicture picture = allocateRgbaPicture(layout.Width, layout.Height);
  // Only the samples decide whether alpha is kept, and they are known only
  // at the end; the header's alpha hint is a guess to start compressing
  // with while decoding, and the rows written tell whether it held.
  const bool hintsAlpha = (static_cast<uint8_t>(layout.Bitstream[4]) & losslessAlphaHintBit) != 0;
  std::atomic<bool> sawTransparency = false;
  Status decodeError;
  auto png = encodePngWhileProducing(
      describeForPng(picture, hintsAlpha, sawTransparency), WorkerPool::shared(),
      [&](const RowsReady& ready) -> Status {
        const StageTimer timer(Stage::decode);
        decodeError =
            decodeStep([&] { return decodeLosslessInto(layout.Bitstream, picture, ready); });
        return decodeError;
      });
  if (!decodeError.ok()) return failed(ConversionFailure::decodeWebp, decodeError.error());
  if (png && sawTransparency.load() != hintsAlpha) {
    // The first PNG has the wrong colour type. It goes before the second is
    // made, so that the two are never held at once.
    std::string().swap(*png);
    std::atomic<bool> unused = false;
    png = encodePng(describeForPng(picture, !hintsAlpha, unused), WorkerPool::shared());
  }
  return pngResult(std::move(png));
}

}  // namespace

bool sniffWebp(std::string_view body) {
  return body.substr(0, sniffSpan).find("WEBP") != std::string_view::npos;
}

ConversionResult convertWebpToPng(std::string_view webp) {
  // The encoder returns its failures as errors, exceptions included; what is
  // thrown here comes from decoding, the picture's allocation above all.
  try {
    auto layout = parseWebpContainer(webp);
    if (!layout) return failed(ConversionFailure::decodeWebp, layout.error());
    return layout->Kind == BitstreamKind::lossy ? convertLossy(*layout) : convertLossless(*layout);
  } catch (const std::exception& e) {
    return failed(ConversionFailure::decodeWebp, Error::wrap("decoding", Error(e.what())));
  }
}

uint64_t conversionPeakBytes(std::string_view webp) {
  auto layout = parseWebpContainer(webp);
  if (!layout || layout->Width == 0 || layout->Height == 0) return 0;
  const uint32_t width = layout->Width, height = layout->Height;
  const uint64_t pixels = uint64_t{width} * height;
  const size_t workers = WorkerPool::shared().threadCount();
  // The PNG's bands and the PNG itself are counted as if nothing
  // compressed: only the headers are known here.
  auto encoding = [&](uint8_t bitDepth, bool withAlpha) {
    PngImage shape;
    shape.Width = width;
    shape.Height = height;
    shape.BitDepth = bitDepth;
    shape.ColourType = withAlpha ? PngColourType::truecolourAlpha : PngColourType::truecolour;
    return pngEncodingPeak(shape, workers);
  };

  if (layout->Kind == BitstreamKind::lossless) {
    const uint64_t picture = 4 * pixels;
    const uint64_t decoding = losslessDecodingBytes(layout->Bitstream.size(), width, height);
    const bool hintsAlpha =
        (static_cast<uint8_t>(layout->Bitstream[4]) & losslessAlphaHintBit) != 0;
    // While decoding, bands of the colour type that the hint guesses; the
    // joins afterwards are of either type, once or, after a wrong guess,
    // twice in a row.
    const uint64_t decodingEnd = decoding + encoding(8, hintsAlpha).WhileProducing;
    const uint64_t joins = std::max(encoding(8, false).AtJoin, encoding(8, true).AtJoin);
    return picture + std::max(decodingEnd, joins) + blockRoundingBytes;
  }

  // Lossy: the alpha plane alone first; then it stays, beside the planes,
  // the decoder while it runs, and the PNG's bands and join.
  const uint64_t chroma = uint64_t{(width + 1) / 2} * ((height + 1) / 2);
  const uint64_t planes = pixels + 2 * chroma;
  const bool hasAlpha = layout->Alpha.has_value();
  const uint64_t alphaDecoding =
      hasAlpha ? alphaPlaneDecodingBytes(*layout->Alpha, width, height) : 0;
  const uint64_t alphaPlane = hasAlpha ? pixels : 0;
  // Whether the PNG keeps alpha depends on the samples; count the larger.
  const PngEncodingPeak png = encoding(16, hasAlpha);
  const uint64_t decodingEnd =
      lossyDecodingBytes(layout->Bitstream.size(), width) + png.WhileProducing;
  const uint64_t encodingPeak = alphaPlane + planes + std::max(decodingEnd, png.AtJoin);
  return std::max(alphaDecoding, encodingPeak) + blockRoundingBytes;
}

size_t webpFileBytes(std::string_view body) {
  // "RIFF", the little-endian length of what follows it, "WEBP".
  constexpr size_t riffHeaderBytes = 12;
  if (body.size() < riffHeaderBytes || body.substr(0, 4) != "RIFF") return body.size();
  uint64_t length = 0;
  for (size_t i = 0; i < 4; ++i) length |= uint64_t{static_cast<uint8_t>(body[4 + i])} << (8 * i);
  return static_cast<size_t>(std::min<uint64_t>(length + 8, body.size()));
}

void warmUpWebpDecoder() {
  warmUpBitstreamDecoders();
  (void)WorkerPool::shared();
}

}  // namespace lumaro
