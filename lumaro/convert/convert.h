// WebP detection and WebP-to-PNG conversion of a downloaded body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro {

// True when the four bytes "WEBP" lie wholly within the first 32 bytes.
bool sniffWebp(std::string_view body);

enum class ConversionFailure { decodeWebp, encodePng };

struct ConversionResult {
  std::string Png;                           // the PNG, when Failure is empty
  std::optional<ConversionFailure> Failure;  // which step refused the body
  std::string Message;  // with a failure, the refusing step's own error; never shown to clients
};

// Decodes a WebP still image and re-encodes it as PNG, wholly in memory.
// A failure of any step, std::bad_alloc included, is reported in the result,
// not thrown.
ConversionResult convertWebpToPng(std::string_view webp);

// An upper bound on the heap memory that a conversion of this body holds at
// its peak, in bytes, worked out from the container alone: the decoded
// picture, the decoder's copy of the bitstream and its working memory, and
// the PNG as large as rows that do not compress, twice over while its bands
// are joined. Not counted: the body itself, and each worker's scratch that
// it keeps between conversions (png_encoder.h). libwebp's tables for a
// lossless stream are allowed for as its own encoder writes them. 0 for a
// body whose container does not parse or whose picture is empty: their
// conversion fails before it allocates anything large.
std::uint64_t conversionPeakBytes(std::string_view webp);

// The bytes of body that belong to its RIFF file, as its header declares
// them (never more than body holds): the conversion reads nothing beyond, so
// whatever follows can be given back before it starts. body.size() when the
// header does not parse.
std::size_t webpFileBytes(std::string_view body);

// Runs the decoder's one-time set-up; call once before serving requests.
void warmUpWebpDecoder();

}  // namespace lumaro
