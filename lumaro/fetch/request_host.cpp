// The host of a URL that the service fetches, read as browsers read it.
#include "lumaro/fetch/request_host.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct IdnText {
  void operator()(char* text) const { idn2_free(text); }
};

// One part of an IPv4 address as browsers read it: decimal, hex after "0x",
// octal after a leading "0". Empty when part is not a number.
std::optional<std::uint64_t> ipv4Number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffffu) value = 0x100000000u;  // too large whatever follows
  }
  return value;
}

// True when the last label of host is a number, which makes the whole host
// an IPv4 address to browsers ("1.2.3.4.", "0x7f.1", "2130706433").
bool endsInNumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), isDigit)) return true;
  return ipv4Number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

// host read as an IPv4 address, in dotted decimal; fails as browsers do on
// a host that ends in a number but is no address.
Result<std::string> dottedIpv4(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (std::size_t start = 0; start <= host.size() && count <= 4;) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    std::optional<std::uint64_t> value =
        count < 4 ? ipv4Number(host.substr(start, dot - start)) : std::nullopt;
    if (!value || dot == start) return Error("bad IPv4 address in URL");
    parts[count++] = *value;
    start = dot + 1;
  }
  std::uint64_t address = parts[count - 1];
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return Error("bad IPv4 address in URL");
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return Error("bad IPv4 address in URL");
    address |= parts[i] << (8 * (3 - i));
  }
  // "255.255.255.255" at most, which fits the string's own room.
  std::string dotted;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[4];
    dotted.append(digits,
                  std::to_chars(digits, digits + sizeof digits, (address >> shift) & 255).ptr);
    if (shift > 0) dotted += '.';
  }
  return dotted;
}

Result<std::string> percentDecoded(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return Error("invalid escape in URL");
    } else {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    }
  }
  return out;
}

// A name or IPv4 address, as browsers read it: escapes decoded (a name
// outside ASCII may arrive escaped), then the IDNA form, then only the
// characters of a DNS name. Delimiters that a full-width form maps to
// ("／" to "/") never enter the host.
Result<std::string> hostName(std::string_view text) {
  Result<std::string> decoded = percentDecoded(text);
  if (!decoded) return decoded.error();
  if (!isAscii(*decoded)) {
    decoded = asciiHostName(*decoded);
    if (!decoded) return decoded.error();
  }
  if (decoded->empty()) return Error("no host in URL");
  const bool clean = std::all_of(decoded->begin(), decoded->end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
  if (!clean) return Error("bad URL: Bad hostname");
  if (endsInNumber(*decoded)) return dottedIpv4(*decoded);
  return decoded;
}

// "[...]" must hold an IPv6 address and nothing else: a literal with more
// text in it ("[::1x]") would otherwise be connected to as the address it
// starts with.
Result<std::string> ipv6Literal(std::string_view literal) {
  const std::string inside(literal.substr(1, literal.size() - 2));
  in6_addr address{};
  if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), &address) != 1) {
    return Error("bad IPv6 address in URL");
  }
  return std::string(literal);
}
}  // namespace

Result<std::string> readRequestHost(std::string_view text) {
  return text.starts_with('[') ? ipv6Literal(text) : hostName(text);
}

Result<std::string> asciiHostName(std::string_view host) {
  if (isAscii(host)) return std::string(host);
  if (host.find('\0') != std::string_view::npos) return Error("NUL in host name");
  // libidn2 reads the name as UTF-8 here, whatever the locale; curl's own
  // conversion reads it in the locale's encoding, which for a service that
  // never sets one is ASCII, and so it refused every such name.
  char* converted = nullptr;
  const int code = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(std::string(host).c_str()),
                                  reinterpret_cast<uint8_t**>(&converted),
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, IdnText> owned(converted);
  if (code != IDN2_OK) {
    return Error(std::string("cannot convert host name to ASCII: ") + idn2_strerror(code));
  }
  return std::string(owned.get());
}
}  // namespace lumaro
