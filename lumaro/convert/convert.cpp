// Placeholder conversion: detection only; every marked body fails to decode.
#include "convert/convert.h"

namespace lumaro {

bool sniffWebp(std::string_view body) {
  return body.substr(0, 32).find("WEBP") != std::string_view::npos;
}

ConversionResult convertWebpToPng(std::string_view) {
  return {{}, ConversionFailure::decodeWebp};
}

void warmUpWebpDecoder() {}

}  // namespace lumaro
