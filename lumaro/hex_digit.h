// Hexadecimal digits, for the escapes in paths, URLs and JSON.
#pragma once

namespace lumaro {

// 0 to 15 for a hex digit of either case, -1 for any other character.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digit for value (0 to 15) in the upper case that producers of percent
// escapes are asked to use.
inline char upperHexDigit(unsigned value) { return "0123456789ABCDEF"[value & 15]; }

}  // namespace lumaro
