// The one file that talks to libwebp: bare bitstreams in, raw planes or RGBA out.
#include "lumaro/convert/webp_bitstream.h"

#include <webp/decode.h>

#include <algorithm>
#include <string>

namespace lumaro {
namespace {

// The lossless header: signature byte, then width - 1 and height - 1 in 14
// bits each, the alpha hint and a 3-bit version of 0.
constexpr uint8_t losslessSignature = 0x2f;
constexpr uint32_t maxLosslessSide = 16384;
constexpr size_t losslessHeaderBytes = 5;

// libwebp's working memory. VP8 keeps per macroblock column its intra
// modes, coefficients and a cache of filtered rows: 100 to 130 bytes per
// pixel column and 6 KiB besides, measured from 16 to 4000 columns.
constexpr uint64_t vp8BytesPerColumn = 192;
constexpr uint64_t vp8FixedBytes = 32 * 1024;
// VP8L decodes into 32-bit ARGB of its own: every pixel, plus a row above
// and 16 rows of cache.
constexpr uint64_t vp8lBytesPerPixel = 4;
constexpr uint64_t vp8lRowsBeyondPicture = 17;
// Transform images (predictor, cross-colour): one 32-bit value per block of
// at least 4 x 4 pixels each, so at most half a byte per pixel for both.
constexpr uint64_t vp8lTransformHalvesPerPixel = 1;
// Huffman tables, allocated for every group of five codes at once: up to
// 5002 entries of 4 bytes and a 568-byte record per group. libwebp's encoder
// keeps to 2600 groups, which caps them at 53 MB. Below the cap, cwebp's
// photos took up to 3.7 bytes per pixel at 1024 x 1024, and 0.7 MB (9 per
// pixel) at 320 x 240; a MiB and 6 per pixel cover both.
constexpr uint64_t vp8lGroupBytes = 5002 * 4 + 568;
constexpr uint64_t vp8lMaxEncoderGroups = 2600;
constexpr uint64_t vp8lTableBytesPerPixel = 6;
constexpr uint64_t vp8lTableFixedBytes = 1 << 20;

uint64_t losslessWorkingBytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t tables = std::min(vp8lGroupBytes * vp8lMaxEncoderGroups,
                                   vp8lTableFixedBytes + vp8lTableBytesPerPixel * pixels);
  return vp8lBytesPerPixel * (pixels + vp8lRowsBeyondPicture * width) +
         vp8lTransformHalvesPerPixel * pixels / 2 + tables;
}

// A 2 x 2 lossy key frame and a 2 x 2 lossless image, made by cwebp; only
// used to run libwebp's lazy set-up once.
constexpr std::string_view tinyLossyFrame{
    "\x90\x01\x00\x9d\x01\x2a\x02\x00\x02\x00\x02\x00\x34\x25\xa4\x00\x02\xe7\x45\xac\x00\x00\xfe"
    "\xad\xe8\x5f\x73\xb8\xb3\x1c\x84\xa8\x1e\x00\x00\x00",
    36};
constexpr std::string_view tinyLosslessImage{
    "\x2f\x01\x40\x00\x00\x1f\x20\x10\x20\x38\x77\x6e\x43\x40\x50\x74\xdd\x72\x02\x01\x82\x73\xe7"
    "\xe6\x3f\xf0\xc9\x51\xc1\x0d\x18\x22\xfa\x1f\x02",
    35};

Error statusError(std::string_view what, VP8StatusCode status) {
  const char* text = "unknown status";
  switch (status) {
    case VP8_STATUS_OK:
      text = "ok";
      break;
    case VP8_STATUS_OUT_OF_MEMORY:
      text = "out of memory";
      break;
    case VP8_STATUS_INVALID_PARAM:
      text = "invalid parameter";
      break;
    case VP8_STATUS_BITSTREAM_ERROR:
      text = "bitstream error";
      break;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      text = "unsupported feature";
      break;
    case VP8_STATUS_SUSPENDED:
      text = "suspended";
      break;
    case VP8_STATUS_USER_ABORT:
      text = "user abort";
      break;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      text = "not enough data";
      break;
  }
  return Error::wrap(what, Error(text));
}

// Owns a libwebp output buffer.
struct DecBufferOwner {
  WebPDecBuffer buffer;
  ~DecBufferOwner() { WebPFreeDecBuffer(&buffer); }
};

Result<std::shared_ptr<DecBufferOwner>> decodeTo(std::string_view data, WEBP_CSP_MODE mode,
                                                 std::string_view what) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("libwebp version mismatch");
  config.output.colorspace = mode;
  auto owner = std::make_shared<DecBufferOwner>();
  const VP8StatusCode status =
      WebPDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &config);
  owner->buffer = config.output;  // freed by the owner, also after a failure
  if (status != VP8_STATUS_OK) return statusError(what, status);
  return owner;
}

// Input is handed to the incremental decoder in this many steps (but none
// smaller than minFeedBytes), so finished rows are reported while the rest
// is still being decoded.
constexpr size_t feedSteps = 32;
constexpr size_t minFeedBytes = 16 * 1024;

struct IncrementalDecoder {
  WebPIDecoder* decoder;
  ~IncrementalDecoder() { WebPIDelete(decoder); }
};

void appendLe32(std::string& out, size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The bytes that wrapInSimpleFile adds: RIFF header, chunk header, pad byte.
constexpr size_t simpleFileOverhead = 20 + 1;

// A simple-format file around a bitstream that our container parser accepted.
// The incremental decoder needs it: given a bare bitstream it takes the bytes
// fed so far for the whole stream.
std::string wrapInSimpleFile(std::string_view chunkId, std::string_view bitstream) {
  const size_t padded = bitstream.size() + bitstream.size() % 2;
  std::string file;
  file.reserve(20 + padded);
  file.append("RIFF");
  appendLe32(file, 4 + 8 + padded);
  file.append("WEBP");
  file.append(chunkId);
  appendLe32(file, bitstream.size());
  file.append(bitstream);
  file.resize(20 + padded, '\0');
  return file;
}

// The rows of the output that are final, asked between two feeds.
uint32_t finalRows(const WebPIDecoder* decoder) {
  int rows = 0;
  if (WebPIDecodedArea(decoder, nullptr, nullptr, nullptr, &rows) == nullptr || rows < 0) return 0;
  return static_cast<uint32_t>(rows);
}

// Decodes into the external buffer already set in config.output.
Status decodeIncrementally(std::string_view chunkId, std::string_view bitstream,
                           WebPDecoderConfig& config, const RowsDecoded& rowsDecoded,
                           std::string_view what) {
  const std::string data = wrapInSimpleFile(chunkId, bitstream);
  IncrementalDecoder idec{WebPIDecode(nullptr, 0, &config)};
  if (!idec.decoder) return Error::wrap(what, Error("cannot start decoder"));
  const size_t step = std::max(minFeedBytes, data.size() / feedSteps);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t fed = 0;
  uint32_t reported = 0;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  while (status == VP8_STATUS_SUSPENDED && fed < data.size()) {
    fed = std::min(data.size(), fed + step);
    // Update mode: the decoder reads our buffer in place, with no copy.
    status = WebPIUpdate(idec.decoder, bytes, fed);
    if (status != VP8_STATUS_SUSPENDED) break;
    const uint32_t rows = finalRows(idec.decoder);
    if (rows > reported) {
      reported = rows;
      rowsDecoded(rows);
    }
  }
  if (status != VP8_STATUS_OK) {
    return statusError(what, status == VP8_STATUS_SUSPENDED ? VP8_STATUS_NOT_ENOUGH_DATA : status);
  }
  return Status();
}

// Decodes a VP8L bitstream (with its 5-byte header) to non-premultiplied RGBA.
Result<RgbaPicture> decodeLosslessRgba(std::string_view vp8l) {
  auto decoded = decodeTo(vp8l, MODE_RGBA, "decoding lossless image");
  if (!decoded) return decoded.error();
  const WebPDecBuffer& out = (*decoded)->buffer;
  RgbaPicture picture;
  picture.Width = static_cast<uint32_t>(out.width);
  picture.Height = static_cast<uint32_t>(out.height);
  picture.Rgba = out.u.RGBA.rgba;
  picture.Stride = static_cast<size_t>(out.u.RGBA.stride);
  picture.Pixels = std::move(*decoded);
  return picture;
}

struct OwnedPlanes {
  std::vector<uint8_t> y, u, v;
};

}  // namespace

YuvPicture allocateYuvPicture(uint32_t width, uint32_t height) {
  auto owned = std::make_shared<OwnedPlanes>();
  const size_t chromaWidth = (size_t{width} + 1) / 2, chromaHeight = (size_t{height} + 1) / 2;
  owned->y.resize(size_t{width} * height);
  owned->u.resize(chromaWidth * chromaHeight);
  owned->v.resize(chromaWidth * chromaHeight);
  YuvPicture picture;
  picture.Width = width;
  picture.Height = height;
  picture.Y = owned->y.data();
  picture.U = owned->u.data();
  picture.V = owned->v.data();
  picture.YStride = width;
  picture.UStride = chromaWidth;
  picture.VStride = chromaWidth;
  picture.Planes = std::move(owned);
  return picture;
}

RgbaPicture allocateRgbaPicture(uint32_t width, uint32_t height) {
  auto owned = std::make_shared<std::vector<uint8_t>>(size_t{width} * height * 4);
  RgbaPicture picture;
  picture.Width = width;
  picture.Height = height;
  picture.Rgba = owned->data();
  picture.Stride = size_t{width} * 4;
  picture.Pixels = std::move(owned);
  return picture;
}

Status decodeLossyInto(std::string_view vp8, YuvPicture& picture, const RowsDecoded& rowsDecoded) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("libwebp version mismatch");
  config.output.colorspace = MODE_YUV;
  config.output.is_external_memory = 1;
  WebPYUVABuffer& yuv = config.output.u.YUVA;
  const size_t chromaRows = (size_t{picture.Height} + 1) / 2;
  yuv.y = picture.Y;
  yuv.y_stride = static_cast<int>(picture.YStride);
  yuv.y_size = picture.YStride * picture.Height;
  yuv.u = picture.U;
  yuv.u_stride = static_cast<int>(picture.UStride);
  yuv.u_size = picture.UStride * chromaRows;
  yuv.v = picture.V;
  yuv.v_stride = static_cast<int>(picture.VStride);
  yuv.v_size = picture.VStride * chromaRows;
  return decodeIncrementally("VP8 ", vp8, config, rowsDecoded, "decoding lossy frame");
}

Status decodeLosslessInto(std::string_view vp8l, RgbaPicture& picture,
                          const RowsDecoded& rowsDecoded) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error("libwebp version mismatch");
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.Rgba;
  config.output.u.RGBA.stride = static_cast<int>(picture.Stride);
  config.output.u.RGBA.size = picture.Stride * picture.Height;
  return decodeIncrementally("VP8L", vp8l, config, rowsDecoded, "decoding lossless image");
}

Result<std::vector<uint8_t>> decodeLosslessGreen(std::string_view headerless, uint32_t width,
                                                 uint32_t height) {
  if (width == 0 || height == 0 || width > maxLosslessSide || height > maxLosslessSide) {
    return Error("alpha plane size out of the lossless range");
  }
  // The alpha chunk omits the lossless header; the stream after it is
  // byte-aligned, so a synthesised header makes it an ordinary image.
  const uint32_t bits = (width - 1) | (height - 1) << 14;
  std::string stream;
  stream.reserve(losslessHeaderBytes + headerless.size());
  stream.push_back(static_cast<char>(losslessSignature));
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<char>(bits >> (8 * i)));
  stream.append(headerless);

  auto picture = decodeLosslessRgba(stream);
  if (!picture) return Error::wrap("decoding alpha plane", picture.error());
  std::vector<uint8_t> green(size_t{width} * height);
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* in = picture->Rgba + row * picture->Stride;
    uint8_t* out = green.data() + size_t{row} * width;
    for (uint32_t x = 0; x < width; ++x) out[x] = in[4 * x + 1];
  }
  return green;
}

uint64_t lossyDecodingBytes(size_t bitstreamBytes, uint32_t width) {
  return bitstreamBytes + simpleFileOverhead + vp8BytesPerColumn * width + vp8FixedBytes;
}

uint64_t losslessDecodingBytes(size_t bitstreamBytes, uint32_t width, uint32_t height) {
  return bitstreamBytes + simpleFileOverhead + losslessWorkingBytes(width, height);
}

uint64_t losslessGreenDecodingBytes(size_t headerlessBytes, uint32_t width, uint32_t height) {
  // The stream with its header, libwebp's RGBA output and working memory;
  // the green plane comes once the working memory has gone again.
  const uint64_t pixels = uint64_t{width} * height;
  return headerlessBytes + losslessHeaderBytes + 4 * pixels + losslessWorkingBytes(width, height);
}

void warmUpBitstreamDecoders() {
  // Each path a conversion takes: incremental lossy and lossless decoding,
  // and whole-buffer lossless decoding for alpha planes.
  YuvPicture yuv = allocateYuvPicture(2, 2);
  (void)decodeLossyInto(tinyLossyFrame, yuv, [](uint32_t) {});
  RgbaPicture rgba = allocateRgbaPicture(2, 2);
  (void)decodeLosslessInto(tinyLosslessImage, rgba, [](uint32_t) {});
  (void)decodeLosslessRgba(tinyLosslessImage);
}

}  // namespace lumaro
