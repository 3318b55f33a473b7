// The alpha chunk: its compression method, its prediction filter, and the plane they give.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lumaro/result.h"

namespace lumaro {

enum class AlphaFilter : uint8_t { none = 0, horizontal = 1, vertical = 2, gradient = 3 };

// Decodes an alpha chunk's payload into width x height alpha samples, row
// after row. Fails on methods 2 and 3, on raw data shorter than the plane and
// on a damaged lossless stream. Bits 4 to 7 of the first byte are ignored.
Result<std::vector<uint8_t>> decodeAlphaPlane(std::string_view chunk, uint32_t width,
                                              uint32_t height);

// The most heap memory decodeAlphaPlane holds at once, its plane included.
uint64_t alphaPlaneDecodingBytes(std::string_view chunk, uint32_t width, uint32_t height);

// Undoes a prediction filter in place: each sample is the stored difference
// plus its predictor, modulo 256.
void unfilterAlpha(AlphaFilter filter, uint8_t* plane, uint32_t width, uint32_t height);

}  // namespace lumaro
