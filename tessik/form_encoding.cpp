// URL-encoding of HTML form fields for a request body.
#include "tessik/form_encoding.h"

#include <algorithm>

namespace tessik {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string escapeFormComponent(std::string_view text) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      escaped += ch;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += hexDigits[c >> 4];
      escaped += hexDigits[c & 0x0F];
    }
  }
  return escaped;
}

std::string encodeForm(FormFields fields) {
  // std::string compares as unsigned bytes via char_traits, which is the byte
  // order servers and other encoders agree on.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += escapeFormComponent(key);
    body += '=';
    body += escapeFormComponent(value);
  }
  return body;
}

}  // namespace tessik
