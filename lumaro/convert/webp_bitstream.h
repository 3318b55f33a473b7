// Decoding of bare VP8 and VP8L bitstreams by libwebp; the container is ours.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "convert/decoded_picture.h"
#include "result.h"

namespace lumaro {

// Decodes a VP8 key frame to its raw planes: no upsampling, no dithering, no
// colour conversion. The alpha member is left empty. Fails on a damaged frame.
Result<YuvPicture> decodeLossyPlanes(std::string_view vp8);

// Decodes a VP8L bitstream (with its 5-byte header) to non-premultiplied RGBA.
Result<RgbaPicture> decodeLosslessRgba(std::string_view vp8l);

// Decodes a headerless lossless stream of width x height pixels, as carried
// by a compressed alpha chunk, and returns the green sample of each pixel.
// Width and height must each be 1 to 16384.
Result<std::vector<uint8_t>> decodeLosslessGreen(std::string_view headerless, uint32_t width,
                                                 uint32_t height);

// Decodes one tiny lossy and one tiny lossless picture so that libwebp's
// one-time internal set-up has run before concurrent decodes start.
void warmUpBitstreamDecoders();

}  // namespace lumaro
