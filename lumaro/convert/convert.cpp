// The conversion of a downloaded WebP body: container, bitstream, output rule, PNG.
#include "convert/convert.h"

#include <cstring>

#include "convert/alpha_plane.h"
#include "convert/colour_conversion.h"
#include "convert/png_encoder.h"
#include "convert/webp_bitstream.h"
#include "convert/webp_container.h"

namespace lumaro {
namespace {

// The sniff looks only at this many leading bytes.
constexpr size_t sniffSpan = 32;

Result<DecodedPicture> decodeWebp(std::string_view body) {
  auto layout = parseWebpContainer(body);
  if (!layout) return layout.error();
  if (layout->kind == BitstreamKind::lossless) {
    auto picture = decodeLosslessRgba(layout->bitstream);
    if (!picture) return picture.error();
    return DecodedPicture(std::move(*picture));
  }
  // A frame that declares no pixels has nothing to decode (and the decoder
  // would refuse it); it is an empty picture, which only the encoder refuses.
  if (layout->width == 0 || layout->height == 0) {
    YuvPicture empty;
    empty.width = layout->width;
    empty.height = layout->height;
    return DecodedPicture(std::move(empty));
  }
  // The alpha plane is decoded only once the lossy chunk has been accepted.
  std::vector<uint8_t> alpha;
  if (layout->alpha) {
    auto plane = decodeAlphaPlane(*layout->alpha, layout->width, layout->height);
    if (!plane) return plane.error();
    alpha = std::move(*plane);
  }
  auto picture = decodeLossyPlanes(layout->bitstream);
  if (!picture) return picture.error();
  picture->alpha = std::move(alpha);
  return DecodedPicture(std::move(*picture));
}

PngImage describeForPng(const YuvPicture& picture) {
  const bool withAlpha = !isOpaque(picture);
  PngImage image;
  image.width = picture.width;
  image.height = picture.height;
  image.bitDepth = 16;
  image.colourType = withAlpha ? PngColourType::truecolourAlpha : PngColourType::truecolour;
  image.writeRow = [&picture, withAlpha](uint32_t row, uint8_t* out) {
    writeYuvRow16(picture, row, withAlpha, out);
  };
  return image;
}

PngImage describeForPng(const RgbaPicture& picture) {
  const bool withAlpha = !isOpaque(picture);
  PngImage image;
  image.width = picture.width;
  image.height = picture.height;
  image.bitDepth = 8;
  image.colourType = withAlpha ? PngColourType::truecolourAlpha : PngColourType::truecolour;
  image.writeRow = [&picture, withAlpha](uint32_t row, uint8_t* out) {
    const uint8_t* in = picture.rgba + row * picture.stride;
    if (withAlpha) {
      std::memcpy(out, in, size_t{picture.width} * 4);
      return;
    }
    for (uint32_t x = 0; x < picture.width; ++x) {
      out[3 * x] = in[4 * x];
      out[3 * x + 1] = in[4 * x + 1];
      out[3 * x + 2] = in[4 * x + 2];
    }
  };
  return image;
}

}  // namespace

bool sniffWebp(std::string_view body) {
  return body.substr(0, sniffSpan).find("WEBP") != std::string_view::npos;
}

ConversionResult convertWebpToPng(std::string_view webp) {
  auto picture = decodeWebp(webp);
  if (!picture) return {{}, ConversionFailure::decodeWebp};
  auto png = std::visit(
      [](const auto& decoded) { return encodePng(describeForPng(decoded), WorkerPool::shared()); },
      *picture);
  if (!png) return {{}, ConversionFailure::encodePng};
  return {std::move(*png), std::nullopt};
}

void warmUpWebpDecoder() {
  warmUpBitstreamDecoders();
  (void)WorkerPool::shared();
}

}  // namespace lumaro
