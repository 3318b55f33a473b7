// Strict parsing of the URLs that the service fetches and of redirect targets.
#include "lumaro/fetch/url_normalizer.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

#include "lumaro/fetch/curl_handles.h"
#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

// curl takes C strings, so a NUL would silently cut the URL short, and it
// lets a lone "%" through; both are refused before curl sees the text.
Status checkCharacters(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x20 || byte == 0x7f) return Error("control character in URL");
    if (byte == '%' &&
        (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)) {
      return Error("invalid escape in URL");
    }
  }
  return Status();
}

// Escapes spaces and bytes from 0x80 up, wherever they stand, and nothing
// else: a space is "%20" in the query too (curl's own encoding makes it "+",
// which a server reads as a plus sign in a path and a signature check
// rejects), and every escape already written stays as written. curl decodes
// the escapes of the host again, so a name outside ASCII still reaches the
// IDNA conversion.
std::string escapeSpacesAndHighBytes(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      out += '%';
      out += upperHexDigit(byte >> 4);
      out += upperHexDigit(byte);
    } else {
      out += c;
    }
  }
  return out;
}

// True when the text after the scheme starts with "//" and a host: curl
// would otherwise take the first path segment of "http:///x" for the host.
bool namesAuthority(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Result<std::string> getPart(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode code = curl_url_get(handle, part, &raw, 0);
  CurlText text(raw);
  if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
  return std::string(text.get());
}

struct IdnText {
  void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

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

Result<std::string> normalizeUrl(std::string_view url, std::string_view base) {
  if (Status checked = checkCharacters(url); !checked.ok()) return checked.error();
  const std::string escaped = escapeSpacesAndHighBytes(url);
  std::size_t colon = escaped.find(':');
  bool absolute = colon != std::string::npos && colon > 0 && colon < escaped.find_first_of("/?#");
  if (absolute && !namesAuthority(escaped)) return Error("no host in URL");
  if (!absolute && base.empty()) return Error("not an absolute URL");
  UrlHandle handle(curl_url());
  if (handle == nullptr) return Error("out of memory");
  CURLUcode code = CURLUE_OK;
  if (!absolute) code = curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(handle.get(), CURLUPART_URL, escaped.c_str(), 0);
  if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
  Result<std::string> scheme = getPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return scheme.error();
  if (*scheme != "http" && *scheme != "https") {
    return Error("unsupported protocol scheme \"" + *scheme + "\"");
  }
  Result<std::string> host = getPart(handle.get(), CURLUPART_HOST);
  if (!host) return host.error();
  if (host->empty()) return Error("no host in URL");
  if (!isAscii(*host)) {
    Result<std::string> ascii = asciiHostName(*host);
    if (!ascii) return ascii.error();
    code = curl_url_set(handle.get(), CURLUPART_HOST, ascii->c_str(), 0);
    if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
  }
  return getPart(handle.get(), CURLUPART_URL);
}

}  // namespace lumaro
