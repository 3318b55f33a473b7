// The RIFF/WebP container rules, applied chunk by chunk before any bitstream is decoded.
#include "lumaro/convert/webp_container.h"

#include <algorithm>
#include <cstddef>

namespace lumaro {
namespace {

// "RIFF", the 32-bit length and the form type "WEBP".
constexpr size_t riffHeaderSize = 12;
// A four-character identifier and a 32-bit length.
constexpr size_t chunkHeaderSize = 8;
// The extended header: one flag byte, three reserved bytes, two 24-bit sizes.
constexpr uint32_t extendedHeaderSize = 10;
// The extended header's alpha flag, bit 4 of its first byte.
constexpr uint8_t alphaFlag = 0x10;
// The largest canvas area the extended header may declare (the limit of a
// signed 32-bit pixel count).
constexpr uint64_t maxCanvasArea = 2147483647;
// A key frame's 3-byte frame tag, 3-byte start code and two 16-bit sizes.
constexpr size_t keyFrameHeaderSize = 10;
// The lossless header: signature byte and 32 bits of sizes, hint and version.
constexpr size_t losslessHeaderSize = 5;
constexpr uint8_t losslessSignature = 0x2f;
// Both lossy sizes are 14-bit fields; the top two bits are scaling, ignored.
constexpr uint32_t lossySizeMask = 0x3fff;

uint32_t readLe16(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}

uint32_t readLe24(std::string_view s, size_t at) {
  return readLe16(s, at) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16;
}

uint32_t readLe32(std::string_view s, size_t at) {
  return readLe24(s, at) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

struct FrameSize {
  uint32_t width;
  uint32_t height;
};

Result<FrameSize> readKeyFrameSize(std::string_view data) {
  if (data.size() < keyFrameHeaderSize) return Error("lossy frame header cut short");
  // Bit 0 of the frame tag is 0 for a key frame.
  if ((static_cast<uint8_t>(data[0]) & 1) != 0) return Error("lossy frame is not a key frame");
  if (data.substr(3, 3) != std::string_view("\x9d\x01\x2a", 3)) {
    return Error("lossy key frame lacks its start code");
  }
  return FrameSize{readLe16(data, 6) & lossySizeMask, readLe16(data, 8) & lossySizeMask};
}

Result<FrameSize> readLosslessSize(std::string_view data) {
  if (data.size() < losslessHeaderSize) return Error("lossless header cut short");
  if (static_cast<uint8_t>(data[0]) != losslessSignature) {
    return Error("lossless header lacks its signature");
  }
  const uint32_t bits = readLe32(data, 1);
  return FrameSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
}

// What the chunks before the image chunk declared.
struct Declared {
  std::optional<Canvas> canvas;
  bool alphaFlagSet = false;
  std::optional<std::string_view> alpha;  // the accepted "ALPH" chunk's payload
};

// The "VP8X" chunk: the alpha flag and the canvas size.
Status readExtendedHeader(std::string_view data, Declared& declared) {
  if (declared.canvas) return Error("second extended header");
  if (data.size() != extendedHeaderSize) return Error("extended header length is not 10");
  declared.alphaFlagSet = (static_cast<uint8_t>(data[0]) & alphaFlag) != 0;
  const Canvas canvas{readLe24(data, 4) + 1, readLe24(data, 7) + 1};
  declared.canvas = canvas;
  if (uint64_t{canvas.Width} * canvas.Height > maxCanvasArea) return Error("canvas area too large");
  return Status();
}

Status acceptAlphaChunk(std::string_view data, Declared& declared) {
  if (!declared.canvas || !declared.alphaFlagSet) {
    return Error("alpha chunk without the alpha flag");
  }
  if (declared.alpha) return Error("second alpha chunk");
  declared.alpha = data;
  return Status();
}

bool differsFromCanvas(const Declared& declared, FrameSize size) {
  return declared.canvas &&
         (size.width != declared.canvas->Width || size.height != declared.canvas->Height);
}

Result<WebpLayout> lossyLayout(std::string_view data, const Declared& declared) {
  if (declared.alphaFlagSet && !declared.alpha) {
    return Error("alpha flag set but no alpha chunk precedes");
  }
  auto size = readKeyFrameSize(data);
  if (!size) return size.error();
  if (differsFromCanvas(declared, *size)) return Error("lossy frame size differs from the canvas");
  return WebpLayout{BitstreamKind::lossy, data, declared.alpha, size->width, size->height};
}

Result<WebpLayout> losslessLayout(std::string_view data, const Declared& declared) {
  if (declared.alpha) return Error("alpha chunk before a lossless image");
  auto size = readLosslessSize(data);
  if (!size) return size.error();
  if (differsFromCanvas(declared, *size)) {
    return Error("lossless image size differs from the canvas");
  }
  return WebpLayout{BitstreamKind::lossless, data, std::nullopt, size->width, size->height};
}

}  // namespace

Result<WebpLayout> parseWebpContainer(std::string_view body) {
  if (body.size() < riffHeaderSize || body.substr(0, 4) != "RIFF" || body.substr(8, 4) != "WEBP") {
    return Error("not a RIFF WEBP file");
  }
  const uint32_t riffLength = readLe32(body, 4);
  if (riffLength < 4) return Error("RIFF length below 4");
  // Chunks must lie within the declared length and within the bytes we have;
  // breaking either bound is the same failure, so only the nearer one counts.
  const size_t end = std::min<uint64_t>(uint64_t{riffLength} + 8, body.size());

  Declared declared;
  size_t pos = riffHeaderSize;
  while (pos < end) {
    if (end - pos < chunkHeaderSize) return Error("chunk header cut short");
    const std::string_view id = body.substr(pos, 4);
    const uint32_t length = readLe32(body, pos + 4);
    pos += chunkHeaderSize;
    if (end - pos < length) return Error("chunk runs past the end of the file");
    const std::string_view data = body.substr(pos, length);

    if (id == "VP8 ") return lossyLayout(data, declared);
    if (id == "VP8L") return losslessLayout(data, declared);
    const Status read = id == "VP8X"   ? readExtendedHeader(data, declared)
                        : id == "ALPH" ? acceptAlphaChunk(data, declared)
                                       : Status();
    if (!read.ok()) return read.error();

    // Skipped chunk: its pad byte must be there before the next header.
    pos += length;
    if (length % 2 == 1) {
      if (pos >= end) return Error("pad byte missing");
      ++pos;
    }
  }
  return Error("no image chunk");
}

}  // namespace lumaro
