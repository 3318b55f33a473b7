// Which header values may go on the wire as they are.
#pragma once

#include <algorithm>
#include <string_view>

namespace lumaro {

// True when value holds no control character other than horizontal tab: no
// CR, LF, NUL, DEL and the like, any of which could end a header line early
// or be read differently by different peers.
inline bool isCleanHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace lumaro
