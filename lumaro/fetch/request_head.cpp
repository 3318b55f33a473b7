// The head of a plain-http GET, as libcurl sends it for the same hop.
#include "lumaro/fetch/request_head.h"

#include <algorithm>

#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

// Undoes the escapes of one userinfo part; a "%" that two hex digits do not
// follow stays a "%", as curl leaves it.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                        hexValue(text[i + 2]) >= 0;
    if (escape) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= count ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// The user and the password, each unescaped, joined as curl joins them.
std::string credentials(std::string_view userInfo) {
  const std::size_t colon = std::min(userInfo.find(':'), userInfo.size());
  std::string joined = unescape(userInfo.substr(0, colon));
  joined += ':';
  if (colon < userInfo.size()) joined += unescape(userInfo.substr(colon + 1));
  return joined;
}

void appendHeader(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string plainRequestHead(std::string_view target, std::string_view hostHeader,
                             std::string_view userInfo, std::string_view userAgent) {
  const std::string authorization =
      userInfo.empty() ? "" : "Basic " + base64(credentials(userInfo));
  std::string head;
  head.reserve(128 + target.size() + hostHeader.size() + authorization.size() + userAgent.size());
  head.append("GET ").append(target).append(" HTTP/1.1\r\n");
  appendHeader(head, "Host", hostHeader);
  if (!authorization.empty()) appendHeader(head, "Authorization", authorization);
  appendHeader(head, "User-Agent", userAgent);
  head.append("Accept: */*\r\n");
  head.append("Accept-Encoding: gzip\r\n\r\n");
  return head;
}

bool userInfoSendable(std::string_view userInfo) {
  return credentials(userInfo).find('\0') == std::string::npos;
}

}  // namespace lumaro
