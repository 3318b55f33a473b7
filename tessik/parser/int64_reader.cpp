// Strict reading of signed 64-bit decimal integers.
#include "tessik/parser/int64_reader.h"

#include <cstdio>
#include <limits>
#include <string>

namespace tessik {
namespace {

// The text goes into a log line, so it is quoted with escapes that keep the
// line whole and show what the cell held.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Error readError(std::string_view text, std::string_view reason) {
  return Error("parsing " + quote(text) + ": " + std::string(reason));
}

}  // namespace

Result<std::int64_t> readInt64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return readError(text, "invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') return readError(text, "invalid syntax");

  // The magnitude of the smallest int64 is one more than that of the largest,
  // so the bound depends on the sign.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return readError(text, "value out of range");
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negating in unsigned arithmetic reaches the smallest int64 without overflow.
  return static_cast<std::int64_t>(~magnitude + 1);
}

std::int64_t incrementWrapping(std::int64_t value) {
  if (value == std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::min();
  return value + 1;
}

}  // namespace tessik
