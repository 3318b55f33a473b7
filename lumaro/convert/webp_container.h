// The RIFF/WebP container rules: which chunk holds the picture, and whether the file is acceptable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

enum class BitstreamKind { lossy, lossless };

struct Canvas {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// What the container decided: the bitstream to hand to the decoder and, for
// lossy data, the alpha chunk that precedes it. Views point into the body.
struct WebpLayout {
  BitstreamKind Kind = BitstreamKind::lossy;
  std::string_view Bitstream;             // payload of the "VP8 " or "VP8L" chunk
  std::optional<std::string_view> Alpha;  // payload of the accepted "ALPH" chunk
  uint32_t Width = 0;                     // from the bitstream's own header
  uint32_t Height = 0;
};

// Walks the chunks of a WebP file in order and applies every container rule,
// including the frame-header checks of the image chunk (key frame, size
// against the canvas). Fails with a description of the first rule broken.
// Nothing after the image chunk is read.
Result<WebpLayout> parseWebpContainer(std::string_view body);

}  // namespace lumaro
