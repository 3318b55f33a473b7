// Decoding of bare VP8 and VP8L bitstreams by libwebp; the container is ours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lumaro/result.h"

namespace lumaro {

// Lossy data: 8-bit luma per pixel, 4:2:0 chroma, optionally a separate 8-bit
// alpha plane (width bytes per row, no gaps). Width or height may be 0.
struct YuvPicture {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t* Y = nullptr;
  uint8_t* U = nullptr;  // Cb, ceil(width / 2) x ceil(height / 2)
  uint8_t* V = nullptr;  // Cr, same layout as U
  size_t YStride = 0;
  size_t UStride = 0;
  size_t VStride = 0;
  std::vector<uint8_t> Alpha;    // empty when the file had no alpha chunk
  std::shared_ptr<void> Planes;  // keeps the decoder's buffers alive
};

// Lossless data: R, G, B, A bytes per pixel, not premultiplied.
struct RgbaPicture {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t* Rgba = nullptr;
  size_t Stride = 0;
  std::shared_ptr<void> Pixels;  // keeps the decoder's buffer alive
};

// Called as decoding goes on: rows [0, rows) of the picture are final.
using RowsDecoded = std::function<void(uint32_t rows)>;

// A picture of the given size (at least 1 x 1) with planes of our own, for
// the decode-into functions below.
YuvPicture allocateYuvPicture(uint32_t width, uint32_t height);
RgbaPicture allocateRgbaPicture(uint32_t width, uint32_t height);

// Decode a VP8 key frame to its raw planes (no upsampling, no dithering, no
// colour conversion; the alpha member is left alone), or a VP8L bitstream to
// RGBA, into the given picture, whose size must be the bitstream's. Rows are
// reported as they become final, so they can be used before the whole
// picture is done. Fail on a damaged or cut-short bitstream.
Status decodeLossyInto(std::string_view vp8, YuvPicture& picture, const RowsDecoded& rowsDecoded);
Status decodeLosslessInto(std::string_view vp8l, RgbaPicture& picture,
                          const RowsDecoded& rowsDecoded);

// The most heap memory that decodeLossyInto and decodeLosslessInto hold
// beyond the picture: their copy of the bitstream and libwebp's working
// memory. For VP8 that grows with the width alone. For VP8L it is a 32-bit
// copy of every pixel and some rows, and tables that depend on the stream;
// the allowance for those covers what libwebp's own encoder writes, not
// every stream the format allows.
uint64_t lossyDecodingBytes(size_t bitstreamBytes, uint32_t width);
uint64_t losslessDecodingBytes(size_t bitstreamBytes, uint32_t width, uint32_t height);
// The same for decodeLosslessGreen, the plane it returns included.
uint64_t losslessGreenDecodingBytes(size_t headerlessBytes, uint32_t width, uint32_t height);

// Decodes a headerless lossless stream of width x height pixels, as carried
// by a compressed alpha chunk, and returns the green sample of each pixel.
// Width and height must each be 1 to 16384.
Result<std::vector<uint8_t>> decodeLosslessGreen(std::string_view headerless, uint32_t width,
                                                 uint32_t height);

// Decodes one tiny lossy and one tiny lossless picture so that libwebp's
// one-time internal set-up has run before concurrent decodes start.
void warmUpBitstreamDecoders();

}  // namespace lumaro
