// Trimming of Unicode white space from UTF-8 text.
#include "tessik/parser/unicode_space.h"

#include <array>

namespace tessik {
namespace {

// The UTF-8 encodings of the White_Space characters beyond ASCII. Matching
// whole encodings, rather than decoding, keeps invalid or truncated sequences
// from ever being taken for space and never looks past either end of the text.
constexpr std::array<std::string_view, 19> wideSpaces = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",  // U+2000 to U+200A, the typographic spaces
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every wide space starts with one of these bytes, so most text is settled
// by its first or last byte alone.
bool mayStartWideSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3);
}

// The last byte of every wide space is a continuation byte.
bool mayEndWideSpace(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length in bytes of the white-space character that text starts with, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  if (!mayStartWideSpace(text.front())) return 0;
  for (std::string_view space : wideSpaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

// Length in bytes of the white-space character that text ends with, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  if (!mayEndWideSpace(text.back())) return 0;
  for (std::string_view space : wideSpaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tessik
